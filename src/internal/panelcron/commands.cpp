/*
 * Manages the panel's scheduled tasks: the table panel_cron holds them, and Sync brings the cron
 * file in line with it. The commands that make changes follow one path: check the arguments, open
 * the database, change the rows, call Sync, and report. Sync has to come after the change because
 * it works from the table. If it fails, Create removes its new row again, while the other commands
 * leave their change stored and return the failure. List only reads.
 */
#include "internal/panelcron/commands.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/text/go.h"
#include "internal/db/row.h"

namespace pelmora::panelcron {

namespace {

// Used for any rejected schedule, so Create and Update answer with the same words.
constexpr const char* kScheduleMsg = "--schedule must be 5 cron fields of digits and * / , - , e.g. \"0 6 * * *\"";

Report single(json::Fields item, std::string text) {
  return Report{.items = {std::move(item)}, .text = std::move(text)};
}

// Kept apart from the "db_error" failures: when this is returned, the statements before it have
// succeeded and it was the step from table to file that failed.
std::unexpected<Error> syncFailed(const Error& e) {
  return fail("system_error", "panel_cron_sync_failed", e.message());
}

Status checkSchedule(std::string_view schedule) {
  if (!ValidSchedule(schedule)) return fail("validation_error", "invalid_schedule", kScheduleMsg);
  return ok();
}

// Unlike the schedule check, this passes on the reason ValidCommand gives, so the caller learns
// which rule was broken.
Status checkCommand(std::string_view command) {
  if (auto st = ValidCommand(command); !st) return fail("validation_error", "invalid_command", st.error().message());
  return ok();
}

// Changes go by the id, and reports use the stored name, which can differ from the one asked for
// if the column's collation ignores case.
struct Found {
  std::string id, name;  // the name as stored
};

// One look-up by name. A failed statement is a database failure, never a
// missing task: answering "not found" during an outage would send an
// operator after a task that is there.
Result<Found> findTask(db::Handle& h, std::string_view name) {
  auto row = db::queryRow(h, "SELECT id, name FROM panel_cron WHERE name = ?", {std::string(name)});
  // The result has two layers: the outer one tells whether the statement ran, the inner one
  // whether it found a row. The outer one must be tested first, since the inner one exists only
  // after a success.
  if (!row) return fail("db_error", "db_query_failed", row.error().message());
  if (!*row) return fail("not_found", "panel_cron_not_found", "no scheduled task with that name");
  return Found{(*row)->str(0), (*row)->str(1)};
}

}  // namespace

Result<Report> Create(const CreateRequest& req, const Env& env) {
  // All three checks come before withDB, so bad input is refused even while the database is down.
  if (!validName(req.name))
    return fail("validation_error", "invalid_name",
                "--name: lowercase letters, digits and hyphens, starting with a letter (50 max); it also names the "
                "task's log");
  if (auto st = checkSchedule(req.schedule); !st) return fail(st.error());
  if (auto st = checkCommand(req.command); !st) return fail(st.error());

  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    const std::string id = db::NewID();
    // No state is given, so the stored one is the column's default. The report below writes
    // "enable" without reading it back, and the two have to agree.
    auto ins = h.exec("INSERT INTO panel_cron (id, name, schedule, command) VALUES (?, ?, ?, ?)",
                      {id, req.name, req.schedule, req.command});
    // No look-up for the name comes first. The insert itself decides, which leaves no gap between
    // a check and the write for another creation to slip into.
    if (!ins)
      return fail(db::asDuplicate(ins.error(), "panel_cron_already_exists", "a task with this name already exists"));
    if (auto st = Sync(h, env.layout); !st) {
      // The task must not stay in the table while the file lacks it: it
      // would appear the next time any change rewrites the file.
      (void)h.exec("DELETE FROM panel_cron WHERE id = ?", {id});
      // The result of the removal is ignored, so the caller gets the cause, the failed Sync.
      return syncFailed(st.error());
    }
    // The table stores only the arguments. The binary is put in front for display, so "backup run"
    // would be shown as the binary's path followed by "backup run".
    return single(json::Fields{{"id", id},
                               {"name", req.name},
                               {"schedule", req.schedule},
                               {"command", env.layout.binary + " " + req.command},
                               {"log", logPath(env.layout.logDir, req.name)},
                               {"state", "enable"}},
                  "task " + text::quote(req.name) + " scheduled");
  });
}

Result<Report> Update(const UpdateRequest& req, const Env& env) {
  // A flag left out is different from one given empty: an empty value counts as given and goes on
  // to its check.
  if (!req.schedule && !req.command)
    return fail("validation_error", "nothing_to_update", "give --schedule and/or --command");
  // Both values are checked before either is written, so a bad command can't leave a new schedule
  // behind.
  if (req.schedule)
    if (auto st = checkSchedule(*req.schedule); !st) return fail(st.error());
  if (req.command)
    if (auto st = checkCommand(*req.command); !st) return fail(st.error());

  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    auto task = findTask(h, req.name);
    if (!task) return fail(task.error());
    // Two statements, as given: a schedule stored before a failed command
    // change stays stored, and the failure says so by its text.
    if (req.schedule)
      if (auto r = h.exec("UPDATE panel_cron SET schedule = ? WHERE id = ?", {*req.schedule, task->id}); !r)
        return fail("db_error", "update_failed", r.error().message());
    if (req.command)
      if (auto r = h.exec("UPDATE panel_cron SET command = ? WHERE id = ?", {*req.command, task->id}); !r)
        return fail("db_error", "update_failed", r.error().message());
    // Runs once, after both statements, so the file never gets the new schedule with the old
    // command when both were given.
    if (auto st = Sync(h, env.layout); !st) return syncFailed(st.error());
    return single(json::Fields{{"name", task->name}}, "task " + text::quote(task->name) + " updated");
  });
}

// Disabling keeps the row with its schedule and command, so the task can be enabled again without
// being entered anew. Setting the state it already has is not an error: the update and Sync simply
// run again.
Result<Report> SetEnabled(std::string_view name, bool enabled, const Env& env) {
  const std::string state = enabled ? "enable" : "disable";
  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    auto task = findTask(h, name);
    if (!task) return fail(task.error());
    if (auto r = h.exec("UPDATE panel_cron SET state = ? WHERE id = ?", {state, task->id}); !r)
      return fail("db_error", "update_failed", r.error().message());
    if (auto st = Sync(h, env.layout); !st) return syncFailed(st.error());
    return single(json::Fields{{"name", task->name}, {"state", state}},
                  "task " + text::quote(task->name) + ": " + state);
  });
}

Result<Report> Delete(std::string_view name, const Env& env) {
  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    auto task = findTask(h, name);
    if (!task) return fail(task.error());
    // The row has to be gone before Sync runs, or the task would be written to the file once more.
    if (auto r = h.exec("DELETE FROM panel_cron WHERE id = ?", {task->id}); !r)
      return fail("db_error", "delete_failed", r.error().message());
    if (auto st = Sync(h, env.layout); !st) return syncFailed(st.error());
    return single(json::Fields{{"name", task->name}}, "task " + text::quote(task->name) + " deleted");
  });
}

Result<Report> List(const Env& env) {
  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    // The name decides between tasks created at the same time, which keeps the list in a stable
    // order.
    auto rows = h.query("SELECT id, name, schedule, command, state FROM panel_cron ORDER BY created_at, name");
    if (!rows) return fail("db_error", "query_failed", rows.error().message());
    Report out;
    for (const db::Row& r : rows->rows) {
      const std::string name = r.str(1), command = r.str(3);
      // "command" is the full line with the binary in front, "args" the part as stored, which is
      // also the form Create and Update take.
      out.items.emplace_back(json::Fields{{"id", r.str(0)},
                                          {"name", name},
                                          {"schedule", r.str(2)},
                                          {"command", env.layout.binary + " " + command},
                                          {"args", command},
                                          {"log", logPath(env.layout.logDir, name)},
                                          {"state", r.str(4)}});
      // The line break goes before each line except the first, so the text has no trailing one,
      // and an empty table gives an empty text.
      if (!out.text.empty()) out.text += '\n';
      out.text += name + "\t" + r.str(2) + "\t" + command + "\t" + r.str(4);
    }
    return out;
  });
}

// Sync runs even if no task had to be created, so calling this also brings the file back in line
// with the table.
Result<Report> SeedMissing(const Env& env) {
  return db::withDB(env.open, [&](db::Handle& h) -> Result<Report> {
    SeedResult seeded = Seed(h);
    // The status is tested before the list of created tasks is used; on a failed insert Sync is
    // skipped and the file stays as it was.
    if (!seeded.status) return fail("db_error", "insert_failed", seeded.status.error().message());
    if (auto st = Sync(h, env.layout); !st) return syncFailed(st.error());
    const std::size_t n = seeded.created.size();
    return single(json::Fields{{"created", seeded.created}}, fmt::format("{} default task(s) created", n));
  });
}

}  // namespace pelmora::panelcron
