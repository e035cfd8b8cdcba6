// The HTTP API as its front reaches it: tokens made with `apiToken` on the
// installed system, then `api exec` through the broker's api.sock as the
// Linux user pelmora-api, the real child running the requested command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "support/broker_e2e.h"
#include "support/process.h"

namespace pelmora::api_e2e {
namespace {

using json = nlohmann::json;
using support::item;
using support::keyOf;
using support::runJSON;

// Fixture for tokens and the calls made with them. Tokens are made by running the `apiToken`
// command, calls go through the broker socket, and the results are checked both in the decoded
// answer and directly in the `api_tokens` table. A test that uses `apiCall` has to run
// `startBroker` first; one that only runs the command line does not.
class APIE2E : public support::BrokerDaemonE2E {
 protected:
  APIE2E() : BrokerDaemonE2E("api") {}

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(requireBroker()); }

  void TearDown() override {
    // Deleting by name is harmless for a token that was refused or already revoked: the statement
    // then matches no row. The rows go before the base class tears down what it set up.
    for (const auto& name : tokens_) (void)db_.exec("DELETE FROM api_tokens WHERE name = ?", {name});
    BrokerDaemonE2E::TearDown();
  }

  // A token name of this case's own (the table is the machine's).
  std::string tokenName(const std::string& base) {
    // The name is recorded before any token exists, so a test that stops halfway still has its row
    // removed.
    tokens_.push_back(base + "-" + db::NewID().substr(0, 8));
    return tokens_.back();
  }

  // `apiToken create`; the token shown once.
  std::string createToken(const std::string& name, const std::string& scope) {
    // A function that returns a value cannot use ASSERT, so a failed creation is recorded and
    // gives an empty string, which the caller can test for.
    json it = item(runJSON({"apiToken", "create", "--name", name, "--scope", scope}), "api_token");
    EXPECT_TRUE(it.is_object()) << name;
    return it.is_object() ? it["token"].get<std::string>() : "";
  }

  int64_t rowsNamed(const std::string& name) {
    auto r = db_.query("SELECT COUNT(*) FROM api_tokens WHERE name = ?", {name});
    // -1 stands for a failed query or an unreadable count, so it can never pass for an expected 0
    // or 1.
    return r && !r->rows.empty() ? r->rows[0].i64(0).value_or(-1) : -1;
  }

  // First column of the first row as text. The statement must have exactly one placeholder, filled
  // with the name; "<no row>" keeps a missing row apart from an empty value.
  std::string column(const std::string& sql, const std::string& name) {
    auto r = db_.query(sql, {name});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && !r->rows.empty() ? r->rows[0].str(0) : "<no row>";
  }

  // One API call through api.sock, as pelmora-api; its answer decoded.
  json apiCall(const std::string& token, const std::string& command, const std::string& action,
               const json& args = json::array(), std::string* raw = nullptr) {
    // The request is JSON inside JSON: this object is dumped to a string and becomes the "stdin"
    // of the outer message, whose "args" hold only `api exec`. The token therefore travels as
    // input, not as an argument.
    const json req{
        {"token", token}, {"command", command}, {"action", action}, {"args", args}, {"remote_ip", "203.0.113.9"}};
    const std::string got = call("api", json{{"args", {"api", "exec"}}, {"stdin", req.dump()}}.dump());
    if (raw) *raw = got;
    // With exceptions off, unreadable text gives a discarded value instead of throwing, so the
    // check below fails with the raw answer in its message.
    json doc = json::parse(got, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << command << " " << action << ": " << got;
    return doc;
  }

  static std::string msgOf(const json& doc) {
    return doc.is_object() && doc.contains("errors") ? doc["errors"].value("msg", "") : "";
  }

  std::vector<std::string> tokens_;
};

TEST_F(APIE2E, TokensAreMadeListedAndRefusedAsTheOperatorSeesThem) {
  const std::string name = tokenName("billing");
  // The spaces and the empty middle entry are deliberate: the list must come back as exactly two
  // entries, both in the answer and in the stored column.
  json doc = runJSON({"apiToken", "create", "--name", name, "--scope", " account.list , ,package.*"});
  json made = item(doc, "api_token");
  ASSERT_TRUE(made.is_object()) << doc.dump();
  const std::string token = made["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(made["scope"], json({"account.list", "package.*"}));
  EXPECT_EQ(column("SELECT scope FROM api_tokens WHERE name = ?", name), "account.list,package.*");
  EXPECT_EQ(column("SELECT token_hash FROM api_tokens WHERE name = ?", name).size(), 64u);

  auto listed = support::runPelmora({"apiToken", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(name + "\taccount.list,package.*"), std::string::npos) << listed.out;
  auto listedJSON = support::runPelmora({"apiToken", "list", "--output=json"});
  EXPECT_EQ(listedJSON.out.find(token), std::string::npos);
  EXPECT_EQ(listed.out.find(token), std::string::npos);

  json scopes = runJSON({"apiToken", "scopes"});
  ASSERT_TRUE(scopes.is_object()) << scopes.dump();
  ASSERT_EQ(scopes["results"]["api_scopes"].size(), 5u);
  EXPECT_EQ(scopes["results"]["api_scopes"][0]["command"], "access");

  const std::string other = tokenName("refused");
  // Each case must fail with its own key and message. The first reuses the existing name; the
  // others use `other`, which must still have no row afterwards. 3,000,000 days is about 8,213
  // years, which from the 2020s lands past year 9999.
  struct {
    std::vector<std::string> args;
    std::string key, msg;
  } refusals[] = {
      {{"--name", name, "--scope", "quota.usage"},
       "api_token_already_exists",
       "an API token with this name already exists"},
      {{"--name", other, "--scope", "account.list", "--expires-in-days=-1"},
       "invalid_expires_in_days",
       "--expires-in-days must be positive"},
      {{"--name", other, "--scope", "account.purge"}, "invalid_scope", "unknown scope entry \"account.purge\""},
      {{"--name", other, "--scope", "account.list", "--expires-in-days", "3000000"},
       "invalid_expires_in_days",
       "--expires-in-days is too large: the expiry must fall before the year 10000"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args{"apiToken", "create"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    json failed = runJSON(args, 1);
    EXPECT_EQ(keyOf(failed), r.key) << failed.dump();
    EXPECT_EQ(msgOf(failed), r.msg);
  }
  // The refused duplicate asked for `quota.usage`; one row with the old scope shows that it
  // neither added nor overwrote anything.
  EXPECT_EQ(rowsNamed(name), 1);
  EXPECT_EQ(rowsNamed(other), 0);
  EXPECT_EQ(column("SELECT scope FROM api_tokens WHERE name = ?", name), "account.list,package.*");

  // 2,900,000 calendar days from today (UTC), counted without a clock that
  // would end in 2262.
  const std::string far = tokenName("far");
  ASSERT_TRUE(
      item(runJSON({"apiToken", "create", "--name", far, "--scope", "quota.usage", "--expires-in-days", "2900000"}),
           "api_token")
          .is_object());
  // DATEDIFF compares only the date parts, so the time of day in `expired_at` does not change the
  // count. The 2,900,000 days are about 7,940 years, still before year 10000.
  EXPECT_EQ(column("SELECT DATEDIFF(expired_at, UTC_DATE()) FROM api_tokens WHERE name = ?", far), "2900000");

  json deleted = runJSON({"apiToken", "delete", "--name", name});
  EXPECT_EQ(item(deleted, "api_token")["name"], name) << deleted.dump();
  EXPECT_EQ(keyOf(runJSON({"apiToken", "delete", "--name", name}, 1)), "api_token_not_found");
}

// One token goes through its whole life here: unused, used, expired, revoked. The steps depend on
// that order, since each changes the row the next one reads.
TEST_F(APIE2E, CallsThroughTheAPISocketRunAsTheToken) {
  const std::string name = tokenName("billing");
  const std::string token = createToken(name, "account.list,package.*");
  ASSERT_FALSE(token.empty());
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // COALESCE turns a null into the text NULL, so "never used" can be compared and differs from
  // "<no row>".
  const std::string lastUsed = "SELECT COALESCE(last_used_at, 'NULL') FROM api_tokens WHERE name = ?";
  ASSERT_EQ(column(lastUsed, name), "NULL");

  // The child's own envelope, both when it succeeds and when it fails.
  std::string raw;
  json doc = apiCall(token, "account", "list", json::array(), &raw);
  EXPECT_EQ(doc["success"], true) << raw;
  EXPECT_TRUE(doc["results"].contains("account")) << raw;
  EXPECT_NE(column(lastUsed, name), "NULL");
  // The token's `package.*` covers this call, so the failure comes from the package command itself
  // and not from a scope refusal.
  doc = apiCall(token, "package", "delete", {"--name=nosuch"});
  EXPECT_EQ(keyOf(doc), "package_not_found") << doc.dump();

  // api exec's own refusals.
  EXPECT_EQ(keyOf(apiCall(token, "access", "list")), "command_not_permitted");
  // The users table may already hold rows, so the count is compared before and after instead of
  // with a fixed number.
  const auto operators = db_.query("SELECT COUNT(*) FROM users");
  ASSERT_TRUE(operators);
  for (const char* command : {"user", "apiToken"}) {
    doc = apiCall(token, command, "create", {"--name=made-by-api", "--username=madebyapi", "--scope=account.*"});
    EXPECT_EQ(keyOf(doc), "unknown_command");
    EXPECT_EQ(msgOf(doc), std::string("unknown command \"") + command + "\"");
  }
  EXPECT_EQ(rowsNamed("made-by-api"), 0);
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM users")->rows[0].str(0), operators->rows[0].str(0));

  // A bare "--" would end the child's flags, so that the actor and output
  // mode appended after it became ignored words.
  doc = apiCall(token, "package", "list", {"--actor=admin:boss", "--"});
  EXPECT_EQ(keyOf(doc), "invalid_args");
  EXPECT_EQ(msgOf(doc), "arguments must be --flag=value strings");

  // A flag without its value stops the child's parser before --output=json:
  // its text failure is no envelope, and nothing is made.
  const std::string creator = tokenName("creator");
  // The scope must cover `account.create`; otherwise the call would be refused before the child's
  // parser saw the flags.
  const std::string creatorToken = createToken(creator, "account.*");
  const std::string username = "apie2e" + db::NewID().substr(0, 8);
  cleanup_->account(username);
  doc = apiCall(creatorToken, "account", "create", {"--username=" + username, "--actor=admin:boss", "--email"});
  EXPECT_EQ(keyOf(doc), "api_exec_failed") << doc.dump();
  EXPECT_EQ(msgOf(doc), "the command returned an unreadable answer");
  EXPECT_EQ(column("SELECT COUNT(*) FROM accounts WHERE username = ?", username), "0");

  // Expired a second ago on the database's clock: refused, last use kept.
  ASSERT_TRUE(
      db_.exec("UPDATE api_tokens SET last_used_at = '2001-01-01 00:00:00', "
               "expired_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE name = ?",
               {name}));
  EXPECT_EQ(keyOf(apiCall(token, "account", "list")), "token_expired");
  EXPECT_EQ(column(lastUsed, name), "2001-01-01 00:00:00");

  // Revoked: the next call finds no token.
  ASSERT_EQ(keyOf(runJSON({"apiToken", "delete", "--name", name})), "<success>");
  EXPECT_EQ(keyOf(apiCall(token, "account", "list")), "invalid_token");
}

TEST_F(APIE2E, APhpFrontCallsLikeTheHTTPAPIDoes) {
  PELMORA_REQUIRE_TOOL("php");
  const std::string name = tokenName("php");
  const std::string token = createToken(name, "package.list");
  ASSERT_NO_FATAL_FAILURE(startBroker());
  // Closing only the write side marks the end of the request while the answer can still be read.
  // The empty PHP array encodes as `[]`, the same list form `apiCall` sends by default.
  const char* script = R"php(
$s = stream_socket_client("unix:///run/pelmora/api.sock", $errno, $errstr, 5);
if (!$s) { fwrite(STDERR, "$errstr\n"); exit(2); }
$req = ["token" => trim(fgets(STDIN)), "command" => "package", "action" => "list", "args" => [], "remote_ip" => "198.51.100.7"];
fwrite($s, json_encode(["args" => ["api", "exec"], "stdin" => json_encode($req)]));
stream_socket_shutdown($s, STREAM_SHUT_WR);
echo stream_get_contents($s);
)php";
  // The token on standard input: never in an argument list others can read.
  support::ProcessOptions withToken;
  // The script reads one line with fgets and trims it, so the newline does not become part of the
  // token.
  withToken.stdinData = token + "\n";
  auto php = support::runProcess("runuser", {"-u", "pelmora-api", "--", "php", "-r", script}, withToken);
  // The script exits with 2 when it cannot connect, and the reason is then in `err`.
  ASSERT_EQ(php.status, 0) << php.err;
  json doc = json::parse(php.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << php.out;
  EXPECT_EQ(doc["success"], true) << php.out;
  EXPECT_TRUE(doc["results"].contains("package")) << php.out;
  EXPECT_NE(column("SELECT COALESCE(last_used_at, 'NULL') FROM api_tokens WHERE name = ?", name), "NULL");
}

}  // namespace
}  // namespace pelmora::api_e2e
