// Who the client really is: the proxy key of the local listener and the
// reverse proxies the operator trusts on the TLS listeners.
//
// The local listener sits behind nginx, which tells it the visitor's address
// (X-Real-IP) and the panel space (X-Pelmora-Space). Anyone who reaches the
// port could send those headers too, so they are believed only on requests
// that carry the shared key (X-Pelmora-Proxy); FromNginx strips them from
// every other request before a handler sees it.
//
// On the TLS listeners the operator may list reverse proxies in
// trusted-proxies. Only for a peer inside one of those prefixes are the
// forwarding headers read; the header CF-Connecting-IP wins over
// X-Forwarded-For there, so a listed proxy must overwrite it (never pass on
// a client's own) for the address to be sound.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/netutil/ip.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// The installed files; the daemon owns one cache of each and hands it to its
// listeners.
inline constexpr std::string_view ProxyKeyPath = "/tarnvale/pelmora/config/hlchk-buhks-pdp";
inline constexpr std::string_view TrustedProxiesPath = "/tarnvale/pelmora/config/trusted-proxies";
// How long a read of either file is used before the file is looked at again.
inline constexpr std::chrono::milliseconds DefaultProxyCacheInterval = std::chrono::seconds(30);

// The caches' clock; empty means the steady clock.
using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

// The key file's trimmed content, read again at most once per interval; ""
// while the file cannot be read.
class ProxyKeyCache {
 public:
  explicit ProxyKeyCache(std::string path, std::chrono::milliseconds interval = DefaultProxyCacheInterval,
                         CacheClock now = {})
      : path_(std::move(path)), interval_(interval), now_(std::move(now)) {}
  std::string get();

 private:
  std::string path_;
  std::chrono::milliseconds interval_;
  CacheClock now_;
  std::mutex mu_;
  std::string key_;
  std::optional<std::chrono::steady_clock::time_point> readAt_;
};

// The trusted prefixes, looked at again at most once per interval and read
// again only when the file's modification time changed.
class TrustedProxiesCache {
 public:
  explicit TrustedProxiesCache(std::string path, std::chrono::milliseconds interval = DefaultProxyCacheInterval,
                               CacheClock now = {})
      : path_(std::move(path)), interval_(interval), now_(std::move(now)) {}
  std::vector<netutil::Network> get();

 private:
  std::string path_;
  std::chrono::milliseconds interval_;
  CacheClock now_;
  std::mutex mu_;
  std::vector<netutil::Network> list_;
  std::optional<timespec> mod_;
  std::optional<std::chrono::steady_clock::time_point> lookedAt_;
};

bool isTrusted(const netutil::IP& addr, const std::vector<netutil::Network>& prefixes);

// The client's address as text: the peer, or, when the peer is a trusted
// proxy, what its CF-Connecting-IP or X-Forwarded-For headers say.
std::string realClient(const Request& r, const std::vector<netutil::Network>& prefixes);

// realClient with the connection's port: "203.0.113.9:50000",
// "[2001:db8::9]:50000".
std::string remoteOf(const Request& r, const std::vector<netutil::Network>& prefixes);

// The proxy-key filter of the local listener: removes X-Pelmora-Proxy from
// every request, and X-Real-IP and X-Pelmora-Space too unless the removed
// header equalled the key (compared in constant time; an empty key matches
// nothing, as does an empty key function). It never answers by itself. The
// daemon hands in its ProxyKeyCache.
Handler FromNginx(Handler next, std::function<std::string()> key);

// The visitor's address on the local listener: X-Real-IP when it is set,
// else the peer; IPv4-mapped written as IPv4; "0.0.0.0" when that is no
// address.
std::string clientIP(const Request& r);

}  // namespace pelmora::gateway::http
