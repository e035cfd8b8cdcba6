/*
 * Collects a support report about the host and the installation, and can write it to a file.
 * DebugReport checks the options and calls collectReport, which runs the section functions in
 * turn; they add text sections and findings to one shared diag::Report, while names to be hidden
 * go into a shared Scrubber. Rendering comes after all collecting, so the scrubber knows its names
 * by then, and DebugResult packs the text with the findings. External commands run with time
 * limits, and a source that gives no answer mostly costs its own lines and not the report.
 */
#include "internal/debugreport/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/debugreport/lines.h"

namespace pelmora::debugreport {

using namespace std::chrono_literals;
using diag::Run;

// The flag marks a required unit: when such a unit is not active the finding is an ERROR, for the
// others a WARN. The order here is the order in the report.
const std::vector<UnitSpec> debugUnits = {
    {"pelmora-broker", true}, {"pelmora-admin-fpm", true}, {"pelmora-user-fpm", true},
    {"pelmora-api-fpm", true}, {"pelmora-gateway", true},  {"nginx", true},
    {"mariadb", true},         {"smbd", false},            {"fail2ban", false},
    {"clamav-daemon", false},  {"ssh", false},             {"cron", false},
};

const std::vector<Pool> pools = {{"admin", "pelmora-admin"}, {"user", "pelmora-user"}, {"api", "pelmora-api"}};

// gethostname may leave a cut name without a terminator, so the last byte of the zeroed buffer is
// held back. A failure gives an empty string, which collectReport does not register.
std::string Sources::kernelHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

using namespace detail;

namespace {

// Not there at all (an unreadable one is shown by its tail's error).
bool missing(const std::string& path) {
  // errno is looked at only after stat has failed, as it means nothing otherwise. A refused access
  // is not "missing", while a link whose target is gone is.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The target the executable was built for, as support reads it.
constexpr std::string_view builtFor() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

std::string systemSection(runner::Runner& run) {
  Lines b;
  b << Run(run, 3s, "sh", {"-c", ". /etc/os-release 2>/dev/null; echo \"os: $PRETTY_NAME\""});
  b << "kernel: " + text::trimSpace(Run(run, 3s, "uname", {"-srm"}));
  b << fmt::format("built with: GCC {} {}", __VERSION__, builtFor());
  // On bare metal the tool prints "none" and exits with a failure status, so only the first line
  // of the answer is used.
  b << "virtualization: " + splitLines(Run(run, 3s, "systemd-detect-virt", {})).front();
  b << "uptime: " + text::trimSpace(Run(run, 3s, "uptime", {"-p"}));
  // The two values joined; a failure's message stays readable on the line,
  // with its mark whole, rather than cut into words.
  const diag::RunOutcome clock =
      diag::RunChecked(run, 3s, "timedatectl", {"show", "-p", "Timezone", "-p", "NTPSynchronized", "--value"});
  b << "timezone / clock sync: " + join(clock.failed ? splitLines(clock.text) : fields(clock.text),
                                        clock.failed ? " " : " / ");
  b << "" << "memory (MiB):" << Run(run, 3s, "free", {"-m"});
  b << "" << "disk:" << Run(run, 5s, "df", {"-hT", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"});
  b << "" << "inodes:" << Run(run, 5s, "df", {"-i", "-x", "tmpfs", "-x", "devtmpfs", "-x", "overlay"});
  return b.str();
}

void installationSection(diag::Report& r, const Sources& src) {
  Lines b;
  b << "version: " + src.version;
  b << "root: " + src.paths.installRoot;
  b << "binary: " + diag::ModeOf(src.paths.binary);
  // Without a status the section lacks this line and no finding is made; unknown is not reported
  // as a problem.
  if (auto st = src.rootStatus()) {
    b << fmt::format("root ssh: PermitRootLogin={} PasswordAuthentication={}, {} authorized keys ({} seen in use)",
                     st->permitRootLogin, st->passwordAuth, st->keyCount, st->usedKeyCount);
    if (st->passwordLoginEnabled)
      r.add("WARN", "root can log in over SSH with a password",
            "forbid it from the Server access page once a root SSH key works");
  }
  r.section("Pelmora", b.str());
}

void updatesSection(diag::Report& r, const Sources& src) {
  std::string body;
  // Three cases: no log path is known, the log does not exist yet, or its last 15 lines are shown.
  // Only the last case can give a finding.
  if (!src.paths.updateLog) {
    body = "(update log " + std::string(NotAvailable) + ")";
  } else if (missing(*src.paths.updateLog)) {
    body = "(no update recorded yet: the journal starts with the first update made by a version that writes it)";
  } else {
    body = diag::Tail(*src.paths.updateLog, 15);
    const std::string trimmed = text::trimSpace(body);
    const std::string last = splitLines(trimmed).back();
    // Only the last line is judged, so a failed update followed by a good one raises nothing. The
    // blanks around the word keep it from matching inside a longer one.
    if (last.find(" FAILED ") != std::string::npos) r.add("ERROR", "the last update failed", last);
  }
  r.section("Updates (last lines of update.log)", body);
}

// The units systemd knows, in order; the others are left out everywhere.
std::vector<std::string> servicesSection(diag::Report& r, const Sources& src) {
  runner::Runner& run = *src.run;
  Lines b;
  b << "unit                      state            result   restarts  since";
  std::vector<std::string> present;
  for (const UnitSpec& spec : src.units) {
    const diag::Unit u = diag::UnitInfo(run, spec.name);
    if (u.Load.empty() || u.Load == "not-found") continue;
    // The caller passes this list on to journals, so journalctl is not asked about units that
    // systemd does not know.
    present.push_back(spec.name);
    b << fmt::format("{:<25} {:<16} {:<8} {:<9} {}", spec.name, u.Active + "/" + u.Sub, u.Result, u.Restarts,
                     u.EnteredAt);
    // A stopped unit that was disabled counts as intended, even a required one. For example,
    // mariadb "failed" and enabled is an ERROR, smbd "inactive" and enabled a WARN, and smbd
    // "inactive" and disabled gives nothing.
    if (u.Active != "active" && u.UnitFile != "disabled")
      r.add(spec.required ? "ERROR" : "WARN", fmt::format("{} is {} ({})", spec.name, u.Active, u.Sub),
            "result: " + u.Result);
    // Separate from the state check, because a unit that keeps crashing can be active at the
    // moment it is asked.
    if (u.Restarts >= 3) r.add("WARN", fmt::format("{} restarted {} times", spec.name, u.Restarts));
  }
  const diag::RunOutcome failed = diag::RunChecked(run, 5s, "systemctl", {"--failed", "--no-legend", "--plain"});
  b << "" << "failed units:" << failed.text;
  // Only systemd's answer counts: a run that failed (no systemd, as on a
  // container, prints its complaint first) lists no failed unit.
  if (!failed.failed && !text::trimSpace(failed.text).empty())
    r.add("WARN", "systemd reports failed units", failed.text);
  r.section("Services", b.str());
  return present;
}

void configurationTests(diag::Report& r, runner::Runner& run) {
  Lines b;
  b << "sshd effective (root-related):";
  // sshd -T prints the settings in effect, with defaults filled in, and not just what the file
  // says. Its errors go through the same grep, so complaints that match none of the four words are
  // dropped.
  b << Run(run, 5s, "sh",
           {"-c", "sshd -T 2>&1 | grep -Ei '^(permitrootlogin|passwordauthentication|pubkeyauthentication|port) '"});
  b << "" << "listening sockets:" << Run(run, 5s, "ss", {"-tlnH"});
  r.section("Configuration tests", b.str());
}

// `lines` is the limit for each unit, so the section grows with the number of units present.
void journals(diag::Report& r, runner::Runner& run, const std::vector<std::string>& units, int lines) {
  Lines b;
  for (const std::string& unit : units) {
    b << "--- journalctl -u " + unit + " (warnings and above)";
    b << Run(run, 8s, "journalctl",
             {"-u", unit, "-p", "warning", "-n", std::to_string(lines), "--no-pager", "-o", "short-iso"});
  }
  b << "--- kernel: out-of-memory events (7 days)";
  const std::string oom =
      Run(run, 8s, "journalctl", {"-k", "--since", "7 days ago", "--no-pager", "-g", "Out of memory|oom-kill"});
  b << oom;
  // The text is searched instead of being tested for emptiness, since journalctl prints a note of
  // its own when nothing matches.
  if (oom.find("Out of memory") != std::string::npos || oom.find("oom-kill") != std::string::npos)
    r.add("WARN", "the kernel killed processes for lack of memory in the last 7 days");
  r.section("Journals", b.str());
}

}  // namespace

void checkResources(diag::Report& r, const Sources& src) {
  // Both paths are read even when they lie on the same file system, so one full disk can give two
  // findings.
  for (const std::string& path : {std::string("/"), src.paths.installRoot}) {
    const diag::DiskReading d = src.diskUse(path);
    if (!d.ok) continue;
    // Either number is enough, as a disk without free inodes takes no new files however much space
    // is left: 60% blocks and 98% inodes is an ERROR. The higher limit is tested first, or the
    // WARN branch would catch it.
    if (d.blocks >= 97 || d.inodes >= 97)
      r.add("ERROR", fmt::format("the disk of {} is almost full ({}% blocks, {}% inodes)", path, d.blocks, d.inodes));
    else if (d.blocks >= 90 || d.inodes >= 90)
      r.add("WARN", fmt::format("the disk of {} is filling up ({}% blocks, {}% inodes)", path, d.blocks, d.inodes));
  }
  auto meminfo = readWholeFile(src.paths.meminfo, 1 << 20);
  if (!meminfo) return;
  uint64_t total = 0, available = 0;
  for (const std::string& line : splitLines(*meminfo)) {
    // A line such as "MemTotal: 16000000 kB" splits into the label with its colon, the number and
    // the unit. Both values are in the same unit, so it cancels out in the percentage.
    const std::vector<std::string> f = fields(line);
    if (f.size() < 2) continue;
    const auto v = text::parseUnsigned<uint64_t>(f[1]);
    if (!v) continue;
    if (f[0] == "MemTotal:") total = *v;
    if (f[0] == "MemAvailable:") available = *v;
  }
  // Guards the division below when no usable MemTotal line was found.
  if (total == 0) return;
  // Whole-number division rounds down: 1279999 of 16000000 gives 7 and a warning, 1280000 gives 8
  // and none.
  const uint64_t percent = available * 100 / total;
  if (percent < 8) r.add("WARN", fmt::format("little memory available ({}%)", percent));
}

// The service section has to run before the journals, which need its list of units. The text put
// into the sections is still unmasked at this point.
void collectReport(diag::Report& r, diag::Scrubber& s, int lines, const Sources& src) {
  runner::Runner& run = *src.run;
  if (const std::string host = src.hostname(); !host.empty()) s.Add("HOST", {host});
  registerProductIdentifiers(s, src);
  r.section("System", systemSection(run));
  checkResources(r, src);
  installationSection(r, src);
  updatesSection(r, src);
  const std::vector<std::string> present = servicesSection(r, src);
  collectProductReport(r, s, lines, src);
  configurationTests(r, run);
  journals(r, run, present, lines);
}

// Lets the system decide by running test as that user, so groups, ACLs and the folders on the way
// count as they would for the real process. runuser itself needs root.
bool canRead(runner::Runner& r, const std::string& user, const std::string& path) {
  runner::Cmd cmd{.argv = {"runuser", "-u", user, "--", "test", "-r", path}};
  cmd.timeout = 5s;
  return runner::passes(r, cmd);
}

// Mode 0600 applies only to a file created here; an existing one keeps its mode and loses its
// content.
Status writeReportFile(const std::string& path, std::string_view text) {
  // Never truncate before the descriptor is known to be a regular file,
  // and never wait: a FIFO without a reader fails the open at once.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("refusing to write " + path + ": not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return fail("truncate " + path + ": " + errnoText(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path + ": " + errnoText(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // up the descriptor first, so the destructor does not close it a second time.
  if (::close(fd.release()) != 0) return fail("close " + path + ": " + errnoText(errno));
  return ok();
}

Result<Report> DebugReport(const Options& o, const Sources& src) {
  // The range is checked before anything is collected, which also makes the later cast to int
  // exact.
  if (o.lines < 5 || o.lines > 500)
    return fail("validation_error", "invalid_lines", "--lines must be between 5 and 500");
  diag::Scrubber s(!o.raw);
  diag::Report r{.Product = "pelmora", .Version = src.version};
  collectReport(r, s, static_cast<int>(o.lines), src);
  std::string text = diag::Render(r, s, src.now());
  if (!o.file.empty()) {
    // A report that cannot be written fails the whole call, and the collected text is not returned
    // in its place.
    if (auto w = writeReportFile(o.file, text); !w) return fail("system_error", "report_write_failed", w.error().message());
  }
  return DebugResult(r, std::move(text));
}

// With no findings the field is null and not an empty list. The item takes a copy of the text, and
// only then is the original moved into the report.
Report DebugResult(const diag::Report& r, std::string text) {
  json::Value findings = nullptr;
  if (!r.Findings.empty()) {
    json::Array list;
    for (const diag::Finding& f : r.Findings) list.push_back(diag::FindingJSON(f));
    findings = std::move(list);
  }
  json::Fields item{{"report", text}, {"errors", r.count("ERROR")}, {"warnings", r.count("WARN")},
                    {"findings", std::move(findings)}};
  return Report{.items = {std::move(item)}, .text = std::move(text)};
}

}  // namespace pelmora::debugreport
