// FTP with explicit TLS: the listener on port 21, the control dialogue and
// the passive data connections.
//
// A client must switch the control connection to TLS (AUTH TLS) before it
// may log in, and ask for protected data connections (PROT P) before it may
// open one. The login is an access of protocol "ftp" (the Authenticator, the
// daemon's "ftp" login store); after it every command goes through the
// account-request path of request.h, as WebDAV's requests do: the locked
// vault is refused, the login recorded, transfers paced by the account's
// limiters, file work run under RunAs inside the access's Space opened
// beneath the storage, and the events recorded.
//
// Threads and identities: one thread per control connection (the connection
// layer's Listener); a transfer runs on it. Data connections are accepted and
// hand-shaken as root (the certificate reloader must be able to read the
// key); only the file work (open, seek, copy) runs under RunAs. A session
// whose thread RunAs retired ends.
//
// Deadlines: 30 s from the accept to a login (421 "Service unavailable"
// then), 600 s for each command line, 30 s for each reply, 30 s to
// accept and 30 s to hand-shake a data connection, and the stall limit for
// each read or write of a transfer (a stall answers 451). A passive listener
// no transfer has taken within passiveIdle is closed, so idle sessions cannot
// hold the server's few passive ports.
//
// Passive ports: each client (an address, an IPv6 one by its /64) and each
// account holds at most a quarter of the range in open listeners at once;
// past its share a PASV or EPSV answers 425 "No data port available", as a
// full range does, while other clients and accounts still get ports.
//
// TLS: one context for the control and every data connection, so a client
// that resumes the control connection's session on a data connection is
// resumed; a full handshake is accepted too (reuse is not required). What
// ties a data connection to its session is the control connection's address
// (a connection from another address is closed) and the random port.
//
// A STOR is written beside its file and renamed over it, so a failed one
// leaves the old file and records nothing; APPE and a STOR after REST write
// in place, since a resumed upload relies on the partial file a broken one
// left, and record what arrived. An upload ends with the client's
// close_notify: a data connection closed without one is a cut (451).
//
// Stopping: the listening socket closes at once, and so do idle sessions.
// There is no grace: a busy session is cut at once with its data connection
// (a transfer in flight ends there). Serve returns once their threads have
// ended and been joined, every TLS object of theirs freed; a session still
// busy 5 s after the cut (file work, a login's look-up) ends with the process
// and is counted as a straggler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/ftp/command.h"
#include "internal/gateway/ftp/listing.h"
#include "internal/net/asio.h"
#include "internal/gateway/request.h"

namespace pelmora::net {
class Conn;
}

namespace pelmora::gateway::ftp {

class PassiveShares;

inline constexpr std::string_view Address = ":21";
inline constexpr uint16_t PassiveFrom = 2100;
inline constexpr uint16_t PassiveTo = 2139;

struct Timeouts {
  std::chrono::milliseconds command = std::chrono::seconds(600);
  std::chrono::milliseconds reply = std::chrono::seconds(30);
  std::chrono::milliseconds dataAccept = std::chrono::seconds(30);
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // One read or write of a transfer that makes no progress this long.
  std::chrono::milliseconds stall = std::chrono::seconds(120);
  // A passive listener no transfer took within this is closed.
  std::chrono::milliseconds passiveIdle = std::chrono::seconds(30);
  // A control connection not logged in this long after its accept is
  // closed with a 421, so that connections without credentials cannot hold
  // the server's places for the command time-out.
  std::chrono::milliseconds login = std::chrono::seconds(30);
  // The pause after each failed PASS.
  std::chrono::milliseconds failPause = std::chrono::seconds(1);
};

struct FTPOptions {
  // The "ftp" login store (or a test's stand-in).
  std::shared_ptr<Authenticator> logins{};
  // The server TLS context for the control and data connections (TLS 1.2 at
  // least, no ALPN).
  std::shared_ptr<net::asio::ssl::context> tls{};
  // The passive port range; 0 and 0 let the kernel pick (tests), with no
  // shares then.
  uint16_t passiveFrom = PassiveFrom;
  uint16_t passiveTo = PassiveTo;
  std::shared_ptr<EventLog> events{};
  std::shared_ptr<Bandwidth> bandwidth{};
  MountedCheck mounted{};
  ListClock clock{};
  Timeouts timeouts{};
  // Control connections at once from one client (an address, an IPv6 one
  // by its /64, as the listener counts them): the one past it is told "421
  // Too many connections from your address" and closed.
  size_t perHost = 20;
  size_t maxConnections = 1024;
};

class FTP : public std::enable_shared_from_this<FTP> {
 public:
  explicit FTP(FTPOptions o);
  ~FTP();
  FTP(const FTP&) = delete;
  FTP& operator=(const FTP&) = delete;

  // Listens on address and serves until stop; nothing after an orderly stop,
  // the listening or accepting failure otherwise. onListening is told the
  // bound port before the first connection is accepted; the sessions still
  // open when it returns are added to stragglers.
  Status Serve(std::stop_token stop, std::string_view address, std::function<void(uint16_t)> onListening = {},
               std::atomic<size_t>* stragglers = nullptr);

  const FTPOptions& options() const { return o_; }
  const AccountRequests& path() const { return path_; }

  // The passive listeners' idle closing (one thread for the server).
  class Sweeper;
  Sweeper& sweeper() { return *sweeper_; }
  const std::shared_ptr<PassiveShares>& passiveShares() const { return shares_; }

 private:
  void handle(net::Conn& c);

  const FTPOptions o_;
  const AccountRequests path_;
  std::unique_ptr<Sweeper> sweeper_;
  const std::shared_ptr<PassiveShares> shares_;
};

}  // namespace pelmora::gateway::ftp
