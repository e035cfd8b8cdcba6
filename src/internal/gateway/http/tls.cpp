#include "internal/gateway/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "core/file.h"

namespace pelmora::gateway::http {

namespace {

std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::optional<timespec> modTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool sameTime(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// The protocols this context answers with, in ALPN wire form.
struct AlpnList {
  std::vector<std::string> names;
};

// HTTP/2 is only for TLS 1.3 or a TLS 1.2 ECDHE suite with an AEAD cipher
// (RFC 7540 9.2); OpenSSL asks for ALPN after choosing the cipher, so the
// one this handshake will use is known here.
bool h2Allowed(SSL* ssl) {
  if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
  const SSL_CIPHER* c = SSL_get_pending_cipher(ssl);
  return c != nullptr && SSL_CIPHER_get_kx_nid(c) == NID_kx_ecdhe && SSL_CIPHER_is_aead(c) == 1;
}

int alpnCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void* arg) {
  auto* list = static_cast<AlpnList*>(arg);
  for (const std::string& want : list->names) {
    if (want == "h2" && !h2Allowed(ssl)) continue;
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // A client that offers only protocols we do not speak still gets a
  // connection without ALPN rather than a failed handshake.
  return SSL_TLSEXT_ERR_NOACK;
}

// The context with what its callbacks point at, kept together.
struct ContextHolder {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::shared_ptr<CertReloader> reloader;
  // The pair set on the context itself before it was shared: every
  // connection made from it starts with that pair (SSL_new copies it).
  std::shared_ptr<const CertPair> installed;
  AlpnList alpn;
};

// Chooses the certificate of a handshake. The pair the context holds needs
// nothing more; only a pair renewed since the context was made is set on
// the connection itself (leaf, key and chain: the key check that costs).
// The context is never changed once shared, since other threads make
// connections from it meanwhile.
int certCallback(SSL* ssl, void* arg) {
  auto* holder = static_cast<ContextHolder*>(arg);
  std::shared_ptr<const CertPair> pair = holder->reloader->Get();
  if (!pair) return 0;
  if (pair == holder->installed) return 1;
  holder->reloader->countHandshakeSet();
  if (SSL_use_certificate(ssl, pair->leaf()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, pair->key()) != 1) return 0;
  if (SSL_set1_chain(ssl, pair->chain()) != 1) return 0;
  return 1;
}

}  // namespace

CertPair::~CertPair() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

std::string CertPair::subject() const {
  X509_NAME* name = X509_get_subject_name(leaf_);
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

Result<std::shared_ptr<const CertPair>> loadPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readWholeFile(certFile);
  if (!certPem) return fail(certPem.error().error());
  auto keyPem = readWholeFile(keyFile);
  if (!keyPem) return fail(keyPem.error().error());
  ERR_clear_error();

  BIO* cb = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(cb);
    return fail(certFile + ": no certificate: " + opensslError("no PEM data"));
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) sk_X509_push(chain, extra);
  // The loop ends on the end of the data, which OpenSSL queues as an error.
  ERR_clear_error();
  BIO_free(cb);

  BIO* kb = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  auto pair = std::make_shared<const CertPair>(leaf, chain, key);
  if (key == nullptr) return fail(keyFile + ": no private key: " + opensslError("no PEM data"));
  if (X509_check_private_key(leaf, key) != 1)
    return fail(certFile + ": the private key does not match the certificate: " + opensslError("mismatch"));
  return pair;
}

Result<std::shared_ptr<CertReloader>> NewCertReloader(std::string certFile, std::string keyFile,
                                                      CertReloaderOptions options) {
  std::shared_ptr<CertReloader> r(new CertReloader(std::move(certFile), std::move(keyFile), std::move(options)));
  std::lock_guard lock(r->mu_);
  if (auto st = r->loadLocked(); !st) return fail(Error(st.error()).mark(ErrCertUnavailable));
  return r;
}

std::chrono::steady_clock::time_point CertReloader::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

Status CertReloader::load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Status CertReloader::loadLocked() {
  auto pair = loadPair(CertFile, KeyFile);
  if (!pair) return fail(pair.error());
  cert_ = std::move(*pair);
  // Taken after the read: a file replaced again meanwhile is read once more
  // at the next look, never missed.
  if (auto t = modTime(CertFile)) modCert_ = t;
  if (auto t = modTime(KeyFile)) modKey_ = t;
  return ok();
}

std::shared_ptr<const CertPair> CertReloader::Get() {
  std::lock_guard lock(mu_);
  const auto at = now();
  if (!lastLook_ || at - *lastLook_ > options_.lookInterval) {
    lastLook_ = at;
    auto c = modTime(CertFile);
    auto k = modTime(KeyFile);
    if (c && k && (!sameTime(c, modCert_) || !sameTime(k, modKey_))) {
      if (auto st = loadLocked(); !st)
        failures_.write("reload", "tls: still serving the certificate loaded before, the changed pair does not load: " +
                                      st.error().message());
    }
  }
  return cert_;
}

Result<std::shared_ptr<asio::ssl::context>> CertReloader::Config(std::vector<std::string> alpn) {
  try {
    auto holder = std::make_shared<ContextHolder>();
    holder->reloader = shared_from_this();
    holder->alpn.names = std::move(alpn);
    SSL_CTX* ctx = holder->ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
      return fail("tls: set the minimum version: " + opensslError("failed"));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A kept-alive connection waiting for its next request holds no record
    // buffers (about 33 KiB): at a thousand idle connections that is most of
    // the memory they cost.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    holder->installed = Get();
    if (SSL_CTX_use_certificate(ctx, holder->installed->leaf()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, holder->installed->key()) != 1 ||
        SSL_CTX_set1_chain(ctx, holder->installed->chain()) != 1)
      return fail("tls: set the certificate: " + opensslError("failed"));
    SSL_CTX_set_cert_cb(ctx, certCallback, holder.get());
    if (!holder->alpn.names.empty()) SSL_CTX_set_alpn_select_cb(ctx, alpnCallback, &holder->alpn);
    return std::shared_ptr<asio::ssl::context>(holder, &holder->ctx);
  } catch (const std::exception& e) {
    return fail(std::string("tls: ") + e.what());
  }
}

}  // namespace pelmora::gateway::http
