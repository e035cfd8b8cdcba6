// A system journal of the test's own, for host tests on a machine whose
// PID 1 is not systemd: the calling process moves into a private mount
// namespace (tmpfs over /dev with the usual nodes bound back, /dev/log
// linked to journald's socket, tmpfs over /run/systemd, /run/log and
// /var/log/journal, so the machine's own journal is never touched), and
// systemd-journald runs there until stop(). Plain journalctl and logger of
// this process and its children then use it.
//
// The namespace lasts as long as the process: ctest runs each test in a
// process of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelmora::support {

class PrivateJournal {
 public:
  PrivateJournal() = default;
  PrivateJournal(const PrivateJournal&) = delete;
  PrivateJournal& operator=(const PrivateJournal&) = delete;
  ~PrivateJournal() { stop(); }

  // "" when journald runs, else why not.
  std::string start();
  // Stops journald by its pid.
  void stop();

  // Runs logger with the arguments as the uid (0: as root), the lines on
  // its standard input (one entry each); "" or the failure.
  static std::string log(unsigned uid, const std::vector<std::string>& loggerArgs, const std::string& input = {});

 private:
  void removeScratch();
  pid_t pid_ = -1;
  std::string scratch_;
};

}  // namespace pelmora::support
