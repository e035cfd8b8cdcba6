/*
 * Speaks FTP over blocking sockets, in the clear until a handshake puts TLS on top. FtpClient
 * sends commands on its control wire and opens a second FtpWire for each transfer. The data wire
 * connects first, then the command goes out, and only a 150 leads to the data handshake, which
 * offers the control connection's session. Closing the data wire comes before the final reply is
 * read.
 */
#include "support/clients/ftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace pelmora::support {

namespace {

constexpr int kTimeoutSeconds = 20;

// An expired time-out makes recv or send return -1, which the callers treat like the end of the
// connection.
void setTimeouts(int fd) {
  timeval tv{.tv_sec = kTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Tries host as IPv4 text, then as IPv6. Names are not looked up, so "localhost" gives false.
bool fill(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

// close() and cut() give up only the descriptor. The TLS objects live until here, so reused() and
// peerSubject() still answer after a close.
FtpWire::~FtpWire() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool FtpWire::connect(const std::string& host, uint16_t port, const std::string& from) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!fill(host, port, ss, len)) return false;
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  setTimeouts(fd_);
  if (!from.empty()) {
    sockaddr_storage ls;
    socklen_t llen = 0;
    // Port 0 lets the kernel pick the source port. The local address must be of the same family as
    // host.
    if (!fill(from, 0, ls, llen) || ::bind(fd_, reinterpret_cast<sockaddr*>(&ls), llen) != 0) return false;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool FtpWire::startTLS(SSL_SESSION* resume) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The session has to be set before SSL_connect to be offered. The server may still decline it
  // and do a full handshake; reused() tells which happened.
  if (resume) SSL_set_session(ssl_, resume);
  if (SSL_connect(ssl_) != 1) return false;
  return true;
}

bool FtpWire::reused() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

// The pointer is borrowed: SSL_get_session does not raise the reference count, so callers must not
// free it.
SSL_SESSION* FtpWire::session() const { return ssl_ ? SSL_get_session(ssl_) : nullptr; }

std::string FtpWire::peerSubject() const {
  if (!ssl_) return "";
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

bool FtpWire::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                     : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // A send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FtpWire::read(size_t n) {
  // Bytes that line() received beyond its line come first, without touching the socket. With
  // "abcdef" kept, read(4) gives "abcd" and leaves "ef".
  if (!buf_.empty()) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }
  if (fd_ < 0) return "";
  std::string out(n, '\0');
  ssize_t got = ssl_ ? SSL_read(ssl_, out.data(), static_cast<int>(n)) : ::recv(fd_, out.data(), n, 0);
  if (got <= 0) return "";
  out.resize(static_cast<size_t>(got));
  return out;
}

std::string FtpWire::readAll() {
  std::string all;
  for (;;) {
    std::string part = read();
    if (part.empty()) return all;
    all += part;
  }
}

// Receives in blocks and keeps what follows the line in buf_: from "220 hi\r\n331" it returns "220
// hi" and keeps "331". An unfinished line at the end of the connection is not returned.
std::optional<std::string> FtpWire::line() {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    if (fd_ < 0) return std::nullopt;
    std::string chunk(4096, '\0');
    ssize_t got = ssl_ ? SSL_read(ssl_, chunk.data(), 4096) : ::recv(fd_, chunk.data(), 4096, 0);
    if (got <= 0) return std::nullopt;
    buf_.append(chunk.data(), static_cast<size_t>(got));
  }
}

void FtpWire::close() {
  if (fd_ < 0) return;
  if (ssl_) SSL_shutdown(ssl_);
  // Read what the server still sends (its close_notify, late session
  // tickets) until it closes: closing with unread data would reset the
  // connection and could cut off the end of an upload.
  ::shutdown(fd_, SHUT_WR);
  // Reads the raw socket even under TLS, as the bytes are only thrown away.
  char scratch[4096];
  while (::recv(fd_, scratch, sizeof scratch, 0) > 0) {
  }
  ::close(fd_);
  fd_ = -1;
}

void FtpWire::cut(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes the close send a reset and drop unsent data.
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

FtpReply FtpClient::reply() {
  FtpReply r;
  auto first = ctl.line();
  if (!first || first->size() < 3) return r;
  r.code = std::atoi(first->substr(0, 3).c_str());
  r.text = *first;
  r.last = first->size() > 4 ? first->substr(4) : "";
  if (first->size() > 3 && (*first)[3] == '-') {
    // A multi-line reply ends at the line with the same code and a space. For "211-Features", "
    // UTF8", "211 End", the code is 211, text holds all three lines and last is "End". If the
    // connection ends before that, the partial reply is dropped for one with code 0.
    const std::string end = first->substr(0, 3) + " ";
    for (;;) {
      auto l = ctl.line();
      if (!l) return FtpReply{};
      r.text += "\n" + *l;
      if (l->starts_with(end)) {
        r.last = l->substr(4);
        break;
      }
    }
  }
  return r;
}

FtpReply FtpClient::cmd(const std::string& line) {
  if (!ctl.write(line + "\r\n")) return {};
  return reply();
}

bool FtpClient::secure() {
  if (cmd("AUTH TLS").code != 234) return false;
  return ctl.startTLS();
}

bool FtpClient::login(const std::string& user, const std::string& password) {
  if (!secure()) return false;
  if (cmd("USER " + user).code != 331) return false;
  if (cmd("PASS " + password).code != 230) return false;
  // RFC 4217 wants PBSZ before PROT. Only the reply to PROT decides the result here.
  cmd("PBSZ 0");
  return cmd("PROT P").code == 200;
}

// A 229 with "(|||50000|)" gives 50000. A 227 with "(127,0,0,1,195,80)" gives 195 * 256 + 80 =
// 50000; its four address numbers are read but not used, as passive() connects to the control
// connection's host.
std::optional<uint16_t> FtpClient::portOf(const FtpReply& r) {
  if (r.code == 229) {
    size_t a = r.last.find("|||");
    if (a == std::string::npos) return std::nullopt;
    return static_cast<uint16_t>(std::atoi(r.last.c_str() + a + 3));
  }
  if (r.code == 227) {
    size_t open = r.last.find('(');
    if (open == std::string::npos) return std::nullopt;
    int v[6];
    if (std::sscanf(r.last.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
      return std::nullopt;
    return static_cast<uint16_t>(v[4] * 256 + v[5]);
  }
  return std::nullopt;
}

std::unique_ptr<FtpWire> FtpClient::passive(bool epsv, FtpReply* out, bool, bool) {
  FtpReply r = cmd(epsv ? "EPSV" : "PASV");
  if (out) *out = r;
  auto port = portOf(r);
  if (!port) return nullptr;
  auto w = std::make_unique<FtpWire>();
  if (!w->connect(host_, *port, from)) return nullptr;
  pendingPort_ = *port;
  return w;
}

std::string FtpClient::download(const std::string& command, FtpReply* end) {
  auto d = passive();
  if (!d) return "<no data connection>";
  FtpReply r = cmd(command);
  // Without a 150 no transfer follows, so this reply is already the final one.
  if (r.code != 150) {
    if (end) *end = r;
    return "";
  }
  if (!d->startTLS(ctl.session())) {
    // The reply to the broken transfer is read here too, so that the next command does not get it
    // as its own.
    if (end) *end = reply();
    return "<no handshake>";
  }
  std::string data = d->readAll();
  d->close();
  FtpReply fin = reply();
  if (end) *end = fin;
  return data;
}

bool FtpClient::upload(const std::string& command, const std::string& data, FtpReply* end) {
  auto d = passive();
  if (!d) return false;
  FtpReply r = cmd(command);
  if (r.code != 150) {
    if (end) *end = r;
    return false;
  }
  if (!d->startTLS(ctl.session())) return false;
  bool ok = d->write(data);
  // The end of the data connection marks the end of the file, so the close must come before
  // waiting for the 226.
  d->close();
  FtpReply fin = reply();
  if (end) *end = fin;
  return ok && fin.code == 226;
}

}  // namespace pelmora::support
