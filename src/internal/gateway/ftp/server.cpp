#include "internal/gateway/ftp/server.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "core/netutil/ip.h"
#include "core/text/go.h"
#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/path.h"
#include "internal/gateway/ftp/passive.h"
#include "internal/gateway/ftp/reply.h"
#include "internal/gateway/ftp/verbs.h"
#include "internal/gateway/http/message.h"
#include "internal/identity/runas.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/log.h"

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

// The passive listeners one client or one account may hold at once: a
// quarter of the range (none for a range the kernel picks from).
size_t passiveShare(const FTPOptions& o) {
  if (o.passiveFrom == 0 && o.passiveTo == 0) return 0;
  const size_t ports = size_t(o.passiveTo) - size_t(o.passiveFrom) + 1;
  return std::max<size_t>(1, ports / 4);
}

// The client a control connection counts for in the passive shares, as the
// listener counts its connections.
std::string clientOf(const std::string& host) {
  auto ip = netutil::ParseIP(host);
  return ip ? netutil::ClientKey(*ip) : host;
}

std::string upper(std::string_view s) { return upperASCII(s); }

// One control connection, owned by its thread.
class Control {
 public:
  Control(FTP& f, net::Conn& c, std::string remote, std::string host)
      : f_(f),
        o_(f.options()),
        c_(c),
        remote_(std::move(remote)),
        host_(std::move(host)),
        client_(clientOf(host_)),
        loginBy_(Clock::now() + o_.timeouts.login) {}

  void run() {
    if (!reply(220, "pelmora FTP service ready (FTPS required)")) return;
    while (alive_) {
      c_.setIdle(true);
      auto line = readLine();
      c_.setIdle(false);
      if (!line) {
        if (loginExpired_) reply(421, "Service unavailable");
        break;
      }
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

  // A read failure, or the login deadline passing (loginExpired_ then, with
  // the connection still open for the 421), gives nothing.
  std::optional<std::string> readLine() {
    auto deadline = Clock::now() + o_.timeouts.command;
    const bool beforeLogin = !sess_ && loginBy_ < deadline;
    if (beforeLogin) deadline = loginBy_;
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
      auto read = [&](auto& s, auto&& done) { s.async_read_some(asio::buffer(tmp.data(), room), done); };
      auto ec = beforeLogin ? c_.onceLeavingOpen(deadline, read, &got) : c_.once(deadline, read, &got);
      lines_.append(std::string_view(tmp.data(), got));
      if (ec == beast::error::timeout && beforeLogin) loginExpired_ = true;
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

 public:
  // ---- the dialogue

  // A command after its verb's needs were met: the verb as upper-cased,
  // the argument as sent, the path it names (Arg::Path and the optional
  // kinds) and the REST offset it took.
  struct Call {
    const std::string& verb;
    const std::string& arg;
    std::string path{};
    int64_t offset = 0;
  };
  using Handler = bool (Control::*)(const Call&);
  struct Verb {
    std::string_view name;
    Needs needs;
    Handler run;
  };

  static constexpr Needs Open{.login = false};
  static constexpr Needs LoggedIn{};
  static constexpr Needs OnPath{.arg = Arg::Path};

  // verb -> what it needs -> its handler (below the class). QUIT is
  // answered before the table, even for a session whose access has gone.
  static const Verb Verbs[];

  static const Verb* verbOf(std::string_view name);

 private:
  bool dispatch(const std::string& line) {
    const CommandLine cl = splitCommand(line);
    if (cl.verb == "QUIT") {
      reply(221, "Goodbye");
      return false;
    }
    if (sess_ && !stillAllowed()) return false;
    const Verb* v = verbOf(cl.verb);
    if (auto r = entryRefusal(v ? &v->needs : nullptr, sess_.has_value(), protP_)) return reply(*r);
    Call call{.verb = cl.verb, .arg = cl.arg};
    if (v->needs.rest) call.offset = std::exchange(rest_, 0);
    if (v->needs.arg != Arg::Text) {
      const std::string named = v->needs.arg == Arg::ListPath ? listArg(cl.arg) : cl.arg;
      if (v->needs.arg == Arg::Path || !named.empty()) {
        auto p = resolve(named);
        if (!p) return refuse(Refusal::NotFound);
        call.path = std::move(*p);
      } else {
        call.path = cwd_;
      }
    }
    if (auto r = dataRefusal(v->needs, hasPasv())) return reply(*r);
    return (this->*v->run)(call);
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

  // ---- before the login

  bool cmdSyst(const Call&) { return reply(215, "UNIX Type: L8"); }

  bool cmdFeat(const Call&) {
    return multi(211, "Features:",
                 {"AUTH TLS", "PBSZ", "PROT", "UTF8", "EPSV", "SIZE", "MDTM", "REST STREAM",
                  "MLST type*;size*;modify*;perm*;", "MLSD"},
                 "End");
  }

  bool cmdNoop(const Call&) { return reply(200, "OK"); }

  bool cmdOpts(const Call& c) {
    return optsUTF8(c.arg) ? reply(200, "UTF-8 is always on") : reply(501, "Option not supported");
  }

  bool cmdAuth(const Call& c) {
    const std::string kind = upper(c.arg);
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

  bool cmdPbsz(const Call&) { return secure_ ? reply(200, "PBSZ=0") : reply(503, "AUTH TLS first"); }

  bool cmdProt(const Call& c) {
    const std::string level = upper(c.arg);
    if (level == "P") {
      protP_ = true;
      return reply(200, "Data connections are protected");
    }
    if (level == "C") return reply(534, "Only private (PROT P) data connections are allowed");
    return reply(504, "Unknown protection level");
  }

  bool cmdUser(const Call& c) {
    if (!secure_) return reply(530, "TLS is required: send AUTH TLS first");
    if (sess_) return reply(503, "Already logged in");
    user_ = c.arg;
    return reply(331, "Password required");
  }

  bool cmdPass(const Call& c) {
    if (!secure_ || !user_) return reply(503, "Send USER first (after AUTH TLS)");
    Credentials cred{.login = std::move(*user_), .password = c.arg};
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

  // ---- folders and files

  bool cmdPwd(const Call&) { return reply(257, text::quote(cwd_) + " is the current directory"); }

  bool cmdCwd(const Call& c) {
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Stat(c.path);
      if (!fi) return fail(fi.error());
      if (!fi->isDir()) return fail(fsaccess::sysError("chdir", c.path, ENOTDIR));
      return ok();
    });
    if (!st) return failed(st.error());
    cwd_ = c.path;
    return reply(250, "Directory changed");
  }

  bool cmdCdup(const Call&) {
    cwd_ = parentPath(cwd_);
    return reply(250, "Directory changed");
  }

  bool cmdMkd(const Call& c) {
    Status st = withSpace([&](const fsaccess::Space& sp) { return sp.Mkdir(c.path, 0755); });
    if (st) log(action::Mkdir, c.path, 0);
    return done(st, 257, text::quote(c.path) + " created");
  }

  bool cmdRmd(const Call& c) {
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Stat(c.path);
      if (!fi) return fail(fi.error());
      if (!fi->isDir()) return fail(fsaccess::sysError("rmdir", c.path, ENOTDIR));
      return sp.Remove(c.path);
    });
    return done(st, 250, "Directory removed");
  }

  bool cmdDele(const Call& c) {
    // The entry itself: a link goes as a link, also one leading out of the
    // access, which a look through it refuses.
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Lstat(c.path);
      if (!fi) return fail(fi.error());
      if (fi->isDir()) return fail(fsaccess::sysError("remove", c.path, EISDIR));
      return sp.Remove(c.path);
    });
    if (st) log(action::Delete, c.path, 0);
    return done(st, 250, "File deleted");
  }

  bool cmdRnfr(const Call& c) {
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Lstat(c.path);  // a link is renamed as itself
      if (!fi) return fail(fi.error());
      return ok();
    });
    if (!st) return failed(st.error());
    rnfr_ = c.path;
    return reply(350, "Ready for RNTO");
  }

  bool cmdRnto(const Call& c) {
    if (!rnfr_) return reply(503, "RNFR first");
    const std::string from = std::move(*rnfr_);
    rnfr_.reset();
    auto p = resolve(c.arg);
    if (!p) return refuse(Refusal::NotFound);
    Status st = withSpace([&](const fsaccess::Space& sp) { return sp.Rename(from, *p); });
    if (st) log(action::Rename, from + " \u2192 " + *p, 0);
    return done(st, 250, "Renamed");
  }

  bool cmdSizeMdtm(const Call& c) {
    const bool size = c.verb == "SIZE";
    fsaccess::FileInfo info;
    Status st = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto fi = sp.Stat(c.path);
      if (!fi) return fail(fi.error());
      if (size && fi->isDir()) return fail(fsaccess::sysError("size", c.path, EISDIR));
      info = *fi;
      return ok();
    });
    if (!st) return failed(st.error());
    return reply(213, size ? std::to_string(info.size) : utcStamp(info));
  }

  // ---- transfer settings

  bool cmdType(const Call&) { return reply(200, "Type set"); }

  bool cmdMode(const Call& c) {
    return upper(c.arg) == "S" ? reply(200, "Mode set") : reply(504, "Only stream mode");
  }

  bool cmdStru(const Call& c) {
    return upper(c.arg) == "F" ? reply(200, "Structure set") : reply(504, "Only file structure");
  }

  bool cmdRest(const Call& c) {
    auto off = parseOffset(c.arg);
    if (!off) return reply(501, "Invalid offset");
    rest_ = *off;
    return reply(350, "Restarting at " + c.arg);
  }

  bool cmdActive(const Call&) { return reply(502, "Active mode is not available: use passive mode"); }

  bool cmdAbor(const Call&) {
    closePasv();
    return reply(226, "Nothing to abort");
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

  bool cmdPasv(const Call& c) {
    const bool extended = c.verb == "EPSV";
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
    // The session's own listener went above, so a renewal keeps its place.
    auto place = PassiveShares::take(f_.passiveShares(), client_, sess_->Username);
    if (!place) return reply(425, "No data port available");
    auto p = openPassive(c_, addr, o_.passiveFrom, o_.passiveTo, o_.timeouts.passiveIdle);
    if (!p) return reply(425, "No data port available");
    p->place = std::move(*place);
    pasv_ = p;
    f_.sweeper().add(p);
    if (extended) return reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", p->port));
    auto b = addr.to_v4().to_bytes();
    return reply(227, fmt::format("Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                                  p->port / 256, p->port % 256));
  }

  // finished runs after the data connection closed and before the final
  // reply, so a client that has the 226 also finds the transfer's event.
  bool transfer(std::string_view opening, const std::function<Status(net::Conn&)>& work,
                const std::function<void()>& finished = {}) {
    if (!hasPasv()) return reply(425, "Use PASV or EPSV first");
    if (!reply(150, opening)) return false;
    std::shared_ptr<Passive> p = std::move(pasv_);
    pasv_.reset();
    auto d = acceptData(p, host_, *o_.tls, o_.timeouts);
    if (!d) return reply(425, "Cannot open the data connection");
    Status st = work(**d);
    (*d)->close(true);
    if (finished) finished();
    return reply(transferReply(st ? nullptr : &st.error()));
  }

  bool cmdRetr(const Call& c) {
    const int64_t off = c.offset;
    const std::string& p = c.path;
    fsaccess::File file;
    Status opened = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto f = sp.Open(p);
      if (!f) return fail(f.error());
      auto fi = f->stat();
      if (!fi) return fail(fi.error());
      if (fi->isDir()) return fail(fsaccess::sysError("open", p, EISDIR));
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
        MeteredWriter out(dataSink(d, o_.timeouts.stall), limitersOf(lim.down), &sent);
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
      if (sent.load() > 0 && off == 0) log(action::Download, p, static_cast<int64_t>(sent.load()));
    });
    if (file.isOpen()) (void)file.close();
    return goOn;
  }

  bool cmdStor(const Call& c) {
    const int64_t off = c.offset;
    const std::string& p = c.path;
    const bool append = c.verb == "APPE";
    if (!append && off == 0) return storBeside(p);
    int flags = O_WRONLY | O_CREAT;
    if (append)
      flags |= O_APPEND;
    else if (off == 0)
      flags |= O_TRUNC;
    fsaccess::File file;
    Status opened = withSpace([&](const fsaccess::Space& sp) -> Status {
      auto f = sp.OpenFile(p, flags, 0644);
      if (!f) return fail(f.error());
      auto fi = f->stat();
      if (!fi) return fail(fi.error());
      if (fi->isDir()) return fail(fsaccess::sysError("open", p, EISDIR));
      if (!append && off > 0)
        if (auto s = f->seek(off, SEEK_SET); !s) return fail(s.error());
      file = std::move(*f);
      return ok();
    });
    if (!opened) return failed(opened.error());
    const Limits lim = f_.path().limits(*sess_);
    // Written in place: what arrived has landed, whole or not, and counts.
    std::atomic<uint64_t> got{0};
    bool goOn = transfer("Ready to receive", [&](net::Conn& d) {
      return asAccount([&]() -> Status {
        MeteredReader in(dataSource(d, o_.timeouts.stall), limitersOf(lim.up), &got);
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
      if (got.load() > 0) log(action::Upload, p, static_cast<int64_t>(got.load()));
    });
    if (file.isOpen()) (void)file.close();
    return goOn;
  }

  // A STOR without a restart offset needs nothing of the old file, so it
  // goes beside it and is renamed over it once complete, as every other
  // protocol writes: a transfer that fails (the disk full, the client gone,
  // its data connection cut with or without a reset) leaves the old file as
  // it was. Only REST and APPE write in place.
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
    // Set once the upload has replaced the file.
    bool landed = false;
    return transfer(
        "Ready to receive",
        [&](net::Conn& d) {
          return withSpace([&](const fsaccess::Space& sp) -> Status {
            MeteredReader in(dataSource(d, o_.timeouts.stall), limitersOf(lim.up), &got);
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
            landed = true;
            return ok();
          });
        },
        [&] {
          // A failed one left the old file: nothing was uploaded.
          if (landed && got.load() > 0) log(action::Upload, p, static_cast<int64_t>(got.load()));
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

  bool cmdList(const Call& c) {
    const std::string& v = c.verb;
    const std::string& target = c.path;
    std::vector<Entry> items;
    Status st = withSpace([&](const fsaccess::Space& sp) { return entries(sp, target, items); });
    if (!st) return failed(st.error());
    return transfer("Here comes the listing", [&](net::Conn& d) -> Status {
      Sink sink = dataSink(d, o_.timeouts.stall);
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

  bool cmdMlst(const Call& c) {
    const std::string& target = c.path;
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
  const std::string client_;
  // Until when the client may take to log in.
  const Clock::time_point loginBy_;
  bool loginExpired_ = false;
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

const Control::Verb Control::Verbs[] = {
    {"SYST", Open, &Control::cmdSyst},
    {"FEAT", Open, &Control::cmdFeat},
    {"NOOP", Open, &Control::cmdNoop},
    {"OPTS", Open, &Control::cmdOpts},
    {"AUTH", Open, &Control::cmdAuth},
    {"PBSZ", Open, &Control::cmdPbsz},
    {"PROT", Open, &Control::cmdProt},
    {"USER", Open, &Control::cmdUser},
    {"PASS", Open, &Control::cmdPass},
    {"PWD", LoggedIn, &Control::cmdPwd},
    {"XPWD", LoggedIn, &Control::cmdPwd},
    {"CWD", OnPath, &Control::cmdCwd},
    {"XCWD", OnPath, &Control::cmdCwd},
    {"CDUP", LoggedIn, &Control::cmdCdup},
    {"XCUP", LoggedIn, &Control::cmdCdup},
    {"MKD", OnPath, &Control::cmdMkd},
    {"XMKD", OnPath, &Control::cmdMkd},
    {"RMD", OnPath, &Control::cmdRmd},
    {"XRMD", OnPath, &Control::cmdRmd},
    {"DELE", OnPath, &Control::cmdDele},
    {"RNFR", OnPath, &Control::cmdRnfr},
    // RNFR first, then the path
    {"RNTO", LoggedIn, &Control::cmdRnto},
    {"SIZE", OnPath, &Control::cmdSizeMdtm},
    {"MDTM", OnPath, &Control::cmdSizeMdtm},
    {"TYPE", LoggedIn, &Control::cmdType},
    {"MODE", LoggedIn, &Control::cmdMode},
    {"STRU", LoggedIn, &Control::cmdStru},
    {"ALLO", LoggedIn, &Control::cmdNoop},
    {"REST", LoggedIn, &Control::cmdRest},
    {"PORT", LoggedIn, &Control::cmdActive},
    {"EPRT", LoggedIn, &Control::cmdActive},
    {"ABOR", LoggedIn, &Control::cmdAbor},
    {"PASV", {.protP = true}, &Control::cmdPasv},
    {"EPSV", {.protP = true}, &Control::cmdPasv},
    {"RETR", {.arg = Arg::Path, .data = true, .rest = true}, &Control::cmdRetr},
    {"STOR", {.arg = Arg::Path, .data = true, .rest = true}, &Control::cmdStor},
    {"APPE", {.arg = Arg::Path, .data = true, .rest = true}, &Control::cmdStor},
    {"LIST", {.arg = Arg::ListPath, .data = true}, &Control::cmdList},
    {"NLST", {.arg = Arg::ListPath, .data = true}, &Control::cmdList},
    {"MLSD", {.arg = Arg::ListPath, .data = true}, &Control::cmdList},
    {"MLST", {.arg = Arg::OptionalPath}, &Control::cmdMlst},
};

const Control::Verb* Control::verbOf(std::string_view name) {
  for (const Verb& v : Verbs)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace

const Needs* needsOf(std::string_view verb) {
  const Control::Verb* v = Control::verbOf(verb);
  return v ? &v->needs : nullptr;
}

FTP::FTP(FTPOptions o)
    : o_(std::move(o)),
      path_(AccountRequestsOptions{.source = std::string(activity::source::FTP),
                                   .events = o_.events,
                                   .bandwidth = o_.bandwidth,
                                   .mounted = o_.mounted}),
      sweeper_(std::make_unique<Sweeper>(o_.timeouts.passiveIdle)),
      shares_(std::make_shared<PassiveShares>(passiveShare(o_))) {}

FTP::~FTP() = default;

void FTP::handle(net::Conn& c) {
  const std::string remote = c.remote().value_or("");
  const std::string host = http::hostOf(remote);
  // Replies are small writes that often follow one another (150, then 226
  // as soon as the data connection is done): without this, the second waits
  // for the client's delayed acknowledgement of the first.
  beast::error_code ignored;
  c.socket().set_option(tcp::no_delay(true), ignored);
  Control(*this, c, remote, host).run();
}

Status FTP::Serve(std::stop_token stop, std::string_view address, std::function<void(uint16_t)> onListening,
                  std::atomic<size_t>* stragglers) {
  // No grace at a stop: busy sessions are cut at once (see server.h).
  // The listener counts the connections of each client and refuses the one
  // past perHost with the 421 line on its acceptor thread: a flood from one
  // client costs no session thread.
  net::ListenerSettings ls{.name = "ftp",
                           .shutdownGrace = std::chrono::milliseconds(0),
                           .maxConnections = o_.maxConnections,
                           .maxPerClient = o_.perHost,
                           .refusalLine = "421 Too many connections from your address\r\n"};
  auto l = net::Listener::Listen(address, std::move(ls), [self = shared_from_this()](net::Conn& c) { self->handle(c); });
  if (!l) return fail(l.error());
  if (onListening) onListening((*l)->port());
  Status st = (*l)->Run(stop);
  if (stragglers) *stragglers += (*l)->connections();
  return st;
}

}  // namespace pelmora::gateway::ftp
