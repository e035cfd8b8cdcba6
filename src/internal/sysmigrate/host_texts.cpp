#include "internal/sysmigrate/host_texts.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "core/text/go.h"

namespace pelmora::sysmigrate {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view indentOf(std::string_view line) { return line.substr(0, line.find_first_not_of(" \t")); }

// --- smb.conf -------------------------------------------------------------

constexpr std::string_view SmbLogFileLine = "   log file = /var/log/samba/log.%m\n";
// The text audit line for people, the JSON one for the ban filter: in it
// every name a client chose is escaped and the address is a member of its
// own, so no name can stand in for it.
constexpr std::string_view SmbAuditLevelLine = "   log level = 1 auth_audit:3 auth_json_audit:3\n";
constexpr std::string_view SmbAuditLines =
    "   log level = 1 auth_audit:3 auth_json_audit:3\n   logging = syslog@3 file\n";
// The level line this step wrote before the JSON audit was added.
constexpr std::string_view SmbOldAuditLevelLine = "   log level = 1 auth_audit:3\n";
constexpr std::string_view SmbLoggingLine = "   logging = syslog@3 file\n";

// The parameter name of an smb.conf line as Samba compares it (case and
// blanks ignored), or nothing for a comment, a section or a blank line.
std::optional<std::string> smbParamName(std::string_view line) {
  std::string_view t = trimBlank(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string name;
  for (char c : t.substr(0, eq))
    if (c != ' ' && c != '\t') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string_view smbParamValue(std::string_view line) { return trimBlank(line.substr(line.find('=') + 1)); }

bool smbSection(std::string_view line) { return trimBlank(line).starts_with('['); }

bool smbGlobalHeader(std::string_view line) {
  std::string_view t = trimBlank(line);
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  std::string name;
  for (char c : trimBlank(t.substr(1, close - 1)))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "global";
}

// Makes the logging in force name the journal. Samba takes parameters before
// the first section, and in every [global] section, as global; the last
// `logging` line among them is the one in force.
std::string withSyslogLogging(std::string_view conf, bool& changed) {
  std::vector<std::string_view> lines = splitLines(conf);
  bool inGlobal = true;
  std::optional<size_t> lastLogging;
  std::optional<size_t> lastGlobalParam;  // where a new line goes, after it
  std::optional<size_t> lastGlobalHeader;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (smbSection(lines[i])) {
      inGlobal = smbGlobalHeader(lines[i]);
      if (inGlobal) lastGlobalHeader = i;
      continue;
    }
    if (!inGlobal) continue;
    auto name = smbParamName(lines[i]);
    if (!name) continue;
    lastGlobalParam = i;
    if (*name == "logging") lastLogging = i;
  }
  if (lastLogging && smbParamValue(lines[*lastLogging]).find("syslog") != std::string_view::npos)
    return std::string(conf);

  std::string out;
  auto after = lastLogging ? std::nullopt : lastGlobalParam ? lastGlobalParam : lastGlobalHeader;
  if (!lastLogging && !after) {
    // No global part at all: the line opens the file, where Samba reads it
    // as global.
    out = std::string(SmbLoggingLine) + std::string(conf);
    changed = true;
    return out;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lastLogging && i == *lastLogging) {
      out += SmbLoggingLine;
      continue;
    }
    out += lines[i];
    if (after && i == *after) {
      if (!lines[i].ends_with('\n')) out += '\n';
      out += SmbLoggingLine;
    }
  }
  changed = true;
  return out;
}

// --- nginx sites ------------------------------------------------------------

constexpr std::string_view OldCsp = "add_header Content-Security-Policy \"frame-ancestors 'none'\" always;";
constexpr std::string_view NewCsp =
    "add_header Content-Security-Policy \"frame-ancestors 'none'; base-uri 'self'; object-src 'none'\" always;";

constexpr std::string_view FilesProxyInclude = "include /etc/nginx/snippets/pelmora-files-proxy.conf;";

constexpr std::string_view AdminFilesTemplate =
    "    # /_files/ is the data plane of the admin file manager (/files, /trash): the same service as the\n"
    "    # customer space's explorer (internal/gateway.Files), reached with a token the admin panel\n"
    "    # asks the broker for. A straight proxy: uploads stream through.\n"
    "    location /_files/ {\n"
    "        client_max_body_size 0;\n"
    "        proxy_request_buffering off;\n"
    "        proxy_buffering off;\n"
    "        proxy_read_timeout 3600s;\n"
    "        proxy_send_timeout 3600s;\n"
    "        proxy_http_version 1.1;\n"
    "        proxy_set_header Host $host;\n"
    "        proxy_set_header X-Real-IP $remote_addr;\n"
    "        proxy_set_header X-Pelmora-Space admin;\n"
    "        proxy_pass http://127.0.0.1:FILES_PORT;\n"
    "    }\n";

constexpr std::string_view RootLocation = "    location / {\n";

// The nginx directive of a line, comments dropped.
std::string_view directiveText(std::string_view line) {
  size_t hash = line.find('#');
  return trimBlank(hash == std::string_view::npos ? line : line.substr(0, hash));
}

// The lines [first, last] of the innermost block around line i (its opening
// and closing lines excluded), or the whole text when it stands in none.
std::pair<size_t, size_t> enclosingBlock(const std::vector<std::string_view>& lines, size_t i) {
  size_t first = 0, last = lines.size();
  int depth = 0;
  for (size_t j = i; j-- > 0;) {
    std::string_view d = directiveText(lines[j]);
    for (size_t k = d.size(); k-- > 0;) {
      if (d[k] == '}') ++depth;
      if (d[k] == '{' && depth-- == 0) {
        first = j + 1;
        j = 0;
        break;
      }
    }
    if (first) break;
  }
  depth = 0;
  for (size_t j = i + 1; j < lines.size() && last == lines.size(); ++j) {
    for (char c : directiveText(lines[j])) {
      if (c == '{') ++depth;
      if (c == '}' && depth-- == 0) {
        last = j;
        break;
      }
    }
  }
  return {first, last};
}

bool blockSetsHeader(const std::vector<std::string_view>& lines, std::pair<size_t, size_t> block,
                     std::string_view header) {
  for (size_t j = block.first; j < block.second; ++j) {
    std::string_view d = directiveText(lines[j]);
    if (!d.starts_with("proxy_set_header")) continue;
    std::string_view rest = trimBlank(d.substr(std::string_view("proxy_set_header").size()));
    if (startsWithNoCase(rest, header) && rest.size() > header.size() &&
        (rest[header.size()] == ' ' || rest[header.size()] == '\t'))
      return true;
  }
  return false;
}

}  // namespace

Edited withTrustedProxies(std::string_view pool) {
  static const RE2 openBasedirLine(R"((?m)^(php_admin_value\[open_basedir\]\s*=\s*)(.*)$)");
  std::string out;
  bool changed = false;
  re2::StringPiece text(pool.data(), pool.size());
  re2::StringPiece g[3];
  size_t pos = 0;
  // The key group is never empty, so every match moves on.
  while (pos < pool.size() && openBasedirLine.Match(text, pos, text.size(), RE2::UNANCHORED, g, 3)) {
    size_t start = static_cast<size_t>(g[0].data() - pool.data());
    out.append(pool.substr(pos, start - pos));
    std::string_view value(g[2].data(), g[2].size());
    bool listed = false;
    for (size_t from = 0;;) {
      size_t colon = value.find(':', from);
      if (value.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from) ==
          TrustedProxiesPath)
        listed = true;
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (listed) {
      out.append(g[0].data(), g[0].size());
    } else {
      out.append(g[1].data(), g[1].size());
      out += text::trimSpace(value);
      out += ':';
      out += TrustedProxiesPath;
      changed = true;
    }
    pos = start + g[0].size();
  }
  if (pos < pool.size()) out.append(pool.substr(pos));
  return {std::move(out), changed};
}

Edited withSecurityHeaders(std::string_view site) {
  if (size_t at = site.find(OldCsp); at != std::string_view::npos) {
    std::string out(site);
    out.replace(at, OldCsp.size(), NewCsp);
    return {std::move(out), true};
  }
  if (site.find("X-Frame-Options") != std::string_view::npos) return {std::string(site), false};
  std::vector<std::string_view> lines = splitLines(site);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("ssl_certificate_key") == std::string_view::npos) continue;
    size_t after = i + 1;
    if (after < lines.size() && lines[after].find("Strict-Transport-Security") != std::string_view::npos) ++after;
    std::string out;
    for (size_t j = 0; j < after; ++j) out += lines[j];
    if (!out.ends_with('\n')) out += '\n';
    out += "    add_header X-Frame-Options \"DENY\" always;\n";
    out += "    add_header X-Content-Type-Options \"nosniff\" always;\n";
    out += "    add_header Referrer-Policy \"same-origin\" always;\n";
    out += "    ";
    out += NewCsp;
    out += '\n';
    for (size_t j = after; j < lines.size(); ++j) out += lines[j];
    return {std::move(out), true};
  }
  return {std::string(site), false};
}

Edited withSmbAudit(std::string_view conf) {
  std::string out(conf);
  bool changed = false;
  if (out.find("auth_audit") == std::string::npos) {
    size_t at = out.find(SmbLogFileLine);
    if (at == std::string::npos) return {std::move(out), false};
    out.insert(at + SmbLogFileLine.size(), SmbAuditLines);
    changed = true;
  } else if (out.find("auth_json_audit") == std::string::npos) {
    // A level line this step wrote earlier gains the JSON audit; an audit
    // set up by hand stays as it is.
    size_t at = out.find(SmbOldAuditLevelLine);
    if (at != std::string::npos && (at == 0 || out[at - 1] == '\n')) {
      out.replace(at, SmbOldAuditLevelLine.size(), SmbAuditLevelLine);
      changed = true;
    }
  }
  out = withSyslogLogging(out, changed);
  return {std::move(out), changed};
}

std::string renderLoginModsecSnippet(const ModsecPanel& panel, bool enabled) {
  std::string out = "# managed by pelmora (db migrate): do not edit\n";
  if (!enabled) return out + "# ModSecurity is not installed on this server: nothing filters the sign-in page.\n";
  out += "location ~ ^/";
  out += panel.paths;
  out += "/?$ {\n";
  out += "    modsecurity on;\n";
  out += "    modsecurity_rules_file /etc/nginx/modsecurity_includes.conf;\n";
  out += "    include fastcgi_params;\n";
  out += "    fastcgi_pass unix:";
  out += panel.sock;
  out += ";\n";
  out += "    fastcgi_param SCRIPT_FILENAME $document_root/index.php;\n";
  out += "    fastcgi_param SCRIPT_NAME /index.php;\n";
  out += "    fastcgi_hide_header X-Pelmora-Auth;\n";
  out += "    fastcgi_read_timeout 60s;\n";
  out += "}\n";
  return out;
}

std::string_view modsecIncludesText() {
  return "# managed by pelmora (db migrate): do not edit\n"
         "include modsecurity.conf\n"
         "Include /etc/modsecurity/crs/crs-setup.conf\n"
         "Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf\n"
         "Include /usr/share/modsecurity-crs/rules/*.conf\n"
         "Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf\n";
}

Edited withModsecInclude(std::string_view site, std::string_view space) {
  std::string include = "include /etc/nginx/snippets/pelmora-" + std::string(space) + "-login-modsec.conf;";
  if (site.find(include) != std::string_view::npos) return {std::string(site), false};
  std::vector<std::string_view> lines = splitLines(site);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!trimBlank(lines[i]).starts_with("location / {")) continue;
    std::string out;
    for (size_t j = 0; j < i; ++j) out += lines[j];
    out += "    " + include + "\n\n";
    for (size_t j = i; j < lines.size(); ++j) out += lines[j];
    return {std::move(out), true};
  }
  return {std::string(site), false};
}

Edited withAdminFiles(std::string_view site, std::string_view port) {
  size_t at = site.find(RootLocation);
  if (site.find("location /_files/") != std::string_view::npos || at == std::string_view::npos)
    return {std::string(site), false};
  std::string block(AdminFilesTemplate);
  for (size_t p; (p = block.find("FILES_PORT")) != std::string::npos;) block.replace(p, 10, port);
  std::string out(site.substr(0, at));
  out += block;
  out += '\n';
  out += site.substr(at);
  return {std::move(out), true};
}

Edited withFilesProxyKey(std::string_view site, bool clearSpace) {
  std::vector<std::string_view> lines = splitLines(site);
  std::string out;
  bool changed = false;
  bool includeSeen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trimBlank(line);
    if (t == FilesProxyInclude) includeSeen = true;
    if (t.starts_with("proxy_pass http://127.0.0.1:") && !includeSeen) {
      std::string indent(indentOf(line));
      out += indent + std::string(FilesProxyInclude) + "\n";
      if (clearSpace) out += indent + "proxy_set_header X-Pelmora-Space \"\";\n";
      auto block = enclosingBlock(lines, i);
      if (!blockSetsHeader(lines, block, "X-Real-IP")) out += indent + "proxy_set_header X-Real-IP $remote_addr;\n";
      if (!blockSetsHeader(lines, block, "Host")) out += indent + "proxy_set_header Host $host;\n";
      changed = true;
    }
    out += line;
    if (t.starts_with("proxy_pass ")) includeSeen = false;
  }
  return {std::move(out), changed};
}

std::string renderFilesProxySnippet(std::string_view key) {
  return "# managed by pelmora (db migrate): do not edit; root only, it holds the key of the file service\n"
         "proxy_set_header X-Pelmora-Proxy " +
         std::string(key) + ";\n";
}

}  // namespace pelmora::sysmigrate
