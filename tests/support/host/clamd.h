// A real clamd (Debian's clamav-daemon) for tests: in the foreground, with a
// private config and a signature folder of its own holding one .ndb line
// that matches kClamdMarker, so a file carrying the marker is "infected"
// (clamd reports kClamdSignature) and anything else is clean.
//
//   support::Clamd clamd;
//   ASSERT_EQ(clamd.start({.socket = dir + "/clamd.ctl"}), "");
//   ... antivirus::Scan(clamd.socket(), ...) ...
//   clamd.kill();   // SIGKILL: the socket file stays behind, as after a crash
//
// The system talks to /run/clamav/clamd.ctl; privateRunClamav() gives the
// test process a mount namespace with a tmpfs of its own there, so a clamd
// started afterwards on that path is seen by the process and its children
// (the pelmora under test) and never by the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace pelmora::support {

// The bytes that make a file infected, and the name clamd gives them.
inline constexpr const char* kClamdMarker = "pelmora-test-marker-7c41d09be2";
inline constexpr const char* kClamdSignature = "Pelmora.Test.Marker.UNOFFICIAL";

// Why a real clamd can't run here (not root, no clamd), or "".
std::string clamdMissing();

struct ClamdConfig {
  // Where it listens; "" for a socket in its own scratch folder.
  std::string socket{};
  // Streams longer than this are refused ("size limit exceeded").
  int64_t streamMaxLength = 1 << 20;
  // The socket's permission bits: 666 lets every account connect; 660 shows
  // what a socket the accounts cannot open does.
  std::string socketMode = "666";
};

class Clamd {
 public:
  Clamd() = default;
  ~Clamd();  // stops it by its pid and removes its scratch folder
  Clamd(const Clamd&) = delete;
  Clamd& operator=(const Clamd&) = delete;

  // Starts clamd and waits (up to 30 s) until it answers PING on its socket.
  // Its scratch folder is 0755, so an account can reach a socket there.
  // "" on success, else why not, with clamd's log.
  std::string start(const ClamdConfig& cfg = {});
  // SIGTERM, then waits for it to end (clamd removes its socket).
  void stop();
  // SIGKILL: clamd ends at once and its socket file stays behind.
  void kill();

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::string log() const;

 private:
  void reap(int sig);
  pid_t pid_ = -1;
  std::string dir_, socket_;
};

// Puts the whole test process into a private mount namespace with a tmpfs
// (mode 0755) over /run/clamav (the folder is made on the machine first if
// it is missing: an empty folder, nothing else changes there). Call before
// any thread starts; "" on success.
std::string privateRunClamav();

}  // namespace pelmora::support
