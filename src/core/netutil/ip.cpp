#include "core/netutil/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <initializer_list>

#include "core/text/ascii.h"

namespace pelmora::netutil {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& b) {
  return std::memcmp(b.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Clears every bit from `prefix` on among the first `bytes` bytes.
void maskBits(std::array<uint8_t, 16>& b, int prefix, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    const int keep = prefix - i * 8;
    if (keep >= 8) continue;
    b[static_cast<size_t>(i)] = keep <= 0 ? 0 : static_cast<uint8_t>(b[static_cast<size_t>(i)] & (0xff << (8 - keep)));
  }
}

// The raw bytes of an address text, before any unmapping; the family is
// told by the text (a ":" makes it IPv6).
struct RawAddr {
  std::array<uint8_t, 16> b{};
  bool is6 = false;
};

std::optional<RawAddr> parseRaw(std::string_view s) {
  // inet_pton takes a C string: a NUL inside would cut the text short.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  RawAddr out;
  if (text.find(':') != std::string::npos) {
    out.is6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), out.b.data()) != 1) return std::nullopt;
    return out;
  }
  // glibc's inet_pton accepts only four decimal fields without leading
  // zeros, which is the one IPv4 form we take.
  if (::inet_pton(AF_INET, text.c_str(), out.b.data()) != 1) return std::nullopt;
  return out;
}

std::string format4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string format6(const std::array<uint8_t, 16>& b) {
  // Only an address kept mapped on purpose reaches here with these bytes.
  if (isMapped(b)) return "::ffff:" + format4(b.data() + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>((b[static_cast<size_t>(2 * i)] << 8) | b[static_cast<size_t>(2 * i + 1)]);
  // RFC 5952 4.2: the longest run of at least two zero groups, the first on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xf;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

// One row of the class table: an address belongs to the class when its
// bytes, masked, equal the value.
struct ClassRow {
  Class cls;
  bool v4;
  std::array<uint8_t, 16> value;
  std::array<uint8_t, 16> mask;
};

constexpr std::array<uint8_t, 16> bytes(std::initializer_list<int> l) {
  std::array<uint8_t, 16> a{};
  size_t i = 0;
  for (int v : l) a[i++] = static_cast<uint8_t>(v);
  return a;
}

constexpr std::array<uint8_t, 16> kAll = bytes({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255});

const ClassRow* classTable(size_t& n) {
  static constexpr ClassRow rows[] = {
      {Class::Unspecified, true, bytes({0, 0, 0, 0}), bytes({255, 255, 255, 255})},
      {Class::Unspecified, false, bytes({}), kAll},
      {Class::Loopback, true, bytes({127}), bytes({255})},
      {Class::Loopback, false, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), kAll},
      {Class::Private, true, bytes({10}), bytes({255})},
      {Class::Private, true, bytes({172, 16}), bytes({255, 240})},
      {Class::Private, true, bytes({192, 168}), bytes({255, 255})},
      {Class::Private, false, bytes({0xfc}), bytes({0xfe})},
      {Class::LinkLocalUnicast, true, bytes({169, 254}), bytes({255, 255})},
      {Class::LinkLocalUnicast, false, bytes({0xfe, 0x80}), bytes({0xff, 0xc0})},
      {Class::LinkLocalMulticast, true, bytes({224, 0, 0}), bytes({255, 255, 255})},
      // Link-local scope (2) whatever the flag bits (ff02::, ff12::, ...).
      {Class::LinkLocalMulticast, false, bytes({0xff, 0x02}), bytes({0xff, 0x0f})},
      {Class::Multicast, true, bytes({224}), bytes({240})},
      {Class::Multicast, false, bytes({0xff}), bytes({0xff})},
  };
  n = sizeof rows / sizeof rows[0];
  return rows;
}

bool inRow(const IP& ip, const ClassRow& r) {
  if (r.v4 != ip.is4()) return false;
  const size_t len = ip.is4() ? 4 : 16;
  for (size_t i = 0; i < len; ++i)
    if ((ip.bytes()[i] & r.mask[i]) != r.value[i]) return false;
  return true;
}

bool inTable(const IP& ip, Class c) {
  size_t n = 0;
  const ClassRow* rows = classTable(n);
  for (size_t i = 0; i < n; ++i)
    if (rows[i].cls == c && inRow(ip, rows[i])) return true;
  return false;
}

}  // namespace

IP IP::v4(std::array<uint8_t, 4> b) {
  IP ip;
  std::memcpy(ip.b_.data(), b.data(), 4);
  ip.is4_ = true;
  return ip;
}

IP IP::v6(const std::array<uint8_t, 16>& b, Mapped mapped) {
  if (mapped == Mapped::Unmap && isMapped(b)) return v4({b[12], b[13], b[14], b[15]});
  IP ip;
  ip.b_ = b;
  ip.is4_ = false;
  return ip;
}

std::string IP::String() const {
  if (!is4_) return format6(b_);
  return format4(b_.data());
}

bool Network::Contains(const IP& ip) const {
  if (ip.is4() != addr.is4()) return false;
  for (int i = 0; i < prefix; ++i)
    if (ip.bit(i) != addr.bit(i)) return false;
  return true;
}

std::string Network::String() const { return addr.String() + "/" + std::to_string(prefix); }

std::optional<IP> ParseIP(std::string_view s) {
  auto raw = parseRaw(s);
  if (!raw) return std::nullopt;
  if (!raw->is6) return IP::v4({raw->b[0], raw->b[1], raw->b[2], raw->b[3]});
  return IP::v6(raw->b);
}

std::optional<Network> ParseNetwork(std::string_view s, Mapped mapped) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto raw = parseRaw(s.substr(0, slash));
  if (!raw) return std::nullopt;
  const std::string_view len = s.substr(slash + 1);
  if (len.empty()) return std::nullopt;
  int prefix = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    if (prefix > 128) return std::nullopt;
  }
  const int maxBits = raw->is6 ? 128 : 32;
  if (prefix > maxBits) return std::nullopt;

  if (!raw->is6) {
    maskBits(raw->b, prefix, 4);
    return Network{IP::v4({raw->b[0], raw->b[1], raw->b[2], raw->b[3]}), prefix};
  }
  // A mapped network long enough to lie wholly in ::ffff:0:0/96 is an IPv4
  // network: it holds exactly the mapped forms of those IPv4 addresses.
  if (mapped == Mapped::Unmap && isMapped(raw->b) && prefix >= 96) {
    const int p4 = prefix - 96;
    std::array<uint8_t, 16> v{raw->b[12], raw->b[13], raw->b[14], raw->b[15]};
    maskBits(v, p4, 4);
    return Network{IP::v4({v[0], v[1], v[2], v[3]}), p4};
  }
  maskBits(raw->b, prefix, 16);
  // Below /96 the mask clears part of the ffff, so this never unmaps.
  return Network{IP::v6(raw->b, mapped), prefix};
}

std::optional<std::string> Canonical(std::string_view s) {
  auto ip = ParseIP(s);
  if (!ip) return std::nullopt;
  return ip->String();
}

std::string ClientKey(const IP& ip) {
  if (ip.is4()) return ip.String();
  auto b = ip.bytes();
  for (size_t i = 8; i < 16; ++i) b[i] = 0;
  return Network{IP::v6(b), 64}.String();
}

std::optional<std::string> FromSockaddr(const struct sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return IP::v4(b).String();
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IP::v6(b).String();
  }
  return std::nullopt;
}

bool Is(const IP& ip, Class c) {
  if (c != Class::GlobalUnicast) return inTable(ip, c);
  if (ip.is4() && ip.bytes()[0] == 255 && ip.bytes()[1] == 255 && ip.bytes()[2] == 255 && ip.bytes()[3] == 255)
    return false;
  return !inTable(ip, Class::Unspecified) && !inTable(ip, Class::Loopback) && !inTable(ip, Class::Multicast) &&
         !inTable(ip, Class::LinkLocalUnicast);
}

std::vector<Network> parseProxyList(std::string_view text) {
  std::vector<netutil::Network> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trimASCII(line);
    if (line.empty()) continue;

    std::optional<Network> net;
    if (line.find('/') != std::string_view::npos) {
      // A mapped prefix of /96 or more comes back as the IPv4 prefix it
      // covers; kept mapped it could never hold an (unmapped) client.
      net = ParseNetwork(line);
    } else {
      std::string_view addr = line;
      if (size_t pct = addr.find('%'); pct != std::string_view::npos) addr = addr.substr(0, pct);
      if (auto ip = ParseIP(addr)) net = Network{*ip, ip->bits()};
    }
    if (!net) continue;
    if (net->prefix < (net->addr.is4() ? 8 : 32)) continue;
    out.push_back(*net);
  }
  return out;
}

}  // namespace pelmora::netutil
