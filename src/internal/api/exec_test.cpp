/*
 * Checks the steps on either side of the database without a database or a child. The first test
 * gives Exec an opener that fails, so the outcome is either the first check that refused the
 * request or "db down", which shows that the checks were passed; a counter proves that the runner
 * was not reached. The second test calls childArgs directly and compares the complete argument
 * list, which fixes both its order and the cleaning of the address.
 */
#include "internal/api/exec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/report_text.h"

namespace pelmora::api {
namespace {

using testsupport::outcome;

// An opener that fails and a runner that must never be reached: every
// request that passes the argument checks stops at the database.
ExecDeps unreachableDB(int& runs) {
  return {.open = [] { return Result<db::Handle>(std::unexpected(Error("db down"))); },
          .run = [&runs](const std::vector<std::string>&) -> Result<std::string> {
            // The caller's counter is held by reference and has to outlive the returned ExecDeps.
            ++runs;
            return std::string("{\"success\": true}");
          }};
}

// Passing {} as args gives JSON null, not an empty list; Exec takes that as no arguments.
std::string requestJSON(const std::string& command, const std::string& action, const nlohmann::json& args) {
  return nlohmann::json{{"token", "t"}, {"command", command}, {"action", action}, {"args", args}}.dump();
}

// Blanks after the closing brace are still valid JSON, so only the size changes. n must not be
// below the length of the bare request, or the unsigned subtraction wraps.
std::string paddedTo(std::size_t n) {
  std::string r = requestJSON("account", "list", nlohmann::json::array());
  r.append(n - r.size(), ' ');
  return r;
}

// The order is read failure or size, JSON shape, known command, number of arguments, form of the
// arguments, database. Some cases break two rules at once to fix it: user create with name=x must
// report the unknown command, not the argument.
TEST(APIExec, ChecksRunInOrderAndArgumentErrorsComeBeforeTheDatabase) {
  const std::string tooLarge = "validation_error/invalid_request/the request is unreadable or too large";
  const std::string notJSON = "validation_error/invalid_request/the request is not valid JSON";
  const std::string badArgs = "validation_error/invalid_args/arguments must be --flag=value strings";
  const std::string tooMany = "validation_error/invalid_args/too many arguments";
  const std::string reachedDB = "db_error/connection_failed/db down";
  auto unknown = [](const std::string& q) { return "not_found/unknown_command/unknown command " + q; };
  // Makes n arguments, the last one chosen by the caller: flags(21, "name=x") is 20 good flags and
  // a bad one, so it is over the count and malformed together, and the count must be reported.
  auto flags = [](std::size_t n, const std::string& last = "--x=1") {
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 1; i < n; ++i) a.push_back("--f" + std::to_string(i) + "=v");
    if (n) a.push_back(last);
    return a;
  };
  // The length limit counts the dashes: 2 + 1022 = 1024 bytes pass and 2 + 1023 are refused. The
  // NUL case gives its length, 6, because the string would otherwise end at the NUL.
  struct {
    const char* name;
    // A Result, because reading the request may itself have failed; the cause, EIO, does not
    // appear in the answer.
    Result<std::string> input;
    std::string want;
  } cases[] = {
      {"exactly the limit is read", paddedTo(65'536), reachedDB},
      {"one byte over", paddedTo(65'537), tooLarge},
      {"a read failure", std::unexpected(Error("read stdin: EIO")), tooLarge},
      {"not JSON", std::string("{\"command\":"), notJSON},
      {"not an object", std::string("[]"), notJSON},
      {"args not a list", std::string(R"({"command":"account","action":"list","args":"--x=1"})"), notJSON},
      {"a number as token", std::string(R"({"token":1,"command":"account","action":"list"})"), notJSON},
      {"absent and null keys are empty", std::string(R"({"command":"account","action":"list","args":null})"),
       reachedDB},
      {"unknown keys ignored", std::string(R"({"command":"quota","action":"usage","x":[1]})"), reachedDB},
      {"action off the list", requestJSON("account", "purge", {}), unknown("\"account\"")},
      {"operators", requestJSON("user", "create", {}), unknown("\"user\"")},
      {"token management", requestJSON("apiToken", "create", {}), unknown("\"apiToken\"")},
      {"backup", requestJSON("backup", "database", {}), unknown("\"backup\"")},
      {"customer space", requestJSON("portal", "login", {}), unknown("\"portal\"")},
      {"empty command", requestJSON("", "", {}), unknown("\"\"")},
      {"quoted like %q", requestJSON("a\"b\n", "list", {}), unknown("\"a\\\"b\\n\"")},
      {"unknown command before bad arguments", requestJSON("user", "create", {"name=x"}), unknown("\"user\"")},
      {"20 arguments", requestJSON("account", "create", flags(20)), reachedDB},
      {"21 arguments", requestJSON("account", "create", flags(21)), tooMany},
      {"count before shape", requestJSON("account", "create", flags(21, "name=x")), tooMany},
      {"a bare --", requestJSON("account", "list", {"--actor=admin:boss", "--"}), badArgs},
      {"--output=text", requestJSON("account", "list", {"--output=text"}), badArgs},
      {"--output alone", requestJSON("account", "list", {"--output"}), badArgs},
      {"a flag that begins like --output", requestJSON("account", "list", {"--outputs=1"}), badArgs},
      {"not a flag", requestJSON("account", "list", {"name=x"}), badArgs},
      {"one dash", requestJSON("account", "list", {"-x"}), badArgs},
      {"1024 bytes", requestJSON("account", "list", {"--" + std::string(1022, 'a')}), reachedDB},
      {"1025 bytes", requestJSON("account", "list", {"--" + std::string(1023, 'a')}), badArgs},
      {"line feed", requestJSON("account", "list", {"--a=\nb"}), badArgs},
      {"carriage return", requestJSON("account", "list", {"--a=\rb"}), badArgs},
      {"NUL", requestJSON("account", "list", {std::string("--a=\0b", 6)}), badArgs},
      {"a flag without a value passes", requestJSON("account", "list", {"--email"}), reachedDB},
      {"--actor passes (the appended one wins)", requestJSON("account", "list", {"--actor=admin:boss"}), reachedDB},
  };
  for (const auto& c : cases) {
    int runs = 0;
    EXPECT_EQ(outcome(Exec(unreachableDB(runs), c.input)), c.want) << c.name;
    EXPECT_EQ(runs, 0) << c.name;
  }
}

TEST(APIExec, TheChildIsAttributedToTheTokenAndItsAddressIsCleaned) {
  // An address that does not pass is replaced by an empty value as a whole, not trimmed: a
  // trailing carriage return loses the address too. One that passes keeps its spelling, so
  // 2001:DB8::1 stays in capitals.
  struct {
    const char* name;
    std::string remoteIP;
    std::string want;
  } cases[] = {
      {"IPv4", "203.0.113.9", "--client-ip=203.0.113.9"},
      {"IPv6 as written", "2001:DB8::1", "--client-ip=2001:DB8::1"},
      {"IPv6 with a zone", "fe80::1%eth0", "--client-ip=fe80::1%eth0"},
      {"empty", "", "--client-ip="},
      {"line feed", "203.0.113.9\nforged=1", "--client-ip="},
      {"carriage return", "203.0.113.9\r", "--client-ip="},
      {"NUL", std::string("203.0.113.9\0x", 13), "--client-ip="},
      {"with a port", "203.0.113.9:443", "--client-ip="},
      {"a host name", "example.org", "--client-ip="},
      {"a zone on IPv4", "203.0.113.9%eth0", "--client-ip="},
      {"a zone of 16 bytes", "fe80::1%" + std::string(16, 'a'), "--client-ip="},
      {"a zone with a blank", "fe80::1%a b", "--client-ip="},
  };
  for (const auto& c : cases) {
    Request req{
        .Command = "account", .Action = "list", .Args = {"--actor=admin:boss", "--username=x"}, .RemoteIP = c.remoteIP};
    // The caller's --actor stays in, the token's comes after it, and --output=json is last.
    const std::vector<std::string> want = {
        "account", "list", "--actor=admin:boss", "--username=x", "--actor=api:billing", c.want, "--output=json"};
    EXPECT_EQ(childArgs(req, "billing"), want) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::api
