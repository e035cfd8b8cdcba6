// A private mount, network and PID namespace held for an end-to-end test
// (tests/support/host/ns-holder is its first process): the built executable runs
// there unchanged with the test's own pelmora.conf, and 127.0.0.1:3306 leads
// to a database of the test MariaDB, never to the installed one. Private
// tmpfs folders and a test's own set-up program are options.
//
//   support::NsHolder ns;
//   ASSERT_EQ(ns.start({.conf = "DB_USER=...\n", .db = db_.settings,
//                       .tmpfs = {"/tarnvale/pelmora/backup:0700"}}), "");
//   support::ProcessResult r = ns.inside({PELMORA_BIN, "backup", "database", "list"});
//
// Everything started inside ends with the holder (destructor or stop()).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "support/process.h"

namespace pelmora::support {

struct NsOptions {
  std::string conf;      // the content of pelmora.conf inside
  db::Settings db;       // where 127.0.0.1:3306 leads (host and port)
  std::vector<std::string> tmpfs{};  // "PATH:MODE": a private tmpfs over PATH
  std::vector<std::string> setup{};  // programs run inside, given dir(), before it is ready
};

class NsHolder {
 public:
  NsHolder();
  NsHolder(const NsHolder&) = delete;
  NsHolder& operator=(const NsHolder&) = delete;
  ~NsHolder();

  // What a holder needs that is missing (root, unshare, nsenter, socat, ip,
  // the install root's config folder); empty when nothing is.
  static std::string unavailable();

  // Empty when the namespace is ready, else why not (with the logs).
  std::string start(const NsOptions& opts);
  // Ends the namespace, its processes and the bridge; removes dir().
  void stop();

  // The scratch folder (pelmora.conf, db.sock, bridge.pid, the logs).
  const std::string& dir() const { return dir_; }
  // The holder's pid as the host sees it (for /proc/<pid>/...).
  const std::string& pid() const { return pid_; }

  // A program inside (nsenter -t <pid> -m -n -p), with env added to its
  // environment.
  ProcessResult inside(const std::vector<std::string>& cmd, const std::string& input = "",
                       const std::vector<std::string>& env = {}) const;

 private:
  class Spawned;  // a program in the background until it is dropped
  std::string dir_, pid_;
  std::unique_ptr<Spawned> bridge_, holder_;
};

}  // namespace pelmora::support
