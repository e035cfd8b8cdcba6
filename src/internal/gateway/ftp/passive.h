// FTP's data connections: the passive listeners a session opens (PASV,
// EPSV), the sweeper that closes the ones no transfer takes in time, the
// accept of the one data connection with its TLS handshake, and the data
// connection as the transfers' source and sink.
//
// Accepts and handshakes run as root (the certificate reloader must be able
// to read the key); the file work of a transfer runs under RunAs elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/ftp/server.h"
#include "internal/net/asio.h"

namespace pelmora::net {
class Conn;
}

namespace pelmora::gateway::ftp {

// The passive ports' shares: the listeners open at once for one client (an
// address, an IPv6 one by its /64, as the connection caps count clients)
// and for one account are each bounded, so that a few clients renewing PASV
// cannot hold every port of the range while others are refused.
class PassiveShares {
 public:
  // share: the listeners each client and each account may hold (0: no bound).
  explicit PassiveShares(size_t share) : share_(share) {}

  // A place for one listener, given back when it ends.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept { *this = std::move(o); }
    Place& operator=(Place&& o) noexcept;
    ~Place() { release(); }
    void release();

   private:
    friend class PassiveShares;
    std::shared_ptr<PassiveShares> of_;
    std::string client_, account_;
  };

  // Nothing when the client or the account already holds its share.
  static std::optional<Place> take(const std::shared_ptr<PassiveShares>& s, const std::string& client,
                                   const std::string& account);

 private:
  const size_t share_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> clients_, accounts_;
};

// One passive listener. Its owner (the control connection's thread) and the
// sweeper meet only under mu: the sweeper closes a listener nobody has taken
// in time, the owner takes it for a transfer or closes it.
struct Passive {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  // The data connection-to-be; its io_context carries the acceptor, which
  // therefore goes first.
  std::shared_ptr<net::Conn> conn;
  std::optional<net::asio::ip::tcp::acceptor> acceptor;
  uint16_t port = 0;
  Clock::time_point expires;
  bool taken = false;
  bool closed = false;
  // Its place in the shares, given back when it closes.
  PassiveShares::Place place;

  void close();
  void closeLocked();
  // Still open for a transfer to take.
  bool open();
  // The accepted data connection, for the transfer alone: the listener goes
  // first (it lives on the connection's io_context), and what the sweeper
  // may still hold for a moment keeps nothing of either, so the connection
  // with its TLS objects ends with the transfer, on the session's thread.
  std::shared_ptr<net::Conn> release();
};

class FTP::Sweeper {
 public:
  explicit Sweeper(std::chrono::milliseconds idle);
  ~Sweeper();

  void add(const std::shared_ptr<Passive>& p);

 private:
  void run(std::stop_token st);

  const std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<Passive>> slots_;
  std::jthread thread_;
};

// A listener on addr at a free port of [from, to], tried from a random one
// (0 and 0: the kernel picks), open for idle; nothing when every port is
// taken. The control connection's cut by a stop cuts its data connection.
std::shared_ptr<Passive> openPassive(net::Conn& control, const net::asio::ip::address& addr, uint16_t from,
                                     uint16_t to, std::chrono::milliseconds idle);

// The one data connection of p, accepted from host (a connection from any
// other address is closed) within t.dataAccept and hand-shaken within
// t.handshake; the listener is closed either way.
Result<std::shared_ptr<net::Conn>> acceptData(const std::shared_ptr<Passive>& p, const std::string& host,
                                              net::asio::ssl::context& tls, const Timeouts& t);

// The data connection as a transfer writes to it and reads from it, each
// write or read failing after stall without progress.
Sink dataSink(net::Conn& d, std::chrono::milliseconds stall);
Source dataSource(net::Conn& d, std::chrono::milliseconds stall);

}  // namespace pelmora::gateway::ftp
