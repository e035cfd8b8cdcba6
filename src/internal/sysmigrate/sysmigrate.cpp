/*
 * Runs the registered host steps one after another under a lock, shielding each from the
 * exceptions of the others. Registrars fill the shared registry first; sysMigrate then walks
 * StepOrder and looks each name up, so the order of registration has no effect. A run that cannot
 * get the lock returns without doing anything.
 */
#include "internal/sysmigrate/sysmigrate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/sysmigrate/folder_modes.h"
#include "internal/sysmigrate/host_edit.h"

namespace pelmora::sysmigrate {

namespace {

// mkdir -p with the same mode for every folder it creates; an existing
// folder keeps its mode.
void mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    // Skips the root, and the empty last part that a trailing slash produces.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

// A step must not end the run, whatever it does.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

void Registry::addStep(std::string_view name, StepFn fn) {
  if (std::find(StepOrder.begin(), StepOrder.end(), name) == StepOrder.end()) {
    std::fprintf(stderr, "sysmigrate: unknown step %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  if (!steps_.emplace(std::string(name), std::move(fn)).second) {
    std::fprintf(stderr, "sysmigrate: step %.*s registered twice\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

void Registry::setTasks(TaskFn seed, TaskFn sync) {
  if (seed_ || sync_) {
    std::fprintf(stderr, "sysmigrate: scheduled-task hooks registered twice\n");
    std::abort();
  }
  seed_ = std::move(seed);
  sync_ = std::move(sync);
}

const StepFn* Registry::step(std::string_view name) const {
  auto it = steps_.find(name);
  return it == steps_.end() ? nullptr : &it->second;
}

Registry& registry() {
  // Built on first use, so a registrar in another source file's static initialiser finds it ready
  // whatever the initialisation order.
  static Registry r;
  return r;
}

void sysMigrate(db::Handle& h, const Registry& reg, const Options& opts) {
  auto lock = HostLock::acquire(opts.lockPath, opts.lockWait);
  if (!lock) return;

  guarded([&] { repairFolderModes(h, opts.homeRoot); });

  for (std::string_view name : StepOrder)
    if (const StepFn* fn = reg.step(name); fn && *fn) guarded(*fn);

  if (reg.seed()) {
    bool seeded = false;
    // If seeding throws, the flag keeps its false value and the sync is skipped.
    guarded([&] { seeded = static_cast<bool>(reg.seed()(h)); });
    if (seeded && reg.sync()) guarded([&] { (void)reg.sync()(h); });
  }

  mkdirAll(opts.backupDir, 0700);
}

}  // namespace pelmora::sysmigrate
