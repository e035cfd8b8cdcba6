// The move of a legacy install root (/pelmora) to /tarnvale/pelmora, and the
// rewrite of references to it in the host's configuration files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"

namespace pelmora::sysmigrate {

// Where the roots are and which files may hold references to the old one.
// The defaults are the host's; tests point every path at a scratch folder.
struct LegacyLayout {
  std::filesystem::path legacyRoot = "/pelmora";
  std::filesystem::path root = "/tarnvale/pelmora";
  // Looked at in this order, each pattern's matches in name order.
  std::vector<std::string> patterns = {
      "/etc/nginx/sites-available/pelmora-*.conf",
      "/etc/php/*/fpm-pelmora-*/php-fpm.conf",
      "/etc/php/*/fpm-pelmora-*/pool.d/*.conf",
      "/etc/systemd/system/pelmora-*.service",
      "/etc/fail2ban/jail.d/pelmora.conf",
      "/etc/fail2ban/filter.d/pelmora-*.conf",
      "/etc/logrotate.d/pelmora",
      "/etc/cron.d/pelmora-panel",
      "/tarnvale/pelmora/config/*.conf",
  };
  // Files a pattern matches that are never rewritten: the remote backup
  // settings name a folder on another machine, where /pelmora means nothing
  // of ours.
  std::vector<std::string> excluded = {"/tarnvale/pelmora/config/backup-remote.conf"};
};

// The text with every reference to /pelmora turned into /tarnvale/pelmora
// (matches found left to right, not overlapping; the character on each side
// of a reference stays).
std::string rewriteLegacyText(const std::string& text);

// Moves the legacy root when it is a folder and nothing exists at the new
// place: a rename, or `cp -a` when the two lie on different file systems.
Status moveLegacyRoot(const LegacyLayout& layout, runner::Runner& run);

// Rewrites the references in the layout's files in place, keeping their
// modes; reloads the services that read them when a file was written.
// Returns the number of files written.
int rewriteLegacyReferences(const LegacyLayout& layout, runner::Runner& run);

// moveLegacyRoot, then, when the new root is a folder, the rewrite (on every
// run, moved now or not). Only the move can fail.
Status rootMigrate(const LegacyLayout& layout, runner::Runner& run);

}  // namespace pelmora::sysmigrate
