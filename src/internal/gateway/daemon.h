// The gateway daemon behind `gateway serve`: the objects every protocol
// shares, the listeners, and the orderly stop.
//
// Start-up, in order, each failure ending it before any listener runs: the
// database pool, the installation secret key, the activity recorder, the
// bandwidth table and the login stores with their handlers. Then the table
// of listeners (name, address, TLS or plain, handler), one task each,
// started one after another: each binds, a TLS one after loading the
// install's certificate pair into a reloader of its own, before the next
// starts, so a pair that does not load ends the daemon at the first TLS
// listener. Beside them one thread removes the temporary files that
// interrupted uploads of earlier runs left (leftovers.h); it is stopped
// before the database closes. The first listener that fails stops the
// others; a stop request stops them all. HTTP listeners
// stop accepting at once and give the requests in flight the grace period;
// only after every listener has returned is the recorder flushed and the
// database closed.
//
// Everything a request can reach (handlers, stores, the recorder, the
// bandwidth table, the pool) is shared with the connection threads and so
// outlives them: a connection cut at the end of the grace period, or one
// still finishing its last write, never touches freed state. An event it
// offers to the closed recorder is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/db/db.h"
#include "internal/gateway/ftp/server.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/server.h"
#include "internal/linuxuser/storage.h"
#include "internal/logs/dir.h"

namespace pelmora::gateway {

inline constexpr std::string_view WebDAVAddress = ":2078";
inline constexpr std::string_view RESTAddress = ":2084";
inline constexpr std::string_view S3Address = ":2080";
// The explorer's data service and the link pages, behind nginx.
inline constexpr std::string_view LocalAddress = "127.0.0.1:2302";

struct DaemonSettings {
  // pelmora.conf: the database login and SECRET_KEY.
  std::string confPath = "/tarnvale/pelmora/config/pelmora.conf";
  // Opens the pool; empty opens the database of confPath.
  std::function<Result<db::Handle>()> openDB{};
  std::string certFile = std::string(http::CertPath);
  std::string keyFile = std::string(http::KeyPath);
  std::string logsDir = std::string(logs::Dir);
  // The reverse proxies the TLS listeners believe (read again as it
  // changes).
  std::string trustedProxiesPath = std::string(http::TrustedProxiesPath);
  std::string webdavAddress = std::string(WebDAVAddress);
  std::string restAddress = std::string(RESTAddress);
  std::string s3Address = std::string(S3Address);
  std::string localAddress = std::string(LocalAddress);
  // The key nginx sends in X-Pelmora-Proxy on the local listener.
  std::string proxyKeyPath = std::string(http::ProxyKeyPath);
  // The HTTP server settings of every web listener (its name is set per
  // listener).
  http::Settings http{};
  // FTP with explicit TLS: where it listens, its passive ports (0 and 0: any
  // the kernel gives, for tests), how often its certificate reloader looks at
  // the pair again, and its deadlines.
  std::string ftpAddress = std::string(ftp::Address);
  uint16_t ftpPassiveFrom = ftp::PassiveFrom;
  uint16_t ftpPassiveTo = ftp::PassiveTo;
  std::chrono::milliseconds ftpCertLookInterval = http::DefaultCertLookInterval;
  ftp::Timeouts ftpTimeouts{};
  // Where the accounts' homes are, and whether the temporary files that
  // interrupted uploads left there are removed at start (leftovers.h).
  std::string homeRoot = std::string(linuxuser::DefaultHomeRoot);
  bool sweepLeftovers = true;
  // Told the port of each listener once it is bound ("webdav", 2078).
  std::function<void(std::string_view listener, uint16_t port)> onListening{};
};

struct DaemonOutcome {
  // Connections still open when the listeners had stopped (cut, or busy
  // away from their socket): the process should end without running its
  // exit-time destructors under them.
  size_t stragglers = 0;
};

// Runs until stop is requested (an orderly stop: the outcome) or a listener
// fails ("system_error" / "gateway_failed" with the first failure's text).
// Start-up failures: "db_error" / "db_connect_failed", "system_error" /
// "secret_key_unavailable", "system_error" / "tls_unavailable".
Result<DaemonOutcome> RunDaemon(std::stop_token stop, const DaemonSettings& settings = {});

}  // namespace pelmora::gateway
