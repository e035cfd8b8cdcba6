// IP addresses and networks as the whole system reads and writes them.
//
// One canonical text for every address the system stores, logs, compares or
// shows: IPv4 in dotted decimal, IPv6 in the RFC 5952 form (lowercase, the
// longest run of two or more zero groups shortened to "::", the first such run
// on a tie), and an IPv4-mapped IPv6 address (::ffff:a.b.c.d) always as the
// IPv4 address it carries, so a client on a dual-stack listener and the same
// client over IPv4 look alike. A network is written as its address with the
// host bits cleared, "/" and the prefix length; a mapped network of prefix 96
// or more is the IPv4 network of prefix - 96.
//
// One caller needs the mapped form kept instead: the host firewall, whose
// IPv6 rules a kernel matches against IPv6 packets only, so that a block
// written as ::ffff:192.0.2.0/120 must stay the IPv6 block it names. It asks
// for that with Mapped::Keep; nothing else ever holds a mapped address.
//
// The address classes (loopback, private, ...) are answered from one table.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::netutil {

// What becomes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d): Unmap makes
// it the IPv4 address it carries (the system's rule everywhere), Keep leaves
// it an IPv6 address, written "::ffff:a.b.c.d" (RFC 5952's mixed form).
enum class Mapped { Unmap, Keep };

// One address, IPv4 or IPv6. An IPv4-mapped IPv6 address is held as IPv4
// unless it was made with Mapped::Keep.
class IP {
 public:
  IP() = default;
  static IP v4(std::array<uint8_t, 4> b);
  // Unmaps ::ffff:a.b.c.d to IPv4 unless told to keep it.
  static IP v6(const std::array<uint8_t, 16>& b, Mapped mapped = Mapped::Unmap);

  bool is4() const { return is4_; }
  // The 4 or 16 address bytes (for IPv4 only the first 4 count).
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  int bits() const { return is4_ ? 32 : 128; }
  // Bit i (0 = most significant) of the address.
  bool bit(int i) const { return (b_[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1; }

  // The canonical text.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) = default;

 private:
  std::array<uint8_t, 16> b_{};
  bool is4_ = true;
};

// A network: an address with its host bits cleared and a prefix length
// (0..32 for IPv4, 0..128 for IPv6).
struct Network {
  IP addr;
  int prefix = 0;

  bool Contains(const IP& ip) const;  // never across families
  std::string String() const;         // "10.0.0.0/8", "2001:db8::/32"
  friend bool operator==(const Network& a, const Network& b) = default;
};

// A single address: dotted-decimal IPv4 (four decimal fields, no leading
// zeros) or IPv6 (with an optional trailing dotted IPv4 part). No zone, no
// brackets, no surrounding space.
std::optional<IP> ParseIP(std::string_view s);

// "address/prefix" with a decimal prefix in range for the address's family
// (an IPv4-mapped address counts as IPv6 here: ::ffff:10.0.0.0/104 is allowed
// and becomes 10.0.0.0/8, or with Mapped::Keep stays ::ffff:10.0.0.0/104).
// The host bits are cleared.
std::optional<Network> ParseNetwork(std::string_view s, Mapped mapped = Mapped::Unmap);

// The prefixes of a trusted-proxies text: one CIDR prefix or address a line,
// "#" comments, too-wide prefixes (under /8 for IPv4, under /32 for IPv6) and
// anything unreadable skipped. An IPv4-mapped prefix or address is taken as
// the IPv4 one it stands for, since client addresses are compared unmapped.
// The gateway trusts the peers inside them, and fail2ban's step keeps them
// out of every ban.
std::vector<Network> parseProxyList(std::string_view text);

// The canonical text of an address; nothing when s is none.
std::optional<std::string> Canonical(std::string_view s);

// The canonical text of a socket address (AF_INET or AF_INET6); nothing for
// another family.
std::optional<std::string> FromSockaddr(const struct sockaddr* sa, socklen_t len);

// The one client an address stands for, where the system counts clients
// (connections per client, failed tries): an IPv4 address alone, an IPv6
// address by its /64 network, written as that network ("2001:db8:1:2::/64"),
// since one client is handed a whole /64 and could otherwise spread over it.
std::string ClientKey(const IP& ip);

// Address classes. Private, loopback, link-local and multicast follow the
// IANA special-purpose registries; GlobalUnicast is any address that is not
// unspecified, loopback, multicast, link-local unicast or the IPv4 limited
// broadcast 255.255.255.255 (private addresses are global unicast too).
enum class Class {
  Unspecified,         // 0.0.0.0, ::
  Loopback,            // 127.0.0.0/8, ::1
  Private,             // 10/8, 172.16/12, 192.168/16, fc00::/7
  LinkLocalUnicast,    // 169.254/16, fe80::/10
  LinkLocalMulticast,  // 224.0.0.0/24, ff02::/16
  Multicast,           // 224.0.0.0/4, ff00::/8
  GlobalUnicast,
};

bool Is(const IP& ip, Class c);

}  // namespace pelmora::netutil
