// The platform's own part of the report: its identifiers for the scrubber,
// its database, quotas and restore points, the processes of its services,
// the permissions of its files, the tests of its configuration and the last
// lines of its logs.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/debugreport/commands.h"
#include "internal/debugreport/lines.h"

namespace pelmora::debugreport {

using namespace std::chrono_literals;
using diag::Run;
using namespace detail;

namespace {

// The whole value is compared in lower case, so "Admin" is a stop word while "admin2" is not.
bool isStopWord(std::string_view value) {
  static constexpr std::array<std::string_view, 7> words = {"api",     "root",    "test",   "user",
                                                            "admin",   "default", "pelmora"};
  const std::string lower = text::lowerASCII(value);
  return std::find(words.begin(), words.end(), lower) != words.end();
}

// The first column of every row that is text, not empty, not a stop word
// and at least 4 bytes long; nothing when the query fails.
std::vector<std::string> identifiers(db::Handle& h, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = h.query(sql);
  if (!rows) return out;
  for (const db::Row& row : rows->rows) {
    // This test has to stay ahead of the dereference below, which needs a first column that is
    // present and not null.
    if (row.cols.empty() || row.isNull(0)) continue;
    const std::string& v = *row[0];
    // Length is counted in bytes: "bob" is dropped and "anna" is kept.
    if (v.empty() || v.size() < 4 || isStopWord(v)) continue;
    out.push_back(v);
  }
  return out;
}

// The single value of a query, or fallback when it fails.
std::string scalar(db::Handle& h, std::string_view sql, std::string fallback) {
  auto rows = h.query(sql);
  // An empty result also gives the fallback, which keeps a count that could not be read ("?")
  // distinct from a real 0.
  if (!rows || rows->rows.empty() || rows->rows[0].cols.empty()) return fallback;
  return rows->rows[0].str(0);
}

// Builds the section and raises its findings as it goes. Only the counts need the database; quotas
// and restore points are still reported when it is down.
void dataSection(diag::Report& r, const Sources& src) {
  Lines b;
  auto h = src.open();
  // Opening only prepares the pool: one statement tells whether the server
  // answers at all, so a stopped server is not shown as reachable.
  Result<db::Rows> probe = h ? h->query("SELECT 1") : Result<db::Rows>(fail(h.error()));
  // The probe carries either the error from opening or the one from the statement, so one branch
  // covers both. It can succeed only if h holds a handle, which makes *h valid in the else branch.
  if (!probe) {
    b << "database: UNREACHABLE: " + probe.error().message();
    r.add("ERROR", "the pelmora database cannot be reached", probe.error().message());
  } else {
    // MAX over an empty table is NULL; COALESCE turns that into an empty string, the same text the
    // fallback gives.
    b << "database: reachable, schema " + scalar(*h, "SELECT COALESCE(MAX(version), '') FROM schema_migrations", "");
    // Each number is a query of its own, so one that fails prints "?" and the others keep their
    // values.
    b << fmt::format("operators: {}, accounts: {} ({} encrypted, {} disabled), accesses: {}, shares: {}, packages: {}",
                     scalar(*h, "SELECT COUNT(*) FROM users", "?"), scalar(*h, "SELECT COUNT(*) FROM accounts", "?"),
                     scalar(*h, "SELECT COUNT(*) FROM accounts WHERE encrypted = 1", "?"),
                     scalar(*h, "SELECT COUNT(*) FROM accounts WHERE state <> 'enable'", "?"),
                     scalar(*h, "SELECT COUNT(*) FROM accesses", "?"), scalar(*h, "SELECT COUNT(*) FROM shares", "?"),
                     scalar(*h, "SELECT COUNT(*) FROM packages", "?"));
  }
  // Reached on both paths: a handle that opened but failed the probe still has to be closed.
  if (h) h->close();
  const quota::Enforcement q = src.quotaStatus();
  b << fmt::format("disk quotas: enforced={} mount={}", text::boolText(q.enforced), q.mount);
  if (!q.enforced)
    r.add("WARN", "disk quotas are not enforced", "accounts are not limited to their package's disk size");
  // Lines ends every item with a newline, so streaming "" leaves a blank line before the heading.
  b << "" << "restore points kept by the last update (to roll back by hand):";
  const std::vector<std::string> points = globSorted(src.paths.restoreDir + "/pelmora.bak-*");
  if (points.empty()) b << "(none)";
  for (const std::string& p : points) b << diag::ModeOf(p);
  r.section("Pelmora data", b.str());
}

// A missing key reads as an empty string, which processesSection takes as "unknown" and not as a
// bad value.
std::string statusValue(const std::map<std::string, std::string>& status, const std::string& key) {
  auto it = status.find(key);
  return it == status.end() ? std::string() : it->second;
}

// Gets each unit's main pid from UnitInfo, then reads that process's status. Units that are not
// running are left out without a finding.
void processesSection(diag::Report& r, const Sources& src) {
  runner::Runner& run = *src.run;
  Lines b;
  const diag::Unit broker = diag::UnitInfo(run, "pelmora-broker");
  if (broker.Active == "active") {
    const auto st = diag::ProcStatus(broker.MainPID);
    const std::string umask = statusValue(st, "Umask");
    b << fmt::format("pelmora-broker pid {}: Umask={} NoNewPrivs={}", broker.MainPID, umask,
                     statusValue(st, "NoNewPrivs"));
    // The comparison is textual, so any value other than "0022" warns, "0077" and "0002" alike. An
    // empty value means the mask could not be read and raises nothing.
    if (!umask.empty() && umask != "0022")
      r.add("WARN", "the broker runs with umask " + umask,
            "everything it launches (an update!) inherits it: files may be written unreadable by the PHP pools");
  }
  for (const Pool& p : src.pools) {
    const diag::Unit u = diag::UnitInfo(run, "pelmora-" + p.space + "-fpm");
    if (u.MainPID <= 0) continue;
    const auto st = diag::ProcStatus(u.MainPID);
    b << fmt::format("pelmora-{}-fpm master pid {}: NoNewPrivs={} Umask={}", p.space, u.MainPID,
                     statusValue(st, "NoNewPrivs"), statusValue(st, "Umask"));
  }
  const diag::Unit gw = diag::UnitInfo(run, "pelmora-gateway");
  if (gw.MainPID > 0)
    b << fmt::format("pelmora-gateway pid {}: NoNewPrivs={}", gw.MainPID,
                     statusValue(diag::ProcStatus(gw.MainPID), "NoNewPrivs"));
  r.section("Processes", b.str());
}

// Goes from the general to the particular: modes of the main folders, a walk over the web code, a
// read test for each pool account, then the mode of the configuration file.
void permissionsSection(diag::Report& r, const Sources& src) {
  const std::string& root = src.paths.installRoot;
  Lines b;
  for (const char* sub : {"", "/config", "/webapp", "/logs", "/tls"}) b << diag::ModeOf(root + sub);
  // The PHP session folders are the pools' own, private by design.
  const diag::Tree web = diag::WalkModes(root + "/webapp", [](const std::string&, const std::string& name) {
    return name == "sessions";
  });
  b << "" << fmt::format("web code: {} files", web.Files) << diag::FormatHistogram(web.Histogram);
  if (web.UnreadableCount > 0)
    r.add("ERROR",
          fmt::format("{} web file(s) or folder(s) cannot be read by the accounts that serve them",
                      web.UnreadableCount),
          join(web.Unreadable, "\n"));
  b << "" << "can each pool account open its entry point?";
  for (const Pool& p : src.pools) {
    const std::string index = root + "/webapp/" + p.space + "/public/index.php";
    struct stat st {};
    // A space whose entry point does not exist is skipped, so a "cannot open" error is only raised
    // for a file that this process can stat.
    if (::stat(index.c_str(), &st) != 0) continue;
    const bool readable = canRead(*src.run, p.account, index);
    b << fmt::format("  {:<14} webapp/{}/public/index.php: {}", p.account, p.space, text::boolText(readable));
    if (!readable)
      r.add("ERROR", p.account + " cannot open " + index,
            "the " + p.space + " space shows a blank page or an access error; check owners and modes above");
  }
  const std::string conf = root + "/config/pelmora.conf";
  struct stat st {};
  if (::stat(conf.c_str(), &st) == 0) {
    const std::string line = diag::ModeOf(conf);
    b << line;
    // The octal mask 077 covers all group and other bits: 0600 & 077 is 0 and passes, while 0640 &
    // 077 is 040 and raises the error.
    if (st.st_mode & 077) r.add("ERROR", conf + " is readable by other users", line);
  }
  r.section("Permissions", b.str());
}

// Run hands back text, so success is judged by the words "test is successful" in the output, for
// nginx and PHP-FPM alike.
void configurationTestsSection(diag::Report& r, const Sources& src) {
  runner::Runner& run = *src.run;
  Lines b;
  const std::string nginx = Run(run, 10s, "nginx", {"-t"});
  b << "nginx -t:" << nginx;
  if (nginx.find("test is successful") == std::string::npos)
    r.add("ERROR", "nginx configuration test fails", nginx);
  const std::string prefix = src.paths.phpEtc + "/";
  for (const std::string& file : globSorted(prefix + "*/fpm-pelmora-*/php-fpm.conf")) {
    // The version is the folder right below phpEtc. With "/etc/php/" as prefix (9 characters) and
    // "/etc/php/8.2/fpm-pelmora-admin/php-fpm.conf", the next slash is at 12, so 12 - 9 = 3
    // characters give "8.2" and the binary is php-fpm8.2.
    const std::string version = file.substr(prefix.size(), file.find('/', prefix.size()) - prefix.size());
    const std::string name = "php-fpm" + version;
    const std::string out = Run(run, 10s, "/usr/sbin/" + name, {"-t", "-y", file});
    b << "" << name + " -t -y " + file + ":" << out;
    if (out.find("test is successful") != std::string::npos) continue;
    // A denied permission says the test could not be done, not that the configuration is bad,
    // hence INFO with the first line only. splitLines returns at least one element, so front() is
    // valid.
    if (out.find("Permission denied") != std::string::npos)
      r.add("INFO", "PHP-FPM configuration could not be tested here: " + file, splitLines(out).front());
    else
      r.add("ERROR", "PHP-FPM configuration test fails: " + file, out);
  }
  r.section("Pelmora configuration tests", b.str());
}

// Counts the denied-permission lines of a PHP error log's tail: those of the
// last hour (or without a time) against the older ones.
void phpLogFinding(diag::Report& r, const std::string& name, const std::string& tail,
                   std::chrono::system_clock::time_point now) {
  int recent = 0, older = 0;
  std::string last;
  for (const std::string& line : splitLines(tail)) {
    if (line.find("Permission denied") == std::string::npos && line.find("Read-only file system") == std::string::npos)
      continue;
    const auto t = phpLogTime(line);
    // The limit is strict: at 10:00 a line from 08:59 is older, one from 09:00 still recent. A
    // line without a readable time counts as recent, so it is not played down.
    if (t && now - *t > std::chrono::hours(1))
      ++older;
    else
      ++recent;
    last = line;
  }
  // At most one finding per log: with 3 recent and 5 older lines only the 3 are reported, as a
  // warning.
  if (recent > 0)
    r.add("WARN", fmt::format("{}: {} \"Permission denied\" / read-only errors in the last hour", name, recent),
          "last: " + last);
  else if (older > 0)
    r.add("INFO",
          fmt::format("{}: {} older \"Permission denied\" / read-only errors, none in the last hour", name, older),
          "last: " + last);
}

// The same tail is printed and searched for errors, so the counts in a finding cover no more than
// the requested number of lines.
void logsSection(diag::Report& r, int lines, const Sources& src) {
  Lines b;
  const std::string logs = src.paths.installRoot + "/logs/";
  for (const char* name : {"admin-php-error.log", "user-php-error.log", "api-php-error.log", "gateway-auth.log",
                           "share-auth.log", "autologin.log"}) {
    const std::string tail = diag::Tail(logs + name, static_cast<size_t>(lines));
    b << fmt::format("--- {} (last {} lines)", name, lines) << tail << "";
    // The suffix picks the three PHP logs; the others are only printed.
    if (std::string_view(name).ends_with("-php-error.log")) phpLogFinding(r, name, tail, src.now());
  }
  b << fmt::format("--- {} (last {} lines)", src.paths.nginxErrorLog, lines)
    << diag::Tail(src.paths.nginxErrorLog, static_cast<size_t>(lines));
  r.section("Pelmora logs", b.str());
}

}  // namespace

// The host name comes first because it needs no database: if opening fails, it is still
// registered. collectProductReport does not call this, so registering is up to the caller.
void registerProductIdentifiers(diag::Scrubber& s, const Sources& src) {
  if (auto domain = src.panelHostname(); domain && !domain->empty()) s.Add("DOMAIN", {*domain});
  auto h = src.open();
  if (!h) return;
  // UNION drops duplicates, so a name found in both tables is added once.
  s.Add("USER", identifiers(*h, "SELECT username FROM accounts UNION SELECT username FROM users"));
  s.Add("EMAIL", identifiers(*h, "SELECT email FROM accounts UNION SELECT email FROM users"));
  s.Add("ACCESS", identifiers(*h, "SELECT name FROM accesses"));
  h->close();
}

// The sections share no state beyond the report, so this order only decides how sections and
// findings are added to it.
void collectProductReport(diag::Report& r, diag::Scrubber&, int lines, const Sources& src) {
  dataSection(r, src);
  processesSection(r, src);
  permissionsSection(r, src);
  configurationTestsSection(r, src);
  logsSection(r, lines, src);
}

std::optional<std::chrono::system_clock::time_point> phpLogTime(std::string_view line) {
  // 26 is the opening bracket, the 24 characters of the time and one more. This check makes every
  // fixed index into t below valid.
  if (line.size() < 26 || line[0] != '[') return std::nullopt;
  const std::string_view t = line.substr(1, 24);  // "14-Mar-2025 09:26:53 UTC"
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Reads n digits starting at a position of t. Anything but a digit gives -1, which the range
  // checks below reject.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[2] != '-' || t[6] != '-' || t[11] != ' ' || t[14] != ':' || t[17] != ':' || t[20] != ' ') return std::nullopt;
  const auto month = std::find(months.begin(), months.end(), t.substr(3, 3));
  const std::string zone(t.substr(21, 3));
  // The zone has to be three capital letters; "utc" yields no time at all.
  const bool zoneOk = std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  const int day = num(0, 2), year = num(7, 4), hour = num(12, 2), minute = num(15, 2), second = num(18, 2);
  if (month == months.end() || !zoneOk || day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  // The month is the table index plus one: "Mar" is at index 2, so month 3.
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month - months.begin() + 1)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Two digits allow days up to 99; this rejects dates that do not exist, such as 31 April.
  if (!ymd.ok()) return std::nullopt;
  // The fields read as if they were UTC. This is the result for UTC itself, and the fallback when
  // the zone is unknown or mktime fails.
  const auto utc = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second);
  if (zone == "UTC") return utc;
  // The server's own zone, in standard or summer time, has its offset at
  // that moment; any other abbreviation reads as a zero offset.
  ::tzset();
  // tzname is filled in by the tzset call above, so the order matters.
  const bool standard = zone == ::tzname[0], summer = zone == ::tzname[1];
  if (!standard && !summer) return utc;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 2025 is 125 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month - months.begin());
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Tells mktime which offset applies, which decides the hour that occurs twice in autumn: 01:30
  // EDT is 05:30 UTC, 01:30 EST is 06:30 UTC.
  tm.tm_isdst = standard ? 0 : 1;
  const std::time_t local = std::mktime(&tm);
  if (local == static_cast<std::time_t>(-1)) return utc;
  return std::chrono::system_clock::from_time_t(local);
}

}  // namespace pelmora::debugreport
