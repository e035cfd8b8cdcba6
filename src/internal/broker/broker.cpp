/*
 * Serves requests from the panel spaces over unix sockets and answers each with the output of a
 * child process. Serve takes the lock, makes a socket for each space whose user is found and runs
 * one accept loop thread per socket. Each connection goes through handle, which checks the peer's
 * uid, reads and decodes the request, has Authorize judge it and passes the resulting arguments to
 * the configured Run. The connection threads share the Config by reference, so Serve joins the
 * loops before it frees the listeners, and drops the lock last.
 */
#include "internal/broker/broker.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/file.h"
#include "core/runner/runner.h"
#include "internal/net/asio.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"

namespace pelmora::broker {

namespace {

// Everything the client sends until its end of stream, at most max bytes,
// all of it before the deadline.
Result<std::string> readAll(net::Conn& conn, std::size_t max, Clock::time_point deadline) {
  // Reaching max ends the loop without an error, so a full result may be a cut one. The caller
  // asks for one byte more than it accepts and judges by the size.
  std::string got;
  char buf[64 * 1024];
  net::beast::error_code ec = conn.sync(deadline, [&](auto& stream, net::beast::error_code& e) {
    while (got.size() < max) {
      // The read is clipped to the room left, so got never passes max. With a max of 262145, four
      // full reads of 65536 bytes leave room for one more byte.
      std::size_t n = stream.read_some(net::asio::buffer(buf, std::min(sizeof buf, max - got.size())), e);
      // The bytes are kept before the error is looked at, since a read may report both.
      got.append(buf, n);
      if (e) return;
    }
  });
  // End of stream is how the client marks the end of its request, so it counts as success.
  if (ec && ec != net::asio::error::eof) return fail("read: " + ec.message());
  return got;
}

// A client gone early is no failure anyone looks at (and never a signal:
// the connection's writes do not raise SIGPIPE).
void answer(net::Conn& conn, std::string_view bytes, Clock::time_point deadline) {
  (void)conn.writeAll(net::asio::buffer(bytes.data(), bytes.size()), deadline);
}

// The flock that keeps a second broker from taking the sockets of a
// running one; held from before the folder is made until after it is gone.
Result<Fd> takeLock(const std::string& path) {
  auto fd = lockFile(path, LockWait::once());
  if (fd) return std::move(*fd);
  // Only a lock held by someone else means a second broker; other failures, such as a file that
  // cannot be opened, keep their own text.
  if (fd.error().step == LockFailure::Step::Held) return fail("another broker is running");
  return fail(fd.error().error(path));
}

// Sets the umask and puts the old one back on every way out of the scope, early returns included.
// The mask belongs to the whole process, so other threads see it too while the scope lasts.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Zero and negative limits both give the default. The request deadline and the listeners' shutdown
// grace both come from here, so that a stop waits as long as a request may run.
std::chrono::milliseconds timeoutOf(const Config& config) {
  return config.Timeout.count() > 0 ? config.Timeout : kDefaultTimeout;
}

// Joins with exactly one added slash when dir lacks one: "/run/x" and "/run/x/" both give
// "/run/x/admin.sock".
std::string childOf(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

// Trailing slashes go first: "/run/x/" gives "/run/x.lock", where plain appending would give
// "/run/x/.lock", inside the folder that Serve removes. A lone "/" is kept.
std::string lockPath(std::string_view dir) {
  std::string p(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p + ".lock";
}

Result<Request> decodeRequest(std::string_view bytes) {
  nlohmann::json j;
  // The parser throws on malformed input; the exception is turned into an error here so that it
  // does not leave the connection's thread.
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return fail(std::string("decode request: ") + e.what());
  }
  if (!j.is_object()) return fail("decode request: not an object");
  Request r;
  // Returns false only for a value of the wrong kind. An absent or null member leaves the field at
  // its default.
  auto text = [&](const char* key, std::string& into) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("stdin", r.Stdin) || !text("ip", r.IP) || !text("actor", r.Actor) || !text("session", r.Session))
    return fail("decode request: a member is not a string");
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("decode request: args is not a list");
    for (const auto& a : *it) {
      // A null inside the list is refused, although a null in place of the whole list counts as
      // absent.
      if (!a.is_string()) return fail("decode request: an argument is not a string");
      r.Args.push_back(a.get<std::string>());
    }
  }
  return r;
}

void handle(net::Conn& conn, const App& app, uid_t owner, const Config& config,
            std::chrono::milliseconds readDeadline) {
  // Closes the connection on every return below, including the ones that send no answer.
  struct Closer {
    net::Conn& c;
    ~Closer() { c.close(true); }
  } closer{conn};
  // Who is there, before any byte of the request is read.
  auto peer = config.PeerUID ? config.PeerUID(conn) : fail("no peer check");
  // A stranger gets no bytes at all, not even a refusal. A Config without PeerUID ends here too,
  // so a missing check admits nobody.
  if (!peer || *peer != owner) return;

  // One fixed moment covers reading and any refusal, so a client sending byte by byte cannot
  // extend it.
  const auto readBy = Clock::now() + readDeadline;
  // The extra byte tells a request of exactly kMaxRequest bytes, which is accepted, from a longer
  // one.
  auto bytes = readAll(conn, kMaxRequest + 1, readBy);
  if (!bytes || bytes->size() > kMaxRequest) {
    answer(conn, Refused(Refusal{"invalid_request", "the request is unreadable or too large"}), readBy);
    return;
  }
  auto request = decodeRequest(*bytes);
  if (!request) {
    // The client gets a fixed text; the decoder's detail is not passed on.
    answer(conn, Refused(Refusal{"invalid_request", "the request is not valid JSON"}), readBy);
    return;
  }
  auto decision = Authorize(app.Name, *request, config.VerifySession);
  if (!decision) {
    answer(conn, Refused(decision.error()), readBy);
    return;
  }

  // The child's arguments are built from the decision and not from the request, so what Authorize
  // settled on is what runs.
  const std::vector<std::string> args = ChildArgs(decision->Args, decision->Actor, decision->IP);

  // The request's own limit, which the daemon's stop does not shorten; the
  // answer must be written by the same moment.
  const auto deadline = Clock::now() + timeoutOf(config);
  // The standard input is handed over as the client sent it. Without a Run the output is empty,
  // and the client just sees the connection close.
  std::string out = config.Run ? config.Run(deadline, args, request->Stdin) : std::string();
  answer(conn, out, deadline);
}

Result<uid_t> PeerUIDFromSocket(net::Conn& conn) {
  // Peer credentials exist only for unix sockets, so other connections are turned away before the
  // kernel is asked.
  if (!conn.unixSocket()) return fail("unexpected end of file");
  auto cred = conn.peerCredentials();
  if (!cred) return fail(cred.error());
  return cred->uid;
}

Result<Identity> lookupUser(std::string_view name) {
  std::string n(name);
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so only the numeric ids may leave the function.
  std::vector<char> buf(16 * 1024);
  // getpwnam_r returns the error number itself instead of setting errno. An unknown name is no
  // error: it gives 0 with found left null.
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail("user: lookup username " + n + ": " + errnoText(rc));
  if (!found) return fail("user: unknown user " + n);
  return Identity{.uid = pw.pw_uid, .gid = pw.pw_gid};
}

std::size_t limitedWriter::write(std::string_view p) {
  // This also guards the cast below, where a negative left_ would become a huge size. With 5 left,
  // a write of 8 bytes appends 5 and returns 5, and the next one returns 0.
  if (left_ <= 0) return 0;
  std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(left_));
  w_.append(p.substr(0, n));
  left_ -= static_cast<std::int64_t>(n);
  return n;
}

RunFunc ExecRun(std::string path) {
  return [path = std::move(path)](Clock::time_point deadline, const std::vector<std::string>& args,
                                  const std::string& stdinData) {
    // The path and arguments go in as separate argv entries, so no shell splits or expands them.
    runner::Cmd cmd{.argv = {path},
                    .stdinData = stdinData,
                    .env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"},
                    .replaceEnv = true,
                    .maxOut = kMaxOutput,
                    .discardErr = true};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // A limit already past still kills at once: 0 would mean none.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding up turns 0.4 ms into 1 ms, and a deadline already past gives a negative number that
    // is raised to 1.
    cmd.timeout = std::max(left, std::chrono::milliseconds(1));
    std::string out;
    limitedWriter w(out, static_cast<std::int64_t>(kMaxOutput));
    runner::SystemRunner r;
    (void)r.run(cmd, [&](std::string_view chunk) { w.write(chunk); });
    // The run's result is dropped, so a child that fails or is killed still hands back what it
    // printed until then.
    return out;
  };
}

Status Serve(std::stop_token stop, const Config& config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(config.Dir);
  // An error here is not checked, because taking the lock in this folder fails next and reports
  // it.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // Declared before the listeners and threads, so it is released after them on return, once the
  // folder has been removed.
  auto lock = takeLock(lockPath(config.Dir));
  if (!lock) return fail(lock.error());

  // A folder that already exists keeps its mode. A new one gets 0755 through chmod, which the
  // umask does not reduce, so that the panel users can reach their sockets.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir " + config.Dir + ": " + ec.message());
    ::chmod(config.Dir.c_str(), 0755);
  }

  // The listeners stop on the daemon's stop, or on a failure to start a
  // later socket.
  std::stop_source stopAll;
  // A separate stop source lets a failed start end the loops already running, which the caller's
  // token could not do from here.
  std::stop_callback onStop(stop, [&] { stopAll.request_stop(); });
  // A running request ends within its own limit: the grace lets it.
  const net::ListenerSettings settings{.name = "broker",
                                       .shutdownGrace = timeoutOf(config),
                                       .maxConnections = std::numeric_limits<std::size_t>::max()};
  std::vector<std::unique_ptr<net::Listener>> listeners;
  std::vector<std::thread> loops;
  // The order matters: the loops use the listeners through raw pointers, so the threads are joined
  // before the listeners are destroyed. Returning with a thread not joined would end the process.
  auto endAll = [&] {
    stopAll.request_stop();
    for (auto& t : loops) t.join();
    listeners.clear();
  };

  {
    // Every socket file is made 0600; the mask is back before serving.
    UmaskScope mask(0177);
    for (const App& app : Apps) {
      auto owner = config.Lookup ? config.Lookup(app.User) : fail("no user lookup");
      // A space whose lookup fails gets no socket, and the others are still served.
      if (!owner) continue;
      const std::string path = childOf(config.Dir, std::string(app.Name) + ".sock");
      ::unlink(path.c_str());
      const uid_t uid = owner->uid;
      // The handler keeps references to app and config. Apps is a constant that lives as long as
      // the program, and config must stay valid until Serve returns. The uid is copied because
      // owner ends with this pass.
      auto l = net::Listener::Listen(path, settings,
                                     [&app, uid, &config](net::Conn& c) { handle(c, app, uid, config); });
      if (!l) {
        endAll();
        return fail(l.error());
      }
      // The socket file is made under the broker's own user with mode 0600, so the panel's user
      // can connect only once it owns the file.
      if (::chown(path.c_str(), owner->uid, owner->gid) != 0) {
        // The text is built first, because the cleanup below may change errno.
        Error e("chown " + path + ": " + errnoText(errno));
        // This listener is not yet in the list and has no loop, so endAll would not reach it.
        l->reset();
        endAll();
        return fail(e);
      }
      // The pointer is taken before the move. It stays valid when the vector grows, since only the
      // unique_ptr moves and not the listener.
      net::Listener* listener = l->get();
      listeners.push_back(std::move(*l));
      loops.emplace_back([listener, token = stopAll.get_token()] { (void)listener->Run(token); });
    }
  }
  if (config.Ready) config.Ready();

  // Each listener returns once stopped and its running requests are done.
  for (auto& t : loops) t.join();
  loops.clear();
  listeners.clear();
  // A folder that cannot be removed does not turn a normal stop into a failure.
  fs::remove_all(dir, ec);
  return ok();
}

}  // namespace pelmora::broker
