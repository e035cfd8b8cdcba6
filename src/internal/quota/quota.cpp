/*
 * Drives the host's quota tools and reads their output. Setting limits and reading usage both
 * begin with Status, which finds the mount point and asks quotaon about it, and they stop with
 * ErrUnavailable unless quotas are on. Tools are started through Quota::run, which folds a failed
 * start and a failed exit into one optional error. syncQuotas joins this to the database by
 * applying package limits account by account.
 */
#include "internal/quota/quota.h"

#include <utility>

#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/quota/csv.h"

namespace pelmora::quota {

namespace {

// How the failure of a program that ran reads ("exit status 1").
std::string exitText(const runner::Output& out) {
  // A timeout or a negative status has no usable exit code, so both read as a killed process.
  if (out.timedOut || out.status < 0) return "signal: killed";
  return "exit status " + std::to_string(out.status);
}

// "<tool>: <failure>: <trimmed output>".
Error toolFailure(const std::string& tool, const RunOutput& r) {
  // Reads like "setquota: exit status 1: ..." with the tool's own message at the end.
  return rewrap(*r.failure, tool + ": " + r.failure->message() + ": " + text::trimSpace(r.output));
}

}  // namespace

// Leaves mountPoint_ empty, which Status takes as the sign to ask findmnt.
Quota::Quota(runner::Runner& run) : run_(&run) {}

Quota::Quota(runner::Runner& run, MountPoint mountPoint)
    : run_(&run), mountPoint_(std::move(mountPoint)) {}

RunOutput Quota::run(const std::string& program, const std::vector<std::string>& args) {
  runner::Cmd cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto r = run_->run(cmd);
  // The program did not start, so there is no output and the runner's error is kept. A program
  // that ran and failed keeps its output, which toolFailure quotes.
  if (!r) return RunOutput{.output = "", .failure = std::move(r.error())};
  RunOutput out{.output = r->combined(), .failure = std::nullopt};
  if (!runner::succeeded(*r)) out.failure = Error(exitText(*r));
  return out;
}

Result<std::string> Quota::defaultMountPoint() {
  // With --target, findmnt names the file system containing the path, so this prints "/" when
  // /home is not a mount of its own.
  RunOutput r = run("findmnt", {"-no", "TARGET", "--target", "/home"});
  if (r.failure) return fail(wrap(std::move(*r.failure), "findmnt"));
  return text::trimSpace(r.output);
}

Enforcement Quota::Status() {
  Result<std::string> mp = mountPoint_ ? mountPoint_() : defaultMountPoint();
  // An unknown mount point is answered as not enforced with an empty mount, not as an error.
  if (!mp || mp->empty()) return {};
  // quotaon reports through its output; its exit status says nothing more.
  const std::string out = run("quotaon", {"-pu", *mp}).output;
  if (out.find("quota on " + *mp) == std::string::npos) return {.enforced = false, .mount = *mp};
  // Expects text such as "user quota on /home (...) is on". The mount is returned even when quotas
  // are off, so a caller can still show it.
  return {.enforced = out.find(" is on") != std::string::npos, .mount = *mp};
}

// Checks enforcement anew for each user, so a sync over many accounts repeats the mount and
// quotaon queries each time. The two zeros are the file limits; setquota takes 0 as no limit.
pelmora::Status Quota::setLimits(std::string_view username, const std::string& block,
                                 const std::string& blockHard) {
  const Enforcement st = Status();
  if (!st.enforced) return fail(Error(ErrUnavailable));
  RunOutput r = run("setquota", {"-u", std::string(username), block, blockHard, "0", "0", st.mount});
  if (r.failure) return fail(toolFailure("setquota", r));
  return ok();
}

// 500 MB becomes 512000 blocks. Soft and hard limits are equal, so there is no grace range between
// them, and 0 MB has the same effect as Remove.
pelmora::Status Quota::Apply(std::string_view username, uint64_t diskMB) {
  const std::string blocks = std::to_string(diskMB * 1024);
  return setLimits(username, blocks, blocks);
}

pelmora::Status Quota::Remove(std::string_view username) { return setLimits(username, "0", "0"); }

Result<UsageMap> Quota::UsageAll() {
  const Enforcement st = Status();
  if (!st.enforced) return fail(Error(ErrUnavailable));
  // Brings the usage the kernel holds onto the disk first; a failure only
  // means slightly older numbers.
  (void)run("quotasync", {"-u", st.mount});
  RunOutput r = run("repquota", {"-u", "-O", "csv", st.mount});
  if (r.failure) return fail(toolFailure("repquota", r));
  return parseRepquota(r.output);
}

// Finds columns by header name, so their order and any extra columns do not matter.
Result<UsageMap> parseRepquota(std::string_view out) {
  auto records = readCsv(out);
  if (!records || records->empty()) return fail("unreadable repquota output");

  const CsvRecord& header = records->front();
  std::map<std::string, size_t, std::less<>> column;
  for (size_t i = 0; i < header.size(); i++) column[header[i]] = i;
  auto user = column.find("User");
  auto used = column.find("BlockUsed");
  auto hard = column.find("BlockHardLimit");
  if (user == column.end() || used == column.end() || hard == column.end())
    return fail("unexpected repquota columns: " + text::listText(header));

  UsageMap usage;
  for (size_t r = 1; r < records->size(); r++) {
    const CsvRecord& rec = (*records)[r];
    if (user->second >= rec.size() || used->second >= rec.size() || hard->second >= rec.size())
      continue;
    auto usedKB = text::parseUnsigned<uint64_t>(rec[used->second]);
    auto limitKB = text::parseUnsigned<uint64_t>(rec[hard->second]);
    // Drops just this user, who is then missing from the map and has no known usage for the
    // callers.
    if (!usedKB || !limitKB) continue;
    usage[rec[user->second]] = Usage{.UsedKB = *usedKB, .LimitKB = *limitKB};
  }
  return usage;
}

SyncOutcome syncQuotas(db::Handle& db, std::string_view onlyPackage, Quota& q) {
  const std::string pkg(onlyPackage);
  // The name is bound twice: once to test whether it is empty, once to match the package.
  auto rows = db.query(
      "SELECT a.username, p.disk_mb FROM accounts a JOIN packages p ON p.id = a.package_id\n"
      "WHERE (? = '' OR p.name = ?)",
      {pkg, pkg});
  if (!rows) return {.applied = 0, .status = fail(std::move(rows.error()))};

  struct Limit {
    std::string username;
    uint64_t diskMB;
  };
  // All limits are read before the first tool runs, so an unreadable disk_mb fails the sync with
  // nothing changed.
  std::vector<Limit> limits;
  limits.reserve(rows->rows.size());
  for (const db::Row& row : rows->rows) {
    auto mb = row.u64(1);
    if (!mb) return {.applied = 0, .status = fail(std::move(mb.error()))};
    limits.push_back({row.str(0), *mb});
  }

  SyncOutcome outcome;
  for (const Limit& l : limits) {
    if (auto st = q.Apply(l.username, l.diskMB); !st) {
      // The outcome keeps the count so far: if the third account fails, applied is 2.
      outcome.status = std::move(st);
      return outcome;
    }
    outcome.applied++;
  }
  return outcome;
}

}  // namespace pelmora::quota
