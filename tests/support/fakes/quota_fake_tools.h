// Stand-ins for the host's quota tools, for tests that run the real system
// runner (or the built executable) against a file system with user quotas
// turned on: a folder of small scripts to put first on PATH.
//
//   quota::FakeTools tools;               // /home with quotas on
//   tools.repquota("User,BlockUsed,BlockHardLimit\nalice,8192,10485760\n");
//   ScopedPath path(tools.path());        // or ProcessOptions.env "PATH=..."
//   ... run the code under test ...
//   EXPECT_EQ(tools.calls(), "findmnt -no TARGET --target /home\n...");
//
// findmnt prints the mount point, quotaon its status line, repquota the CSV
// given; every tool appends its command line to a log; setquota exits with
// the status given (0 by default). Header-only: tests include it, the
// executable never does.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/file.h"

namespace pelmora::quota {

class FakeTools {
 public:
  FakeTools() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-fake-quota.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // Readable by everyone: the executable may run them as another user.
    ::chmod(dir_.c_str(), 0755);
    mount("/home");
    quotaon("user quota on /home (/dev/loop7) is on\n");
    repquota("User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,FileUsed,"
             "FileSoftLimit,FileHardLimit,FileGrace\nroot,ok,ok,20,0,0,,2,0,0,\n");
    setquotaStatus(0);
    script("findmnt", logLine("findmnt") + "cat '" + file("mount") + "'\n");
    script("quotaon", logLine("quotaon") + "cat '" + file("quotaon.out") + "'\nexit 0\n");
    script("quotasync", logLine("quotasync") + "exit 0\n");
    script("repquota", logLine("repquota") + "cat '" + file("repquota.out") + "'\n");
    script("setquota", logLine("setquota") + "st=$(cat '" + file("setquota.status") +
                           "')\n[ \"$st\" = 0 ] || echo 'setquota: refused by the stand-in' >&2\nexit \"$st\"\n");
  }
  ~FakeTools() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  bool ready() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // PATH with the stand-ins first, then the caller's own entries.
  std::string path() const {
    const char* p = std::getenv("PATH");
    return dir_ + ":" + (p ? p : "");
  }

  // What findmnt prints (empty: nothing).
  void mount(const std::string& m) { write("mount", m.empty() ? "" : m + "\n"); }
  void quotaon(const std::string& out) { write("quotaon.out", out); }
  void repquota(const std::string& csv) { write("repquota.out", csv); }
  void setquotaStatus(int status) { write("setquota.status", std::to_string(status) + "\n"); }

  // Every call so far, one line each: the program and its arguments,
  // separated by blanks.
  std::string calls() const { return read("calls"); }
  void clearCalls() { write("calls", ""); }

 private:
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string logLine(const std::string& program) const {
    return "{ printf '%s' '" + program + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >>'" +
           file("calls") + "'\n";
  }
  void write(const std::string& name, const std::string& text) {
    if (dir_.empty()) return;
    std::ofstream(file(name), std::ios::trunc) << text;
  }
  std::string read(const std::string& name) const {
    return readWholeFile(file(name)).value_or("");
  }
  void script(const std::string& name, const std::string& body) {
    write(name, "#!/bin/sh\n" + body);
    ::chmod(file(name).c_str(), 0755);
  }

  std::string dir_;
};

// Sets PATH for the life of a scope (the test process's own runner looks
// programs up there).
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

}  // namespace pelmora::quota
