// The rendered rulesets against the real nft, only ever inside network
// namespaces the test makes: the host's own tables are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/file.h"
#include "internal/firewall/firewall.h"
#include "support/db/testdb.h"
#include "support/firewall_rulesets.h"
#include "support/host/netns.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::firewall {
namespace {

namespace fs = std::filesystem;

// A fixed script in a network namespace of its own: check the file, load it
// twice (its head replaces the table the first load made), list the table.
support::ProcessResult checkLoadTwiceAndList(const fs::path& file) {
  return support::runProcess(
      "unshare",
      {"--net", "--", "/bin/sh", "-c",
       "nft -c -f \"$1\" && nft -f \"$1\" && nft -f \"$1\" && nft list table inet pelmora", "sh", file.string()});
}

TEST(FirewallNft, EveryRenderedRulesetChecksAndLoadsTwice) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("nft");
  PELMORA_REQUIRE_TOOL("unshare");
  support::Scratch tmp;
  for (const support::RulesetGolden& g : support::rulesetGoldens()) {
    const fs::path file = tmp.at(std::string(g.name) + ".conf");
    std::ofstream(file, std::ios::binary) << g.want;
    auto r = checkLoadTwiceAndList(file);
    EXPECT_EQ(r.status, 0) << g.name << ": " << r.out << r.err;
    for (const char* set : {"set allow4", "set allow6", "set deny4", "set deny6", "chain input"})
      EXPECT_NE(r.out.find(set), std::string::npos) << g.name << ": " << r.out;
  }
}

// Sync through the real loader, in namespace A of a pair: the kernel's table
// follows the rows, and without nft the failure names the final path while
// the file stays the last one loaded.
class FirewallSyncNft : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    PELMORA_REQUIRE_TOOL("nft");
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    ASSERT_TRUE(handle().multi("DELETE FROM firewall_ports; DELETE FROM firewall_ips"));
    // The real loader, run from inside A (a child inherits the namespace of
    // the thread that starts it); the database stays reached from outside.
    const std::string a = net_.pathA();
    host_ = Host{.rulesetPath = tmp_.at("nftables-pelmora.conf").string(),
                 .lockPath = tmp_.at("lock").string(),
                 .load = [a](const std::string& file, const std::string& shownAs) -> Status {
                   support::ThreadInNetns in(a);
                   if (!in.ok()) return fail("could not enter " + a);
                   return LoadRuleset(file, shownAs);
                 }};
  }
  void TearDown() override { support::releasePrivateMounts(); }

  std::string listA() {
    auto r = net_.runInA({"nft", "list", "table", "inet", "pelmora"});
    return r.status == 0 ? r.out : "<no table: " + r.err + ">";
  }

  support::Scratch tmp_;
  support::NetnsPair net_;
  Host host_;
};

TEST_F(FirewallSyncNft, TheKernelFollowsTheRowsAndAMissingNftKeepsTheFile) {
  ASSERT_EQ(net_.error(), "");
  ASSERT_TRUE(AddIP(handle(), "192.0.2.3", "allow", "", "", host_));
  ASSERT_TRUE(AddIP(handle(), "2001:db8::/64", "deny", "", "", host_));
  ASSERT_TRUE(SetPort(handle(), "ftp-data", false, "", host_));
  const std::string listed = listA();
  EXPECT_NE(listed.find("192.0.2.3"), std::string::npos) << listed;
  EXPECT_NE(listed.find("2001:db8::/64"), std::string::npos) << listed;
  EXPECT_NE(listed.find("tcp dport 2100-2139 drop"), std::string::npos) << listed;
  struct stat st {};
  ASSERT_EQ(::stat(host_.rulesetPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string loaded = *readWholeFile(host_.rulesetPath);

  // nft is looked up on PATH, which always holds /usr/sbin: a file there
  // that can't run is a host without nft.
  const fs::path stub = tmp_.at("not-nft");
  std::ofstream(stub) << "";
  ::chmod(stub.c_str(), 0644);
  std::map<std::string, fs::path> binds;
  for (const char* where : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
    if (::access(where, F_OK) == 0) binds[fs::canonical(where).string()] = stub;
  ASSERT_EQ(support::privateMounts(binds), "");
  ASSERT_FALSE(AddIP(handle(), "198.51.100.0/24", "deny", "", "", host_));
  ASSERT_FALSE(SetPort(handle(), "webdav", false, "", host_));
  auto synced = Sync(handle(), host_);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message().rfind("nft -f " + host_.rulesetPath + ": ", 0), 0u) << synced.error().message();
  EXPECT_EQ(*readWholeFile(host_.rulesetPath), loaded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ips WHERE ip = '198.51.100.0/24'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM firewall_ports WHERE name = 'webdav' AND enabled = 0"), 1);

  support::releasePrivateMounts();
  ASSERT_TRUE(Sync(handle(), host_));
  EXPECT_NE(listA().find("tcp dport 2078 drop"), std::string::npos);
}

// nft names the file it read in each error: a refused load names the
// ruleset's own path, never the staged temporary beside it, which is gone
// by the time an operator reads the message.
TEST_F(FirewallSyncNft, ARefusedLoadNamesTheRulesetNotItsTemporary) {
  ASSERT_EQ(net_.error(), "");
  const std::string staged = tmp_.at(".nftables-pelmora.conf.tmp-AbC123").string();
  std::ofstream(staged) << "table inet pelmora {\n  chain input {\n    tcp dport nonsense drop\n  }\n}\n";
  auto loaded = host_.load(staged, host_.rulesetPath);
  ASSERT_FALSE(loaded);
  const std::string msg = loaded.error().message();
  EXPECT_EQ(msg.rfind("nft -f " + host_.rulesetPath + ": exit status 1: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(host_.rulesetPath + ":3:"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(".tmp-"), std::string::npos) << msg;
}

}  // namespace
}  // namespace pelmora::firewall
