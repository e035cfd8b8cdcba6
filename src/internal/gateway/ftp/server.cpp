#include "internal/gateway/ftp/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <random>
#include <thread>
#include <vector>

#include "core/text/go.h"
#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"
#include "internal/gateway/ftp/reply.h"
#include "internal/gateway/http/message.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/log.h"
#include "internal/identity/runas.h"

namespace pelmora::gateway::ftp {

namespace {

using Clock = std::chrono::steady_clock;
using net::asio::ip::tcp;
namespace asio = net::asio;
namespace beast = net::beast;
namespace action = activity::action;

// File reads and unpaced network reads of a transfer.
constexpr size_t kCopyBuffer = 65536;
// Listing lines go out in writes of about this much.
constexpr size_t kListBuffer = 4096;

std::string upper(std::string_view s) { return upperASCII(s); }

std::error_code ioError() { return std::make_error_code(std::errc::io_error); }

}  // namespace

// One passive listener. Its owner (the control connection's thread) and the
// sweeper meet only under mu: the sweeper closes a listener nobody has taken
// in time, the owner takes it for a transfer or closes it.
struct Passive {
  std::mutex mu;
  // The data connection-to-be; its io_context carries the acceptor, which
  // therefore goes first.
  std::shared_ptr<net::Conn> conn;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  Clock::time_point expires;
  bool taken = false;
  bool closed = false;

  void close() {
    std::lock_guard lock(mu);
    closeLocked();
  }
  void closeLocked() {
    if (closed) return;
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    closed = true;
  }
  // Still open for a transfer to take.
  bool open() {
    std::lock_guard lock(mu);
    return !closed;
  }
  // The accepted data connection, for the transfer alone: the listener goes
  // first (it lives on the connection's io_context), and what the sweeper
  // may still hold for a moment keeps nothing of either, so the connection
  // with its TLS objects ends with the transfer, on the session's thread.
  std::shared_ptr<net::Conn> release() {
    std::lock_guard lock(mu);
    closeLocked();
    acceptor.reset();
    return std::move(conn);
  }
};

class FTP::Sweeper {
 public:
  explicit Sweeper(std::chrono::milliseconds idle)
      : tick_(std::clamp<std::chrono::milliseconds>(idle / 3, std::chrono::milliseconds(10),
                                                    std::chrono::seconds(1))),
        thread_([this](std::stop_token st) { run(st); }) {}
  ~Sweeper() {
    thread_.request_stop();
    cv_.notify_all();
  }

  void add(const std::shared_ptr<Passive>& p) {
    std::lock_guard lock(mu_);
    slots_.push_back(p);
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait_for(lock, st, tick_, [] { return false; });
      const auto now = Clock::now();
      std::erase_if(slots_, [&](const std::weak_ptr<Passive>& w) {
        auto p = w.lock();
        if (!p) return true;
        std::lock_guard pl(p->mu);
        if (!p->taken && !p->closed && now >= p->expires) p->closeLocked();
        return p->taken || p->closed;
      });
    }
  }

  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<Passive>> slots_;
  std::jthread thread_;
};

namespace {

// One control connection, owned by its thread.
class Control {
 public:
  Control(FTP& f, net::Conn& c, std::string remote, std::string host)
      : f_(f), o_(f.options()), c_(c), remote_(std::move(remote)), host_(std::move(host)) {}

  void run() {
    if (!reply(220, "pelmora FTP service ready (FTPS required)")) return;
    while (alive_) {
      c_.setIdle(true);
      auto line = readLine();
      c_.setIdle(false);
      if (!line) break;
      if (!dispatch(*line)) break;
      // Its identity could not be restored: this thread serves nobody more.
      if (identity::ThreadRetired()) break;
    }
    closePasv();
    c_.close(true);
  }

 private:
  using Work = std::function<Status(const fsaccess::Space&)>;

  // ---- the wire

  std::optional<std::string> readLine() {
    const auto deadline = Clock::now() + o_.timeouts.command;
    std::array<char, LineBuffer::Capacity> tmp;
    std::string line;
    for (;;) {
      switch (lines_.next(line)) {
        case LineBuffer::Next::Line:
          return line;
        case LineBuffer::Next::TooLong:
          return std::nullopt;
        case LineBuffer::Next::NeedMore:
          break;
      }
      size_t got = 0;
      const size_t room = lines_.room();
      auto ec = c_.once(
          deadline, [&](auto& s, auto&& done) { s.async_read_some(asio::buffer(tmp.data(), room), done); }, &got);
      lines_.append(std::string_view(tmp.data(), got));
      if (ec) return std::nullopt;
    }
  }

  bool send(const std::string& text) {
    auto ec = c_.writeAll(asio::buffer(text), Clock::now() + o_.timeouts.reply);
    if (ec) alive_ = false;
    return !ec;
  }

  bool reply(int code, std::string_view text) { return send(fmt::format("{} {}\r\n", code, text)); }
  bool reply(const Reply& r) { return reply(r.code, r.text); }

  bool multi(int code, std::string_view head, const std::vector<std::string>& lines, std::string_view tail) {
    std::string out = fmt::format("{}-{}\r\n", code, head);
    for (const std::string& l : lines) out += " " + l + "\r\n";
    out += fmt::format("{} {}\r\n", code, tail);
    return send(out);
  }

  // ---- the dialogue

  bool dispatch(const std::string& line) {
    const CommandLine cl = splitCommand(line);
    const std::string& v = cl.verb;
    const std::string& a = cl.arg;
    if (v == "QUIT") {
      reply(221, "Goodbye");
      return false;
    }
    if (sess_ && !stillAllowed()) return false;
    if (v == "SYST") return reply(215, "UNIX Type: L8");
    if (v == "FEAT")
      return multi(211, "Features:",
                   {"AUTH TLS", "PBSZ", "PROT", "UTF8", "EPSV", "SIZE", "MDTM", "REST STREAM",
                    "MLST type*;size*;modify*;perm*;", "MLSD"},
                   "End");
    if (v == "NOOP") return reply(200, "OK");
    if (v == "OPTS") return optsUTF8(a) ? reply(200, "UTF-8 is always on") : reply(501, "Option not supported");
    if (v == "AUTH") return cmdAuth(a);
    if (v == "PBSZ") return secure_ ? reply(200, "PBSZ=0") : reply(503, "AUTH TLS first");
    if (v == "PROT") {
      const std::string level = upper(a);
      if (level == "P") {
        protP_ = true;
        return reply(200, "Data connections are protected");
      }
      if (level == "C") return reply(534, "Only private (PROT P) data connections are allowed");
      return reply(504, "Unknown protection level");
    }
    if (v == "USER") return cmdUser(a);
    if (v == "PASS") return cmdPass(a);
    if (!sess_) return reply(530, "Please log in with USER and PASS");
    return authenticated(v, a);
  }

  // A logged-in client proved itself once, at PASS: before each of its
  // commands the access is read again, so a session never outlives its
  // access or account (disabled, deleted, its Linux user gone) and a
  // read-only change holds from the next command on. A session that can no
  // longer be checked ends too.
  bool stillAllowed() {
    Result<Session> now = o_.logins ? o_.logins->Recheck(*sess_) : fail(Error(ErrUnauthorized));
    if (now) {
      sess_ = std::move(*now);
      return true;
    }
    if (now.error().is(ErrUnauthorized)) {
      reply(421, "Your access is no longer valid");
    } else {
      net::logLine("ftp " + sess_->Login + ": " + now.error().message());
      reply(421, "Service unavailable");
    }
    sess_.reset();
    return false;
  }

  bool cmdAuth(const std::string& a) {
    const std::string kind = upper(a);
    if (kind != "TLS" && kind != "TLS-C") return reply(504, "Only AUTH TLS is supported");
    if (secure_) return reply(503, "TLS is already active");
    if (!o_.tls) return reply(431, "TLS is not available");
    if (!reply(234, "Starting TLS")) return false;
    // A fresh reader: whatever the client sent in the clear behind AUTH is
    // never read as a command of the protected session.
    lines_.clear();
    if (c_.startTLS(*o_.tls, Clock::now() + o_.timeouts.handshake)) return false;
    secure_ = true;
    return true;
  }

  bool cmdUser(const std::string& a) {
    if (!secure_) return reply(530, "TLS is required: send AUTH TLS first");
    if (sess_) return reply(503, "Already logged in");
    user_ = a;
    return reply(331, "Password required");
  }

  bool cmdPass(const std::string& a) {
    if (!secure_ || !user_) return reply(503, "Send USER first (after AUTH TLS)");
    Credentials cred{.login = std::move(*user_), .password = a};
    user_.reset();
    Result<Session> s = o_.logins ? o_.logins->Authenticate(cred, remote_) : fail(Error(ErrUnauthorized));
    if (!s) {
      ++bad_;
      std::this_thread::sleep_for(o_.timeouts.failPause);
      if (!s.error().is(ErrUnauthorized)) {
        net::logLine("ftp login: " + s.error().message());
        reply(421, "Service unavailable");
        return false;
      }
      if (bad_ > 4) {
        reply(421, "Too many failed logins");
        return false;
      }
      return reply(530, "Login incorrect");
    }
    if (!f_.path().checkUnlocked(*s)) return reply(530, "The encrypted storage of this account is locked");
    // Each FTP login is a session of its own: every one is recorded.
    f_.path().logEveryLogin(*s, host_);
    sess_ = std::move(*s);
    return reply(230, "Logged in");
  }

  bool authenticated(const std::string& v, const std::string& a) {
    if (v == "PWD" || v == "XPWD") return reply(257, text::quote(cwd_) + " is the current directory");
    if (v == "CWD" || v == "XCWD") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
        auto fi = sp.Stat(*p);
        if (!fi) return fail(fi.error());
        if (!fi->isDir()) return fail(fsaccess::sysError("chdir", *p, ENOTDIR));
        return ok();
      });
      if (!st) return failed(st.error());
      cwd_ = *p;
      return reply(250, "Directory changed");
    }
    if (v == "CDUP" || v == "XCUP") {
      cwd_ = parentPath(cwd_);
      return reply(250, "Directory changed");
    }
    if (v == "MKD" || v == "XMKD") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      Status st = withSpace([&](const fsaccess::Space& sp) { return sp.Mkdir(*p, 0755); });
      if (st) log(action::Mkdir, *p, 0);
      return done(st, 257, text::quote(*p) + " created");
    }
    if (v == "RMD" || v == "XRMD") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
        auto fi = sp.Stat(*p);
        if (!fi) return fail(fi.error());
        if (!fi->isDir()) return fail(fsaccess::sysError("rmdir", *p, ENOTDIR));
        return sp.Remove(*p);
      });
      return done(st, 250, "Directory removed");
    }
    if (v == "DELE") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      // The entry itself: a link goes as a link, also one leading out of
      // the access, which a look through it refuses.
      Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
        auto fi = sp.Lstat(*p);
        if (!fi) return fail(fi.error());
        if (fi->isDir()) return fail(fsaccess::sysError("remove", *p, EISDIR));
        return sp.Remove(*p);
      });
      if (st) log(action::Delete, *p, 0);
      return done(st, 250, "File deleted");
    }
    if (v == "RNFR") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
        auto fi = sp.Lstat(*p);  // a link is renamed as itself
        if (!fi) return fail(fi.error());
        return ok();
      });
      if (!st) return failed(st.error());
      rnfr_ = *p;
      return reply(350, "Ready for RNTO");
    }
    if (v == "RNTO") {
      if (!rnfr_) return reply(503, "RNFR first");
      const std::string from = std::move(*rnfr_);
      rnfr_.reset();
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      Status st = withSpace([&](const fsaccess::Space& sp) { return sp.Rename(from, *p); });
      if (st) log(action::Rename, from + " \u2192 " + *p, 0);
      return done(st, 250, "Renamed");
    }
    if (v == "SIZE" || v == "MDTM") {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      fsaccess::FileInfo info;
      Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
        auto fi = sp.Stat(*p);
        if (!fi) return fail(fi.error());
        if (v == "SIZE" && fi->isDir()) return fail(fsaccess::sysError("size", *p, EISDIR));
        info = *fi;
        return ok();
      });
      if (!st) return failed(st.error());
      return reply(213, v == "SIZE" ? std::to_string(info.size) : utcStamp(info));
    }
    if (v == "TYPE") return reply(200, "Type set");
    if (v == "MODE") return upper(a) == "S" ? reply(200, "Mode set") : reply(504, "Only stream mode");
    if (v == "STRU") return upper(a) == "F" ? reply(200, "Structure set") : reply(504, "Only file structure");
    if (v == "ALLO") return reply(200, "OK");
    if (v == "REST") {
      auto off = parseOffset(a);
      if (!off) return reply(501, "Invalid offset");
      rest_ = *off;
      return reply(350, "Restarting at " + a);
    }
    if (v == "PORT" || v == "EPRT") return reply(502, "Active mode is not available: use passive mode");
    if (v == "ABOR") {
      closePasv();
      return reply(226, "Nothing to abort");
    }
    if (v == "PASV") return cmdPasv(false);
    if (v == "EPSV") return cmdPasv(true);
    if (v == "RETR") return cmdRetr(a);
    if (v == "STOR" || v == "APPE") return cmdStor(v, a);
    if (v == "LIST" || v == "NLST" || v == "MLSD") return cmdList(v, a);
    if (v == "MLST") return cmdMlst(a);
    return reply(502, "Command not implemented");
  }

  // ---- paths, file work and answers

  // Nothing for a path that names something of the system, or that holds a
  // NUL (the kernel would end it there and reach another name): it answers
  // as missing, whatever is there.
  std::optional<std::string> resolve(const std::string& a) const {
    if (a.find('\0') != std::string::npos) return std::nullopt;
    std::string p = resolvePath(cwd_, a);
    if (reservedPath(p)) return std::nullopt;
    return p;
  }

  Status withSpace(const Work& work) {
    Status inner = ok();
    Status ran = f_.path().inSpace(*sess_, [&](const fsaccess::Space& sp) { inner = work(sp); });
    if (!ran) return ran;
    return inner;
  }

  Status asAccount(const std::function<Status()>& work) { return identity::RunAs(sess_->UID, sess_->GID, work); }

  bool refuse(Refusal r) { return reply(replyOf(r)); }

  bool failed(const Error& e) {
    Refusal r = refusalOf(e);
    if (r == Refusal::Unexpected) net::logLine("ftp " + sess_->Login + ": " + e.message());
    return refuse(r);
  }

  bool done(const Status& st, int code, const std::string& text) {
    if (!st) return failed(st.error());
    return reply(code, text);
  }

  void log(std::string_view what, const std::string& path, int64_t bytes) {
    activity::Event e = f_.path().event(*sess_, host_, what);
    e.Path = path;
    e.Bytes = bytes;
    f_.path().record(std::move(e));
  }

  // ---- passive data connections

  bool hasPasv() {
    if (pasv_ && !pasv_->open()) pasv_.reset();
    return pasv_ != nullptr;
  }

  void closePasv() {
    if (pasv_) pasv_->close();
    pasv_.reset();
  }

  std::shared_ptr<Passive> openPassive(const asio::ip::address& addr) {
    auto p = std::make_shared<Passive>();
    p->conn = std::make_shared<net::Conn>("ftp");
    // The stop's cut of this session ends its transfer as well.
    c_.cutAlong(p->conn);
    p->acceptor.emplace(p->conn->ioc());
    const bool any = o_.passiveFrom == 0 && o_.passiveTo == 0;
    const uint32_t n = any ? 1 : uint32_t(o_.passiveTo) - uint32_t(o_.passiveFrom) + 1;
    thread_local std::mt19937 rng{std::random_device{}()};
    const uint32_t start = std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t port = any ? 0 : static_cast<uint16_t>(o_.passiveFrom + (start + i) % n);
      tcp::endpoint ep(addr, port);
      beast::error_code ec;
      tcp::acceptor& acc = *p->acceptor;
      acc.open(ep.protocol(), ec);
      if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc.bind(ep, ec);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) p->port = acc.local_endpoint(ec).port();
      if (!ec) {
        p->expires = Clock::now() + o_.timeouts.passiveIdle;
        return p;
      }
      beast::error_code ignored;
      acc.close(ignored);
    }
    return nullptr;
  }

  bool cmdPasv(bool extended) {
    if (!protP_) return reply(522, "Send PROT P before opening a data connection");
    closePasv();
    beast::error_code ec;
    tcp::endpoint local = c_.socket().local_endpoint(ec);
    if (ec) return reply(425, "Cannot open a data connection");
    asio::ip::address addr = local.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (!extended && !addr.is_v4()) {
      // Checked before a port is taken: PASV cannot name an IPv6 address.
      return reply(522, "Use EPSV on IPv6");
    }
    auto p = openPassive(addr);
    if (!p) return reply(425, "No data port available");
    pasv_ = p;
    f_.sweeper().add(p);
    if (extended) return reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", p->port));
    auto b = addr.to_v4().to_bytes();
    return reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                                  p->port / 256, p->port % 256));
  }

  // The one data connection of the passive listener, accepted from the
  // control connection's address and hand-shaken, as root.
  Result<std::shared_ptr<net::Conn>> dataConn() {
    std::shared_ptr<Passive> p = std::move(pasv_);
    pasv_.reset();
    if (!p) return fail("no passive connection");
    {
      std::lock_guard lock(p->mu);
      if (p->closed) return fail("no passive connection");
      p->taken = true;
    }
    struct Closer {
      Passive& p;
      ~Closer() { p.close(); }
    } closer{*p};

    tcp::acceptor& acc = *p->acceptor;
    tcp::socket& sock = p->conn->socket();
    const auto deadline = Clock::now() + o_.timeouts.dataAccept;
    beast::error_code ec;
    acc.non_blocking(true, ec);
    for (;;) {
      if (p->conn->killed()) return fail("accept: cut");
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail("accept: timed out");
      pollfd pfd{.fd = acc.native_handle(), .events = POLLIN, .revents = 0};
      int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
      if (r < 0 && errno != EINTR) return fail(std::string("accept: ") + errnoText(errno));
      if (r <= 0) continue;
      acc.accept(sock, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) return fail("accept: " + ec.message());
      auto from = p->conn->remote();
      if (from && http::hostOf(*from) == host_) break;
      // Someone else found the port: only the client itself may connect.
      beast::error_code ignored;
      sock.close(ignored);
    }
    std::shared_ptr<net::Conn> d = p->release();
    sock.set_option(tcp::no_delay(true), ec);
    // No session tickets on a data connection: clients resume the control
    // connection's session, and a ticket an uploading client never reads
    // would make its close a reset that can cut off the end of the upload.
    auto noTickets = [](SSL* ssl) { SSL_set_num_tickets(ssl, 0); };
    if (auto hs = d->startTLS(*o_.tls, Clock::now() + o_.timeouts.handshake, noTickets); hs) {
      // The socket moved into the TLS stream: sock names the plain stream's,
      // which is gone.
      beast::error_code ignored;
      d->socket().close(ignored);
      return fail("data connection handshake: " + hs.message());
    }
    return d;
  }

  // finished runs after the data connection closed and before the final
  // reply, so a client that has the 226 also finds the transfer's event.
  bool transfer(std::string_view opening, const std::function<Status(net::Conn&)>& work,
                const std::function<void()>& finished = {}) {
    if (!hasPasv()) return reply(425, "Use PASV or EPSV first");
    if (!reply(150, opening)) return false;
    auto d = dataConn();
    if (!d) return reply(425, "Cannot open the data connection");
    Status st = work(**d);
    (*d)->close(true);
    if (finished) finished();
    return reply(transferReply(st ? nullptr : &st.error()));
  }

  Sink dataSink(net::Conn& d) {
    return [this, &d](std::span<const char> data) -> IoResult {
      auto ec = d.writeAll(asio::buffer(data.data(), data.size()), Clock::now() + o_.timeouts.stall);
      if (ec) return {0, ioError()};
      return {data.size(), {}};
    };
  }

  // Reads synchronously, as the answers are written: a large upload is
  // many TLS records, and a trip through the io_context with a timer for
  // each costs more than the record. A read that waits longer than the
  // stall limit fails, and so does one the stop cuts.
  Source dataSource(net::Conn& d) {
    return [this, &d](std::span<char> buf) -> IoResult {
      size_t got = 0;
      beast::error_code ec = d.sync(Clock::now() + o_.timeouts.stall, [&](auto& s, beast::error_code& e) {
        got = s.read_some(asio::buffer(buf.data(), buf.size()), e);
      });
      // The client's close (with close_notify or without) ends the upload.
      if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) return {got, ioError()};
      return {got, {}};
    };
  }

  bool cmdRetr(const std::string& a) {
    const int64_t off = rest_;
    rest_ = 0;
    auto p = resolve(a);
    if (!p) return refuse(Refusal::NotFound);
    if (!hasPasv()) return reply(425, "Use PASV or EPSV first");
    fsaccess::File file;
    Status opened = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto f = sp.Open(*p);
      if (!f) return fail(f.error());
      auto fi = f->stat();
      if (!fi) return fail(fi.error());
      if (fi->isDir()) return fail(fsaccess::sysError("open", *p, EISDIR));
      if (off > 0)
        if (auto s = f->seek(off, SEEK_SET); !s) return fail(s.error());
      file = std::move(*f);
      return ok();
    });
    if (!opened) return failed(opened.error());
    const Limits lim = f_.path().limits(*sess_);
    std::atomic<uint64_t> sent{0};
    bool goOn = transfer("Opening data connection", [&](net::Conn& d) {
      return asAccount([&]() -> Status {
        MeteredWriter out(dataSink(d), limitersOf(lim.down), &sent);
        std::vector<char> buf(kCopyBuffer);
        for (;;) {
          auto n = file.read(buf.data(), buf.size());
          if (!n) return fail(n.error());
          if (*n == 0) return ok();
          IoResult w = out.Write(std::span<const char>(buf.data(), *n));
          if (w.ec) return fail("send: " + w.ec.message());
        }
      });
    }, [&] {
      (void)file.close();
      // A resumed download is the rest of one already counted.
      if (sent.load() > 0 && off == 0) log(action::Download, *p, static_cast<int64_t>(sent.load()));
    });
    if (file.isOpen()) (void)file.close();
    return goOn;
  }

  bool cmdStor(const std::string& v, const std::string& a) {
    const int64_t off = rest_;
    rest_ = 0;
    auto p = resolve(a);
    if (!p) return refuse(Refusal::NotFound);
    if (!hasPasv()) return reply(425, "Use PASV or EPSV first");
    const bool append = v == "APPE";
    if (!append && off == 0) return storBeside(*p);
    int flags = O_WRONLY | O_CREAT;
    if (append)
      flags |= O_APPEND;
    else if (off == 0)
      flags |= O_TRUNC;
    fsaccess::File file;
    Status opened = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto f = sp.OpenFile(*p, flags, 0644);
      if (!f) return fail(f.error());
      auto fi = f->stat();
      if (!fi) return fail(fi.error());
      if (fi->isDir()) return fail(fsaccess::sysError("open", *p, EISDIR));
      if (!append && off > 0)
        if (auto s = f->seek(off, SEEK_SET); !s) return fail(s.error());
      file = std::move(*f);
      return ok();
    });
    if (!opened) return failed(opened.error());
    const Limits lim = f_.path().limits(*sess_);
    std::atomic<uint64_t> got{0};
    bool goOn = transfer("Ready to receive", [&](net::Conn& d) {
      return asAccount([&]() -> Status {
        MeteredReader in(dataSource(d), limitersOf(lim.up), &got);
        std::vector<char> buf(kCopyBuffer);
        Status copied = ok();
        for (;;) {
          IoResult r = in.Read(std::span<char>(buf.data(), buf.size()));
          if (r.n > 0) {
            auto w = file.write(std::string_view(buf.data(), r.n));
            if (!w) {
              copied = fail(w.error());
              break;
            }
          }
          if (r.ec) {
            copied = fail("receive: " + r.ec.message());
            break;
          }
          if (r.n == 0) break;
        }
        Status closed = file.close();
        if (copied && !closed) return closed;
        return copied;
      });
    }, [&] {
      if (got.load() > 0) log(action::Upload, *p, static_cast<int64_t>(got.load()));
    });
    if (file.isOpen()) (void)file.close();
    return goOn;
  }

  // A STOR without a restart offset needs nothing of the old file, so it
  // goes beside it and is renamed over it once complete, as every other
  // protocol writes: a transfer that fails (the disk full, the client gone)
  // leaves the old file as it was. Only REST and APPE write in place.
  bool storBeside(const std::string& p) {
    Status target = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Stat(p);
      if (fi && fi->isDir()) return fail(fsaccess::sysError("open", p, EISDIR));
      if (sp.readOnly()) return fail(Error(fsaccess::ErrReadOnly));
      return ok();
    });
    if (!target) return failed(target.error());
    const Limits lim = f_.path().limits(*sess_);
    std::atomic<uint64_t> got{0};
    return transfer("Ready to receive", [&](net::Conn& d) {
      return withSpace([&](const fsaccess::Space& sp) -> Status {
        MeteredReader in(dataSource(d), limitersOf(lim.up), &got);
        std::error_code pending;
        fsaccess::Reader reader = [&](char* buf, size_t n) -> Result<size_t> {
          if (pending) return fail("receive: " + pending.message());
          IoResult r = in.Read(std::span<char>(buf, n));
          if (r.ec) {
            if (r.n == 0) return fail("receive: " + r.ec.message());
            pending = r.ec;
          }
          return r.n;
        };
        auto written = sp.Write(p, reader, mode_t(0644));
        if (!written) return fail(written.error());
        return ok();
      });
    }, [&] {
      if (got.load() > 0) log(action::Upload, p, static_cast<int64_t>(got.load()));
    });
  }

  Status entries(const fsaccess::Space& sp, const std::string& path, std::vector<Entry>& out) {
    auto fi = sp.Stat(path);
    if (!fi) return fail(fi.error());
    if (fi->isDir()) {
      auto list = sp.ReadDir(path);
      if (!list) return fail(list.error());
      for (fsaccess::DirEntry& e : *list) {
        if (!listable(e.name) || !e.info) continue;
        out.push_back({std::move(e.name), *e.info});
      }
    } else {
      out.push_back({fsaccess::baseName(path), *fi});
    }
    std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
    return ok();
  }

  bool cmdList(const std::string& v, const std::string& a) {
    const std::string arg = listArg(a);
    std::string target = cwd_;
    if (!arg.empty()) {
      auto p = resolve(arg);
      if (!p) return refuse(Refusal::NotFound);
      target = *p;
    }
    if (!hasPasv()) return reply(425, "Use PASV or EPSV first");
    std::vector<Entry> items;
    Status st = withSpace([&](const fsaccess::Space& sp) { return entries(sp, target, items); });
    if (!st) return failed(st.error());
    return transfer("Here comes the listing", [&](net::Conn& d) -> Status {
      Sink sink = dataSink(d);
      std::string out;
      auto flush = [&]() -> Status {
        if (out.empty()) return ok();
        IoResult r = sink(std::span<const char>(out.data(), out.size()));
        out.clear();
        if (r.ec) return fail("send: " + r.ec.message());
        return ok();
      };
      for (const Entry& e : items) {
        if (v == "LIST")
          out += unixListing(e, o_.clock);
        else if (v == "NLST")
          out += e.name;
        else
          out += mlsFacts(e.name, e.fi);
        out += "\r\n";
        if (out.size() >= kListBuffer)
          if (auto f = flush(); !f) return f;
      }
      return flush();
    });
  }

  bool cmdMlst(const std::string& a) {
    std::string target = cwd_;
    if (!a.empty()) {
      auto p = resolve(a);
      if (!p) return refuse(Refusal::NotFound);
      target = *p;
    }
    fsaccess::FileInfo info;
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Stat(target);
      if (!fi) return fail(fi.error());
      info = *fi;
      return ok();
    });
    if (!st) return failed(st.error());
    return multi(250, "Listing " + target, {mlsFacts(target, info)}, "End");
  }

  FTP& f_;
  const FTPOptions& o_;
  net::Conn& c_;
  const std::string remote_;
  const std::string host_;
  LineBuffer lines_;
  bool alive_ = true;
  bool secure_ = false;
  bool protP_ = false;
  std::optional<std::string> user_;
  std::optional<Session> sess_;
  std::string cwd_ = "/";
  int64_t rest_ = 0;
  std::optional<std::string> rnfr_;
  std::shared_ptr<Passive> pasv_;
  int bad_ = 0;
};

}  // namespace

FTP::FTP(FTPOptions o)
    : o_(std::move(o)),
      path_(AccountRequestsOptions{.source = std::string(activity::source::FTP),
                               .events = o_.events,
                               .bandwidth = o_.bandwidth,
                               .mounted = o_.mounted}),
      sweeper_(std::make_unique<Sweeper>(o_.timeouts.passiveIdle)) {}

FTP::~FTP() = default;

std::optional<std::function<void()>> FTP::enter(const std::string& host) {
  std::lock_guard lock(mu_);
  size_t& n = conns_[host];
  if (n >= o_.perHost) {
    if (n == 0) conns_.erase(host);
    return std::nullopt;
  }
  ++n;
  return [self = shared_from_this(), host] {
    std::lock_guard lock(self->mu_);
    auto it = self->conns_.find(host);
    if (it == self->conns_.end()) return;
    if (--it->second < 1) self->conns_.erase(it);
  };
}

void FTP::handle(net::Conn& c) {
  const std::string remote = c.remote().value_or("");
  const std::string host = http::hostOf(remote);
  // Replies are small writes that often follow one another (150, then 226
  // as soon as the data connection is done): without this, the second waits
  // for the client's delayed acknowledgement of the first.
  beast::error_code ignored;
  c.socket().set_option(tcp::no_delay(true), ignored);
  auto release = enter(host);
  if (!release) {
    std::string line = "421 Too many connections from your address\r\n";
    (void)c.writeAll(asio::buffer(line), Clock::now() + o_.timeouts.reply);
    c.close(true);
    return;
  }
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } guard{std::move(*release)};
  Control(*this, c, remote, host).run();
}

Status FTP::Serve(std::stop_token stop, std::string_view address, std::function<void(uint16_t)> onListening,
                  std::atomic<size_t>* stragglers) {
  // No grace at a stop: busy sessions are cut at once (see server.h).
  net::ListenerSettings ls{.name = "ftp", .shutdownGrace = std::chrono::milliseconds(0),
                           .maxConnections = o_.maxConnections};
  auto l = net::Listener::Listen(address, std::move(ls), [self = shared_from_this()](net::Conn& c) { self->handle(c); });
  if (!l) return fail(l.error());
  if (onListening) onListening((*l)->port());
  Status st = (*l)->Run(stop);
  if (stragglers) *stragglers += (*l)->connections();
  return st;
}

}  // namespace pelmora::gateway::ftp
