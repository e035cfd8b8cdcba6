// What the `panelCron` commands do, apart from binding flags and printing.
// Each checks its flags before it opens the database, changes the table,
// then rewrites the cron file through Sync; every answer is one item under
// "panel_cron", or the command's failure (an AppError).
//
// Only create undoes its change when the file cannot be rewritten; after a
// failed Sync of the others the table holds the change and the file the
// previous tasks until the next successful Sync ("panel_cron_sync_failed").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/report.h"
#include "internal/db/opener.h"
#include "internal/panelcron/panelcron.h"

namespace pelmora::panelcron {

struct Env {
  db::Opener open{};
  Layout layout{};
};

struct CreateRequest {
  std::string name{}, schedule{}, command{};
};
Result<Report> Create(const CreateRequest& req, const Env& env);

// Only the flags given on the command line are set (an empty value counts
// as given).
struct UpdateRequest {
  std::string name{};
  std::optional<std::string> schedule{}, command{};
};
Result<Report> Update(const UpdateRequest& req, const Env& env);

// enable (true) or disable (false); stored also when it already is so.
Result<Report> SetEnabled(std::string_view name, bool enabled, const Env& env);
Result<Report> Delete(std::string_view name, const Env& env);
Result<Report> List(const Env& env);
// Seeds the missing defaults, then Syncs; the item lists what this run made.
Result<Report> SeedMissing(const Env& env);

}  // namespace pelmora::panelcron
