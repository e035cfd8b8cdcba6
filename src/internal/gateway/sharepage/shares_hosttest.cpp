#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/require.h"
#include "support/gateway/sharepage_fixture.h"

namespace pelmora::gateway::sharepage {
namespace {

// The link's files are read as the account: what its owner could not read
// is not handed out, whatever the daemon itself may read.
TEST(SharesHost, FilesAreReadUnderTheAccountsIdentity) {
  PELMORA_REQUIRE(::geteuid() == 0, "needs root (the identity switch)");
  testsupport::ShareFixture f(true);
  std::filesystem::permissions(f.root, std::filesystem::perms(0755));
  std::filesystem::permissions(f.root / "alice", std::filesystem::perms(0755));
  const std::string token = "HostTokenHostTokenHostToken0123456789abc";
  auto& l = f.addLink(token, "docs");
  f.links[token].acct.UID = 65534;
  f.links[token].acct.GID = 65534;
  (void)l;
  f.write("docs/open.txt", "open");
  f.write("docs/private.txt", "private");
  std::filesystem::permissions(f.storage, std::filesystem::perms(0755));
  std::filesystem::permissions(f.storage / "docs", std::filesystem::perms(0755));
  std::filesystem::permissions(f.storage / "docs" / "open.txt", std::filesystem::perms(0644));
  std::filesystem::permissions(f.storage / "docs" / "private.txt", std::filesystem::perms(0600));

  EXPECT_EQ(f.serve("GET", "/s/" + token + "/get?p=open.txt").body, "open");
  EXPECT_EQ(f.serve("GET", "/s/" + token + "/get?p=private.txt").code, 404);
  auto page = f.serve("GET", "/s/" + token);
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("open.txt"), std::string::npos);
  // The zip leaves out what the account cannot open.
  auto zip = f.serve("GET", "/s/" + token + "/zip");
  EXPECT_EQ(zip.code, 200);
  EXPECT_FALSE(zip.aborted);
  EXPECT_NE(zip.body.find("open.txt"), std::string::npos);
  EXPECT_EQ(zip.body.find("private.txt"), std::string::npos);
  // A folder the account cannot enter is a missing one.
  std::filesystem::permissions(f.storage / "docs", std::filesystem::perms(0700));
  EXPECT_EQ(f.serve("GET", "/s/" + token).code, 404);
}

}  // namespace
}  // namespace pelmora::gateway::sharepage
