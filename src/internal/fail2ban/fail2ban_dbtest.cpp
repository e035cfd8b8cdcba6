#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "internal/fail2ban/fail2ban.h"
#include "support/db/testdb.h"
#include "support/scratch.h"

namespace pelmora::fail2ban {
namespace {

namespace fs = std::filesystem;

const std::string kHead = "# managed by pelmora \u2014 do not edit by hand, see `pelmora ipban configure`\n";

class OverridesSync : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    ASSERT_TRUE(handle().exec("DELETE FROM ipban_overrides"));
  }
  std::string file() { return tmp_.at("jail.d/zz-pelmora-ipban.conf").string(); }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.at("jail.d"))) names.push_back(e.path().filename().string());
    return names;
  }
  support::Scratch tmp_;
};

TEST_F(OverridesSync, TheWholeTableInJailOrderWithOneMode) {
  fs::create_directories(tmp_.at("jail.d"));
  // A file an operator left private still ends as 0644: fail2ban reads it.
  std::ofstream(file()) << "old\n";
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(Sync(handle(), file()));
  EXPECT_EQ(readWholeFile(file()).value_or("<unreadable>"), kHead);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(handle().exec(
      "INSERT INTO ipban_overrides (id, jail, maxretry, findtime, bantime) VALUES "
      "('b', 'sshd', NULL, NULL, 600), ('a', 'pelmora-gateway', 3, 120, NULL)"));
  ASSERT_TRUE(Sync(handle(), file()));
  EXPECT_EQ(readWholeFile(file()).value_or("<unreadable>"),
            kHead + "\n[pelmora-gateway]\nmaxretry = 3\nfindtime = 120\n\n[sshd]\nbantime = 600\n");
  EXPECT_EQ(folder(), std::vector<std::string>{"zz-pelmora-ipban.conf"}) << "nothing left beside it";
}

TEST_F(OverridesSync, AFailureLeavesThePreviousFileAlone) {
  fs::create_directories(tmp_.at("jail.d"));
  std::ofstream(file()) << kHead << "\n[sshd]\nmaxretry = 4\n";
  const std::string before = readWholeFile(file()).value_or("");
  // A table that cannot be read: nothing is written.
  ASSERT_TRUE(handle().exec("RENAME TABLE ipban_overrides TO ipban_overrides_gone"));
  auto failed = Sync(handle(), file());
  ASSERT_TRUE(handle().exec("RENAME TABLE ipban_overrides_gone TO ipban_overrides"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(readWholeFile(file()).value_or(""), before);
  EXPECT_EQ(folder(), std::vector<std::string>{"zz-pelmora-ipban.conf"});
  // A folder that is not there: the failure, and no file.
  auto nowhere = Sync(handle(), tmp_.at("missing/zz-pelmora-ipban.conf").string());
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(fs::exists(tmp_.at("missing")));
}

}  // namespace
}  // namespace pelmora::fail2ban
