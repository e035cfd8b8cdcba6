#include "internal/broker/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/file.h"
#include "core/runner/runner.h"

namespace pelmora::broker {

namespace {

int pollMillis(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Everything the client sends until its end of stream, at most max bytes,
// all of it before the deadline.
Result<std::string> readAll(int fd, std::size_t max, Clock::time_point deadline) {
  std::string got;
  char buf[64 * 1024];
  while (got.size() < max) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, pollMillis(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("read: " + errnoText(errno));
    }
    if (ready == 0) return fail("read: i/o timeout");
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("read: " + errnoText(errno));
    }
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Writes all of data before the deadline; a client gone early is no signal
// to this process (MSG_NOSIGNAL) and no failure anyone looks at.
void writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    int ms = pollMillis(deadline);
    if (ms == 0 || ::poll(&p, 1, ms) == 0) return;
  }
}

// A listening unix stream socket at path; its file is removed when it is
// closed (the kernel leaves it behind).
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("listen unix " + path + ": path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail("listen unix " + path + ": socket: " + errnoText(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return fail("listen unix " + path + ": bind: " + errnoText(errno));
    auto l = std::unique_ptr<Listener>(new Listener(std::move(fd), path));
    if (::listen(l->fd_.get(), SOMAXCONN) != 0) return fail("listen unix " + path + ": " + errnoText(errno));
    return l;
  }
  ~Listener() { close(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Refuses new connections from here on (the path is gone and the socket
  // shut) and wakes whoever polls it; the descriptor stays until close, so
  // no other file can take its number while the accept loop still uses it.
  void shutdown() {
    if (!fd_) return;
    ::unlink(path_.c_str());
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  void close() {
    if (!fd_) return;
    shutdown();
    fd_.reset();
  }

 private:
  Listener(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// The connection threads of one socket: each is joined once it has ended,
// and all of them before the accept loop returns.
class ConnectionThreads {
 public:
  template <class F>
  void start(F&& work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([done, work = std::forward<F>(work)]() mutable {
                          work();
                          done->store(true);
                        }),
                        done});
  }
  ~ConnectionThreads() {
    for (auto& t : threads_) t.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
  }
  std::list<Entry> threads_;
};

// Accepts until the wake descriptor turns readable (the stop) or accepting
// fails; returns once every connection it started has been handled.
void acceptLoop(const Listener& l, int wakeFd, const App& app, uid_t owner, const Config& config) {
  ConnectionThreads threads;
  for (;;) {
    pollfd fds[2] = {{l.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    int c = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A client that left before we took it, or nobody there after all.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    threads.start([c, &app, owner, &config] {
      Fd conn(c);
      handle(conn.get(), app, owner, config);
    });
  }
}

// The flock that keeps a second broker from taking the sockets of a
// running one; held from before the folder is made until after it is gone.
Result<Fd> takeLock(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("open " + path + ": " + errnoText(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another broker is running");
    return fail("lock " + path + ": " + errnoText(errno));
  }
  return fd;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { restore(); }
  void restore() {
    if (restored_) return;
    ::umask(old_);
    restored_ = true;
  }

 private:
  mode_t old_;
  bool restored_ = false;
};

std::string childOf(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

std::string lockPath(std::string_view dir) {
  std::string p(dir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p + ".lock";
}

Result<Request> decodeRequest(std::string_view bytes) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return fail(std::string("decode request: ") + e.what());
  }
  if (!j.is_object()) return fail("decode request: not an object");
  Request r;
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
      if (!a.is_string()) return fail("decode request: an argument is not a string");
      r.Args.push_back(a.get<std::string>());
    }
  }
  return r;
}

void handle(int fd, const App& app, uid_t owner, const Config& config, std::chrono::milliseconds readDeadline) {
  // Who is there, before any byte of the request is read.
  auto peer = config.PeerUID ? config.PeerUID(fd) : fail("no peer check");
  if (!peer || *peer != owner) return;

  const auto readBy = Clock::now() + readDeadline;
  auto bytes = readAll(fd, kMaxRequest + 1, readBy);
  if (!bytes || bytes->size() > kMaxRequest) {
    writeAll(fd, Refused(Refusal{"invalid_request", "the request is unreadable or too large"}), readBy);
    return;
  }
  auto request = decodeRequest(*bytes);
  if (!request) {
    writeAll(fd, Refused(Refusal{"invalid_request", "the request is not valid JSON"}), readBy);
    return;
  }
  auto decision = Authorize(app.Name, *request, config.VerifySession);
  if (!decision) {
    writeAll(fd, Refused(decision.error()), readBy);
    return;
  }

  std::vector<std::string> args = decision->Args;
  args.push_back("--actor=" + decision->Actor);
  args.push_back("--client-ip=" + decision->IP);
  args.push_back("--output=json");

  // The request's own limit, which the daemon's stop does not shorten; the
  // answer must be written by the same moment.
  const auto timeout = config.Timeout.count() > 0 ? config.Timeout : kDefaultTimeout;
  const auto deadline = Clock::now() + timeout;
  std::string out = config.Run ? config.Run(deadline, args, request->Stdin) : std::string();
  writeAll(fd, out, deadline);
}

Result<uid_t> PeerUIDFromSocket(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX)
    return fail("unexpected end of file");
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0)
    return fail("getsockopt SO_PEERCRED: " + errnoText(errno));
  return cred.uid;
}

Result<Identity> lookupUser(std::string_view name) {
  std::string n(name);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16 * 1024);
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return fail("user: lookup username " + n + ": " + errnoText(rc));
  if (!found) return fail("user: unknown user " + n);
  return Identity{.uid = pw.pw_uid, .gid = pw.pw_gid};
}

std::size_t limitedWriter::write(std::string_view p) {
  if (left_ <= 0) return 0;
  std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(left_));
  w_.append(p.substr(0, n));
  left_ -= static_cast<std::int64_t>(n);
  return n;
}

RunFunc ExecRun(std::string path) {
  return [path = std::move(path)](Clock::time_point deadline, const std::vector<std::string>& args,
                                  const std::string& stdinData) {
    runner::Cmd cmd{.argv = {path},
                    .stdinData = stdinData,
                    .env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"},
                    .replaceEnv = true,
                    .maxOut = kMaxOutput,
                    .discardErr = true};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // A limit already past still kills at once: 0 would mean none.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    cmd.timeout = std::max(left, std::chrono::milliseconds(1));
    std::string out;
    limitedWriter w(out, static_cast<std::int64_t>(kMaxOutput));
    runner::SystemRunner r;
    (void)r.run(cmd, [&](std::string_view chunk) { w.write(chunk); });
    return out;
  };
}

Status Serve(std::stop_token stop, const Config& config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(config.Dir);
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  auto lock = takeLock(lockPath(config.Dir));
  if (!lock) return fail(lock.error());

  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir " + config.Dir + ": " + ec.message());
    ::chmod(config.Dir.c_str(), 0755);
  }

  // The stop wakes the accept loops through this pipe.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  Fd wakeR(wake[0]), wakeW(wake[1]);

  struct Space {
    const App* app;
    Identity owner;
    std::unique_ptr<Listener> listener;
  };
  std::vector<Space> spaces;
  std::vector<std::thread> loops;
  auto stopLoops = [&] {
    for (auto& s : spaces) s.listener->shutdown();
    char b = 1;
    (void)!::write(wakeW.get(), &b, 1);
    for (auto& t : loops) t.join();
    loops.clear();
    for (auto& s : spaces) s.listener->close();
  };

  {
    // Every socket file is made 0600.
    UmaskScope mask(0177);
    spaces.reserve(Apps.size());
    for (const App& app : Apps) {
      auto owner = config.Lookup ? config.Lookup(app.User) : fail("no user lookup");
      if (!owner) continue;
      const std::string path = childOf(config.Dir, std::string(app.Name) + ".sock");
      ::unlink(path.c_str());
      auto l = Listener::listen(path);
      if (!l) {
        stopLoops();
        return fail(l.error());
      }
      if (::chown(path.c_str(), owner->uid, owner->gid) != 0) {
        Error e("chown " + path + ": " + errnoText(errno));
        (*l)->close();
        stopLoops();
        return fail(e);
      }
      spaces.push_back({&app, *owner, std::move(*l)});
      const Space& s = spaces.back();
      loops.emplace_back([&s, &config, fd = wakeR.get()] { acceptLoop(*s.listener, fd, *s.app, s.owner.uid, config); });
    }
  }

  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock lk(m);
    cv.wait(lk, stop, [] { return false; });
  }
  stopLoops();
  fs::remove_all(dir, ec);
  return ok();
}

}  // namespace pelmora::broker
