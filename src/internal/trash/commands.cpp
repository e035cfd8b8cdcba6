#include "internal/trash/commands.h"

#include <string>
#include <vector>

namespace pelmora::trash {

namespace {

// Far beyond any trash's age, and small enough that the age in seconds never
// overflows: no entry younger than the given days is ever removed.
constexpr uint64_t kMaxDays = uint64_t{1} << 40;

}  // namespace

Result<Report> Purge(uint64_t days, const db::Opener& open, const PurgeOptions& opt) {
  if (days == 0) return fail("validation_error", "invalid_days", "--days must be at least 1");
  auto names = db::withDB(open, [](db::Handle& h) -> Result<std::vector<std::string>> {
    auto rows = h.query("SELECT username FROM accounts");
    if (!rows) return fail("db_error", "query_failed", rows.error().message());
    std::vector<std::string> out;
    for (const db::Row& r : rows->rows) out.push_back(r.str(0));
    return out;
  });
  if (!names) return fail(names.error());

  const uint64_t d = days > kMaxDays ? kMaxDays : days;
  PurgeResult res = PurgeTrash(std::chrono::seconds(static_cast<int64_t>(d) * 86400), *names, opt);
  if (res.err) return fail("system_error", "trash_purge_failed", res.err->message());
  return Report{.items = {json::Fields{{"removed", res.removed}}},
                .text = std::to_string(res.removed) + " item(s) removed"};
}

}  // namespace pelmora::trash
