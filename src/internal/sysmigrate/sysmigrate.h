// What `db migrate` does after the schema: the folder-mode repair, the nine
// system-configuration steps in their fixed order, the scheduled tasks
// (seeded, then rendered when seeding succeeded) and the backup folder.
// Every part is best effort and reports nothing.
//
// Each step is registered under its fixed name from a static initialiser
// in this folder (the component it configures stays below it), the task
// hooks by the component that owns them:
//
//   namespace {
//   const Step regTls("tlsMigrate", [] { tlscert::tlsMigrate(); });
//   }
//
//   const sysmigrate::Tasks tasks(
//       [](db::Handle& h) -> Status { ... Seed ... },
//       [](db::Handle& h) -> Status { ... Sync ... });
//
// A step nobody registered is skipped.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::sysmigrate {

// The order in which the system-configuration steps run.
inline constexpr std::array<std::string_view, 9> StepOrder = {
    "tlsMigrate",       "configAccessMigrate", "hardeningMigrate",
    "modsecMigrate",    "smbAuditMigrate",     "fail2banMigrate",
    "firewallUnitMigrate", "adminFilesMigrate", "filesProxyMigrate",
};

using StepFn = std::function<void()>;
using TaskFn = std::function<Status(db::Handle&)>;

class Registry {
 public:
  // Aborts on a name outside StepOrder or one registered twice: both are
  // mistakes in a registrar.
  void addStep(std::string_view name, StepFn fn);
  // Seed, then (only when Seed succeeded) Sync; set once.
  void setTasks(TaskFn seed, TaskFn sync);

  const StepFn* step(std::string_view name) const;
  const TaskFn& seed() const { return seed_; }
  const TaskFn& sync() const { return sync_; }

 private:
  std::map<std::string, StepFn, std::less<>> steps_;
  TaskFn seed_;
  TaskFn sync_;
};

// The process-wide registry the registrars fill.
Registry& registry();

struct Step {
  Step(std::string_view name, StepFn fn) { registry().addStep(name, std::move(fn)); }
};

struct Tasks {
  Tasks(TaskFn seed, TaskFn sync) { registry().setTasks(std::move(seed), std::move(sync)); }
};

struct Options {
  std::filesystem::path homeRoot = "/home";
  std::filesystem::path backupDir = "/tarnvale/pelmora/backup/panel/database";
  // Held around every part, so two runs never edit the host side by side;
  // a run that cannot have it within lockWait leaves the host to the one
  // that holds it.
  std::filesystem::path lockPath = "/run/pelmora-sysmigrate.lock";
  std::chrono::milliseconds lockWait = std::chrono::minutes(20);
};

// Runs every part in order, each whatever the one before did.
void sysMigrate(db::Handle& h, const Registry& reg = registry(), const Options& opts = {});

}  // namespace pelmora::sysmigrate
