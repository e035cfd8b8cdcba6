// Reading the journal: 100,000 entries in the shapes sshd, sftp-server and
// the Samba audit module write, in a journal run by hand; lines per second
// of journalctl alone (the collector's arguments, output to /dev/null) and of
// the collector's reading and parsing through the streaming runner. The
// database inserts are not part of this (the collect db tests cover them).
// Needs root: journald runs in a private mount namespace.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runner/runner.h"
#include "internal/activity/collector.h"
#include "support/host/journal.h"
#include "support/process.h"

extern char** environ;

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kArgs = {"/usr/bin/journalctl", "--no-pager", "-q", "-o", "json", "--all",
                                        "-t", "sshd", "-t", "sshd-session", "-t", "sftp-server",
                                        "-t", "smbd_audit", "--since=-60min"};

std::string lines(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i) + "\n";
  return s;
}

double journalctlAlone() {
  std::vector<char*> argv;
  for (const auto& a : kArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  int st = 0;
  waitpid(pid, &st, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  support::PrivateJournal journal;
  if (auto why = journal.start(); !why.empty()) {
    std::fprintf(stderr, "no journal: %s\n", why.c_str());
    return 1;
  }
  // a quarter sshd logins, a quarter Samba audit lines, half an sftp session
  const int quarter = total / 4;
  std::string err;
  err += support::PrivateJournal::log(0, {"-t", "sshd"}, lines(quarter, [](int i) {
    return "Accepted publickey for demo from 203.0.113." + std::to_string(i % 250) +
           " port 51000 ssh2: ED25519 SHA256:Qk1bXrOj3Lq1t2f0wG4gZ3sT5h6y7u8i9o0p1a2s3d4";
  }));
  err += support::PrivateJournal::log(0, {"-t", "smbd_audit"}, lines(quarter, [](int i) {
    return "demo-smb|10.0.0.2|openat|ok|w|/home/demo/storage/docs/file-" + std::to_string(i) + ".txt";
  }));
  err += support::PrivateJournal::log(20001, {"-t", "sftp-server"}, lines(total - 2 * quarter, [](int i) {
    if (i == 0) return std::string("session opened for local user demo from [127.0.0.1]");
    const std::string name = "\"/home/demo/storage/\\303\\251t\\303\\251-" + std::to_string(i / 2) + ".txt\"";
    return i % 2 ? "open " + name + " flags WRITE,CREATE,TRUNCATE mode 0644"
                 : "close " + name + " bytes read 0 written 4096";
  }));
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }

  // wait until journald has stored them all
  std::size_t seen = 0;
  for (int i = 0; i < 600; ++i) {
    seen = 0;
    (void)runner::system().stream(runner::Cmd{.argv = kArgs}, [&](std::string_view, bool) { ++seen; });
    if (seen >= static_cast<std::size_t>(total)) break;
    usleep(100000);
  }

  activity::Collector collector([](std::string_view login) -> std::optional<activity::Owner> {
    if (login == "demo") return activity::Owner{"demo", "ssh", 20001};
    if (login == "demo-smb") return activity::Owner{"demo", "smb", 20001};
    return std::nullopt;
  });
  collector.IsFile = [](const std::string&) { return std::pair{true, true}; };

  const double alone = journalctlAlone();
  std::size_t events = 0, read = 0;
  std::string cursor;
  const auto t0 = Clock::now();
  auto out = runner::system().stream(runner::Cmd{.argv = kArgs}, [&](std::string_view line, bool cut) {
    ++read;
    if (!cut) events += collector.Parse(line, &cursor).size();
  });
  const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::printf("entries in the journal: %zu (read %zu, events %zu)\n", seen, read, events);
  std::printf("journalctl alone:      %.3f s, %.0f lines/s\n", alone, static_cast<double>(read) / alone);
  std::printf("collector read+parse:  %.3f s, %.0f lines/s\n", ours, static_cast<double>(read) / ours);
  std::printf("ratio (aim <= 1.5):    %.2f\n", ours / alone);
  journal.stop();
  return 0;
}
