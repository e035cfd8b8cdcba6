// The `user` commands of the built executable against the installed system:
// an operator's password as the panel checks it (php's password_verify), the
// sign-in refusals byte for byte, and the second factor with codes from
// oathtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/runner/runner.h"
#include "internal/db/db.h"
#include "internal/db/row.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::operators_e2e {
namespace {

using nlohmann::json;
using support::ProcessOptions;
using support::ProcessResult;
using support::runPelmora;

// Drives the operator commands through the binary and checks each outcome against a second
// witness: php for the password hash, oathtool for the codes, and direct SQL for the stored
// columns. The fixture picks a random username in SetUp and deletes its rows in TearDown, so the
// tests run beside existing operators. The helpers hand back marker strings or a discarded JSON
// value when something fails, so the failure surfaces in the expectation that uses the result.
constexpr const char* kInstalledConf = "/tarnvale/pelmora/config/pelmora.conf";

ProcessResult pelmora(std::vector<std::string> args, const std::string& stdinData = "") {
  args.push_back("--output=json");
  return runPelmora(args, ProcessOptions{.stdinData = stdinData});
}

// The last argument turns exceptions off: output that is not JSON gives a discarded value.
json parse(const ProcessResult& r) { return json::parse(r.out, nullptr, false); }

// A tool that could not start and one that exited non-zero both come back as text starting with
// "<failed: ", which cannot be mistaken for normal output.
std::string run(std::vector<std::string> argv) {
  auto out = runner::system().run({.argv = std::move(argv)});
  return out && out->status == 0 ? out->out : "<failed: " + (out ? out->err : out.error().message()) + ">";
}

// -N sets the time oathtool calculates for, so a test gets the code of a later step without
// waiting. The trailing newline goes because callers add their own.
std::string oathtool(const std::string& secret, const std::string& when) {
  std::string c = run({"oathtool", "--totp", "-b", secret, "-N", when});
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

class OperatorsE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(::access(kInstalledConf, R_OK) == 0,
                    std::string(kInstalledConf) + " is missing: run scripts/setup to install the system");
    PELMORA_REQUIRE_TOOL("oathtool");
    PELMORA_REQUIRE_TOOL("php");
    auto h = db::Open();
    ASSERT_TRUE(h) << h.error().message();
    db_ = *h;
    std::random_device rd;
    // The process id and a random number keep parallel or repeated runs from meeting on one
    // username.
    name_ = "e2e-op-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, so the database may not have been opened.
    if (!db_.valid()) return;
    (void)db_.exec("DELETE FROM users WHERE username = ?", {name_});
    (void)db_.exec("DELETE FROM notifications WHERE type = 'totp_disabled' AND params = ?",
                   {"{\"username\":\"" + name_ + "\"}"});
    db_.close();
  }
  // The column name is pasted into the SQL, so pass fixed names. SQL NULL becomes the text "NULL"
  // and a missing row "<no row>", which keeps the two apart.
  std::string column(const std::string& col) {
    auto r = db::queryRow(db_, "SELECT COALESCE(" + col + ", 'NULL') FROM users WHERE username = ?", {name_});
    return r && *r ? (*r)->str(0) : "<no row>";
  }

  db::Handle db_;
  std::string name_;
};

TEST_F(OperatorsE2E, PasswordAndSignInRefusals) {
  auto created = pelmora({"user", "create", "--username", name_, "--email", name_ + "@example.org"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const std::string pw = parse(created)["results"]["user"][0]["password"];
  // Password and hash travel as arguments, so the $ signs in a hash need no escaping in the PHP
  // source.
  EXPECT_EQ(run({"php", "-r", "var_dump(password_verify($argv[1], $argv[2]));", pw, column("password")}),
            "bool(true)\n");

  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The name is matched without regard to case, and the answer carries it as stored, not as typed.
  auto ok = pelmora({"user", "verify", "--username=" + upper}, pw + "\n");
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(parse(ok)["results"]["user"][0]["username"], name_);
  EXPECT_EQ(parse(ok)["results"]["user"][0]["totp_enabled"], false);

  auto wrong = pelmora({"user", "verify", "--username", name_}, pw + "x\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("invalid_credentials"), std::string::npos) << wrong.out;
  auto unknown = pelmora({"user", "verify", "--username", name_ + "-nobody"}, pw + "\n");
  // The length 6 covers the NUL, "more" and the newline. Without it the string would end at the
  // NUL and the plain password would be sent.
  auto nul = pelmora({"user", "verify", "--username", name_}, pw + std::string("\0more\n", 6));
  // Disabled only now, so that the refusals above come from their input and not from the state.
  ASSERT_TRUE(db_.exec("UPDATE users SET state = 'disable' WHERE username = ?", {name_}));
  auto disabled = pelmora({"user", "verify", "--username", name_}, pw + "\n");
  for (const ProcessResult* r : {&unknown, &nul, &disabled}) {
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->out, wrong.out);
  }
}

TEST_F(OperatorsE2E, SecondFactorWithOathtoolCodes) {
  auto created = pelmora({"user", "create", "--username", name_, "--email", name_ + "@example.org"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;

  auto gen = pelmora({"user", "totpGenerate", "--username", name_});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  const std::string secret = parse(gen)["results"]["user"][0]["secret"];
  // Generating a secret stores nothing; the column is filled by totpEnable.
  EXPECT_EQ(column("totp"), "NULL");

  auto enabled = pelmora({"user", "totpEnable", "--username", name_}, secret + "\n" + oathtool(secret, "now") + "\n");
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  const std::string stored = column("totp");
  EXPECT_EQ(stored.size(), 80u);
  EXPECT_EQ(stored.find(secret), std::string::npos);

  // The confirming code was not recorded; the next check accepts it once.
  const std::string code = oathtool(secret, "now");
  // The same string is sent twice on purpose: a second oathtool call might return the next step's
  // code, which would be no reuse.
  auto first = pelmora({"user", "totpVerify", "--username", name_}, code + "\n");
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(parse(first)["results"]["user"][0]["username"], name_) << first.out;
  auto again = pelmora({"user", "totpVerify", "--username", name_}, code + "\n");
  EXPECT_EQ(parse(again)["errors"]["key"], "invalid_code") << again.out;
  // A reused code counts as a failed attempt.
  EXPECT_EQ(column("totp_failures"), "1");

  // The current step is already spent, so this takes the code of the next one, 30 seconds ahead.
  auto off = pelmora({"user", "totpDisable", "--username", name_}, oathtool(secret, "now + 30 seconds") + "\n");
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(column("totp"), "NULL");
  EXPECT_EQ(column("totp_last_step"), "0");
}

}  // namespace
}  // namespace pelmora::operators_e2e
