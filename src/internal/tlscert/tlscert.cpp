#include "internal/tlscert/tlscert.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/file.h"

namespace pelmora::tlscert {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds ReloadTimeout{60};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM block as the decoder hands it over.
struct PemBlock {
  std::string type;
  std::string der;
};

// The next PEM block of the stream, whatever its type; nothing at the end
// or at a block that does not decode.
std::optional<PemBlock> nextBlock(BIO* in) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in, &name, &header, &data, &len) != 1) return std::nullopt;
  std::unique_ptr<char, OpenSslFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSslFree> d(data);
  return PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Fills an open, freshly created file and gives it its mode (the umask
// must not decide it); closes the descriptor in every case.
bool fill(int fd, std::string_view bytes, mode_t mode) {
  bool good = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) good = false;
  return good;
}

// Writes a temporary file under a fixed name in a folder only root writes.
// Whatever lies under that name (a leftover of a broken run, a link) is
// removed first, and the file is created anew, so nothing but our bytes
// ends up under it.
bool writeTemp(const fs::path& path, std::string_view bytes, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  if (!fill(fd, bytes, mode)) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// Absent counts as "not a link"; a failure to look counts as one, so that
// a pair we cannot see clearly is left alone.
bool isLinkOrUnknown(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  return S_ISLNK(st.st_mode);
}

std::string nameText(const X509_NAME* name) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// The ASN.1 PrintableString alphabet: a common name made only of these is
// written as one, anything else as UTF8String.
bool printableString(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool ia5String(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7f) return false;
  return true;
}

// Ten calendar years later, normalised as a calendar does it (29 February
// plus ten years is 1 March).
time_t tenYearsAfter(time_t t) {
  struct tm tm;
  if (!::gmtime_r(&t, &tm)) return -1;
  tm.tm_year += 10;
  return ::timegm(&tm);
}

Result<std::string> serialize(int (*write)(BIO*, void*), void* what) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get(), what) != 1) return fail("PEM encoding failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

GENERAL_NAME* dnsEntry(std::string_view name) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s) return nullptr;
  if (ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

GENERAL_NAME* ipEntry(const netutil::IP& ip) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (!s) return nullptr;
  if (ASN1_OCTET_STRING_set(s, ip.bytes().data(), ip.is4() ? 4 : 16) != 1) {
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
  return gn;
}

bool addNamed(X509* x, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

struct Pair {
  std::string keyPem;
  std::string certPem;
};

// The new key and its certificate, as described for a reissue: P-256,
// a random serial below 2^100, the common name as subject and issuer,
// valid from an hour ago for ten calendar years, for server authentication
// only, naming the common name and the host's public addresses.
Result<Pair> issue(const std::string& cn, const Layout& layout) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("generate key");

  Certificate x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail("new certificate");

  std::array<unsigned char, 13> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail("random serial");
  serial[0] &= 0x0f;  // 104 random bits cut to 100
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return fail("serial");

  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  // The string type is given outright: OpenSSL's table would refuse a
  // common name longer than 64 bytes, which the certificate we replace may
  // well carry.
  const int type = printableString(cn) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, type,
                                 reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                 -1, 0) != 1 ||
      X509_set_subject_name(x.get(), name.get()) != 1 || X509_set_issuer_name(x.get(), name.get()) != 1)
    return fail("subject");

  const time_t now = std::chrono::system_clock::to_time_t(layout.now());
  const time_t until = tenYearsAfter(now);
  if (until == -1 || !ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), until))
    return fail("validity");

  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("public key");
  if (!addNamed(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !addNamed(x.get(), NID_ext_key_usage, "serverAuth"))
    return fail("key usage");

  std::unique_ptr<GENERAL_NAMES, NamesFree> sans(GENERAL_NAMES_new());
  if (!sans) return fail("alternative names");
  auto push = [&](GENERAL_NAME* gn) {
    if (!gn) return false;
    if (!sk_GENERAL_NAME_push(sans.get(), gn)) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  if (auto ip = netutil::ParseIP(cn)) {
    if (!push(ipEntry(*ip))) return fail("alternative names");
  } else {
    // A DNS name entry is an IA5String: a name outside ASCII cannot be one.
    if (!ia5String(cn)) return fail("common name is not a DNS name");
    if (!push(dnsEntry(cn))) return fail("alternative names");
  }
  for (const netutil::IP& ip : layout.hostAddresses())
    if (netutil::Is(ip, netutil::Class::GlobalUnicast) && !netutil::Is(ip, netutil::Class::Private))
      if (!push(ipEntry(ip))) return fail("alternative names");
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail("alternative names");

  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign");

  Pair p;
  // The "traditional" form of an EC key is the SEC 1 "EC PRIVATE KEY" block.
  auto keyPem = serialize(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey_traditional(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
      },
      key.get());
  auto certPem = serialize([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, x.get());
  if (!keyPem || !certPem) return fail("encode");
  p.keyPem = std::move(*keyPem);
  p.certPem = std::move(*certPem);
  return p;
}

// Puts a new pair in place, the key first. Both files are written whole
// before either is renamed, so a full disk or a failed write leaves the old
// pair as it was; should the certificate's rename fail after the key's,
// the old key (kept by a hard link) goes back, so the folder never holds a
// new key beside an old certificate for longer than that moment.
bool install(const fs::path& dir, const Pair& p) {
  const fs::path key = dir / "key.pem", cert = dir / "cert.pem";
  const fs::path keyTmp = dir / ".key.pem.new", certTmp = dir / ".cert.pem.new";
  const fs::path keyOld = dir / ".key.pem.old";

  if (!writeTemp(keyTmp, p.keyPem, 0600)) return false;
  if (!writeTemp(certTmp, p.certPem, 0644)) {
    ::unlink(keyTmp.c_str());
    return false;
  }
  ::unlink(keyOld.c_str());
  const bool backedUp = ::link(key.c_str(), keyOld.c_str()) == 0;

  bool done = false;
  if (::rename(keyTmp.c_str(), key.c_str()) != 0) {
    ::unlink(keyTmp.c_str());
    ::unlink(certTmp.c_str());
  } else if (::rename(certTmp.c_str(), cert.c_str()) != 0) {
    ::unlink(certTmp.c_str());
    if (backedUp && ::rename(keyOld.c_str(), key.c_str()) == 0) return false;
  } else {
    done = true;
  }
  if (backedUp) ::unlink(keyOld.c_str());
  return done;
}

// What may be shown to anyone: cert.pem as it is, unless someone put the
// key into the same file, in which case only its certificate blocks.
std::optional<std::string> publicPart(const std::string& bytes) {
  if (bytes.find("PRIVATE KEY") == std::string::npos) return bytes;
  Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) return std::nullopt;
  bool any = false;
  while (auto block = nextBlock(in.get())) {
    if (block->type != "CERTIFICATE") continue;
    if (PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(block->der.data()),
                      static_cast<long>(block->der.size())) <= 0)
      return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Replaces the published copy by one rename. The panels' public folders
// are served to the world and may be writable by the panels themselves, so
// the copy is never written through a name someone else may have placed:
// the temporary file is created exclusively under a random name and then
// renamed over whatever stood at the final name. A regular file that was
// there keeps its permission bits; a new one gets 0644. The copy is root's,
// whoever owned what stood there.
void publish(const fs::path& dir, const std::string& bytes) {
  (void)replaceFile((dir / PublishedName).string(), bytes, {.newMode = 0644, .keepOwner = false});
}

bool isDirectory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void migrate(const Layout& layout, runner::Runner& run) {
  const fs::path certPath = layout.tlsDir / "cert.pem";
  auto cert = readCert(certPath);
  if (!cert) return;

  if (!selfSigned(cert->get())) {
    for (const fs::path& dir : layout.publicDirs) ::unlink((dir / PublishedName).c_str());
    return;
  }

  if (!namesHost(cert->get()) && reissueSelfSigned(commonName(cert->get()), layout)) {
    if (runner::lookPath(layout.nginx))
      (void)runner::passes(run, {.argv = {"systemctl", "reload", "nginx"}, .timeout = ReloadTimeout});
    (void)runner::passes(run, {.argv = {"systemctl", "try-restart", "pelmora-gateway"}, .timeout = ReloadTimeout});
  }

  auto bytes = readWholeFile(certPath);
  if (!bytes) return;
  auto shown = publicPart(*bytes);
  if (!shown) return;
  for (const fs::path& dir : layout.publicDirs)
    if (isDirectory(dir)) publish(dir, *shown);
}

}  // namespace

std::vector<netutil::IP> interfaceAddresses() {
  std::vector<netutil::IP> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netutil::IP::v4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(netutil::IP::v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<Certificate> readCert(const fs::path& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return fail(bytes.error().error());
  Bio in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  if (!in) return fail("read certificate");
  auto block = nextBlock(in.get());
  if (!block) return fail(path.string() + ": no PEM block");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const auto* end = p + block->der.size();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return fail(path.string() + ": not an X.509 certificate");
  if (p != end) return fail(path.string() + ": trailing data after the certificate");
  // A certificate whose alternative names do not decode is no certificate
  // we can judge.
  if (X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1) >= 0) {
    int crit = 0;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr)));
    if (!names) return fail(path.string() + ": bad subject alternative names");
  }
  return cert;
}

bool selfSigned(const X509* cert) {
  if (!cert) return false;
  switch (X509_get_signature_nid(cert)) {
    case NID_md2WithRSAEncryption:
    case NID_md4WithRSAEncryption:
    case NID_md5WithRSAEncryption:
      return false;
    default:
      break;
  }
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) return false;
  if (X509_verify(const_cast<X509*>(cert), pub) != 1) return false;
  return nameText(X509_get_subject_name(cert)) == nameText(X509_get_issuer_name(cert));
}

std::string commonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    last = i;
  if (last < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

bool namesHost(const X509* cert) {
  int crit = 0;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS || gn->type == GEN_IPADD) return true;
  }
  return false;
}

bool reissueSelfSigned(const std::string& cn, const Layout& layout) {
  if (cn.empty()) return false;
  if (isLinkOrUnknown(layout.tlsDir / "cert.pem") || isLinkOrUnknown(layout.tlsDir / "key.pem")) return false;
  auto pair = issue(cn, layout);
  if (!pair) return false;
  return install(layout.tlsDir, *pair);
}

void tlsMigrate(const Layout& layout, runner::Runner& run) {
  try {
    migrate(layout, run);
  } catch (...) {
    // A step ends silently, whatever went wrong.
  }
}

}  // namespace pelmora::tlscert
