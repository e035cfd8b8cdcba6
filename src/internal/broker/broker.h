// The broker: the only door through which the three web panels act on the
// system. It listens on one unix socket per panel space, takes one request
// per connection from the socket owner's uid alone, judges it with the
// policy (policy.h), runs the executable once per request with the checked
// arguments and hands the child's standard output back unchanged.
//
// The socket protocol: a client connects to its space's socket, writes one
// Request as JSON, closes its sending side and reads until the broker closes
// the connection. It reads the child's standard output byte for byte, a
// refusal envelope, or nothing at all (a peer that is not the socket's
// owner, an executable that cannot start).
//
// Threads: one accept loop per socket, one thread per connection, no cap on
// simultaneous requests (each runs its own child). Everything the
// connection threads share (the Config, the policy tables, the session
// check) is complete before the first socket exists and only read after.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/broker/policy.h"

namespace pelmora::net {
class Conn;
}

namespace pelmora::broker {

// One panel space: its name (also the socket's base name) and the Linux
// user that owns the socket and alone may use it.
struct App {
  std::string_view Name;
  std::string_view User;
};

inline constexpr std::array<App, 3> Apps = {{
    {"admin", "pelmora-admin"},
    {"user", "pelmora-user"},
    {"api", "pelmora-api"},
}};

// A Linux user's ids.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
};

using Clock = std::chrono::steady_clock;

// Runs the executable for one request: the time limit's moment, the
// arguments (without the executable's name) and the standard input bytes;
// gives back what the child printed on standard output (possibly nothing).
using RunFunc = std::function<std::string(Clock::time_point deadline, const std::vector<std::string>& args,
                                          const std::string& stdinData)>;
// The uid at the other end of an accepted connection.
using PeerUIDFunc = std::function<Result<uid_t>(net::Conn& conn)>;
// A Linux user's ids by name.
using LookupFunc = std::function<Result<Identity>(std::string_view user)>;

struct Config {
  std::string Dir{};  // the folder of the sockets
  RunFunc Run{};
  PeerUIDFunc PeerUID{};
  LookupFunc Lookup{};
  std::chrono::milliseconds Timeout{0};  // a request's limit; 0 is 30 minutes
  // The customer-space session check the policy calls; set before serving.
  SessionCheck VerifySession{};
  // Called once every socket has its owner and the process its mask back,
  // before serving: what a caller that starts Serve on a thread waits for.
  std::function<void()> Ready{};
};

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(30);
inline constexpr std::size_t kMaxRequest = 262'144;
inline constexpr std::chrono::milliseconds kReadDeadline = std::chrono::seconds(15);
inline constexpr std::size_t kMaxOutput = 134'217'728;

// The flock a serving broker holds: Dir with ".lock" appended, beside the
// folder rather than in it, since the folder is made and removed by
// whichever broker serves.
std::string lockPath(std::string_view dir);

// Makes the sockets and serves them until stop is requested; then closes
// them (removing their files), waits for the running requests (each within
// its own limit: the listeners' grace is the request limit), removes Dir
// with everything in it and returns nothing. A failure to start (another
// broker holds the lock, the folder, a socket or an owner change) is
// returned; the folder then stays as it was.
//
// Each socket is a listener of internal/net with a thread per connection and
// no cap on connections. A space whose user does not exist has no socket
// and is no failure.
Status Serve(std::stop_token stop, const Config& config);

// One connection of the space `app`, whose socket belongs to `owner`; the
// connection is closed when it returns. Exposed with the read deadline as a
// value so tests need not wait the daemon's 15 seconds.
void handle(net::Conn& conn, const App& app, uid_t owner, const Config& config,
            std::chrono::milliseconds readDeadline = kReadDeadline);

// Decodes the bytes of a request: a JSON object whose known keys hold the
// right kinds (null counts as absent); other keys are ignored.
Result<Request> decodeRequest(std::string_view bytes);

// The uid of the process at the other end of a unix-socket connection, from
// the kernel's peer credentials; a connection that is not a unix socket is
// "unexpected end of file".
Result<uid_t> PeerUIDFromSocket(net::Conn& conn);

// A user of the system's user database.
Result<Identity> lookupUser(std::string_view name);

// Forwards to `w` while `left` lasts: a write larger than what is left
// forwards only the first `left` bytes and reports that shorter count,
// never a failure.
class limitedWriter {
 public:
  limitedWriter(std::string& w, std::int64_t left) : w_(w), left_(left) {}
  std::size_t write(std::string_view p);
  std::int64_t left() const { return left_; }

 private:
  std::string& w_;
  std::int64_t left_;
};

// The runner of `broker serve`: runs the executable at `path` directly with
// exactly PATH and LANG=C.UTF-8 as its environment, the given standard
// input, standard error discarded, at most the first kMaxOutput bytes of its
// standard output kept (then its pipe is closed, so its further writes fail
// instead of blocking) and killed at the deadline. Its exit status and a
// failure to start it are not looked at.
RunFunc ExecRun(std::string path);

}  // namespace pelmora::broker
