// The steps of moving the panels to a new domain: the rollback folder, the
// new certificate (certbot's or a self-signed one) and the system hostname.
// Every external program goes through one replaceable runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runner/runner.h"
#include "internal/sysinfo/hostname.h"
#include "internal/tlscert/tlscert.h"

namespace pelmora::sysinfo {

// Every path the hostname change reads or writes; the defaults are the
// host's, tests point them at scratch folders.
struct HostnameLayout {
  // Admin, user and api site, in that order: the admin site names the domain.
  std::vector<std::string> sites = {std::string(AdminSite), std::string(UserSite), std::string(APISite)};
  std::string certPath = std::string(TLSCertPath);
  std::string keyPath = std::string(TLSKeyPath);
  std::string acmeLive = std::string(ACMELiveDir);
  std::string webroot = "/var/www/html";
  std::string hostsPath = "/etc/hosts";
  std::string cloudCfg = "/etc/cloud/cloud.cfg";
  std::string cloudCfgDir = "/etc/cloud/cloud.cfg.d";
  // Where the rollback folder is made; empty: the system's temporary folder.
  std::string tmpDir{};
  // The certificate step run after nginx took the new state: it publishes
  // the new self-signed certificate or withdraws the copies of an old one.
  tlscert::Layout tls{};
};

// The outcome of one external program: its combined output, and the error
// of the run ("exit status 1", or why it could not start).
struct CommandRun {
  std::string output;
  std::optional<Error> err;
};
CommandRun runCommand(runner::Runner& run, const std::string& program, std::vector<std::string> args);

// Copies the certificate pair and the three sites (links as their targets;
// a site that is a link also as the bytes and mode of the file it leads to)
// into a new "pelmora-hostname-" folder and answers its path. Any failure,
// a missing file or a site link that leads to no regular file too, removes
// the folder again.
Result<std::string> backupHostnameState(const HostnameLayout& l);
// Puts every saved entry back in order (a linked site's link, then the
// file it leads to, written through it); a failure does not stop the rest,
// the first one is answered.
Result<void> restoreHostnameState(const std::string& folder, const HostnameLayout& l);

Result<void> obtainACMECert(runner::Runner& run, const std::string& host, const HostnameLayout& l);
Result<void> generateSelfSignedCert(runner::Runner& run, const std::string& host, const HostnameLayout& l);
Result<void> syncSystemHostname(runner::Runner& run, const std::string& host, const HostnameLayout& l);

}  // namespace pelmora::sysinfo
