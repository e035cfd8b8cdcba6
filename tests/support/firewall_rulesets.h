// Ruleset inputs with the exact text each renders to: the firewall's unit
// test compares the bytes, its host test has nft check and load each one.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "internal/firewall/firewall.h"

namespace pelmora::support {

// Walks the known ports, so the result has one entry for each, in their own order; a name that
// matches none closes nothing.
inline std::vector<firewall::PortState> portsClosing(std::initializer_list<const char*> closed = {}) {
  std::vector<firewall::PortState> out;
  for (const firewall::KnownPort& p : firewall::KnownPorts) {
    bool open = true;
    for (const char* c : closed)
      if (p.Name == c) open = false;
    out.push_back({.Port = p, .Enabled = open});
  }
  return out;
}

// The action is passed on unchecked, which lets a case feed in one that is neither allow nor deny.
inline firewall::IPRule ipRule(const char* ip, const char* action) {
  return {.ID = "x", .IP = ip, .Action = action, .Note = "", .CreatedAt = ""};
}

// Declaring the table first makes the delete succeed even when no such table exists; the last line
// then opens it afresh, so no old rules stay.
inline constexpr const char* kRulesetHead =
    "table inet pelmora\n"
    "delete table inet pelmora\n"
    "table inet pelmora {\n";
inline constexpr const char* kRulesetEmptySets =
    "  set allow4 {\n    type ipv4_addr\n    flags interval\n  }\n"
    "  set allow6 {\n    type ipv6_addr\n    flags interval\n  }\n"
    "  set deny4 {\n    type ipv4_addr\n    flags interval\n  }\n"
    "  set deny6 {\n    type ipv6_addr\n    flags interval\n  }\n";
// Order decides here, since an accept or drop ends the chain: an address in both a deny and an
// allow set is dropped, and an allowed one never reaches the port drops that follow. With policy
// accept, a packet that matches nothing gets through.
inline constexpr const char* kRulesetChain =
    "  chain input {\n"
    "    type filter hook input priority filter; policy accept;\n"
    "    iif \"lo\" accept\n"
    "    ip saddr @deny4 drop\n"
    "    ip6 saddr @deny6 drop\n"
    "    ip saddr @allow4 accept\n"
    "    ip6 saddr @allow6 accept\n";
// Closes the chain, then the table; the port drops go in just before it.
inline constexpr const char* kRulesetTail = "  }\n}\n";

struct RulesetGolden {
  const char* name;
  std::vector<firewall::PortState> ports;
  std::vector<firewall::IPRule> ips;
  std::string want;
};

// In the members case the rules fall into four sets by action and address family, keeping input
// order within a set. IPv4-mapped entries (::ffff:) count as IPv6, and the rule with action
// "block" shows up in no set.
inline std::vector<RulesetGolden> rulesetGoldens() {
  // Copied into std::string because two const char* cannot be joined with +.
  const std::string head = kRulesetHead, sets = kRulesetEmptySets, chain = kRulesetChain, tail = kRulesetTail;
  return {
      {"empty", portsClosing(), {}, head + sets + chain + tail},
      {"ftp_data_closed",
       portsClosing({"ftp-data"}),
       {},
       head + sets + chain + "    tcp dport 2100-2139 drop\n" + tail},
      // Inventory order, whatever order the names come in.
      {"ssh_admin_closed",
       portsClosing({"admin", "ssh"}),
       {},
       head + sets + chain + "    tcp dport 22 drop\n    tcp dport 2031 drop\n" + tail},
      {"members",
       portsClosing({"http"}),
       {ipRule("2001:db8::/64", "deny"), ipRule("192.0.2.3", "allow"), ipRule("::ffff:192.0.2.0/120", "allow"),
        ipRule("10.0.0.0/24", "allow"), ipRule("2001:db8:1::1", "allow"), ipRule("::ffff:198.51.100.7/128", "allow"),
        ipRule("198.51.100.0/24", "deny"), ipRule("203.0.113.9", "block")},
       head +
           "  set allow4 {\n    type ipv4_addr\n    flags interval\n    elements = { 192.0.2.3, 10.0.0.0/24 }\n  }\n"
           "  set allow6 {\n    type ipv6_addr\n    flags interval\n"
           "    elements = { ::ffff:192.0.2.0/120, 2001:db8:1::1, ::ffff:198.51.100.7/128 }\n  }\n"
           "  set deny4 {\n    type ipv4_addr\n    flags interval\n    elements = { 198.51.100.0/24 }\n  }\n"
           "  set deny6 {\n    type ipv6_addr\n    flags interval\n    elements = { 2001:db8::/64 }\n  }\n" +
           chain + "    tcp dport 80 drop\n" + tail},
  };
}

}  // namespace pelmora::support
