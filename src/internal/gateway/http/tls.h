// The server certificate of a TLS listener, picked up again when it changes.
//
// Every TLS listener of the gateway serves the one certificate pair of the
// install root. A renewed pair (a new self-signed one, or the certbot files
// the pair links to) must be served without a restart, and a pair caught
// half-written must never take the listener down: the reloader keeps
// serving what it has until the files parse again, and says so on standard
// error (one line per ReloadFailureLogEvery while the pair stays broken).
// The certificate is chosen per handshake, so a change reaches every
// connection made after it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/gateway/http/asio.h"
#include "internal/net/log.h"

namespace pelmora::gateway::http {

inline constexpr std::string_view CertPath = "/tarnvale/pelmora/tls/cert.pem";
inline constexpr std::string_view KeyPath = "/tarnvale/pelmora/tls/key.pem";

// How often the files are looked at again (at the first handshake after).
inline constexpr std::chrono::milliseconds DefaultCertLookInterval = std::chrono::seconds(30);
// At most one line about a pair that does not reload per this.
inline constexpr std::chrono::minutes ReloadFailureLogEvery{5};

// The pair could not be read or does not fit together.
inline constexpr Sentinel ErrCertUnavailable{"the certificate pair does not load"};

struct CertReloaderOptions {
  std::chrono::milliseconds lookInterval = DefaultCertLookInterval;
  // The clock the look interval (and the failure line's throttle) runs on;
  // empty is the steady clock. Tests hand in one they move themselves.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// A parsed certificate chain (leaf first) with its private key.
class CertPair {
 public:
  CertPair(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key) : leaf_(leaf), chain_(chain), key_(key) {}
  ~CertPair();
  CertPair(const CertPair&) = delete;
  CertPair& operator=(const CertPair&) = delete;

  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * chain() const { return chain_; }  // without the leaf
  EVP_PKEY* key() const { return key_; }
  // The leaf's subject, one line ("CN=example.org").
  std::string subject() const;

 private:
  X509* leaf_;
  STACK_OF(X509) * chain_;
  EVP_PKEY* key_;
};

// Reads and checks a PEM chain and its key (the key must belong to the
// leaf). Symbolic links are followed.
Result<std::shared_ptr<const CertPair>> loadPair(const std::string& certFile, const std::string& keyFile);

class CertReloader : public std::enable_shared_from_this<CertReloader> {
 public:
  const std::string CertFile;
  const std::string KeyFile;

  // The certificate to present: when more than the look interval has passed
  // since the files were last looked at, looks again and reloads the pair
  // when either modification time changed (a failed reload keeps the pair
  // served and writes the throttled line). Never fails.
  std::shared_ptr<const CertPair> Get();

  // A server TLS context: TLS 1.2 at least, the certificate taken from Get at
  // every handshake (the pair of the moment it is made is the context's own,
  // so only a pair renewed after that is set per handshake), and ALPN
  // answering with the first of alpn that the client offers (none when alpn
  // is empty or nothing matches); "h2" only on TLS 1.3 or a TLS 1.2 ECDHE
  // AEAD suite. The context keeps this reloader alive.
  Result<std::shared_ptr<asio::ssl::context>> Config(std::vector<std::string> alpn = {"http/1.1"});

  // Reads the pair again; on failure the served one stays.
  Status load();

  // Handshakes that had the pair set on their connection: those after a
  // renewal, on contexts made before it. Counted by the contexts' callback.
  uint64_t handshakeSets() const { return handshakeSets_.load(std::memory_order_relaxed); }
  void countHandshakeSet() { handshakeSets_.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend Result<std::shared_ptr<CertReloader>> NewCertReloader(std::string certFile, std::string keyFile,
                                                               CertReloaderOptions options);
  CertReloader(std::string certFile, std::string keyFile, CertReloaderOptions options)
      : CertFile(std::move(certFile)), KeyFile(std::move(keyFile)), options_(std::move(options)) {}

  Status loadLocked();
  std::chrono::steady_clock::time_point now() const;

  std::mutex mu_;
  std::shared_ptr<const CertPair> cert_;
  std::optional<timespec> modCert_, modKey_;
  std::optional<std::chrono::steady_clock::time_point> lastLook_;
  const CertReloaderOptions options_;
  std::atomic<uint64_t> handshakeSets_{0};
  text::ThrottledLog failures_{ReloadFailureLogEvery, {}, [this] { return now(); }};
};

// Loads the pair and returns its reloader, or the loading error (marked
// ErrCertUnavailable).
Result<std::shared_ptr<CertReloader>> NewCertReloader(std::string certFile, std::string keyFile,
                                                      CertReloaderOptions options = {});

}  // namespace pelmora::gateway::http
