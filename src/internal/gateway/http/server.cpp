#include "internal/gateway/http/server.h"

#include <poll.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "core/text/go.h"
#include "internal/gateway/http/h2_connection.h"
#include "internal/gateway/http/response_writer.h"
#include "internal/gateway/http/target.h"
#include "internal/identity/runas.h"
#include "internal/net/authenticated.h"

namespace pelmora::gateway::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// What is read and thrown away of a body the handler left, before giving
// up on the connection instead.
constexpr uint64_t kDiscardAfterHandler = 262144;

// What every connection of one server shares.
struct Shared {
  Handler handler;
  Settings settings;
  std::shared_ptr<asio::ssl::context> tls;
  // The listener's HTTP/2 stream threads, counted across its connections.
  std::shared_ptr<StreamThreads> h2Threads;
};

// The HTTP/1.1 side of one connection: reads request heads and bodies under
// their deadlines, answers through an Http1Writer, and keeps the connection
// for the next request while both sides want it.
//
// It is the connection's session on the listener's worker pool (see
// net/listener.h): each turn runs on one worker and serves what the peer
// has sent; between requests, with nothing left unread, the connection is
// parked with the deadline of the wait it is in (the first request's header
// deadline, or the idle limit), and the turn that resumes it reads under
// that same deadline.
class Connection final : public Wire, public net::Resumable {
 public:
  Connection(const Shared& sh, net::Conn& c)
      : sh_(sh), c_(c), firstDeadline_(Clock::now() + sh.settings.headerTimeout), waitUntil_(firstDeadline_) {}

  // Until when the peer may take to send its first bytes: the TLS handshake
  // and the first request head share the header time-out.
  Clock::time_point firstDeadline() const { return firstDeadline_; }

  std::optional<Clock::time_point> resume() override {
    bool woken = true;
    if (!started_) {
      started_ = true;
      auto remote = c_.remote();
      if (!remote) return end(false);
      remote_ = std::move(*remote);
    }
    if (sh_.tls && !handshaken_) {
      // Each flight of the handshake is a turn of its own: between them the
      // connection is parked under the first deadline, and a client slow to
      // answer holds no worker.
      bool waits = false;
      if (c_.stepTLS(*sh_.tls, firstDeadline_, waits)) return end(false);
      if (waits) return firstDeadline_;
      handshaken_ = true;
      firstDeadline_ = Clock::now() + sh_.settings.headerTimeout;
      // ALPN chose HTTP/2: the session serves the connection from here, on
      // this thread, until it ends.
      if (negotiatedH2(c_)) {
        // Its frames coming in are not wake-ups of a parked connection.
        c_.quietNow();
        serveH2(c_, sh_.handler, sh_.settings, *sh_.h2Threads, remote_, firstDeadline_);
        return std::nullopt;
      }
      // What woke us was the handshake; the request may still be on its way.
      woken = false;
    }
    while (true) {
      c_.setIdle(true);
      if (c_.stopping()) return end(true);
      Clock::time_point headerDeadline;
      if (buf_.size() == 0) {
        if (!woken) {
          // A connection that has carried no authenticated request gets
          // no longer than a request's head may take (net/authenticated.h).
          const bool full = authenticated_ || !sh_.settings.shortIdleUntilAuthenticated;
          waitUntil_ =
              first_ ? firstDeadline_ : Clock::now() + (full ? sh_.settings.idleTimeout : sh_.settings.headerTimeout);
          if (!c_.holdsUnread()) return waitUntil_;
        }
        woken = false;
        // Mostly the bytes that woke us are there: a read without a timer
        // or a reactor pass, bounded by the wait's own deadline.
        size_t n = 0;
        auto ec2 = c_.sync(waitUntil_, [&](auto& s, beast::error_code& ec) {
          n = s.read_some(buf_.prepare(4096), ec);
        });
        if (ec2) return end(false);
        buf_.commit(n);
        headerDeadline = first_ ? firstDeadline_ : Clock::now() + sh_.settings.headerTimeout;
      } else {
        headerDeadline = Clock::now() + sh_.settings.headerTimeout;
      }
      c_.setIdle(false);
      first_ = false;

      bhttp::request_parser<bhttp::empty_body> p;
      p.header_limit(static_cast<std::uint32_t>(sh_.settings.maxHeaderBytes));
      // Handlers limit bodies themselves. Not boost::none: 1.74 compares a
      // Content-Length against the empty optional and refuses every length.
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      // Mostly the whole head came with the first read: parsed from the
      // buffer, with no timer and no reactor pass; the rest of a head still
      // on its way is read synchronously under the same deadline.
      auto ec3 = c_.sync(headerDeadline,
                         [&](auto& s, beast::error_code& ec) { bhttp::read_header(s, buf_, p, ec); });
      if (ec3 == bhttp::error::header_limit) {
        sendSimple(431, "Request Header Fields Too Large");
        return end(true);
      }
      if (ec3) {
        // A time-out or a client that went away gets no answer; a malformed
        // head gets a plain 400.
        if (ec3 == beast::error::timeout || ec3 == bhttp::error::end_of_stream ||
            ec3 == asio::error::operation_aborted || ec3 == asio::error::eof ||
            ec3 == asio::error::connection_reset || ec3 == asio::error::bad_descriptor ||
            ec3 == asio::ssl::error::stream_truncated) {
          return end(false);
        }
        sendSimple(400, "Bad Request");
        return end(true);
      }
      if (!serveOne(p)) return end(!failed_);
      // A thread whose identity could not be switched back to root serves
      // nothing more: the connection ends, and the worker after this turn.
      if (identity::ThreadRetired()) {
        logLine(sh_.settings.name + ": closing a connection whose thread kept an account's identity");
        return end(true);
      }
    }
  }

 private:
  std::optional<Clock::time_point> end(bool graceful) {
    c_.close(graceful);
    return std::nullopt;
  }

  // Answers go out synchronously (see TimedTcp), each write under the stall
  // deadline.
  std::error_code send(std::span<const std::string_view> pieces) override {
    // An answer is a few pieces (head, chunk framing, body): gathered on the
    // stack, not in an allocation per answer.
    std::array<asio::const_buffer, 8> small;
    if (pieces.size() <= small.size()) {
      for (size_t i = 0; i < pieces.size(); ++i) small[i] = asio::buffer(pieces[i].data(), pieces[i].size());
      return c_.writeAll(std::span<const asio::const_buffer>(small.data(), pieces.size()), stallDeadline());
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (std::string_view p : pieces) bufs.push_back(asio::buffer(p.data(), p.size()));
    return writeRaw(bufs);
  }
  bool stopping() const override { return c_.stopping(); }
  bool abandonsBody() const override { return expectContinue_ && !continueSent_ && body_ && !body_->is_done(); }
  void setReadDeadline(Clock::time_point at) override { readDeadline_ = at; }
  // The client closed its side (or the connection broke): a client that
  // gave up closes, it does not half-close and wait.
  bool clientGone() override {
    pollfd p{.fd = c_.socket().native_handle(), .events = POLLRDHUP, .revents = 0};
    return c_.killed() || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  }
  // Plain connections only: TLS has to encrypt the bytes in this process.
  IoResult sendFile(std::span<const std::string_view> pieces, int fd, uint64_t offset, size_t length) override {
    if (c_.tls()) return Wire::sendFile(pieces, fd, offset, length);
    if (!pieces.empty())
      if (auto ec = send(pieces)) return {0, ec};
    return sendFileTo(c_.socket().native_handle(), fd, offset, length, stallDeadline(), [this] { return c_.killed(); });
  }

  Clock::time_point stallDeadline() const { return Clock::now() + sh_.settings.stallTimeout; }

  beast::error_code writeRaw(const std::vector<asio::const_buffer>& bufs) {
    return c_.writeAll(bufs, stallDeadline());
  }

  void sendSimple(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    (void)writeRaw({asio::buffer(head), asio::buffer(body)});
  }

  bool serveOne(bhttp::request_parser<bhttp::empty_body>& p);
  IoResult readBody(std::span<char> out);
  IoResult readKnownLength(std::span<char> out);
  bool bodyDone() const { return lengthLeft_ ? *lengthLeft_ == 0 : body_->is_done(); }

  const Shared& sh_;
  net::Conn& c_;
  beast::flat_buffer buf_;
  std::string remote_;
  bool failed_ = false;
  bool started_ = false;
  bool handshaken_ = false;
  bool first_ = true;
  bool authenticated_ = false;
  Clock::time_point firstDeadline_;
  // The deadline of the wait for the next request, kept while parked.
  Clock::time_point waitUntil_;

  // The request being served.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  // What is left of a body with a Content-Length, which skips the parser;
  // nothing for a chunked body, which the parser reads.
  std::optional<uint64_t> lengthLeft_;
  const Http1Writer* writer_ = nullptr;
  beast::error_code bodyError_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  // Whether this request's body has been read from the socket yet (see
  // readBody).
  bool bodyFromSocket_ = false;
  std::optional<Clock::time_point> readDeadline_;
};

IoResult Connection::readBody(std::span<char> out) {
  if (!body_ || bodyDone() || out.empty()) return {};
  if (bodyError_) return {0, bodyError_};
  // A body that streams in after its head would raise events in the
  // listener's epoll set while this turn reads it, each a wake-up of another
  // worker for nothing: the connection leaves the set until it parks again.
  // Before the 100 Continue, which the client answers with the body at once.
  if (!bodyFromSocket_ && (!lengthLeft_ || buf_.size() < *lengthLeft_)) {
    bodyFromSocket_ = true;
    c_.quietNow();
  }
  if (expectContinue_ && !continueSent_ && !(writer_ && writer_->committed())) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = writeRaw({asio::buffer(kContinue.data(), kContinue.size())})) {
      bodyError_ = ec;
      return {0, ec};
    }
  }
  if (lengthLeft_) return readKnownLength(out);
  // Reads synchronously (see Conn::sync), each read bounded by the stall
  // limit, and goes on filling out while more of the body is there at once:
  // a body streaming in reaches the handler in pieces of its size, not one
  // TLS record (and one write to the disk) at a time.
  size_t got = 0;
  while (true) {
    auto& b = body_->get().body();
    b.data = out.data() + got;
    b.size = out.size() - got;
    b.more = true;
    auto deadline = stallDeadline();
    if (readDeadline_ && *readDeadline_ < deadline) deadline = *readDeadline_;
    auto ec = c_.sync(deadline, [&](auto& s, beast::error_code& e) { bhttp::read_some(s, buf_, *body_, e); });
    got = out.size() - body_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyError_ = ec;
      return {got, ec};
    }
    if (body_->is_done() || got == out.size()) return {got, {}};
    if (got > 0 && buf_.size() == 0 && !c_.readable()) return {got, {}};
  }
}

// A body of known length needs no parser: its bytes go from what the head's
// read left in the buffer, then from the stream, straight into out, never
// past the body's end (the next request stays where it is). Like the parser
// path it fills out while more is there at once.
IoResult Connection::readKnownLength(std::span<char> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *lengthLeft_));
  size_t got = 0;
  if (buf_.size() > 0) {
    got = asio::buffer_copy(asio::buffer(out.data(), want), buf_.data());
    buf_.consume(got);
  }
  beast::error_code ec;
  while (got < want && !ec) {
    if (got > 0 && !c_.readable()) break;
    auto deadline = stallDeadline();
    if (readDeadline_ && *readDeadline_ < deadline) deadline = *readDeadline_;
    size_t n = 0;
    ec = c_.sync(deadline, [&](auto& s, beast::error_code& e) {
      n = s.read_some(asio::buffer(out.data() + got, want - got), e);
    });
    got += n;
  }
  *lengthLeft_ -= got;
  if (ec) bodyError_ = ec;
  return {got, ec};
}

bool Connection::serveOne(bhttp::request_parser<bhttp::empty_body>& p) {
  Request req;
  const auto& h = p.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.version = static_cast<int>(h.version());
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote_;
  req.tls = c_.tls();
  if (!parseTarget(req) || (req.version >= 11 && !req.headers.has("Host"))) {
    sendSimple(400, "Bad Request");
    return false;
  }
  if (p.content_length())
    req.contentLength = static_cast<int64_t>(*p.content_length());
  else if (p.chunked())
    req.contentLength = -1;
  const bool keepAlive = h.keep_alive();

  lengthLeft_.reset();
  if (p.content_length()) lengthLeft_ = *p.content_length();
  body_.emplace(std::move(p));
  body_->body_limit(std::numeric_limits<std::uint64_t>::max());
  bodyError_ = {};
  continueSent_ = false;
  bodyFromSocket_ = false;
  readDeadline_.reset();
  expectContinue_ = req.version >= 11 && equalFold(req.headers.get("Expect"), "100-continue");
  req.body = [this](std::span<char> out) { return readBody(out); };

  Http1Writer w(*this, req, keepAlive);
  writer_ = &w;
  struct Forget {
    const Http1Writer*& w;
    ~Forget() { w = nullptr; }
  } forget{writer_};
  // A mark left on this worker by another connection's turn is not ours.
  (void)net::takeAuthenticated();
  try {
    sh_.handler(w, req);
  } catch (const std::exception& e) {
    logLine(sh_.settings.name + ": " + req.method + " " + text::quote(req.rawPath) + ": " + e.what());
    w.internalError();
  } catch (...) {
    logLine(sh_.settings.name + ": " + req.method + " " + text::quote(req.rawPath) + ": unknown failure");
    w.internalError();
  }
  w.finish();
  if (net::takeAuthenticated()) authenticated_ = true;
  if (w.failed()) {
    failed_ = true;
    return false;
  }
  bool keep = w.keepAlive();
  if (!bodyDone()) {
    // A client still waiting for 100 Continue will not send the body.
    if (expectContinue_ && !continueSent_) return false;
    if (!keep) return false;
    std::array<char, 16384> scratch;
    uint64_t thrown = 0;
    readDeadline_.reset();
    while (!bodyDone()) {
      auto r = readBody(scratch);
      thrown += r.n;
      if (r.ec || thrown > kDiscardAfterHandler) return false;
    }
  }
  body_.reset();
  return keep;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler, Settings settings,
                                               std::shared_ptr<asio::ssl::context> tls) {
  net::ListenerSettings ls{.name = settings.name,
                           .shutdownGrace = settings.shutdownGrace,
                           .maxConnections = settings.maxConnections,
                           .maxPerClient = settings.maxPerClient,
                           .standsForMany = settings.standsForMany};
  // A worker per CPU is kept: the pool grows only when its workers are held
  // by connections that do not move, so workers that are merely busy (many
  // clients asking at once) would otherwise stay two on a machine of more.
  ls.poolMinWorkers = std::max(ls.poolMinWorkers, net::UsableCpus());
  // One count of threads for the pool's workers and the stream threads.
  ls.threads = std::make_shared<net::ThreadBudget>(net::ThreadCapacity(settings.maxConnections));
  auto threads = std::make_shared<StreamThreads>(
      settings.h2MaxStreamThreads, std::chrono::seconds(30), ls.threads,
      StreamShares{.perClient = settings.h2StreamThreadsPerClient, .perAccount = settings.h2StreamThreadsPerAccount});
  auto sh = std::make_shared<const Shared>(
      Shared{std::move(handler), std::move(settings), std::move(tls), std::move(threads)});
  auto l = net::Listener::ListenParking(address, std::move(ls), [sh](net::Conn& c) {
    auto conn = std::make_unique<Connection>(*sh, c);
    const auto first = conn->firstDeadline();
    return net::Opened{std::move(conn), first};
  });
  if (!l) return fail(l.error());
  return std::unique_ptr<Server>(new Server(std::move(*l)));
}

Status Serve(std::stop_token stop, std::string_view address, Handler handler, ServeOptions options) {
  std::shared_ptr<asio::ssl::context> ctx;
  if (options.tls) {
    auto reloader = NewCertReloader(options.tls->certFile, options.tls->keyFile,
                                    {.lookInterval = options.settings.certLookInterval});
    if (!reloader) return fail(reloader.error());
    // HTTP/2 first: each of its streams runs its handler on a stream thread
    // of the listener's pool (h2_session.h), so handlers still see one
    // request per thread.
    auto made = (*reloader)->Config({"h2", "http/1.1"});
    if (!made) return fail(made.error());
    ctx = std::move(*made);
  }
  auto srv = Server::Listen(address, std::move(handler), std::move(options.settings), std::move(ctx));
  if (!srv) return fail(srv.error());
  if (options.onListening) options.onListening((*srv)->port());
  Status st = (*srv)->Run(stop);
  if (options.stragglers) *options.stragglers += (*srv)->connections();
  return st;
}

Status ServePlain(std::stop_token stop, std::string_view address, Handler handler, ServeOptions options) {
  options.tls.reset();
  return Serve(stop, address, std::move(handler), std::move(options));
}

void drain(ResponseWriter& w, Request& r) {
  w.setReadDeadline(Clock::now() + std::chrono::seconds(30));
  std::array<char, 32768> buf;
  uint64_t total = 0;
  while (total < DrainLimit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), DrainLimit - total));
    auto res = r.read(std::span<char>(buf.data(), want));
    total += res.n;
    if (res.ec || res.n == 0) break;
  }
}

}  // namespace pelmora::gateway::http
