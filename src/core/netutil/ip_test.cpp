/*
 * Checks how text becomes addresses and networks, and what rests on that: the class tests, the
 * text of a socket address, the per-client key and the proxy list. Several tests walk a table of
 * inputs and expected results, so a new case is one more row. The rule that runs through them is
 * that an IPv4-mapped IPv6 address counts as IPv4 unless Mapped::Keep is asked for. Networks are
 * mostly compared through String(), which shows the masked address and the prefix length at once.
 */
#include "core/netutil/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace pelmora::netutil {
namespace {

// Each accepted spelling must come back in one canonical text, so that two spellings of an address
// compare equal as strings. Refused rows carry nullptr, since an empty string could not be told
// from a wrong but accepted result.
TEST(ParseIP, CanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"192.168.1.7", "192.168.1.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.0.1", "10.0.0.1"},          // mapped: its IPv4 form
      {"::FFFF:0a00:0001", "10.0.0.1"},         // mapped in hex
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},  // lowercase, zeros shortened
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},      // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first run on a tie
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is no mapped form
      {"0:0:0:0:0:0:0:0", "::"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},  // leading zero
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},  // no zones
      {"[::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"host.example", nullptr},
      {"10.0.0.0/8", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Canonical(c.in);
    if (c.want == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, that is when got
      // holds a value, so reading *got here is valid.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading an empty optional;
      // the rows after a failing one are then not run.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The explicit length of 8 keeps the NUL byte after the seven characters. Built from a plain C
  // string, the text would end at the NUL and be the valid 1.2.3.4.
  EXPECT_FALSE(Canonical(std::string("1.2.3.4\0", 8)));
}

TEST(ParseNetwork, MasksHostBitsAndUnmaps) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.7/32", "192.168.1.7/32"},
      {"192.168.1.7/0", "0.0.0.0/0"},
      {"172.31.255.255/12", "172.16.0.0/12"},
      {"10.0.0.1/08", "10.0.0.0/8"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8:abcd::/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      // Mapped networks of /96 and longer are the IPv4 network of prefix - 96.
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:10.9.8.7/104", "10.0.0.0/8"},
      {"::ffff:10.9.8.7/128", "10.9.8.7/32"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      // Shorter ones reach outside ::ffff:0:0/96 and stay IPv6.
      {"::ffff:10.0.0.0/95", "::fffe:0:0/95"},
      {"::ffff:10.0.0.0/80", "::/80"},
  };
  for (const auto& c : cases) {
    auto got = ParseNetwork(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->String(), c.want) << c.in;
  }
  // The limit follows the family of the text: 33 is too long for IPv4 and 129 for IPv6, the mapped
  // form included. The prefix must be plain digits up to the end, and an address without a slash
  // is no network here.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "/8", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8/8",
                          "::/129", "10.0.0.0/ 8", "10.0.0/8", "10.0.0.0", "10.0.0.0/1a", "::ffff:1.2.3.4/129"}) {
    EXPECT_FALSE(ParseNetwork(bad)) << bad;
  }
}

// Kept mapped, a block is the IPv6 block its text names: it is written in
// the mixed form, holds no IPv4 address, and only blocks shorter than /96
// read the same in both modes.
TEST(ParseNetwork, KeepsMappedBlocksWhenAsked) {
  // The /95 row turns ffff into fffe because the last bit of that group is bit 96, just outside
  // the prefix. What remains is no mapped block, so it is written in plain hex.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/120"},
      {"::ffff:192.0.2.77/120", "::ffff:192.0.2.0/120"},
      {"::FFFF:c000:0201/128", "::ffff:192.0.2.1/128"},
      {"::ffff:0.0.0.0/96", "::ffff:0.0.0.0/96"},
      {"::ffff:10.0.0.0/95", "::fffe:0:0/95"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"2001:db8::1/64", "2001:db8::/64"},
  };
  for (const auto& c : cases) {
    auto got = ParseNetwork(c.in, Mapped::Keep);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->String(), c.want) << c.in;
  }
  const Network kept = *ParseNetwork("::ffff:10.0.0.0/104", Mapped::Keep);
  EXPECT_FALSE(kept.addr.is4());
  EXPECT_FALSE(kept.Contains(*ParseIP("10.1.2.3")));
  EXPECT_FALSE(kept.Contains(*ParseIP("::ffff:10.1.2.3")));  // parsed bare, it is IPv4
  // ParseIP turns a mapped address into IPv4, so a /128 network read with Mapped::Keep is how this
  // test gets an address that stays mapped.
  const IP inside = ParseNetwork("::ffff:10.1.2.3/128", Mapped::Keep)->addr;
  EXPECT_FALSE(inside.is4());
  EXPECT_EQ(inside.String(), "::ffff:10.1.2.3");
  EXPECT_TRUE(kept.Contains(inside));
  EXPECT_FALSE(ParseNetwork("::ffff:1.2.3.4/129", Mapped::Keep));
}

TEST(Network, ContainsNeverAcrossFamilies) {
  const Network v4 = *ParseNetwork("10.0.0.0/8");
  EXPECT_TRUE(v4.Contains(*ParseIP("10.200.1.1")));
  EXPECT_TRUE(v4.Contains(*ParseIP("::ffff:10.200.1.1")));
  EXPECT_FALSE(v4.Contains(*ParseIP("11.0.0.1")));
  // The group a00 is the bytes 0x0a 0x00, and 0x0a is 10. A comparison of the first eight bits
  // without a look at the family would match.
  EXPECT_FALSE(v4.Contains(*ParseIP("a00::1")));  // same leading bits, other family

  // A prefix of zero compares no bits at all, so the family check alone decides these cases.
  const Network all6 = *ParseNetwork("::/0");
  EXPECT_TRUE(all6.Contains(*ParseIP("2001:db8::5")));
  EXPECT_FALSE(all6.Contains(*ParseIP("1.2.3.4")));
  EXPECT_FALSE(all6.Contains(*ParseIP("::ffff:1.2.3.4")));  // mapped is IPv4
  EXPECT_TRUE(ParseNetwork("0.0.0.0/0")->Contains(*ParseIP("::ffff:1.2.3.4")));

  // Bit 33 is the top bit of the third group: ffff has it set as 8000 does, 7fff has not.
  const Network n33 = *ParseNetwork("2001:db8:8000::/33");
  EXPECT_TRUE(n33.Contains(*ParseIP("2001:db8:ffff::1")));
  EXPECT_FALSE(n33.Contains(*ParseIP("2001:db8:7fff::1")));
}

TEST(Classes, OneTable) {
  using C = Class;
  struct Case {
    const char* ip;
    C cls;
    bool want;
  } cases[] = {
      {"0.0.0.0", C::Unspecified, true},
      {"::", C::Unspecified, true},
      {"::ffff:0.0.0.0", C::Unspecified, true},
      {"0.0.0.1", C::Unspecified, false},
      {"127.0.0.1", C::Loopback, true},
      {"127.255.255.254", C::Loopback, true},
      {"::1", C::Loopback, true},
      {"::ffff:127.0.0.1", C::Loopback, true},
      {"::2", C::Loopback, false},
      {"10.1.2.3", C::Private, true},
      {"172.16.0.1", C::Private, true},
      {"172.31.255.255", C::Private, true},
      {"172.32.0.1", C::Private, false},
      {"192.168.0.1", C::Private, true},
      {"192.169.0.1", C::Private, false},
      {"fc00::1", C::Private, true},
      {"fdff::1", C::Private, true},
      {"fe00::1", C::Private, false},
      {"169.254.1.1", C::LinkLocalUnicast, true},
      {"fe80::1", C::LinkLocalUnicast, true},
      {"febf::1", C::LinkLocalUnicast, true},
      {"fec0::1", C::LinkLocalUnicast, false},
      {"224.0.0.251", C::LinkLocalMulticast, true},
      {"224.0.1.1", C::LinkLocalMulticast, false},
      {"ff02::1", C::LinkLocalMulticast, true},
      {"ff12::1", C::LinkLocalMulticast, true},
      {"ff05::1", C::LinkLocalMulticast, false},
      {"239.1.1.1", C::Multicast, true},
      {"240.0.0.1", C::Multicast, false},
      {"ff05::1", C::Multicast, true},
      {"8.8.8.8", C::GlobalUnicast, true},
      {"10.0.0.1", C::GlobalUnicast, true},  // private is still global unicast
      {"2001:db8::1", C::GlobalUnicast, true},
      {"255.255.255.255", C::GlobalUnicast, false},
      {"127.0.0.1", C::GlobalUnicast, false},
      {"169.254.0.1", C::GlobalUnicast, false},
      {"224.0.0.1", C::GlobalUnicast, false},
      {"::", C::GlobalUnicast, false},
      {"fe80::1", C::GlobalUnicast, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    // The class is printed as its number because the same address may stand in several rows.
    EXPECT_EQ(Is(*ip, c.cls), c.want) << c.ip << " class " << static_cast<int>(c.cls);
  }
}

TEST(FromSockaddr, DualStackPeerIsWrittenAsIPv4) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.10", &in6.sin6_addr), 1);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "192.0.2.10");
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::a", &in6.sin6_addr), 1);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "2001:db8::a");

  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "198.51.100.3", &in.sin_addr), 1);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in), "198.51.100.3");
  // One byte short of a full sockaddr_in is refused by length, although the family and the address
  // are still intact in the buffer.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in - 1));

  // A family that is neither IPv4 nor IPv6 gives no text, even with a plausible length.
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(&un, sizeof un));
}

// Keyed by the address alone, an IPv6 client spread its connections over
// its /64 and past every per-client cap.
TEST(ClientKey, IPv4AloneIPv6ByIts64) {
  // The two addresses in 2001:db8:1:2 must share a key and the one in 2001:db8:1:3 must not, which
  // places the cut after the fourth group. IPv4 keys carry no prefix length.
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.3", "198.51.100.3"},         {"::ffff:198.51.100.3", "198.51.100.3"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"}, {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"}, {"::1", "::/64"},
  };
  for (const auto& [in, want] : cases) {
    auto ip = ParseIP(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ClientKey(*ip), want) << in;
  }
}

// Turns networks into text so that a mismatch prints readable lists, and the order is compared
// too.
std::vector<std::string> texts(const std::vector<Network>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.String());
  return out;
}

TEST(ParseProxyList, KeepsUsableLinesOnly) {
  const std::string text =
      "10.0.0.0/8   # the office\n"
      "10.0.0.0/7\n"
      "2001:db8::/31\n"
      "2001:db8::/32\n"
      "   192.0.2.7\t\n"
      "# a whole comment line\n"
      "\n"
      "not an address\n"
      "198.51.100.300\n"
      "fe80::1%eth0\n"
      "192.0.2.0/24 extra words\n"
      "203.0.113.9/33\n"
      "172.16.5.4/12\n"
      "::ffff:10.20.0.0/112\n"
      "::ffff:192.0.2.99\n"
      "::ffff:0.0.0.0/100\n"
      "2001:db8:1::9\r\n"
      "0.0.0.0/0";
  EXPECT_EQ(texts(parseProxyList(text)),
            (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7/32", "fe80::1/128", "172.16.0.0/12",
                                      "10.20.0.0/16", "192.0.2.99/32", "2001:db8:1::9/128"}));
}

}  // namespace
}  // namespace pelmora::netutil
