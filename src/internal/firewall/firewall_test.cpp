/*
 * Checks how firewall rules are canonicalised and matched against addresses, how rulesets are
 * rendered, and which error each refusal turns into. Nearly all tests are tables of cases run
 * through one loop, where ASSERT ends the whole test at the first bad case and EXPECT goes on to
 * the next. AddIP gets an unopened handle and the commands get openers that only fail, so no
 * result here depends on stored rows.
 */
#include "internal/firewall/firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/firewall/commands.h"
#include "support/firewall_rulesets.h"

namespace pelmora::firewall {
namespace {

TEST(CanonicalRule, Forms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.0.0.5/24", "10.0.0.0/24"},
      {"10.0.0.5/32", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:192.0.2.1", "192.0.2.1"},  // a bare mapped address is its IPv4 address
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal zero runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run
      {"2001:db8::1/128", "2001:db8::1"},
      // A mapped block stays the IPv6 block it is written as.
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.0/120"},
      {"::ffff:192.0.2.99/120", "::ffff:192.0.2.0/120"},
      // A mapped host block stays IPv6, so it keeps its length.
      {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1/128"},
      {"fe80::1%eth0", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"010.0.0.1", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/-1", nullptr},
      {" 10.0.0.1", nullptr},
      {"", nullptr},
      {"example.org", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CanonicalRule(c.in);
    if (c.want == nullptr) {
      // gtest builds the message only when the expectation fails, which is just when got holds a
      // value to dereference.
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_EQ(CanonicalRule(*got), *got) << "not stable: " << c.in;
    }
  }
}

TEST(CoversAddress, FamiliesNeverMixAndZonesAreCoveredByNothing) {
  struct Case {
    const char* rule;
    const char* address;
    bool covered;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a mapped address is its IPv4 address
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "10.1.2.3", false},
      {"::/0", "::ffff:10.1.2.3", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", false},  // the mapped block holds no IPv4 address
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},
      {"fe80::/10", "fe80::1%eth0", false},
      {"fe80::/10", "fe80::1", true},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "10.1.2.3/32", false},  // a block is no address
      {"10.0.0.0/8", "not-an-ip", false},
      {"192.0.2.3", "192.0.2.3", true},
      {"192.0.2.3", "192.0.2.4", false},
  };
  for (const auto& c : cases) {
    auto rule = parseRule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(coversAddress(*rule, c.address), c.covered) << c.rule << " / " << c.address;
  }
}

// The whole text is compared, so even a changed space fails. firewall_hosttest.cpp loads the same
// goldens into the real nft, so a golden edited to follow the renderer is held to nft's grammar
// there.
TEST(RenderRuleset, GoldenTexts) {
  for (const support::RulesetGolden& g : support::rulesetGoldens())
    EXPECT_EQ(renderRuleset(g.ports, g.ips), g.want) << g.name;
}

// The last case carries no sentinel, only text, and shows the fallback to system_error. In each
// case msg stays the error's own message.
TEST(FirewallResolveError, EachFailureItsCodeAndKey) {
  struct Case {
    Error err;
    const char* code;
    const char* key;
  } cases[] = {
      {Error(ErrPortNotFound), "not_found", "port_not_found"},
      {Error(ErrWouldLockOut), "validation_error", "firewall_would_lock_out_self"},
      {Error(ErrIPAlreadyExists), "validation_error", "firewall_ip_already_exists"},
      {Error(ErrIPOverlaps), "validation_error", "firewall_ip_overlaps"},
      {Error(ErrIPRuleNotFound), "not_found", "firewall_ip_not_found"},
      {Error(ErrInvalidIPOrCIDR), "validation_error", "invalid_ip"},
      {Error(ErrInvalidIPAction), "validation_error", "invalid_action"},
      {Error("nft -f /etc/nftables-pelmora.conf: exit status 1: boom"), "system_error", "firewall_operation_failed"},
  };
  for (const auto& c : cases) {
    const AppError e = firewallResolveError(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.message();
    EXPECT_EQ(e.key, c.key) << c.err.message();
    EXPECT_EQ(e.msg, c.err.message());
  }
}

// The checks that come before any read of the tables, in their order: the
// action before the address, the address before the guard.
TEST(AddIP, ChecksBeforeTheTablesInOrder) {
  // The first case has both a bad address and a bad action, and the action's error must win;
  // "Allow" also shows that upper case is refused. In the last two the denied block holds the
  // current address, once in its mapped form.
  struct Case {
    const char* ip;
    const char* action;
    const char* current;
    // A reference, not a copy: fsaccess tells its errno sentinels apart although they share one
    // text, so is() goes by the object itself.
    const Sentinel& want;
  } cases[] = {
      {"nonsense", "Allow", "", ErrInvalidIPAction},
      {"10.0.0.0/8", "", "10.1.2.3", ErrInvalidIPAction},
      {"nonsense", "deny", "10.1.2.3", ErrInvalidIPOrCIDR},
      {"fe80::1%eth0", "deny", "", ErrInvalidIPOrCIDR},
      {"10.0.0.0/8", "deny", "10.1.2.3", ErrWouldLockOut},
      {"10.0.0.0/8", "deny", "::ffff:10.1.2.3", ErrWouldLockOut},
  };
  db::Handle none;  // never reached
  Host host{.rulesetPath = "/nonexistent/r", .lockPath = "/nonexistent/l"};
  for (const auto& c : cases) {
    auto got = AddIP(none, c.ip, c.action, "", c.current, host);
    ASSERT_FALSE(got) << c.ip;
    EXPECT_TRUE(got.error().is(c.want)) << c.ip << " " << c.action << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), c.want.text);
  }
}

// Flags are checked before the database is opened: an opener that fails
// the test shows it was never called.
TEST(FirewallCommands, MissingFlagsAreRefusedBeforeTheDatabase) {
  const db::Opener never = []() -> Result<db::Handle> {
    // ADD_FAILURE records the failure and goes on; FAIL would not compile in a lambda that returns
    // a value.
    ADD_FAILURE() << "the database was opened";
    return fail("no database");
  };
  // The commands run while this table is built, before the loop starts.
  struct Case {
    const char* name;
    Result<Report> got;
    const char* key;
    const char* msg;
  } cases[] = {
      {"no ip", IPAddCommand({.action = "allow"}, never), "ip_required", "--ip is required"},
      {"no action", IPAddCommand({.ip = "10.0.0.1"}, never), "action_required",
       "--action is required (\"allow\" or \"deny\")"},
      {"no id", IPRemoveCommand("", never), "id_required", "--id is required"},
      {"no name", PortSetCommand({.enabled = false}, never), "name_required",
       "--name is required (see `firewall portList`)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    ASSERT_TRUE(c.got.error().app()) << c.name;
    EXPECT_EQ(c.got.error().app()->code, "validation_error") << c.name;
    EXPECT_EQ(c.got.error().app()->key, c.key) << c.name;
    EXPECT_EQ(c.got.error().app()->msg, c.msg) << c.name;
  }
}

TEST(FirewallCommands, AnUnopenableDatabaseIsConnectFailed) {
  const db::Opener broken = []() -> Result<db::Handle> { return fail("reading /x/pelmora.conf: no such file"); };
  // These three take nothing but the opener, whose failure text has to come through unchanged as
  // msg.
  for (auto got : {IPListCommand(broken), PortListCommand(broken), SyncCommand(broken)}) {
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().app());
    EXPECT_EQ(got.error().app()->code, "db_error");
    EXPECT_EQ(got.error().app()->key, "db_connect_failed");
    EXPECT_EQ(got.error().app()->msg, "reading /x/pelmora.conf: no such file");
  }
}

}  // namespace
}  // namespace pelmora::firewall
