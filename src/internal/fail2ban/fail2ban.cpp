#include "internal/fail2ban/fail2ban.h"

#include <re2/re2.h>

#include <charconv>
#include <ctime>

#include "core/file.h"
#include "core/text/go.h"

namespace pelmora::fail2ban {

namespace {

// "ADDR \t2024-01-02 03:04:05 + 600 = 2024-01-02 03:14:05": the address, the
// start of the ban, its length in seconds (-1 for ever) and its end.
const RE2& withTimeLineRe() {
  static const RE2 re(R"(^(\S+)\s+\S+ \S+ \+ (-?\d+) = (\S+ \S+)$)");
  return re;
}

// A decimal integer with an optional sign, nothing around it.
std::optional<long long> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "YYYY-MM-DD HH:MM:SS" in the server's local zone.
std::optional<std::chrono::system_clock::time_point> localTime(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const int year = tm.tm_year, month = tm.tm_mon, day = tm.tm_mday;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime moves a day past the month's end into the next month.
  if (t == static_cast<std::time_t>(-1) || tm.tm_year != year || tm.tm_mon != month || tm.tm_mday != day)
    return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::string exitText(const runner::Output& out) {
  if (out.timedOut || out.status < 0) return "signal: killed";
  return "exit status " + std::to_string(out.status);
}

}  // namespace

Result<std::vector<std::string>> parseJailList(std::string_view status) {
  static constexpr std::string_view kLabel = "Jail list:";
  for (std::string_view line : lines(status)) {
    const size_t at = line.find(kLabel);
    if (at == std::string_view::npos) continue;
    const std::string rest = text::trimSpace(line.substr(at + kLabel.size()));
    std::vector<std::string> names;
    if (rest.empty()) return names;
    std::string_view r = rest;
    while (true) {
      const size_t comma = r.find(',');
      names.push_back(text::trimSpace(r.substr(0, comma)));
      if (comma == std::string_view::npos) return names;
      r.remove_prefix(comma + 1);
    }
  }
  return fail("could not find \"Jail list:\" in fail2ban-client status output");
}

std::vector<BannedIP> parseBannedIPs(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::vector<BannedIP> out;
  if (output.empty()) return out;
  for (std::string_view line : lines(output)) {
    if (text::trimSpace(line).empty()) continue;
    std::string ip, length, end;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), withTimeLineRe(), &ip, &length, &end)) {
      out.push_back(BannedIP{.IP = text::trimSpace(line)});
      continue;
    }
    BannedIP b{.IP = ip};
    if (auto n = decimal(length); n && *n < 0)
      b.Permanent = true;
    else
      b.UnbanAt = localTime(end);
    out.push_back(std::move(b));
  }
  return out;
}

Result<long long> parseOption(std::string_view output, std::string_view jail, std::string_view option) {
  if (auto v = decimal(text::trimSpace(output))) return *v;
  return fail("unexpected " + std::string(option) + " value for jail " + text::quote(jail) + ": " +
              text::quote(output));
}

Result<std::string> Client::client(std::vector<std::string> args) {
  args.insert(args.begin(), "fail2ban-client");
  auto out = run_.run(runner::Cmd{.argv = std::move(args)});
  if (!out) return fail(out.error().message() + ": ");
  if (!runner::succeeded(*out)) return fail(exitText(*out) + ": " + out->combined());
  return out->combined();
}

Result<std::vector<std::string>> Client::Jails() {
  auto out = client({"status"});
  if (!out) return fail(out.error());
  return parseJailList(*out);
}

bool Client::IsJail(const std::string& name) {
  auto jails = Jails();
  if (!jails) return false;
  for (const std::string& j : *jails)
    if (j == name) return true;
  return false;
}

Status Client::BanIP(const std::string& jail, const std::string& address) {
  if (auto out = client({"set", jail, "banip", address}); !out) return fail(out.error());
  return ok();
}

Status Client::UnbanIP(const std::string& address) {
  if (auto out = client({"unban", address}); !out) return fail(out.error());
  return ok();
}

Result<std::vector<BannedIP>> Client::BannedIPs(const std::string& jail) {
  auto out = client({"get", jail, "banip", "--with-time"});
  if (!out) return fail(out.error());
  return parseBannedIPs(*out);
}

Result<long long> Client::getInt(const std::string& jail, const std::string& option) {
  auto out = client({"get", jail, option});
  if (!out) return fail(out.error());
  return parseOption(*out, jail, option);
}

Result<Thresholds> Client::GetThresholds(const std::string& jail) {
  auto maxretry = getInt(jail, "maxretry");
  if (!maxretry) return fail(maxretry.error());
  auto findtime = getInt(jail, "findtime");
  if (!findtime) return fail(findtime.error());
  auto bantime = getInt(jail, "bantime");
  if (!bantime) return fail(bantime.error());
  return Thresholds{.MaxRetry = *maxretry, .FindTime = *findtime, .BanTime = *bantime};
}

Status Client::ApplyOverride(const std::string& jail) {
  if (auto out = client({"reload", "--restart", jail}); !out) return fail(out.error());
  return ok();
}

std::string overridesText(const std::vector<Override>& rows) {
  std::string s = "# managed by pelmora \u2014 do not edit by hand, see `pelmora ipban configure`\n";
  for (const Override& o : rows) {
    s += "\n[" + o.Jail + "]\n";
    if (o.MaxRetry) s += "maxretry = " + std::to_string(*o.MaxRetry) + "\n";
    if (o.FindTime) s += "findtime = " + std::to_string(*o.FindTime) + "\n";
    if (o.BanTime) s += "bantime = " + std::to_string(*o.BanTime) + "\n";
  }
  return s;
}

Status Sync(db::Handle& db, const std::string& path) {
  auto rows = db.query("SELECT jail, maxretry, findtime, bantime FROM ipban_overrides ORDER BY jail");
  if (!rows) return fail(rows.error());
  std::vector<Override> overrides;
  for (const db::Row& r : rows->rows) {
    Override o{.Jail = r.str(0)};
    std::optional<long long>* fields[] = {&o.MaxRetry, &o.FindTime, &o.BanTime};
    for (size_t i = 0; i < 3; i++) {
      if (r.isNull(i + 1)) continue;
      auto v = r.i64(i + 1);
      if (!v) return fail(v.error());
      *fields[i] = *v;
    }
    overrides.push_back(std::move(o));
  }
  // One mode whatever stood there: fail2ban and operators read the file.
  if (auto done = replaceFile(path, overridesText(overrides), {.newMode = 0644, .keepMode = false}); !done)
    return fail(done.error().error());
  return ok();
}

}  // namespace pelmora::fail2ban
