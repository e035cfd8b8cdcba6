// A scripted FTP client for tests: raw command lines on a control
// connection (in the clear or after AUTH TLS), passive data connections
// with or without resuming the control connection's TLS session, and what
// the server presented. Plain sockets and OpenSSL, every read bounded by a
// socket time-out so a silent server fails the test instead of hanging it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::support {

// One TCP connection, TLS once started.
class FtpWire {
 public:
  FtpWire() = default;
  ~FtpWire();
  FtpWire(const FtpWire&) = delete;
  FtpWire& operator=(const FtpWire&) = delete;

  // Connects to host:port (IPv4 or IPv6 text), from the local address from
  // when given (127.0.0.2, say).
  bool connect(const std::string& host, uint16_t port, const std::string& from = "");
  // A TLS client handshake; resume offers that session.
  bool startTLS(SSL_SESSION* resume = nullptr);
  bool tls() const { return ssl_ != nullptr; }
  bool reused() const;
  // The subject of the certificate the server presented ("CN=...").
  std::string peerSubject() const;
  SSL_SESSION* session() const;

  bool write(std::string_view data);
  // Up to n bytes; "" at the end or on a failure.
  std::string read(size_t n = 65536);
  // Everything until the peer closes.
  std::string readAll();
  // One line without CR LF; nothing at the end.
  std::optional<std::string> line();
  // A close_notify (when TLS) and the close.
  void close();
  // The close of a peer that went away: no close_notify, a plain FIN, or a
  // reset when reset is set.
  void cut(bool reset = false);
  bool closed() const { return fd_ < 0; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct FtpReply {
  int code = 0;
  // Every line of the reply, joined by "\n".
  std::string text;
  // The text after the code of the last line.
  std::string last;
};

class FtpClient {
 public:
  bool connect(const std::string& host, uint16_t port, const std::string& from = "") {
    host_ = host;
    return ctl.connect(host, port, from);
  }
  // The next reply; code 0 when the connection ended.
  FtpReply reply();
  FtpReply cmd(const std::string& line);
  // AUTH TLS and the handshake.
  bool secure();
  // AUTH TLS, USER, PASS, PBSZ 0, PROT P; true on 230.
  bool login(const std::string& user, const std::string& password);
  // PASV (or EPSV) and a connection to the announced port; nothing when the
  // reply was not 227/229 (the reply is in *r).
  std::unique_ptr<FtpWire> passive(bool epsv = false, FtpReply* r = nullptr, bool tls = true, bool resume = true);
  static std::optional<uint16_t> portOf(const FtpReply& r);

  // The data connection of the next transfer, hand-shaken after the 150.
  // cmd is RETR x, LIST ..., STOR x; the final reply goes to *end.
  std::string download(const std::string& cmd, FtpReply* end = nullptr);
  bool upload(const std::string& cmd, const std::string& data, FtpReply* end = nullptr);

  FtpWire ctl;
  std::string from;

 private:
  std::string host_;
  uint16_t pendingPort_ = 0;
};

}  // namespace pelmora::support
