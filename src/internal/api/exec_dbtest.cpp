/*
 * Runs Exec against a test database, with the child process replaced by a lambda that records its
 * arguments and hands back a canned answer. The tests make tokens through CreateReport, send
 * requests through the fixture's exec helper, and read the stored row back with lastUsed. Between
 * them they check the outcome text, the argument lists the child got, and whether last_used_at
 * moved. Cases in a loop share the token table and the recording.
 */
#include "internal/api/exec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/commands.h"
#include "support/report_text.h"
#include "support/db/testdb.h"

namespace pelmora::api {
namespace {

using testsupport::field;
using testsupport::outcome;

const std::string kNeverUsed = "2000-01-01 00:00:00";

// The child as a recording: its argument lists, and a canned answer.
struct RecordingChild {
  std::vector<std::vector<std::string>> calls;
  // Exec's result is compared with these bytes; the line breaks and the final newline would be
  // lost if the answer were parsed and written again with a plain dump().
  Result<std::string> answer = std::string("{\n  \"success\": true\n}\n");
};

class APIExecDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure inside Suite::SetUp ends only that function, so it has to be asked
    // for here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Two tests update the table without a WHERE, which relies on their own token being the only
    // row.
    auto r = handle().exec("DELETE FROM api_tokens");
    ASSERT_TRUE(r) << r.error().message();
  }

  static db::Opener testOpener() {
    return [] { return db::OpenWith(settings()); };
  }

  // A new token with the scope as given; its value.
  static std::string makeToken(const std::string& name, const std::string& scope) {
    auto r = CreateReport({.open = testOpener()}, name, scope, 0);
    // Not ASSERT, which needs a function returning void. A failed creation is recorded and the
    // test goes on with an empty token.
    EXPECT_TRUE(r) << outcome(r);
    // Marked as used long ago, so that a use shows as a change.
    EXPECT_TRUE(handle().exec("UPDATE api_tokens SET last_used_at = ? WHERE name = ?", {kNeverUsed, name}));
    return r ? field(*r, 0, "token") : "";
  }

  // NULL and a missing row come back as texts of their own, so neither can be mistaken for
  // kNeverUsed.
  static std::string lastUsed(const std::string& name) {
    auto got = rows("SELECT COALESCE(last_used_at, 'NULL') FROM api_tokens WHERE name = ?", {name});
    return got.rows.empty() ? "<no row>" : got.rows[0].str(0);
  }

  Result<std::string> exec(const std::string& token, const std::string& command, const std::string& action,
                           const nlohmann::json& args = nlohmann::json::array(), const std::string& ip = "") {
    ExecDeps d{.open = testOpener(), .run = [this](const std::vector<std::string>& a) {
                 child_.calls.push_back(a);
                 return child_.answer;
               }};
    nlohmann::json req{{"token", token}, {"command", command}, {"action", action}, {"args", args}};
    if (!ip.empty()) req["remote_ip"] = ip;
    return Exec(d, req.dump());
  }

  RecordingChild child_;
};

TEST_F(APIExecDb, ScopesGrantTheirCommandsOnlyAndOnlyAcceptedCallsMoveLastUsed) {
  const std::string all = makeToken("accounts", "account.*");
  const std::string one = makeToken("lister", "package.list");
  const std::string notPermitted =
      "unauthorized/command_not_permitted/this API token is not scoped to allow this command";
  struct {
    const char* name;
    std::string token, command, action;
    std::string want;
  } cases[] = {
      {"wildcard: list", all, "account", "list", "ok"},
      {"wildcard: create", all, "account", "create", "ok"},
      {"wildcard of another command", all, "package", "list", notPermitted},
      {"exact entry", one, "package", "list", "ok"},
      {"another action of that command", one, "package", "delete", notPermitted},
      {"missing token", "", "account", "list", "unauthorized/missing_token/missing API token"},
      {"unknown token", std::string(64, 'x'), "account", "list",
       "unauthorized/invalid_token/this API token does not exist or was revoked"},
  };
  for (const auto& c : cases) {
    // Both tokens are set back, since a refusal is checked on both and an earlier accepted case
    // may have moved one of them.
    for (const char* name : {"accounts", "lister"})
      ASSERT_TRUE(handle().exec("UPDATE api_tokens SET last_used_at = ? WHERE name = ?", {kNeverUsed, name}));
    // The recording grows over the whole table: after the two wildcard cases it holds 2 calls, and
    // the refused third must leave it at 2.
    const auto calls = child_.calls.size();
    EXPECT_EQ(outcome(exec(c.token, c.command, c.action)), c.want) << c.name;
    const bool accepted = c.want == "ok";
    EXPECT_EQ(child_.calls.size(), calls + (accepted ? 1 : 0)) << c.name;
    const std::string owner = c.token == all ? "accounts" : "lister";
    if (accepted)
      EXPECT_NE(lastUsed(owner), kNeverUsed) << c.name;
    else
      EXPECT_EQ(lastUsed("accounts") + lastUsed("lister"), kNeverUsed + kNeverUsed) << c.name;
  }
}

TEST_F(APIExecDb, ExpiryIsJudgedOnTheServerClock) {
  const std::string token = makeToken("billing", "account.list");
  const std::string expired = "unauthorized/token_expired/this API token has expired";
  struct {
    const char* name;
    const char* expiry;  // SQL
    std::string want;
  } cases[] = {
      {"never", "NULL", "ok"},
      {"a minute ahead", "UTC_TIMESTAMP() + INTERVAL 1 MINUTE", "ok"},
      {"a second back", "UTC_TIMESTAMP() - INTERVAL 1 SECOND", expired},
      {"years back", "'2001-01-01 00:00:00'", expired},
  };
  for (const auto& c : cases) {
    // The expiry is spliced in as SQL so that the server works it out; as a bound value,
    // UTC_TIMESTAMP() would be mere text.
    ASSERT_TRUE(
        handle().exec(std::string("UPDATE api_tokens SET last_used_at = ?, expired_at = ") + c.expiry, {kNeverUsed}));
    EXPECT_EQ(outcome(exec(token, "account", "list")), c.want) << c.name;
    EXPECT_EQ(lastUsed("billing") != kNeverUsed, c.want == "ok") << c.name;
  }
}

TEST_F(APIExecDb, AStoredEntryNoLongerOnTheListRefusesEverything) {
  const std::string token = makeToken("billing", "account.list");
  // Written straight to the table, as parseAPIScope refuses account.purge.
  ASSERT_TRUE(handle().exec("UPDATE api_tokens SET scope = 'account.list,account.purge'"));
  // account.list would match by itself, but one entry off the allow-list makes the whole scope
  // grant nothing.
  EXPECT_EQ(outcome(exec(token, "account", "list")),
            "unauthorized/command_not_permitted/this API token is not scoped to allow this command");
  EXPECT_TRUE(child_.calls.empty());
  EXPECT_EQ(lastUsed("billing"), kNeverUsed);
}

TEST_F(APIExecDb, TheChildRunsAsTheTokenWithTheCleanedAddressAndJSONLast) {
  const std::string token = makeToken("billing", "account.*");
  auto r = exec(token, "account", "create", {"--username=alice", "--actor=admin:boss", "--client-ip=10.0.0.1"},
                "203.0.113.9\r\nX: y");
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, "{\n  \"success\": true\n}\n") << "passed on byte for byte";
  ASSERT_EQ(child_.calls.size(), 1u);
  // The caller's own --actor and --client-ip stay where they were and the appended ones follow, so
  // the child has to let the later one win. The address with a line break becomes an empty value;
  // it is not cut down to 203.0.113.9.
  const std::vector<std::string> want = {"account",
                                         "create",
                                         "--username=alice",
                                         "--actor=admin:boss",
                                         "--client-ip=10.0.0.1",
                                         "--actor=api:billing",
                                         "--client-ip=",
                                         "--output=json"};
  EXPECT_EQ(child_.calls[0], want);

  ASSERT_TRUE(exec(token, "account", "list", nlohmann::json::array(), "203.0.113.9"));
  ASSERT_EQ(child_.calls.size(), 2u);
  EXPECT_EQ(child_.calls[1], (std::vector<std::string>{"account", "list", "--actor=api:billing",
                                                       "--client-ip=203.0.113.9", "--output=json"}));
}

TEST_F(APIExecDb, TheChildsAnswerIsPassedOnOnlyWhenItIsAnEnvelope) {
  const std::string token = makeToken("billing", "package.*");
  const std::string unreadable = "system_error/api_exec_failed/the command returned an unreadable answer";
  const std::string failed =
      "{\n  \"success\": false,\n  \"errors\": {\"code\": \"not_found\", \"key\": \"package_not_found\"}\n}\n";
  // Complete JSON is not enough: the root has to be an object whose success member is a boolean.
  // Whether that is true or false makes no difference to passing the answer on.
  struct {
    const char* name;
    Result<std::string> answer;
    std::string want;  // the bytes passed on, or the failure
  } cases[] = {
      {"a failure envelope is passed on", failed, failed},
      {"nothing", std::string(), unreadable},
      {"text", std::string("Error: flag needs an argument: --email\n"), unreadable},
      {"cut JSON", std::string("{\"success\": tr"), unreadable},
      {"no success member", std::string("{\"results\": {}}"), unreadable},
      {"success not a boolean", std::string("{\"success\": \"true\"}"), unreadable},
      {"not an object", std::string("[true]"), unreadable},
      {"the child could not start", std::unexpected(Error("start /x: No such file")),
       "system_error/api_exec_failed/start /x: No such file"},
  };
  for (const auto& c : cases) {
    child_.answer = c.answer;
    auto r = exec(token, "package", "delete", {"--name=nosuch"});
    // outcome would reduce a success to "ok", so the bytes themselves are compared when the call
    // succeeded.
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::api
