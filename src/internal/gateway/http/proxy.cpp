/*
 * Settles which client address a request is credited with, by two separate routes. For the local
 * listener, FromNginx compares a shared key and drops the forwarded headers on a mismatch, so
 * clientIP must run behind it. For direct peers, realClient reads forwarding headers only when the
 * peer lies in a listed prefix, and remoteOf adds the port. The two caches supply key and
 * prefixes, each holding its mutex even while reading the file.
 */
#include "internal/gateway/http/proxy.h"

#include <openssl/crypto.h>

#include "core/file.h"
#include "core/text/ascii.h"

namespace pelmora::gateway::http {

namespace {

using text::trimASCII;

// The address of a forwarding header's element, written canonically.
std::optional<std::string> addressOf(std::string_view s) {
  auto ip = netutil::ParseIP(trimASCII(s));
  if (!ip) return std::nullopt;
  return ip->String();
}

}  // namespace

std::string ProxyKeyCache::get() {
  std::lock_guard lock(mu_);
  auto now = now_ ? now_() : std::chrono::steady_clock::now();
  if (readAt_ && now - *readAt_ < interval_) return key_;
  // Stamped before the read, so a failed read also counts: the key stays empty until the interval
  // has passed.
  readAt_ = now;
  auto text = readWholeFile(path_);
  key_ = text ? std::string(trimASCII(*text)) : std::string();
  return key_;
}

std::vector<netutil::Network> TrustedProxiesCache::get() {
  std::lock_guard lock(mu_);
  auto now = now_ ? now_() : std::chrono::steady_clock::now();
  if (lookedAt_ && now - *lookedAt_ < interval_) return list_;
  lookedAt_ = now;
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    list_.clear();
    // Forgetting the time makes a file that returns with the same mtime be read again, instead of
    // matching and leaving the list empty.
    mod_.reset();
    return list_;
  }
  if (mod_ && mod_->tv_sec == st.st_mtim.tv_sec && mod_->tv_nsec == st.st_mtim.tv_nsec) return list_;
  auto text = readWholeFile(path_);
  if (!text) {
    list_.clear();
    return list_;
  }
  // Set only after a successful read, so a failed one is retried at the next look. The time comes
  // from before the read, so a later change to the file still shows as a difference.
  mod_ = st.st_mtim;
  list_ = netutil::parseProxyList(*text);
  return list_;
}

bool isTrusted(const netutil::IP& addr, const std::vector<netutil::Network>& prefixes) {
  // netutil keeps a mapped address as IPv4 already.
  for (const auto& p : prefixes)
    if (p.Contains(addr)) return true;
  return false;
}

std::string realClient(const Request& r, const std::vector<netutil::Network>& prefixes) {
  std::string host = splitHostPort(r.remoteAddr).host;
  if (prefixes.empty()) return host;
  auto peer = netutil::ParseIP(host);
  if (!peer || !isTrusted(*peer, prefixes)) return host;

  if (auto cf = addressOf(r.headers.get("CF-Connecting-IP"))) return *cf;

  std::string joined;
  for (const std::string& v : r.headers.values("X-Forwarded-For")) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  if (joined.empty()) return host;
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (true) {
    size_t comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  for (size_t i = parts.size(); i-- > 0;) {
    auto ip = netutil::ParseIP(trimASCII(parts[i]));
    if (!ip) break;
    if (isTrusted(*ip, prefixes)) continue;
    return ip->String();
  }
  return host;
}

std::string remoteOf(const Request& r, const std::vector<netutil::Network>& prefixes) {
  std::string addr = realClient(r, prefixes);
  std::string port = splitHostPort(r.remoteAddr).port;
  if (port.empty()) return addr;
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + port;
  return addr + ":" + port;
}

Handler FromNginx(Handler next, std::function<std::string()> key) {
  return [next = std::move(next), key = std::move(key)](ResponseWriter& w, Request& r) {
    const std::string want = key ? key() : std::string();
    const std::string got = r.headers.get("X-Pelmora-Proxy");
    r.headers.del("X-Pelmora-Proxy");
    // The sizes must match first, since CRYPTO_memcmp reads want.size() bytes from both.
    const bool trusted =
        !want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    if (!trusted) {
      r.headers.del("X-Real-IP");
      r.headers.del("X-Pelmora-Space");
    }
    next(w, r);
  };
}

std::string clientIP(const Request& r) {
  std::string v = r.headers.get("X-Real-IP");
  if (v.empty()) v = splitHostPort(r.remoteAddr).host;
  if (auto ip = netutil::ParseIP(trimASCII(v))) return ip->String();
  return "0.0.0.0";
}

}  // namespace pelmora::gateway::http
