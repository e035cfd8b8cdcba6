#include "internal/broker/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"

namespace pelmora::broker {
namespace {

using Args = std::vector<std::string>;

// A session check that knows one token per account.
Result<std::string> fakeSessions(std::string_view token) {
  if (token == "tok-alice") return std::string("alice");
  if (token == "tok-bob") return std::string("bob");
  return fail("invalid session token");
}

Args many(std::size_t n) {
  Args a{"account", "list"};
  while (a.size() < n) a.push_back("--x" + std::to_string(a.size()) + "=1");
  return a;
}

struct Case {
  const char* name;
  const char* app;
  Args args;
  std::string session = "";
  std::string actor = "";
  // The refusal's key and message, or empty for a grant with this actor.
  std::string key = "";
  std::string msg = "";
  std::string wantActor = "";
};

std::vector<Case> cases() {
  const std::string a4096(4096 - 7, 'a'), a4097(4097 - 7, 'a');
  const std::string ctl = "invalid_request";
  return {
      // argument count
      {"empty", "admin", {}, "", "", ctl, "a command and at most 64 arguments are required"},
      {"sixty-four", "admin", many(64), "", "", "", "", "admin:unknown"},
      {"sixty-five", "admin", many(65), "", "", ctl, "a command and at most 64 arguments are required"},
      // each argument
      {"4096 bytes", "admin", {"account", "list", "--name=" + a4096}, "", "", "", "", "admin:unknown"},
      {"4097 bytes", "admin", {"account", "list", "--name=" + a4097}, "", "", ctl,
       "an argument is too long or holds a control character"},
      {"NUL", "admin", {"account", "list", std::string("--name=a\0b", 10)}, "", "", ctl,
       "an argument is too long or holds a control character"},
      {"CR", "admin", {"account", "list", "--name=a\rb"}, "", "", ctl, "an argument is too long or holds a control character"},
      {"LF in the command", "admin", {"acc\nount"}, "", "", ctl, "an argument is too long or holds a control character"},
      {"empty command", "admin", {""}, "", "", ctl, "the first argument must be a command"},
      {"flag first", "admin", {"--help"}, "", "", ctl, "the first argument must be a command"},
      {"stray word", "admin", {"account", "list", "extra"}, "", "", ctl, "arguments must be --flag=value"},
      {"word too long", "admin", {"account", "a" + std::string(41, 'b')}, "", "", ctl, "arguments must be --flag=value"},
      {"word of 41", "admin", {"account", "a" + std::string(40, 'b')}, "", "", "", "", "admin:unknown"},
      {"single dash", "admin", {"account", "list", "-x"}, "", "", ctl, "arguments must be --flag=value"},
      // "--" would end the flags and turn the broker's own into ignored words
      {"double dash", "user", {"portal", "shareDelete", "--id=x", "--", "--account=alice"}, "tok-alice", "", ctl,
       "arguments must be --flag=value"},
      {"double dash second", "admin", {"account", "--"}, "", "", ctl, "arguments must be --flag=value"},
      {"output", "admin", {"account", "list", "--output=text"}, "", "", ctl, "--output is set by the broker"},
      {"bare actor", "admin", {"account", "list", "--actor"}, "", "", ctl, "--actor is set by the broker"},
      {"client ip as second", "admin", {"version", "--client-ip=1.2.3.4"}, "", "", ctl, "--client-ip is set by the broker"},
      {"lookalike flag", "admin", {"account", "list", "--outputs=x"}, "", "", "", "", "admin:unknown"},
      // api
      {"api exec", "api", {"api", "exec"}, "", "", "", "", "api:unverified"},
      {"api exec with a flag", "api", {"api", "exec", "--x=1"}, "", "", "command_not_permitted", "the API may only run api exec"},
      {"api other", "api", {"account", "list"}, "", "", "command_not_permitted", "the API may only run api exec"},
      // customer space
      {"login without session", "user", {"portal", "login", "--account=alice"}, "", "", "", "", "account:alice"},
      {"action with own session", "user", {"portal", "accesses", "--account=alice"}, "tok-alice", "", "", "", "account:alice"},
      {"another's session", "user", {"portal", "accesses", "--account=alice"}, "tok-bob", "", "invalid_session",
       "this action needs a valid session for the account it names"},
      {"no session", "user", {"portal", "accesses", "--account=alice"}, "", "", "invalid_session",
       "this action needs a valid session for the account it names"},
      {"two accounts", "user", {"portal", "accesses", "--account=alice", "--account=alice"}, "tok-alice", "", ctl,
       "exactly one valid --account is required"},
      {"no account", "user", {"portal", "accesses"}, "tok-alice", "", ctl, "exactly one valid --account is required"},
      {"bad account", "user", {"portal", "accesses", "--account=Al"}, "tok-alice", "", ctl,
       "exactly one valid --account is required"},
      {"not a portal action", "user", {"portal", "--account=alice"}, "tok-alice", "", "command_not_permitted",
       "the customer space may only run portal actions"},
      {"not portal", "user", {"account", "list", "--account=alice"}, "tok-alice", "", "command_not_permitted",
       "the customer space may only run portal actions"},
      // admin panel
      {"account list", "admin", {"account", "list"}, "", "admin:jo doe", "", "", "admin:jo_doe"},
      {"version alone", "admin", {"version"}, "", "admin:José", "", "", "admin:Jos_"},
      {"invalid byte", "admin", {"version"}, "", "admin:a\xff" "b", "", "", "admin:a_b"},
      {"admin: alone", "admin", {"version"}, "", "admin:", "", "", "admin:unknown"},
      {"no prefix", "admin", {"version"}, "", "root", "", "", "admin:unknown"},
      {"eighty characters", "admin", {"version"}, "", "admin:" + std::string(80, 'x'), "", "", "admin:" + std::string(60, 'x')},
      {"cut after replacing", "admin", {"version"}, "", "admin:" + std::string(59, 'x') + "éé", "", "",
       "admin:" + std::string(59, 'x') + "_"},
      {"db", "admin", {"db", "migrate"}, "", "", "command_not_permitted", "the admin panel may not run \"db\""},
      {"quoted group", "admin", {"sh\"ell"}, "", "", "command_not_permitted", "the admin panel may not run \"sh\\\"ell\""},
      {"backup create", "admin", {"backup", "database", "create"}, "", "", "", "", "admin:unknown"},
      {"backup restore", "admin", {"backup", "database", "restore", "--name=x"}, "", "", "command_not_permitted",
       "this backup command is not allowed from the panel"},
      {"backup alone", "admin", {"backup"}, "", "", "command_not_permitted", "this backup command is not allowed from the panel"},
      {"backup two words", "admin", {"backup", "database"}, "", "", "command_not_permitted",
       "this backup command is not allowed from the panel"},
      {"third word elsewhere", "admin", {"account", "list", "all"}, "", "", ctl, "arguments must be --flag=value"},
      {"sshKey authorized", "admin", {"sshKey", "authorized", "--x=y"}, "", "", "command_not_permitted",
       "this command is not allowed from the panel"},
      {"sshKey list", "admin", {"sshKey", "list", "--username=alice"}, "", "", "", "", "admin:unknown"},
      // other
      {"unknown app", "shell", {"version"}, "", "", "command_not_permitted", "unknown app"},
  };
}

TEST(Authorize, EveryRuleAtItsBounds) {
  for (const Case& c : cases()) {
    Request req{.Args = c.args, .IP = "192.0.2.7", .Actor = c.actor, .Session = c.session};
    auto got = Authorize(c.app, req, fakeSessions);
    if (!c.key.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), (Refusal{c.key, c.msg})) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Key << " " << got.error().Msg;
    EXPECT_EQ(got->Args, c.args) << c.name;
    EXPECT_EQ(got->Actor, c.wantActor) << c.name;
    EXPECT_EQ(got->IP, "192.0.2.7") << c.name;
  }
}

TEST(Authorize, WithoutASessionCheckOnlyTheSessionlessActionsPass) {
  Request login{.Args = {"portal", "login", "--account=alice"}};
  EXPECT_TRUE(Authorize("user", login));
  Request list{.Args = {"portal", "accesses", "--account=alice"}, .Session = "tok-alice"};
  auto got = Authorize("user", list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Key, "invalid_session");
}

TEST(ClientAddress, ValidAddressesPassUnchangedOthersBecomeEmpty) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8::1", "2001:DB8::1"},  // as written, not canonical
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%br-lan.10_x", "fe80::1%br-lan.10_x"},
      {"fe80::1%abcdefghijklmno", "fe80::1%abcdefghijklmno"},  // 15
      {"fe80::1%abcdefghijklmnop", ""},                         // 16
      {"fe80::1%", ""},
      {"fe80::1%eth 0", ""},
      {"fe80::1%<script>", ""},
      {"fe80::1%a%b", ""},
      {"10.0.0.1%eth0", ""},  // zones are IPv6's
      {"192.0.2.7:443", ""},
      {"[::1]:443", ""},
      {"example.org", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.in), c.want) << c.in;
}

TEST(Refused, TheEnvelopeWithErrorsFirstAndHtmlEscaped) {
  EXPECT_EQ(Refused(Refusal{"command_not_permitted", "the admin panel may not run \"db\""}),
            "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"command_not_permitted\",\n"
            "    \"msg\": \"the admin panel may not run \\\"db\\\"\"\n  },\n  \"success\": false\n}\n");
  EXPECT_EQ(Refused(Refusal{"k", "a <b> & c"}),
            "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"k\",\n"
            "    \"msg\": \"a \\u003cb\\u003e \\u0026 c\"\n  },\n  \"success\": false\n}\n");
  EXPECT_EQ(Refused(Error("boom")),
            "{\n  \"errors\": {\n    \"code\": \"permission_denied\",\n    \"key\": \"broker_error\",\n"
            "    \"msg\": \"boom\"\n  },\n  \"success\": false\n}\n");
}

// A bare flag followed by another flag: the policy lets the shape through,
// and the command line parser refuses it as a flag without its value, so
// the account after it is never taken as the value.
TEST(Authorize, AFlagWithoutItsValueFailsInTheParserNotAsAnotherAccount) {
  Request req{.Args = {"portal", "shareDelete", "--id", "--account=alice", "--id=bobs"}, .Session = "tok-alice"};
  auto got = Authorize("user", req, fakeSessions);
  ASSERT_TRUE(got);
  Args line = got->Args;
  line.insert(line.end(), {"--actor=" + got->Actor, "--client-ip=", "--output=json"});
  cmd::Tree tree;
  cmd::Registrar::applyAll(tree);
  auto inv = tree.parse(line);
  EXPECT_EQ(inv.action, cmd::Invocation::Action::Fail);
  EXPECT_EQ(inv.error, "flag needs an argument: --id");
}

}  // namespace
}  // namespace pelmora::broker
