/*
 * Turns the quota operations into reports for the command line. Usage and sync open the database
 * first and do their work in a helper that gets the handle; check reads the usage before opening
 * it, and status needs no database. ErrUnavailable is an ordinary outcome here and yields a
 * successful report, while other tool failures become a system_error with the command's own key.
 * The check compares whole megabytes with the package limit and raises notifications, which cannot
 * make it fail.
 */
#include "internal/quota/commands.h"

#include <chrono>
#include <utility>

#include "core/text/go.h"
#include "internal/db/row.h"

namespace pelmora::quota {

namespace {

using namespace std::chrono_literals;

// Both levels are raised at most once a day per account.
constexpr std::chrono::seconds kNotifyWindow = 24h;

// Declared ahead because the bodies stand below the public functions that call them, in reopened
// unnamed namespaces.
Result<Report> usageWith(db::Handle& h, Quota& q);
Result<Report> syncWith(db::Handle& h, Quota& q);
Result<Report> checkWith(db::Handle& h, const UsageMap& usage, const WallClock& clock);

// The limit is the package's disk_mb as stored; it may be 0 unless the query filters that out.
struct AccountLimit {
  std::string username;
  uint64_t diskMB;
};

// Rows of (username, disk_mb); a row that does not read fails like the query.
Result<std::vector<AccountLimit>> readLimits(db::Handle& h, std::string_view sql) {
  // Columns are read by position, so a query passed here must select the username first and
  // disk_mb second.
  auto rows = h.query(sql);
  if (!rows) return fail(db::queryFailed(rows.error()));
  std::vector<AccountLimit> out;
  out.reserve(rows->rows.size());
  for (const db::Row& row : rows->rows) {
    auto mb = row.u64(1);
    if (!mb) return fail(db::queryFailed(mb.error()));
    out.push_back({row.str(0), *mb});
  }
  return out;
}

// Tells the administrators and the account itself. The administrators' key carries the username,
// as in "quota-exceeded:alice", so that one account's notice does not suppress another's within
// the window; the account's own notice is already tied to its username.
void raiseExceeded(db::Handle& h, const std::string& username, uint64_t used, uint64_t limit, const WallClock& clock) {
  // A notification that cannot be stored never fails the check.
  (void)notify::FireAdmins(h, "quota_exceeded", "danger",
                           {{"name", username}, {"scope", "account"}, {"used_mb", used}, {"limit_mb", limit}},
                           "/accounts", "quota-exceeded:" + username, kNotifyWindow, clock);
  (void)notify::FireAccount(h, username, "my_quota_exceeded", "danger",
                            {{"used_mb", used}, {"limit_mb", limit}}, "", "quota-exceeded",
                            kNotifyWindow, clock);
}

// Uses keys of its own, so an account that gets a near notice and then reaches its limit the same
// day still gets the exceeded one.
void raiseNear(db::Handle& h, const std::string& username, uint64_t used, uint64_t limit, const WallClock& clock) {
  (void)notify::FireAdmins(h, "quota_near", "warning",
                           {{"name", username}, {"scope", "account"}, {"used_mb", used}, {"limit_mb", limit}},
                           "/accounts", "quota-near:" + username, kNotifyWindow, clock);
  (void)notify::FireAccount(h, username, "my_quota_near", "warning",
                            {{"used_mb", used}, {"limit_mb", limit}}, "", "quota-near", kNotifyWindow,
                            clock);
}

}  // namespace

Report StatusReport(Quota& q) {
  const Enforcement st = q.Status();
  return Report{.items = {json::Fields{{"enforced", st.enforced}, {"mount", st.mount}}},
                .text = "enforced: " + text::boolText(st.enforced)};
}

Result<Report> UsageReport(const Opener& open, Quota& q) {
  return db::withDB(open, [&](db::Handle& h) { return usageWith(h, q); });
}

namespace {

// Lists accounts from the database and fills in usage where it is known. The inner join leaves out
// an account whose package row does not exist.
Result<Report> usageWith(db::Handle& h, Quota& q) {
  auto accounts = readLimits(
      h,
      "SELECT a.username, p.disk_mb FROM accounts a JOIN packages p ON p.id = a.package_id ORDER BY a.username");
  if (!accounts) return fail(std::move(accounts.error()));

  // A failure is kept and not returned at once: with quotas off the list is still useful, so the
  // lookups run against an empty map and find nothing.
  Result<UsageMap> usage = q.UsageAll();
  const UsageMap none;
  const UsageMap& known = usage ? *usage : none;

  Report r;
  for (const AccountLimit& a : *accounts) {
    // Null means that no usage is known, which differs from 0. Known kilobytes are rounded down to
    // megabytes: 2047 KB is shown as 1.
    json::Value used = nullptr;
    if (auto it = known.find(a.username); it != known.end()) used = it->second.UsedKB / 1024;
    r.items.push_back(json::Fields{{"username", a.username}, {"limit_mb", a.diskMB}, {"used_mb", used}});
  }
  // Anything but quotas being off discards the list built above, so a broken tool is not mistaken
  // for missing usage.
  if (!usage && !usage.error().is(ErrUnavailable))
    return fail("system_error", "quota_read_failed", usage.error().message());
  r.text = std::to_string(r.items.size()) + " account(s)";
  return r;
}

}  // namespace

Result<Report> SyncReport(const Opener& open, Quota& q) {
  return db::withDB(open, [&](db::Handle& h) { return syncWith(h, q); });
}

namespace {

// The empty package name selects all accounts. On a failure the count is not reported, though
// limits set before it stay in force.
Result<Report> syncWith(db::Handle& h, Quota& q) {
  SyncOutcome res = syncQuotas(h, "", q);
  if (!res.status) {
    if (res.status.error().is(ErrUnavailable))
      return Report{.items = {json::Fields{{"enforced", false}, {"applied", 0}}},
                    .text = "disk quotas are not enabled on this server: nothing applied"};
    return fail("system_error", "quota_sync_failed", res.status.error().message());
  }
  return Report{.items = {json::Fields{{"enforced", true}, {"applied", res.applied}}},
                .text = std::to_string(res.applied) + " limit(s) applied"};
}

}  // namespace

Result<Report> CheckReport(const Opener& open, Quota& q, const WallClock& clock) {
  // The tools first: with quotas off there is nothing to look up.
  Result<UsageMap> usage = q.UsageAll();
  // Returning here means the opener is not called at all when usage cannot be read.
  if (!usage) {
    if (usage.error().is(ErrUnavailable))
      return Report{.items = {json::Fields{{"checked", 0}}},
                    .text = "disk quotas are not enabled on this server: nothing to check"};
    return fail("system_error", "quota_read_failed", usage.error().message());
  }
  return db::withDB(open, [&](db::Handle& h) { return checkWith(h, *usage, clock); });
}

namespace {

// Leaves out packages with disk_mb 0; with a limit of 0 the first comparison below would hold for
// any usage and flag the account.
Result<Report> checkWith(db::Handle& h, const UsageMap& usage, const WallClock& clock) {
  auto accounts = readLimits(
      h,
      "SELECT a.username, p.disk_mb FROM accounts a JOIN packages p ON p.id = a.package_id WHERE p.disk_mb > 0");
  if (!accounts) return fail(std::move(accounts.error()));

  uint64_t flagged = 0;
  for (const AccountLimit& a : *accounts) {
    auto it = usage.find(a.username);
    // An account without usage raises nothing but still counts as checked in the report.
    if (it == usage.end()) continue;
    // Against the package's limit, not the one the tools report: that is
    // the limit the customer bought, whatever the file system holds.
    const uint64_t used = it->second.UsedKB / 1024;
    const uint64_t limit = a.diskMB;
    // Reaching the limit exactly counts as exceeded. With a limit of 1000 MB, 799 raises nothing,
    // 800 to 999 is near and 1000 is exceeded. Multiplying both sides keeps the 80 percent test
    // exact, where an integer division would round.
    if (used >= limit) {
      raiseExceeded(h, a.username, used, limit, clock);
      flagged++;
    } else if (used * 100 >= limit * 80) {
      raiseNear(h, a.username, used, limit, clock);
      flagged++;
    }
  }
  return Report{.items = {json::Fields{{"checked", accounts->size()}, {"flagged", flagged}}},
                .text = std::to_string(accounts->size()) + " account(s) checked, " +
                        std::to_string(flagged) + " at or over the threshold"};
}

}  // namespace

}  // namespace pelmora::quota
