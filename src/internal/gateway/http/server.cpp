#include "internal/gateway/http/server.h"

#include <sys/resource.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/netutil/ip.h"
#include "internal/gateway/http/timed_tcp.h"
#include "internal/gateway/runas.h"

namespace pelmora::gateway::http {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Body bytes held back so that a small answer goes out in one piece with its
// header and gets a Content-Length.
constexpr size_t kOutBuffer = 16384;
// What is read and thrown away of a body the handler left, before giving
// up on the connection instead.
constexpr uint64_t kDiscardAfterHandler = 262144;
// How long a closing connection waits for the client to see the answer
// before the socket goes away.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kRefusalLogEvery = std::chrono::seconds(10);

// One connection: its own io_context and socket. The stopper reaches it only
// by posting into that io_context, so every socket call stays on the
// connection's thread.
struct ConnBase {
  asio::io_context ioc{1};
  tcp::socket socket{ioc};
  // The deadline of the operation running now (see Session::once).
  asio::steady_timer deadline{ioc};
  // Waiting for a request that has not begun (closed at once on stop).
  std::atomic<bool> idle{true};
  // Past the grace period: every further operation fails.
  std::atomic<bool> killed{false};
  virtual ~ConnBase() = default;
  // On the connection's thread: ends every pending operation.
  virtual void closeSocket() = 0;
};

template <class Stream>
struct Conn : ConnBase {
  std::optional<Stream> stream;
  void closeSocket() override {
    beast::error_code ec;
    if (stream)
      beast::get_lowest_layer(*stream).socket().close(ec);
    else
      socket.close(ec);
  }
};

bool tokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}


// Fills path, rawPath and rawQuery from the target; false for a target that
// is no path.
bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = r.rawPath = "*";
    return true;
  }
  if (!t.empty() && t.front() != '/') {
    // The absolute form: a scheme, "://", an authority, then the path.
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    size_t slash = t.find('/', scheme + 3);
    size_t query = t.find('?', scheme + 3);
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
      t = query == std::string_view::npos ? std::string_view("/") : t.substr(query);
      r.rawPath = "/";
      if (query != std::string_view::npos) r.rawQuery = std::string(t.substr(1));
      r.path = "/";
      return true;
    }
    t = t.substr(slash);
  }
  if (t.empty()) return false;
  size_t q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  auto decoded = percentDecode(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

std::string hostPortText(const tcp::endpoint& ep) {
  auto host = netutil::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  std::string h = host ? *host : ep.address().to_string();
  std::string port = std::to_string(ep.port());
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

std::optional<int64_t> parseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Field values lose CR and LF (no header can smuggle another one in).
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!tokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

struct Server::State {
  Handler handler;
  Settings settings;
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<ConnBase>> conns;

  std::mutex logMu;
  std::optional<Clock::time_point> lastThrottledLog;
  uint64_t suppressed = 0;

  // A line about refused connections: at most one per kRefusalLogEvery, so a
  // flood of connections does not become a flood of lines.
  void throttledLog(const std::string& what) {
    std::lock_guard lock(logMu);
    auto now = Clock::now();
    if (lastThrottledLog && now - *lastThrottledLog < kRefusalLogEvery) {
      ++suppressed;
      return;
    }
    lastThrottledLog = now;
    std::string line = settings.name + ": " + what;
    if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more since the last such line)";
    suppressed = 0;
    logLine(line);
  }
};

namespace {

using State = Server::State;

template <class Stream>
class Session {
 public:
  Session(std::shared_ptr<State> st, std::shared_ptr<Conn<Stream>> c) : st_(std::move(st)), c_(std::move(c)) {}

  void run() {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(*c_->stream).socket().remote_endpoint(ec);
    if (ec) return close(false);
    remote_ = hostPortText(ep);

    bool first = true;
    auto firstDeadline = Clock::now() + st_->settings.headerTimeout;
    if constexpr (isTLS) {
      if (handshake(firstDeadline)) return close(false);
      firstDeadline = Clock::now() + st_->settings.headerTimeout;
    }
    while (true) {
      c_->idle = true;
      if (st_->stopping) return close(true);
      Clock::time_point headerDeadline;
      if (buf_.size() == 0) {
        auto waitUntil = first ? firstDeadline : Clock::now() + st_->settings.idleTimeout;
        size_t n = 0;
        auto ec2 = once(waitUntil, [&](auto&& done) { c_->stream->async_read_some(buf_.prepare(4096), done); }, &n);
        if (ec2) return close(false);
        buf_.commit(n);
        headerDeadline = first ? firstDeadline : Clock::now() + st_->settings.headerTimeout;
      } else {
        headerDeadline = Clock::now() + st_->settings.headerTimeout;
      }
      c_->idle = false;
      first = false;

      bhttp::request_parser<bhttp::empty_body> p;
      p.header_limit(static_cast<std::uint32_t>(st_->settings.maxHeaderBytes));
      // Handlers limit bodies themselves. Not boost::none: 1.74 compares a
      // Content-Length against the empty optional and refuses every length.
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto ec3 = once(headerDeadline, [&](auto&& done) { bhttp::async_read_header(*c_->stream, buf_, p, done); });
      if (ec3 == bhttp::error::header_limit) {
        sendSimple(431, "Request Header Fields Too Large");
        return close(true);
      }
      if (ec3) {
        // A time-out or a client that went away gets no answer; a malformed
        // head gets a plain 400.
        if (ec3 == beast::error::timeout || ec3 == bhttp::error::end_of_stream ||
            ec3 == asio::error::operation_aborted || ec3 == asio::error::eof ||
            ec3 == asio::error::connection_reset || ec3 == asio::error::bad_descriptor ||
            ec3 == asio::ssl::error::stream_truncated) {
          return close(false);
        }
        sendSimple(400, "Bad Request");
        return close(true);
      }
      if (!serveOne(p)) return close(!failed_);
      // A thread whose identity could not be switched back to root serves
      // nothing more: the connection ends and the thread with it.
      if (ThreadRetired()) {
        logLine(st_->settings.name + ": closing a connection whose thread kept an account's identity");
        return close(true);
      }
    }
  }

 private:
  static constexpr bool isTLS = !std::is_same_v<Stream, TimedTcp>;

  // Runs one asynchronous operation to completion under a deadline. The
  // deadline is one timer per operation rather than the stream's own
  // per-step timer: a read of a large body is many TLS records, each its
  // own socket read, and re-arming a timer for each of them costs a system
  // call.
  // Past the deadline the socket is closed, as the stream's timer would,
  // and the operation ends with beast::error::timeout.
  template <class Start>
  beast::error_code once(Clock::time_point deadline, Start&& start, size_t* bytes = nullptr) {
    if (c_->killed) return asio::error::operation_aborted;
    auto& lowest = beast::get_lowest_layer(*c_->stream);
    lowest.expires_never();
    beast::error_code result = asio::error::operation_aborted;
    size_t n = 0;
    bool done = false;
    bool timedOut = false;
    c_->deadline.expires_at(deadline);
    c_->deadline.async_wait([&](const beast::error_code& ec) {
      if (ec || done) return;
      timedOut = true;
      beast::error_code ignored;
      lowest.socket().close(ignored);
    });
    start([&](const beast::error_code& ec, size_t transferred) {
      result = ec;
      n = transferred;
      done = true;
      c_->deadline.cancel();
    });
    c_->ioc.restart();
    try {
      c_->ioc.run();
    } catch (const std::exception& e) {
      logLine(st_->settings.name + ": connection: " + e.what());
      result = asio::error::operation_aborted;
    }
    if (!done) result = asio::error::operation_aborted;
    if (timedOut && result) result = beast::error::timeout;
    if (bytes) *bytes = n;
    return result;
  }

  bool handshake(Clock::time_point deadline) {
    if constexpr (isTLS) {
      auto ec = once(deadline, [&](auto&& done) {
        c_->stream->async_handshake(asio::ssl::stream_base::server,
                                    [done](const beast::error_code& e) mutable { done(e, 0); });
      });
      return static_cast<bool>(ec);
    }
    return false;
  }

  Clock::time_point stallDeadline() const { return Clock::now() + st_->settings.stallTimeout; }

  TimedTcp& tcpLayer() {
    if constexpr (isTLS)
      return c_->stream->next_layer();
    else
      return *c_->stream;
  }

  // Answers go out synchronously (see TimedTcp), each write under the stall
  // deadline.
  beast::error_code writeRaw(const std::vector<asio::const_buffer>& bufs) {
    if (c_->killed) return asio::error::operation_aborted;
    tcpLayer().syncLimits(stallDeadline(), &c_->killed);
    beast::error_code ec;
    asio::write(*c_->stream, bufs, ec);
    return ec;
  }

  void sendSimple(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    (void)writeRaw({asio::buffer(head), asio::buffer(body)});
  }

  // After an answer that ends the connection: the TLS close alert, then a
  // moment for the client to read the answer before the socket closes (a
  // close with unread data would reset the connection and could lose it).
  void close(bool answered) {
    beast::error_code ec;
    auto& lowest = beast::get_lowest_layer(*c_->stream);
    if (answered && !c_->killed) {
      if constexpr (isTLS) {
        (void)once(Clock::now() + kLinger, [&](auto&& done) {
          c_->stream->async_shutdown([done](const beast::error_code& e) mutable { done(e, 0); });
        });
      }
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      auto until = Clock::now() + kLinger;
      std::array<char, 4096> scratch;
      while (!c_->killed && Clock::now() < until) {
        auto e = once(until, [&](auto&& done) { lowest.async_read_some(asio::buffer(scratch), done); });
        if (e) break;
      }
    }
    lowest.socket().close(ec);
  }

  class Writer;

  bool serveOne(bhttp::request_parser<bhttp::empty_body>& p);
  IoResult readBody(std::span<char> out);

  std::shared_ptr<State> st_;
  std::shared_ptr<Conn<Stream>> c_;
  beast::flat_buffer buf_;
  std::string remote_;
  bool failed_ = false;

  // The request being served.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  beast::error_code bodyError_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool headerSent_ = false;
  std::optional<Clock::time_point> readDeadline_;
};

template <class Stream>
class Session<Stream>::Writer : public ResponseWriter {
 public:
  Writer(Session& s, const Request& req, bool keepAlive)
      : s_(s), req_(req), head_(req.method == "HEAD"), keep_(keepAlive) {}

  Headers& header() override { return hdr_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    // Interim answers are not offered to handlers: 100 Continue is sent by
    // the server itself when the body is first read.
    if (status >= 100 && status < 200) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = hdr_;
  }

  IoResult write(std::span<const char> data) override {
    if (failed_) return {0, err_};
    if (status_ == 0) writeHeader(200);
    if (head_ || !bodyAllowedFor(status_)) {
      written_ += data.size();
      return {data.size(), {}};
    }
    size_t n = data.size();
    std::error_code over;
    if (auto cl = declaredLength(); cl >= 0 && written_ + n > static_cast<uint64_t>(cl)) {
      n = static_cast<size_t>(static_cast<uint64_t>(cl) - written_);
      over = std::make_error_code(std::errc::value_too_large);
    }
    std::span<const char> part = data.first(n);
    if (pending_.size() + part.size() <= kOutBuffer) {
      pending_.append(part.data(), part.size());
    } else if (!sendOut(part, false)) {
      return {0, err_};
    }
    written_ += part.size();
    return {part.size(), over};
  }

  std::error_code flush() override {
    if (failed_) return err_;
    if (status_ == 0) writeHeader(200);
    if (!committed_ || !pending_.empty()) sendOut({}, false);
    return err_;
  }

  void setReadDeadline(std::chrono::steady_clock::time_point at) override { s_.readDeadline_ = at; }

  int status() const override { return status_; }

  // After the handler: the rest of the header and body, the chunked end.
  void finish() {
    if (status_ == 0) writeHeader(200);
    if (failed_) return;
    if (!committed_ || !pending_.empty() || chunked_) sendOut({}, true);
    if (!head_ && bodyAllowedFor(status_) && declared_ >= 0 && written_ < static_cast<uint64_t>(declared_))
      keep_ = false;
  }

  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  bool keepAlive() const { return keep_ && !failed_; }
  // For a handler that failed before answering.
  void internalError() {
    if (status_ != 0) {
      keep_ = false;
      return;
    }
    hdr_ = Headers();
    hdr_.set("Content-Type", "text/plain; charset=utf-8");
    writeHeader(500);
    writeString("500 Internal Server Error");
    keep_ = false;
  }

 private:
  int64_t declaredLength() {
    if (!lengthKnown_) {
      lengthKnown_ = true;
      auto v = parseLength(sent_.get("Content-Length"));
      declared_ = v ? *v : -1;
    }
    return declared_;
  }

  std::string buildHeader(bool final) {
    Headers& h = sent_;
    const bool bodyOK = bodyAllowedFor(status_);
    int64_t cl = declaredLength();
    if (!sent_.get("Content-Length").empty() && cl < 0) h.del("Content-Length");
    h.del("Transfer-Encoding");
    if (!bodyOK) {
      if (status_ != 304) h.del("Content-Length");
      declared_ = -1;
    } else if (cl < 0) {
      if (final && !head_) {
        declared_ = static_cast<int64_t>(pending_.size());
        h.set("Content-Length", std::to_string(declared_));
      } else if (final && head_ && written_ > 0) {
        h.set("Content-Length", std::to_string(written_));
      } else if (!head_) {
        if (req_.version >= 11) {
          chunked_ = true;
          h.set("Transfer-Encoding", "chunked");
        } else {
          keep_ = false;
        }
      }
    }
    if (!h.has("Date")) h.set("Date", httpDate(std::chrono::system_clock::now()));
    if (equalFold(h.get("Connection"), "close")) keep_ = false;
    if (s_.st_->stopping) keep_ = false;
    if (!keep_)
      h.set("Connection", "close");
    else if (req_.version == 10)
      h.set("Connection", "keep-alive");

    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(statusText(status_)) + "\r\n";
    for (const auto& f : h.fields()) {
      if (!validName(f.name)) continue;
      out += f.name;
      out += ": ";
      out += cleanValue(f.value);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool sendOut(std::span<const char> extra, bool final) {
    std::vector<asio::const_buffer> bufs;
    std::string head, chunkHead;
    if (!committed_) {
      head = buildHeader(final);
      bufs.push_back(asio::buffer(head));
      committed_ = true;
      s_.headerSent_ = true;
    }
    const size_t bodyLen = pending_.size() + extra.size();
    if (bodyLen > 0) {
      if (chunked_) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%zx\r\n", bodyLen);
        chunkHead = hex;
        bufs.push_back(asio::buffer(chunkHead));
      }
      if (!pending_.empty()) bufs.push_back(asio::buffer(pending_));
      if (!extra.empty()) bufs.push_back(asio::buffer(extra.data(), extra.size()));
      if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    }
    if (final && chunked_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
    if (bufs.empty()) return true;
    auto ec = s_.writeRaw(bufs);
    pending_.clear();
    if (ec) {
      failed_ = true;
      err_ = ec;
      s_.failed_ = true;
      return false;
    }
    return true;
  }

  Session& s_;
  const Request& req_;
  const bool head_;
  bool keep_;
  Headers hdr_;
  Headers sent_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool lengthKnown_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string pending_;
  bool failed_ = false;
  std::error_code err_;
};

template <class Stream>
IoResult Session<Stream>::readBody(std::span<char> out) {
  if (!body_ || body_->is_done() || out.empty()) return {};
  if (bodyError_) return {0, bodyError_};
  if (expectContinue_ && !continueSent_ && !headerSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = writeRaw({asio::buffer(kContinue.data(), kContinue.size())})) {
      bodyError_ = ec;
      return {0, ec};
    }
  }
  while (true) {
    auto& b = body_->get().body();
    b.data = out.data();
    b.size = out.size();
    b.more = true;
    auto deadline = stallDeadline();
    if (readDeadline_ && *readDeadline_ < deadline) deadline = *readDeadline_;
    auto ec = once(deadline, [&](auto&& done) { bhttp::async_read_some(*c_->stream, buf_, *body_, done); });
    size_t n = out.size() - body_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyError_ = ec;
      return {n, ec};
    }
    if (n > 0 || body_->is_done()) return {n, {}};
  }
}

template <class Stream>
bool Session<Stream>::serveOne(bhttp::request_parser<bhttp::empty_body>& p) {
  Request req;
  const auto& h = p.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  req.version = static_cast<int>(h.version());
  for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote_;
  req.tls = isTLS;
  if (!parseTarget(req) || (req.version >= 11 && !req.headers.has("Host"))) {
    sendSimple(400, "Bad Request");
    return false;
  }
  if (p.content_length())
    req.contentLength = static_cast<int64_t>(*p.content_length());
  else if (p.chunked())
    req.contentLength = -1;
  const bool keepAlive = h.keep_alive();

  body_.emplace(std::move(p));
  body_->body_limit(std::numeric_limits<std::uint64_t>::max());
  bodyError_ = {};
  continueSent_ = false;
  headerSent_ = false;
  readDeadline_.reset();
  expectContinue_ = req.version >= 11 && equalFold(req.headers.get("Expect"), "100-continue");
  req.body = [this](std::span<char> out) { return readBody(out); };

  Writer w(*this, req, keepAlive);
  try {
    st_->handler(w, req);
  } catch (const std::exception& e) {
    logLine(st_->settings.name + ": " + req.method + " " + req.rawPath + ": " + e.what());
    w.internalError();
  } catch (...) {
    logLine(st_->settings.name + ": " + req.method + " " + req.rawPath + ": unknown failure");
    w.internalError();
  }
  w.finish();
  if (w.failed()) return false;
  bool keep = w.keepAlive();
  if (!body_->is_done()) {
    // A client still waiting for 100 Continue will not send the body.
    if (expectContinue_ && !continueSent_) return false;
    if (!keep) return false;
    std::array<char, 16384> scratch;
    uint64_t thrown = 0;
    readDeadline_.reset();
    while (!body_->is_done()) {
      auto r = readBody(scratch);
      thrown += r.n;
      if (r.ec || thrown > kDiscardAfterHandler) return false;
    }
  }
  body_.reset();
  return keep;
}

template <class Stream>
void serveConn(std::shared_ptr<State> st, std::shared_ptr<Conn<Stream>> c) {
  try {
    if constexpr (std::is_same_v<Stream, TimedTcp>) {
      c->stream.emplace(std::move(c->socket));
    } else {
      c->stream.emplace(TimedTcp(std::move(c->socket)), *st->tls);
    }
    Session<Stream>(st, c).run();
  } catch (const std::exception& e) {
    logLine(st->settings.name + ": connection: " + e.what());
  }
  {
    std::lock_guard lock(st->mu);
    st->conns.erase(c);
  }
  st->cv.notify_all();
}

void requestStop(const std::shared_ptr<State>& st) {
  if (st->stopping.exchange(true)) return;
  // Weakly, as for connections: a post that Run never picks up must not
  // keep the state alive through its own io_context.
  asio::post(st->acceptIoc, [w = std::weak_ptr<State>(st)] {
    beast::error_code ec;
    if (auto st = w.lock()) st->acceptor.close(ec);
  });
}

void stopConnections(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  // The posted work holds the connection weakly: work that never runs (its
  // thread already ended) must not keep the connection, and with it its own
  // io_context, alive in a cycle.
  for (const auto& c : st->conns) {
    asio::post(c->ioc, [w = std::weak_ptr<ConnBase>(c)] {
      if (auto c = w.lock(); c && c->idle) c->closeSocket();
    });
  }
  auto deadline = Clock::now() + st->settings.shutdownGrace;
  if (st->cv.wait_until(lock, deadline, [&] { return st->conns.empty(); })) return;

  const size_t cut = st->conns.size();
  for (const auto& c : st->conns) {
    c->killed = true;
    asio::post(c->ioc, [w = std::weak_ptr<ConnBase>(c)] {
      if (auto c = w.lock()) c->closeSocket();
    });
  }
  logLine(st->settings.name + ": grace period over, closing " + std::to_string(cut) + " connection" +
          (cut == 1 ? "" : "s"));
  // A handler busy away from its socket (a long pause between writes)
  // notices at its next operation; waiting for the last of them is bounded
  // so the daemon still ends.
  auto extra = std::min<std::chrono::milliseconds>(st->settings.shutdownGrace, std::chrono::seconds(5));
  if (!st->cv.wait_until(lock, Clock::now() + extra, [&] { return st->conns.empty(); }))
    logLine(st->settings.name + ": " + std::to_string(st->conns.size()) +
            " connection(s) still busy after the grace period");
}

bool transientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

struct ParsedAddress {
  std::string host;  // "" for every address
  uint16_t port = 0;
};

Result<ParsedAddress> parseAddress(std::string_view address) {
  HostPort hp = splitHostPort(address);
  if (hp.port.empty()) return fail("missing port in address");
  auto port = parseLength(hp.port);
  if (!port || *port > 65535) return fail("invalid port " + hp.port);
  return ParsedAddress{hp.host, static_cast<uint16_t>(*port)};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler, Settings settings,
                                               std::shared_ptr<asio::ssl::context> tls) {
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->settings = std::move(settings);
  st->tls = std::move(tls);
  const std::string where = "listen tcp " + std::string(address);
  auto pa = parseAddress(address);
  if (!pa) return fail(wrap(pa.error(), where));

  beast::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (pa->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), pa->port);
    dualStack = true;
  } else {
    auto addr = asio::ip::make_address(pa->host, ec);
    if (ec) return fail(where + ": invalid address " + pa->host);
    ep = tcp::endpoint(addr, pa->port);
  }
  st->acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 address then.
    ep = tcp::endpoint(tcp::v4(), pa->port);
    dualStack = false;
    st->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(where + ": socket: " + ec.message());
  if (dualStack) st->acceptor.set_option(asio::ip::v6_only(false), ec);
  st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return fail(where + ": bind: " + ec.message());
  st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + ": listen: " + ec.message());
  st->port = st->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() {
  requestStop(st_);
  beast::error_code ec;
  st_->acceptor.close(ec);
}

uint16_t Server::port() const { return st_->port; }

size_t Server::connections() const {
  std::lock_guard lock(st_->mu);
  return st_->conns.size();
}

void Server::Shutdown() { requestStop(st_); }

Status Server::Run(std::stop_token stop) {
  auto st = st_;
  std::stop_callback onStop(stop, [st] { requestStop(st); });
  Status result = ok();
  while (!st->stopping) {
    std::shared_ptr<ConnBase> conn;
    std::function<void()> start;
    if (st->tls) {
      auto c = std::make_shared<Conn<beast::ssl_stream<TimedTcp>>>();
      conn = c;
      start = [st, c] { serveConn(st, c); };
    } else {
      auto c = std::make_shared<Conn<TimedTcp>>();
      conn = c;
      start = [st, c] { serveConn(st, c); };
    }
    beast::error_code ec = asio::error::operation_aborted;
    st->acceptor.async_accept(conn->socket, [&](const beast::error_code& e) { ec = e; });
    st->acceptIoc.restart();
    st->acceptIoc.run();
    if (ec) {
      if (st->stopping) break;
      if (transientAcceptError(ec)) {
        st->throttledLog("accept: " + ec.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      result = fail("accept tcp: " + ec.message());
      break;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->conns.size() >= st->settings.maxConnections) {
        beast::error_code ignored;
        conn->socket.close(ignored);
        st->throttledLog("too many connections (" + std::to_string(st->settings.maxConnections) +
                         "): closed one at once");
        continue;
      }
      st->conns.insert(conn);
    }
    try {
      std::thread(std::move(start)).detach();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(st->mu);
        st->conns.erase(conn);
      }
      beast::error_code ignored;
      conn->socket.close(ignored);
      st->throttledLog(std::string("cannot start a connection thread: ") + e.what());
    }
  }
  beast::error_code ignored;
  st->acceptor.close(ignored);
  stopConnections(st);
  return result;
}

Status Serve(std::stop_token stop, std::string_view address, const std::string& certFile,
             const std::string& keyFile, Handler handler, Settings settings) {
  auto reloader = NewCertReloader(certFile, keyFile, settings.certLookInterval);
  if (!reloader) return fail(reloader.error());
  auto ctx = (*reloader)->Config();
  if (!ctx) return fail(ctx.error());
  auto srv = Server::Listen(address, std::move(handler), std::move(settings), *ctx);
  if (!srv) return fail(srv.error());
  return (*srv)->Run(stop);
}

Status ServePlain(std::stop_token stop, std::string_view address, Handler handler, Settings settings) {
  auto srv = Server::Listen(address, std::move(handler), std::move(settings));
  if (!srv) return fail(srv.error());
  return (*srv)->Run(stop);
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

SignalStop::SignalStop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  waiter_ = std::thread([this, set] {
    const timespec step{0, 200 * 1000 * 1000};
    while (!done_) {
      int s = sigtimedwait(&set, nullptr, &step);
      if (s > 0) {
        sig_ = s;
        src_.request_stop();
      }
    }
  });
}

SignalStop::~SignalStop() {
  done_ = true;
  if (waiter_.joinable()) waiter_.join();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A signal that came after the waiter ended would kill the process the
  // moment the mask is lifted: take it here.
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace pelmora::gateway::http
