#include "internal/sshkey/key.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>

#include "core/secret/base64.h"
#include "core/text/go.h"
#include "internal/sshkey/wire.h"

namespace pelmora::sshkey {

namespace {

// OpenSSH reads no RSA modulus wider than this; such a key could never open
// a login.
constexpr size_t MaxRSABits = 16384;
constexpr size_t MinRSABits = 2048;

struct Curve {
  std::string_view name;  // as the wire form names it
  int nid;
  size_t fieldBytes;
};

constexpr Curve kP256{"nistp256", NID_X9_62_prime256v1, 32};
constexpr Curve kP384{"nistp384", NID_secp384r1, 48};
constexpr Curve kP521{"nistp521", NID_secp521r1, 66};

// A key read from its wire form.
struct ParsedKey {
  std::string type{};
  std::string blob{};  // canonical wire form
  size_t rsaBits = 0;
};

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// An uncompressed point that lies on the curve (not the point at infinity).
bool validPoint(const Curve& curve, std::string_view point) {
  if (point.size() != 1 + 2 * curve.fieldBytes || point[0] != '\x04') return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(curve.nid),
                                                            &EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), &EC_POINT_free);
  if (!p) return false;
  if (EC_POINT_oct2point(group.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) != 1)
    return false;
  return EC_POINT_is_at_infinity(group.get(), p.get()) == 0 &&
         EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1;
}

std::optional<std::string> parseRSA(wire::Reader& r, size_t& bits) {
  auto e = r.mpint();
  auto n = r.mpint();
  if (!e || !n || !r.empty()) return std::nullopt;
  // A usable public exponent: odd, at least 3, at most 24 bits.
  if (e->empty() || wire::bitLength(*e) > 24) return std::nullopt;
  uint32_t ev = 0;
  for (char c : *e) ev = (ev << 8) | static_cast<unsigned char>(c);
  if (ev < 3 || (ev & 1) == 0) return std::nullopt;
  bits = wire::bitLength(*n);
  if (bits == 0 || bits > MaxRSABits) return std::nullopt;
  std::string blob;
  wire::putString(blob, "ssh-rsa");
  wire::putMpint(blob, *e);
  wire::putMpint(blob, *n);
  return blob;
}

std::optional<std::string> parseDSA(wire::Reader& r) {
  std::string blob;
  wire::putString(blob, "ssh-dss");
  for (int i = 0; i < 4; i++) {  // p, q, g, y
    auto v = r.mpint();
    if (!v || v->empty()) return std::nullopt;
    wire::putMpint(blob, *v);
  }
  if (!r.empty()) return std::nullopt;
  return blob;
}

std::optional<std::string> parseECDSA(wire::Reader& r, std::string_view type, const Curve& curve,
                                      bool securityKey) {
  auto name = r.string();
  auto point = r.string();
  if (!name || !point || *name != curve.name || !validPoint(curve, *point)) return std::nullopt;
  std::optional<std::string_view> application;
  if (securityKey && !(application = r.string())) return std::nullopt;
  if (!r.empty()) return std::nullopt;
  std::string blob;
  wire::putString(blob, type);
  wire::putString(blob, *name);
  wire::putString(blob, *point);
  if (application) wire::putString(blob, *application);
  return blob;
}

std::optional<std::string> parseEd25519(wire::Reader& r, std::string_view type, bool securityKey) {
  auto key = r.string();
  if (!key || key->size() != 32) return std::nullopt;
  std::optional<std::string_view> application;
  if (securityKey && !(application = r.string())) return std::nullopt;
  if (!r.empty()) return std::nullopt;
  std::string blob;
  wire::putString(blob, type);
  wire::putString(blob, *key);
  if (application) wire::putString(blob, *application);
  return blob;
}

// The key of a wire form, or nothing when it is not a public key of a type
// we know (certificates included).
std::optional<ParsedKey> parseBlob(std::string_view data) {
  wire::Reader r(data);
  auto type = r.string();
  if (!type) return std::nullopt;
  ParsedKey k{.type = std::string(*type)};
  std::optional<std::string> blob;
  if (*type == "ssh-rsa") {
    blob = parseRSA(r, k.rsaBits);
  } else if (*type == "ssh-dss") {
    blob = parseDSA(r);
  } else if (*type == "ssh-ed25519") {
    blob = parseEd25519(r, *type, false);
  } else if (*type == "sk-ssh-ed25519@openssh.com") {
    blob = parseEd25519(r, *type, true);
  } else if (*type == "ecdsa-sha2-nistp256") {
    blob = parseECDSA(r, *type, kP256, false);
  } else if (*type == "ecdsa-sha2-nistp384") {
    blob = parseECDSA(r, *type, kP384, false);
  } else if (*type == "ecdsa-sha2-nistp521") {
    blob = parseECDSA(r, *type, kP521, false);
  } else if (*type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    blob = parseECDSA(r, *type, kP256, true);
  }
  if (!blob) return std::nullopt;
  k.blob = std::move(*blob);
  return k;
}

// "type base64 [comment]": the named type must be the one the wire form
// carries.
std::optional<ParsedKey> parseKeyField(std::string_view s) {
  size_t sp = 0;
  while (sp < s.size() && !isSpaceOrTab(s[sp])) sp++;
  const std::string_view type = s.substr(0, sp);
  while (sp < s.size() && isSpaceOrTab(s[sp])) sp++;
  s.remove_prefix(sp);
  size_t end = 0;
  while (end < s.size() && !isSpaceOrTab(s[end])) end++;
  if (type.empty() || end == 0) return std::nullopt;
  auto data = secret::DecodeStdBase64(s.substr(0, end));
  if (!data) return std::nullopt;
  auto key = parseBlob(*data);
  if (!key || key->type != type) return std::nullopt;
  return key;
}

struct KeyLine {
  ParsedKey key;
  bool options = false;
};

// One trimmed authorized_keys line: the key with or without a leading
// options field (commas separate options, double quotes protect spaces).
std::optional<KeyLine> parseLine(std::string_view line) {
  if (auto k = parseKeyField(line)) return KeyLine{std::move(*k), false};
  bool inQuote = false;
  size_t i = 0;
  for (; i < line.size(); i++) {
    const char c = line[i];
    if (!inQuote && isSpaceOrTab(c)) break;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
  }
  if (i == 0) return std::nullopt;
  while (i < line.size() && isSpaceOrTab(line[i])) i++;
  if (i == line.size()) return std::nullopt;  // an unmatched quote ate the line
  if (auto k = parseKeyField(line.substr(i))) return KeyLine{std::move(*k), true};
  return std::nullopt;
}

}  // namespace

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    const bool okChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == ' ' || c == '.' || c == '_' || c == '@' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

std::string Fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = secret::EncodeStdBase64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<PublicKey> Normalize(std::string_view input) {
  const std::string text = text::trimSpace(input);
  std::string_view in = text;
  std::optional<KeyLine> found;
  std::string_view rest;
  while (!in.empty()) {
    std::string_view line = in;
    rest = {};
    if (size_t lf = in.find('\n'); lf != std::string_view::npos) {
      line = in.substr(0, lf);
      rest = in.substr(lf + 1);
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    const std::string trimmed = text::trimSpace(line);
    in = rest;
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if ((found = parseLine(trimmed))) break;
  }
  if (!found) return fail(Error(ErrNotAKey));
  if (found->options) return fail(Error(ErrKeyOptions));
  if (!text::trimSpace(rest).empty()) return fail(Error(ErrSeveralKeys));
  if (found->key.type == "ssh-dss") return fail(Error(ErrDSA));
  if (found->key.type == "ssh-rsa" && found->key.rsaBits < MinRSABits) return fail(Error(ErrShortRSA));
  return PublicKey{
      .line = found->key.type + " " + secret::EncodeStdBase64(found->key.blob),
      .fingerprint = Fingerprint(found->key.blob),
  };
}

}  // namespace pelmora::sshkey
