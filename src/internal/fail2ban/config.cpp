#include "internal/fail2ban/config.h"

#include "core/text/ascii.h"
#include "internal/tlscert/tlscert.h"

namespace pelmora::fail2ban {

namespace {

constexpr std::string_view kLogsDir = "/tarnvale/pelmora/logs/";

// The jails of the program: name, then its "key = value" lines.
struct Section {
  const char* name;
  std::vector<std::string> lines;
};

// A jail over one of the program's own logs: eight failures in five minutes.
Section logJail(const char* name, const char* filter, const std::string& log, const char* port) {
  return {name,
          {"enabled = true", std::string("filter = ") + filter, "logpath = " + std::string(kLogsDir) + log,
           std::string("port = ") + port, "maxretry = 8", "findtime = 5m"}};
}

}  // namespace

std::vector<std::string> parseTrustedProxies(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trimASCII(line);
    if (line.empty() || line.find('%') != std::string_view::npos) continue;
    if (netutil::parseProxyList(line).size() == 1) out.emplace_back(line);
  }
  return out;
}

std::string renderNginxAuthConf(const std::vector<std::string>& proxies) {
  std::string s =
      "# managed by pelmora (db migrate): do not edit\n"
      "map \"$upstream_http_x_pelmora_auth:$status:$uri:$http_sec_fetch_site\" $pelmora_auth_failed {\n"
      "    default 0;\n"
      "    \"~^failed:\" 1;\n"
      "    \"~^[^:]*:403:/(login|login/totp|impersonate)/?:(none|same-origin)?$\" 1;\n"
      "}\n";
  for (const std::string& p : proxies) s += "set_real_ip_from " + p + ";\n";
  if (!proxies.empty()) s += "real_ip_header X-Forwarded-For;\nreal_ip_recursive on;\n";
  return s;
}

SiteEdit withFailedLog(std::string_view site, std::string_view space) {
  const std::string log = std::string(kLogsDir) + std::string(space) + "-failed.log";
  SiteEdit edit{.text = std::string(site)};
  if (site.find(log) != std::string_view::npos) return edit;

  size_t at = 0;
  for (;;) {
    if (at >= site.size()) return edit;
    const size_t nl = site.find('\n', at);
    const size_t end = nl == std::string_view::npos ? site.size() : nl;
    if (text::trimASCII(site.substr(at, end - at)).starts_with("access_log ")) {
      const std::string line = "    access_log " + log + " combined if=$pelmora_auth_failed;\n";
      if (nl == std::string_view::npos)
        edit.text += "\n" + line;
      else
        edit.text.insert(nl + 1, line);
      break;
    }
    if (nl == std::string_view::npos) return edit;
    at = nl + 1;
  }
  edit.changed = true;

  if (edit.text.find("fastcgi_hide_header X-Pelmora-Auth") != std::string::npos) return edit;
  static constexpr std::string_view kIndex = "        fastcgi_index index.php;\n";
  if (size_t i = edit.text.find(kIndex); i != std::string::npos)
    edit.text.insert(i + kIndex.size(), "        fastcgi_hide_header X-Pelmora-Auth;\n");
  return edit;
}

std::string renderJails(const std::vector<std::string>& extraIgnore) {
  std::string ignore = "127.0.0.1/8 ::1";
  for (const std::string& e : extraIgnore) ignore += " " + e;
  // fail2ban's own nftables action makes its sets without intervals, so a
  // ban of a block fails; without iptables its default action blocks
  // nothing. The program's action (pelmora-nftables) fixes both; an
  // operator's jail.local still wins over these lines.
  const std::vector<Section> sections = {
      {"DEFAULT",
       {"bantime = 1h", "bantime.increment = true", "bantime.factor = 2", "bantime.maxtime = 1w", "findtime = 10m",
        "maxretry = 5", "ignoreip = " + ignore, "banaction = pelmora-nftables[type=multiport]",
        "banaction_allports = pelmora-nftables[type=allports]"}},
      {"sshd", {"enabled = true", "backend = systemd"}},
      logJail("pelmora-admin-login", "pelmora-panel-failed", "admin-failed.log", "2031"),
      logJail("pelmora-user-login", "pelmora-panel-failed", "user-failed.log", "2083"),
      logJail("pelmora-api", "pelmora-panel-failed", "api-failed.log", "2304"),
      logJail("pelmora-gateway", "pelmora-auth", "gateway-auth.log", "2078,2080,2084,21"),
      logJail("pelmora-share", "pelmora-auth", "share-auth.log", "2083"),
      {"pelmora-smb",
       {"enabled = true", "filter = pelmora-smb", "backend = systemd", "journalmatch = _SYSTEMD_UNIT=smbd.service",
        "port = 445", "maxretry = 8", "findtime = 5m"}},
      {"recidive", {"enabled = true", "bantime = 1w", "findtime = 1d", "maxretry = 3"}},
  };
  std::string s = "# managed by pelmora (db migrate): do not edit\n";
  for (size_t i = 0; i < sections.size(); i++) {
    if (i) s += "\n";
    s += "[" + std::string(sections[i].name) + "]\n";
    for (const std::string& line : sections[i].lines) s += line + "\n";
  }
  return s;
}

std::string panelFailedFilter() {
  return "# managed by pelmora (db migrate)\n"
         "[Definition]\n"
         "failregex = ^<HOST> -\n"
         "ignoreregex =\n"
         "datepattern = ^[^\\[]*\\[({DATE})\n"
         "              {^LN-BEG}\n";
}

std::string smbFilter() {
  // Samba's JSON authentication audit (auth_json_audit), not its text line:
  // the text line repeats the names the client chose (user, domain,
  // workstation) around "remote host [...]" with only control characters
  // and backslashes escaped, so a name can hold a "remote host" of its own
  // and brackets that no pattern can tell from the real ones. In the JSON
  // record every client string is escaped ("\"" for a quote), and the
  // members read here come before them; a member skipped on the way holds
  // no quote or backslash, so no client string can be skipped over or
  // stand in for "status" or "remoteAddress". The journal backend puts
  // "host smbd[pid]:" before each message (common.conf's prefix takes it);
  // a file backend finds the time in the record's own "timestamp", the
  // first date of the line.
  return R"f2b(# managed by pelmora (db migrate)
[INCLUDES]
before = common.conf

[Definition]
_member = "[A-Za-z]+": (?:"[^"\\]*"|\{[^{}"\\]*(?:"[^"\\]*"[^{}"\\]*)*\}|[-+.0-9A-Za-z]+)
failregex = ^%(__prefix_line)s\s*\{"timestamp": "[^"\\]*", "type": "Authentication", "Authentication": \{(?:%(_member)s, )*?"status": "NT_STATUS_(?:WRONG_PASSWORD|NO_SUCH_USER|LOGON_FAILURE|ACCOUNT_LOCKED_OUT|ACCOUNT_DISABLED|ACCOUNT_EXPIRED|PASSWORD_EXPIRED|PASSWORD_MUST_CHANGE|INVALID_WORKSTATION|LOGON_TYPE_NOT_GRANTED)", (?:%(_member)s, )*?"remoteAddress": "ipv[46]:<ADDR>:\d+"
ignoreregex =
datepattern = %%Y-%%m-%%dT%%H:%%M:%%S\.%%f%%z
)f2b";
}

std::string authFilter() {
  // "<RFC 3339 time> auth_failed ip=<address> reason=<word>", as the
  // gateway and the link pages write them; the time ends in "Z" in UTC.
  return "# managed by pelmora (db migrate)\n"
         "[Definition]\n"
         "failregex = ^\\s*auth_failed ip=<ADDR> reason=\\S+\\s*$\n"
         "ignoreregex =\n"
         "datepattern = {^LN-BEG}%%Y-%%m-%%dT%%H:%%M:%%S%%z\n";
}

std::string nftablesAction() {
  // fail2ban's nftables action with interval sets, so that a ban may be a
  // block; an address inside a banned block merges into it.
  return "# managed by pelmora (db migrate)\n"
         "[INCLUDES]\n"
         "before = nftables.conf\n"
         "\n"
         "[Definition]\n"
         "_nft_add_set = <nftables> add set <table_family> <table> <addr_set> \\{ type <addr_type>\\; flags "
         "interval\\; auto-merge\\; \\}\n"
         "              <_nft_for_proto-<type>-iter>\n"
         "              <nftables> add rule <table_family> <table> <chain> %(rule_stat)s\n"
         "              <_nft_for_proto-<type>-done>\n";
}

std::vector<std::string> serverAddresses(const std::vector<netutil::IP>& interfaces) {
  std::vector<std::string> out;
  for (const netutil::IP& ip : interfaces) {
    if (netutil::Is(ip, netutil::Class::Loopback) || netutil::Is(ip, netutil::Class::LinkLocalUnicast)) continue;
    out.push_back(ip.String());
  }
  return out;
}

std::vector<std::string> serverAddresses() { return serverAddresses(tlscert::interfaceAddresses()); }

}  // namespace pelmora::fail2ban
