// The package and quota commands of the built executable against the
// installed system (its pelmora.conf and the MariaDB on 127.0.0.1:3306).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/fakes/quota_fake_tools.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"

namespace pelmora {
namespace {

using nlohmann::json;
using support::ProcessOptions;
using support::ProcessResult;
using support::runPelmora;

constexpr const char* kInstalledConf = "/tarnvale/pelmora/config/pelmora.conf";

// The raw result stays beside the document so that a failed expectation can print what the command
// wrote.
struct Ran {
  ProcessResult r;
  json j;
};

// The options pass straight through to the process, which is how a quota test gives the child its
// own PATH.
Ran pelmora(std::vector<std::string> args, const ProcessOptions& opts = {}) {
  args.push_back("--output=json");
  Ran run{runPelmora(args, opts), nullptr};
  run.j = json::parse(run.r.out, nullptr, false);
  return run;
}

// The single item of a successful result under `key`.
json only(const Ran& run, const std::string& key) {
  EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  // The discarded check comes first because value() throws on anything that is not an object. A
  // failed run gives null, which the is_object() assertions in the tests catch.
  if (run.j.is_discarded() || !run.j.value("success", false)) return nullptr;
  const json& items = run.j["results"][key];
  EXPECT_EQ(items.size(), 1u) << run.r.out;
  // The size expectation above does not stop the function, so an empty list must be handled before
  // items[0] is read.
  return items.empty() ? json() : items[0];
}

void expectError(const Ran& run, const std::string& code, const std::string& key, const std::string& msg) {
  EXPECT_EQ(run.r.status, 1) << run.r.out << run.r.err;
  // A fatal assertion leaves this helper but not the test that called it; the later steps of the
  // test still run.
  ASSERT_FALSE(run.j.is_discarded()) << run.r.out;
  EXPECT_EQ(run.j["success"], false);
  EXPECT_EQ(run.j["errors"]["code"], code) << run.r.out;
  EXPECT_EQ(run.j["errors"]["key"], key) << run.r.out;
  EXPECT_EQ(run.j["errors"]["msg"], msg) << run.r.out;
}

std::vector<std::string> protocolNames(const json& item) {
  std::vector<std::string> out;
  for (const json& p : item["protocols"]) out.push_back(p["protocol"]);
  return out;
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(::access(kInstalledConf, R_OK) == 0,
                    std::string(kInstalledConf) + " is missing: run scripts/setup to install the system");
    std::random_device rd;
    name_ = "e2e-pkg-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
  }
  void TearDown() override {
    // An empty name means SetUp stopped before choosing one. The result is ignored because many
    // cases leave no package behind, and the delete is then refused.
    if (!name_.empty()) (void)runPelmora({"package", "delete", "--name", name_});
  }
  std::string name_;
};

TEST_F(Installed, PackageLifecycle) {
  // Protocols come back in display order, whatever order they were given in.
  Ran created = pelmora({"package", "create", "--name", name_, "--protocols", "webdav, sftp:2 ,ftp:3",
                         "--max-shares", "0", "--up-kbps", "640"});
  json c = only(created, "package");
  ASSERT_TRUE(c.is_object()) << created.r.out;
  EXPECT_EQ(c["name"], name_);
  // disk_mb, max_accesses and down_kbps were not given, so these are the defaults. max_shares was
  // given as 0 and must stay 0 rather than fall back to a default.
  EXPECT_EQ(c["disk_mb"], 10240);
  EXPECT_EQ(c["max_accesses"], 10);
  EXPECT_EQ(c["max_shares"], 0);
  EXPECT_EQ(c["down_kbps"], 0);
  EXPECT_EQ(c["up_kbps"], 640);
  // The blanks around "sftp:2 " in the input are tolerated, and the number after the colon is not
  // part of the name.
  EXPECT_EQ(protocolNames(c), (std::vector<std::string>{"sftp", "ftp", "webdav"}));
  // The item starts with "id"; nested items are written with keys in byte order.
  const std::string& out = created.r.out;
  // Parsing loses indentation and key order, so the layout is checked on the raw text.
  EXPECT_NE(out.find("      {\n        \"id\": \""), std::string::npos) << out;
  // The 2 comes from "sftp:2" in the create call: the number after the colon is that protocol's
  // own limit.
  EXPECT_NE(out.find("{\n            \"max_accesses\": 2,\n            \"protocol\": \"sftp\"\n          }"),
            std::string::npos)
      << out;

  expectError(pelmora({"package", "create", "--name", name_}), "conflict", "package_already_exists",
              "package \"" + name_ + "\" already exists");

  Ran listed = pelmora({"package", "list"});
  ASSERT_EQ(listed.r.status, 0) << listed.r.out << listed.r.err;
  // Starts as null, so the is_object() assertion fails if the package is not in the list. Other
  // packages may be listed too.
  json mine;
  for (const json& p : listed.j["results"]["package"])
    if (p["name"] == name_) mine = p;
  ASSERT_TRUE(mine.is_object()) << listed.r.out;
  EXPECT_EQ(mine["id"], c["id"]);
  EXPECT_EQ(mine["accounts"], 0);
  EXPECT_EQ(mine["up_kbps"], 640);
  EXPECT_EQ(protocolNames(mine), (std::vector<std::string>{"sftp", "ftp", "webdav"}));
  // Date and time to the second take 19 characters; a fraction or a zone suffix would fail here.
  EXPECT_EQ(mine["created_at"].get<std::string>().size(), 19u);

  // Only the flags given change, also when given as 0.
  Ran updated = pelmora({"package", "update", "--name", name_, "--up-kbps", "0", "--max-accesses", "4"});
  json u = only(updated, "package");
  ASSERT_TRUE(u.is_object()) << updated.r.out;
  EXPECT_EQ(u["disk_mb"], 10240);
  EXPECT_EQ(u["max_accesses"], 4);
  EXPECT_EQ(u["quota_enforced"], true);  // no account: nothing to apply
  EXPECT_EQ(protocolNames(u), (std::vector<std::string>{"sftp", "ftp", "webdav"}));

  // --protocols given empty: all protocols.
  u = only(pelmora({"package", "update", "--name", name_, "--protocols", ""}), "package");
  EXPECT_EQ(protocolNames(u),
            (std::vector<std::string>{"sftp", "scp", "rsync", "ftp", "smb", "webdav", "s3", "rest"}));

  Ran relisted = pelmora({"package", "list"});
  for (const json& p : relisted.j["results"]["package"])
    if (p["name"] == name_) mine = p;
  // If the second listing lacked the package, mine would still hold the first one's 640 and this
  // would fail.
  EXPECT_EQ(mine["up_kbps"], 0);
  EXPECT_EQ(mine["max_accesses"], 4);
  EXPECT_EQ(mine["max_shares"], 0);

  // Text mode prints the message line.
  ProcessResult text = runPelmora({"package", "delete", "--name", name_});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "package \"" + name_ + "\" deleted\n");
  // A repeated delete is an error, not a silent success.
  expectError(pelmora({"package", "delete", "--name", name_}), "not_found", "package_not_found",
              "no package named \"" + name_ + "\"");
  expectError(pelmora({"package", "update", "--name", name_, "--disk-mb", "5"}), "not_found", "package_not_found",
              "no package named \"" + name_ + "\"");
}

TEST_F(Installed, PackageRefusals) {
  // The empty entry between the two commas is reported as a protocol with an empty name instead of
  // being skipped.
  expectError(pelmora({"package", "create", "--name", name_, "--protocols", "sftp,,ftp"}), "validation_error",
              "invalid_protocols", "unknown protocol \"\" in --protocols");
  // 4294967296 is 2^32, one more than an unsigned 32-bit value holds. In a protocol entry it is
  // refused as not being a number, while --max-shares below names the highest value.
  expectError(pelmora({"package", "create", "--name", name_, "--protocols", "ftp:4294967296"}), "validation_error",
              "invalid_protocols", "\"ftp:4294967296\": the limit must be a number");
  // Zero is refused for this limit, although --max-shares and --up-kbps accept it in
  // PackageLifecycle.
  expectError(pelmora({"package", "create", "--name", name_, "--disk-mb", "0"}), "validation_error",
              "invalid_package_limit", "--disk-mb and --max-accesses must be greater than 0");
  expectError(pelmora({"package", "create", "--name", name_, "--max-shares", "4294967296"}), "validation_error",
              "invalid_package_limit", "limits must be at most 4294967295");
  expectError(pelmora({"package", "create", "--name", "Upper"}), "validation_error", "invalid_package_name",
              "package name must be 1-64 characters of a-z, 0-9, _ or -");
  // No package of this name exists here, yet the answer is nothing_to_update: the flags are
  // checked before the package is looked up.
  expectError(pelmora({"package", "update", "--name", name_}), "validation_error", "nothing_to_update",
              "give --disk-mb, --max-accesses and/or --protocols");
  expectError(pelmora({"package", "update", "--disk-mb", "1"}), "validation_error", "package_name_required",
              "--name is required");
  expectError(pelmora({"package", "delete"}), "validation_error", "package_name_required", "--name is required");
  // In text mode the refusal goes to standard error and standard output stays empty, so a script
  // reading the output gets nothing.
  ProcessResult text = runPelmora({"package", "update", "--name", name_, "--max-accesses", "0"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Error: --disk-mb and --max-accesses must be greater than 0\n");
}

// These machines have no kernel quota support: every command carries on
// without quotas.
TEST_F(Installed, QuotaCommandsWithoutQuotaSupport) {
  json st = only(pelmora({"quota", "status"}), "quota");
  EXPECT_EQ(st["enforced"], false) << st;

  Ran usage = pelmora({"quota", "usage"});
  ASSERT_EQ(usage.r.status, 0) << usage.r.out << usage.r.err;
  // Null keeps "not measured" apart from a real usage of 0. With no accounts the loop has nothing
  // to check.
  for (const json& a : usage.j["results"]["quota"]) EXPECT_TRUE(a["used_mb"].is_null()) << a;

  // With accounts "enforced" is false; without any there was nothing to
  // apply (other tests may add accounts meanwhile, so either may show).
  json sync = only(pelmora({"quota", "sync"}), "quota");
  EXPECT_EQ(sync["applied"], 0);
  EXPECT_TRUE(sync["enforced"].is_boolean()) << sync;

  Ran check = pelmora({"quota", "check"});
  // Comparing the whole object also rules out extra fields, such as the "flagged" count seen when
  // quotas are on.
  EXPECT_EQ(only(check, "quota"), json({{"checked", 0}}));
  ProcessResult text = runPelmora({"quota", "check"});
  EXPECT_EQ(text.out, "disk quotas are not enabled on this server: nothing to check\n");
}

// The enforced path through the real tools' names: stand-ins first on PATH.
TEST_F(Installed, QuotaCommandsWithToolsOnPath) {
  quota::FakeTools tools;
  ASSERT_TRUE(tools.ready());
  ProcessOptions opts;
  opts.env = {"PATH=" + tools.path()};

  json st = only(pelmora({"quota", "status"}, opts), "quota");
  EXPECT_EQ(st, json({{"enforced", true}, {"mount", "/home"}}));
  EXPECT_EQ(runPelmora({"quota", "status"}, opts).out, "enforced: true\n");

  // Drops what the status commands logged, so that the count below covers the sync alone.
  tools.clearCalls();
  json sync = only(pelmora({"quota", "sync"}, opts), "quota");
  EXPECT_EQ(sync["enforced"], true);
  size_t setquotas = 0;
  const std::string calls = tools.calls();
  // Counts the setquota calls in the log. The number of accounts on the system is not known here,
  // so "applied" is compared with the calls made; with no accounts both are 0.
  for (size_t at = calls.find("setquota -u "); at != std::string::npos; at = calls.find("setquota -u ", at + 1))
    setquotas++;
  EXPECT_EQ(sync["applied"], setquotas) << calls;

  // repquota knows only root here: every account is listed, none has usage,
  // and none is flagged.
  Ran usage = pelmora({"quota", "usage"}, opts);
  ASSERT_EQ(usage.r.status, 0) << usage.r.out << usage.r.err;
  for (const json& a : usage.j["results"]["quota"]) EXPECT_TRUE(a["used_mb"].is_null()) << a;
  json check = only(pelmora({"quota", "check"}, opts), "quota");
  EXPECT_EQ(check["flagged"], 0);
  // Shows that the check read its figures from repquota, in CSV form and for the mount that status
  // reported.
  EXPECT_NE(tools.calls().find("repquota -u -O csv /home\n"), std::string::npos);

  // With columns missing, the check must fail and name the ones it found, rather than pass as if
  // no account had any usage.
  tools.repquota("User,BlockUsed\nroot,1\n");
  expectError(pelmora({"quota", "check"}, opts), "system_error", "quota_read_failed",
              "unexpected repquota columns: [User BlockUsed]");
}

}  // namespace
}  // namespace pelmora
