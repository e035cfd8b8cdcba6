// The `panelCron` commands: the panel's scheduled tasks, kept in the table
// panel_cron and rendered into /etc/cron.d/pelmora-panel
// (internal/panelcron).
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/panelcron/commands.h"

namespace pelmora::cmd {

namespace {

// Shared by all the commands below, since a run executes one of them. Every binding gives the same
// default "", so the order of registration makes no difference. They sit at file scope because the
// flags keep their addresses after the registering lambda has returned.
std::string nameFlag, scheduleFlag, commandFlag;

// installedDB is handed over as a function, not called here, so opening the database is left to
// the operation; the empty braces give the layout its default values.
panelcron::Env env() { return {.open = installedDB, .layout = {}}; }

Status print(Result<Report> r) { return PrintReport("panel_cron", std::move(r)); }

// Tells a flag that was not typed from one typed with an empty value: `update --name=a
// --schedule=` gives an engaged "" for the schedule and nullopt for the command.
std::optional<std::string> givenFlag(const Command& c, const char* flag, const std::string& value) {
  return c.changed(flag) ? std::optional<std::string>(value) : std::nullopt;
}

// A flag left out arrives as "", the same as one typed empty; unlike update, nothing here
// separates the two.
Status runCreate(Command&, const Args&) {
  return print(panelcron::Create({.name = nameFlag, .schedule = scheduleFlag, .command = commandFlag}, env()));
}

// Only the schedule and the command are optional changes. The name says which task is meant, so it
// is passed as it stands.
Status runUpdate(Command& c, const Args&) {
  return print(panelcron::Update({.name = nameFlag,
                                  .schedule = givenFlag(c, "schedule", scheduleFlag),
                                  .command = givenFlag(c, "command", commandFlag)},
                                 env()));
}

Status runEnable(Command&, const Args&) { return print(panelcron::SetEnabled(nameFlag, true, env())); }
Status runDisable(Command&, const Args&) { return print(panelcron::SetEnabled(nameFlag, false, env())); }
Status runDelete(Command&, const Args&) { return print(panelcron::Delete(nameFlag, env())); }
Status runList(Command&, const Args&) { return print(panelcron::List(env())); }
Status runSeed(Command&, const Args&) { return print(panelcron::SeedMissing(env())); }

// The lambda runs when registrars are applied to a tree. Each flag has to be bound to the variable
// its handler reads: the compiler cannot notice two of these strings being swapped.
const Registrar reg([](Tree& t) {
  Command& g = t.group("panelCron");
  Command& create =
      g.add({.use = "create",
             .short_help = "Schedule a new task: an administration command of pelmora, plain words and --flag=value",
             .run = runCreate});
  create.flags().str(&nameFlag, "name", "", "task name");
  create.flags().str(&scheduleFlag, "schedule", "", "cron schedule, e.g. \"0 6 * * *\"");
  create.flags().str(&commandFlag, "command", "", "the pelmora command, e.g. \"backup database create --keep=7\"");

  Command& update = g.add({.use = "update", .short_help = "Change a task's schedule and/or command", .run = runUpdate});
  update.flags().str(&nameFlag, "name", "", "task name");
  update.flags().str(&scheduleFlag, "schedule", "", "new cron schedule");
  update.flags().str(&commandFlag, "command", "", "new pelmora command");

  g.add({.use = "enable", .short_help = "Run a task again", .run = runEnable})
      .flags()
      .str(&nameFlag, "name", "", "task name");
  g.add({.use = "disable", .short_help = "Stop running a task without deleting it", .run = runDisable})
      .flags()
      .str(&nameFlag, "name", "", "task name");
  g.add({.use = "delete", .short_help = "Delete a scheduled task", .run = runDelete})
      .flags()
      .str(&nameFlag, "name", "", "task name");
  g.add({.use = "list", .short_help = "List the scheduled tasks", .run = runList});
  g.add({.use = "seed",
         .short_help = "Create the default tasks that are missing (what an operator changed is left alone) and "
                       "rewrite the cron file",
         .run = runSeed});
});

}  // namespace

}  // namespace pelmora::cmd
