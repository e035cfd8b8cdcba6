// The relay conversation of an e-mail delivery: a short SMTP client over a
// socket and OpenSSL, so that the server's own reply reaches the row and
// MAIL carries the parameters the server offers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text/ascii.h"
#include "internal/webhook/checks.h"
#include "internal/webhook/format.h"
#include "internal/webhook/send.h"

namespace pelmora::webhook {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Covers the name lookup and the connection attempts together, as one deadline and not a limit for
// each address.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Starts once the connection stands and is not extended by progress, so a server that answers in
// small pieces cannot prolong the conversation.
constexpr auto kConversation = std::chrono::seconds(30);
// Bounds what readLine buffers while it waits for a line end.
constexpr size_t kMaxLine = 64 * 1024;

std::string errnoText(int e) { return std::strerror(e); }

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, so that a
// later failure does not report a stale cause. The fallback serves when the queue is empty.
std::string sslErrorText(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo has no time limit of its own (the resolver's retries can add
// up to far more than the 10 s to connect): it runs on a thread of its own
// that is left to finish alone when the time is up. The thread is started
// from the caller's, so it resolves in the caller's network namespace.
Result<AddrList> lookup(const std::string& host, int port, Clock::time_point deadline) {
  // Owned jointly by the caller and the resolver thread, either of which may finish first. The
  // last one to let go runs the destructor, which frees a result that came after the caller had
  // given up.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Shared() {
      if (res) freeaddrinfo(res);
    }
  };
  auto shared = std::make_shared<Shared>();
  // host and the port text are captured by copy, since the caller may have returned while the
  // thread still uses them.
  std::thread([shared, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Runs before the lock is taken. With the mutex held during this call, wait_until could not
    // take it back and return at the deadline.
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->res = res;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate also covers a lookup that finished before the wait began, whose notification
  // nobody heard.
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; }))
    return fail("lookup " + host + ": i/o timeout");
  if (shared->rc != 0) return fail(std::string("lookup ") + host + ": " + gai_strerror(shared->rc));
  AddrList list(shared->res, freeaddrinfo);
  // The list now belongs to the AddrList; without this the destructor of Shared would free it a
  // second time.
  shared->res = nullptr;
  return list;
}

// Connects to the first address of host that the guard allows and that
// answers within the time left; the first failure is the one reported, as
// the guard's refusal of a loopback name must be.
Result<int> dialGuarded(const std::string& host, int port, Clock::time_point deadline) {
  // The addresses are tried one after another against the same deadline, so a silent first address
  // can use up the time of the others. On success the caller owns the descriptor; failed attempts
  // close theirs.
  auto list = lookup(host, port, deadline);
  if (!list) return fail(std::move(list.error()));
  addrinfo* res = list->get();

  std::optional<std::string> first;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The check is made on the very address that connect gets, not on the name, so no second
    // lookup can give a different answer in between.
    if (auto why = guardAddress(ai->ai_addr, ai->ai_addrlen)) {
      if (!first) first = *why;
      continue;
    }
    // Non-blocking, so that connect returns at once and poll can limit the wait to the time left.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = "socket: " + errnoText(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // With no time left poll is skipped, and 0 then means a timeout just as it does when poll
      // returns it.
      rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (rc == 0) {
        ::close(fd);
        if (!first) first = "i/o timeout";
        continue;
      }
      // A writable socket only says that the attempt is over. SO_ERROR tells how: 0 is a
      // connection, another value the reason it failed.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (rc < 0) soerr = errno;
      else getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        ::close(fd);
        if (!first) first = "connect: " + errnoText(soerr);
        continue;
      }
    } else if (rc != 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      if (!first) first = "connect: " + errnoText(e);
      continue;
    }
    // Back to blocking: each read and write then waits at most the time
    // left in the conversation (SO_RCVTIMEO / SO_SNDTIMEO).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return fail(first.value_or("no address for " + host));
}

// For "250-a" followed by "250 b", code is 250, last is "250 b" and lines holds "a" and "b".
struct Reply {
  int code = 0;
  std::string last;               // the last line, code included
  std::vector<std::string> lines;  // each line's text after the code
  std::string text() const { return last; }
};

// One connection to the relay, in clear at first and under TLS once startTLS has run. It owns the
// descriptor and the OpenSSL objects, hence no copying: two copies would close the same descriptor
// twice.
class Session {
 public:
  Session(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Session() {
    // SSL_shutdown still writes to the socket, so the descriptor is closed last. SSL_free leaves
    // it open, as SSL_set_fd does not hand over ownership.
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status startTLS(const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail(sslErrorText("cannot make a TLS context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, kTrustedRoots, nullptr) != 1)
      return fail(sslErrorText("cannot read the trusted roots"));
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail(sslErrorText("cannot start TLS"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // Only tells an address from a name; 16 bytes hold the larger, IPv6 form. An address is
    // matched with the certificate's IP entries and sent without server name indication, which
    // carries host names only.
    unsigned char ipbuf[16];
    if (inet_pton(AF_INET, host.c_str(), ipbuf) == 1 || inet_pton(AF_INET6, host.c_str(), ipbuf) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    if (!armTimeouts()) return fail("i/o timeout");
    if (SSL_connect(ssl_) != 1) {
      // A certificate problem has a clearer text than the general handshake error, so it is asked
      // for first.
      const long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return fail(std::string("tls: ") + X509_verify_cert_error_string(v));
      return fail("tls: " + sslErrorText("handshake failed"));
    }
    // Bytes read before the handshake came in clear and must not be taken for a reply sent under
    // TLS.
    buf_.clear();
    return ok();
  }

  Status send(std::string_view data) {
    // A write may accept only part of the data; the rest goes out in further rounds, each with the
    // timeout set anew to the time left.
    while (!data.empty()) {
      if (!armTimeouts()) return fail("i/o timeout");
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return fail("write: " + sslErrorText("connection lost"));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(errno == EAGAIN ? std::string("i/o timeout") : "write: " + errnoText(errno));
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  // One reply, multi-line ones included ("250-..." up to "250 ...").
  Result<Reply> reply() {
    Reply r;
    for (;;) {
      auto line = readLine();
      if (!line) return fail(std::move(line.error()));
      if (line->size() < 3) return fail("short response: " + *line);
      int code = 0;
      for (int i = 0; i < 3; i++) {
        const char c = (*line)[static_cast<size_t>(i)];
        if (c < '0' || c > '9') return fail("invalid response: " + *line);
        // "354" builds up as 3, 35, 354.
        code = code * 10 + (c - '0');
      }
      r.code = code;
      r.last = *line;
      // Index 3 holds the separator, so the text starts at 4. A bare "250" gives an empty text and
      // also ends the reply.
      r.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      if (line->size() == 3 || (*line)[3] == ' ') return r;
      if ((*line)[3] != '-') return fail("invalid response: " + *line);
    }
  }

  // Sends a command and reads its reply; a code other than `want` (or
  // `alt`) is the failure, with the server's last line as its text.
  Result<Reply> command(const std::string& line, int want, int alt = 0) {
    if (auto st = send(line + "\r\n"); !st) return fail(std::move(st.error()));
    auto r = reply();
    if (!r) return r;
    // alt is 0 when only one code will do; RCPT passes 250 and 251.
    if (r->code != want && (alt == 0 || r->code != alt)) return fail(r->text());
    return r;
  }

 private:
  bool armTimeouts() {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    // A zero timeval would mean no limit at all to the socket, so a spent deadline is reported
    // here and not set. With 2500000 microseconds left, tv becomes 2 s and 500000.
    if (left.count() <= 0) return false;
    timeval tv{.tv_sec = static_cast<time_t>(left.count() / 1000000),
               .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
  }

  Result<std::string> readLine() {
    for (;;) {
      // One read may bring half a line or several. The buffer is searched before reading, and
      // whatever follows the line stays in it for the next call.
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxLine) return fail("response line too long");
      if (!armTimeouts()) return fail("i/o timeout");
      char tmp[4096];
      long n;
      if (ssl_) {
        n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n <= 0) {
          if (errno == EAGAIN) return fail("i/o timeout");
          return fail("read: " + sslErrorText("connection closed"));
        }
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno == EAGAIN ? std::string("i/o timeout") : "read: " + errnoText(errno));
        if (n == 0) return fail("read: connection closed");
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Owned from construction on and closed by the destructor.
  int fd_;
  Clock::time_point deadline_;
  SSL_CTX* ctx_ = nullptr;
  // Null until startTLS; send and readLine choose between TLS and the plain socket by it.
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// The extension keywords of an EHLO answer, in upper case.
std::set<std::string> extensions(const Reply& r) {
  std::set<std::string> out;
  // Starts at 1 because the first line of an EHLO answer is the server's greeting, not an
  // extension.
  for (size_t i = 1; i < r.lines.size(); i++) {
    std::string_view l = r.lines[i];
    // "SIZE 10240000" is kept as "size". sendMail therefore looks its keywords up in lower case.
    out.insert(text::lowerASCII(l.substr(0, l.find(' '))));
  }
  return out;
}

std::string base64(std::string_view in) {
  // Four characters for each started group of 3 bytes: 5 bytes need 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Status sendMail(const Mail& m) {
  // An IPv6 address contains colons itself and is bracketed to keep the port apart.
  const std::string addr = m.host.find(':') != std::string::npos
                               ? "[" + m.host + "]:" + std::to_string(m.port)
                               : m.host + ":" + std::to_string(m.port);
  auto fd = dialGuarded(m.host, m.port, Clock::now() + kConnectTimeout);
  if (!fd) return fail(wrap(std::move(fd.error()), "connecting to " + addr));
  Session s(*fd, Clock::now() + kConversation);

  // With "tls" the handshake precedes the greeting; with "starttls" it waits until the server has
  // offered and accepted it.
  if (m.enc == "tls") {
    if (auto st = s.startTLS(m.host); !st) return fail(wrap(std::move(st.error()), "smtp client"));
  }
  auto greeting = s.reply();
  if (!greeting) return fail(wrap(std::move(greeting.error()), "smtp client"));
  if (greeting->code != 220) return fail(wrap(Error(greeting->text()), "smtp client"));

  // When EHLO fails, HELO is tried, and the empty set then means that no extension may be used.
  auto hello = [&s]() -> Result<std::set<std::string>> {
    auto ehlo = s.command("EHLO localhost", 250);
    if (ehlo) return extensions(*ehlo);
    if (auto helo = s.command("HELO localhost", 250); !helo) return fail(std::move(helo.error()));
    return std::set<std::string>{};
  };
  auto ext = hello();
  if (!ext) return fail(std::move(ext.error()));

  if (m.enc == "starttls") {
    // The delivery fails here instead of going on in clear.
    if (!ext->contains("starttls")) return fail("the server does not offer STARTTLS");
    if (auto r = s.command("STARTTLS", 220); !r) return fail(wrap(std::move(r.error()), "starttls"));
    if (auto st = s.startTLS(m.host); !st) return fail(wrap(std::move(st.error()), "starttls"));
    // Asked again because the offers made in clear no longer count once TLS is up.
    ext = hello();
    if (!ext) return fail(std::move(ext.error()));
  }

  if (!m.user.empty()) {
    if (m.enc == "none") return fail("refusing to send a password without encryption");
    // PLAIN is an empty identity, the user and the password, divided by NUL bytes: "a" with "b"
    // encodes to AGEAYg==. The NULs are pushed singly, as a C string would end at them.
    std::string plain;
    plain.push_back('\0');
    plain += m.user;
    plain.push_back('\0');
    plain += m.pass;
    if (auto r = s.command("AUTH PLAIN " + base64(plain), 235); !r)
      return fail(wrap(std::move(r.error()), "smtp auth"));
  }

  std::string mailFrom = "MAIL FROM:<" + m.from + ">";
  if (ext->contains("8bitmime")) mailFrom += " BODY=8BITMIME";
  if (ext->contains("smtputf8")) mailFrom += " SMTPUTF8";
  if (auto r = s.command(mailFrom, 250); !r) return fail(std::move(r.error()));
  if (auto r = s.command("RCPT TO:<" + m.to + ">", 250, 251); !r) return fail(std::move(r.error()));
  if (auto r = s.command("DATA", 354); !r) return fail(std::move(r.error()));
  // smtpData supplies the closing ".", without which the server would keep waiting for data and
  // the reply below would not come.
  if (auto st = s.send(smtpData(m.msg)); !st) return fail(std::move(st.error()));
  if (auto r = s.reply(); !r) {
    return fail(std::move(r.error()));
  } else if (r->code != 250) {
    return fail(r->text());
  }
  if (auto r = s.command("QUIT", 221); !r) return fail(std::move(r.error()));
  return ok();
}

}  // namespace pelmora::webhook
