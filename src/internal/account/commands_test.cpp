// The checks the account commands make before they open the database, and
// the mount-table guard of the home removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/account/commands.h"

namespace pelmora::account {
namespace {

namespace fs = std::filesystem;

// Records whether a command got as far as opening the database.
struct CountingOpener {
  // Stays 0 when a command refuses its input by itself.
  int calls = 0;
  // The returned function keeps a pointer to this object, so the object must outlive it. It fails
  // on purpose: a command whose input passes its checks ends in "db_connect_failed".
  Opener fn() {
    return [this]() -> Result<db::Handle> {
      ++calls;
      return fail("no database in unit tests");
    };
  }
};

// The brackets set success and errors without a key apart from real keys, so neither can match an
// expected one by accident.
std::string keyOf(const Result<Report>& r) {
  if (r) return "<success>";
  return r.error().app() ? r.error().app()->key : "<not an AppError: " + r.error().message() + ">";
}

TEST(AccountChecks, RefusedBeforeTheDatabaseIsOpened) {
  Env env;
  struct Case {
    CreateRequest req;
    std::string key;
  };
  // The names break one rule each: two characters, a capital letter, a leading digit, and 33
  // characters.
  const Case cases[] = {
      {{.username = "ab", .email = "o@example.com"}, "invalid_username"},
      {{.username = "Acme1", .email = "o@example.com"}, "invalid_username"},
      {{.username = "1acme", .email = "o@example.com"}, "invalid_username"},
      {{.username = std::string(33, 'a'), .email = "o@example.com"}, "invalid_username"},
      {{.username = "acme1", .email = ""}, "invalid_email"},
      {{.username = "acme1", .email = "not an address"}, "invalid_email"},
      // An invalid name is reported before a missing e-mail.
      {{.username = "x", .email = ""}, "invalid_username"},
  };
  for (const Case& c : cases) {
    CountingOpener open;
    EXPECT_EQ(keyOf(Create(c.req, open.fn(), env)), c.key) << c.req.username << " / " << c.req.email;
    EXPECT_EQ(open.calls, 0);
  }

  // The other side of the length limit: 32 characters pass, so the command goes on and tries to
  // open the database exactly once.
  CountingOpener open;
  EXPECT_EQ(keyOf(Create({.username = std::string(32, 'a'), .email = "o@example.com"}, open.fn(), env)),
            "db_connect_failed");
  EXPECT_EQ(open.calls, 1);

  // The kind is compared exactly, so a capital letter or a trailing space is refused rather than
  // corrected.
  for (const char* kind : {"", "Panel", "password", "ssh "}) {
    CountingOpener o;
    EXPECT_EQ(keyOf(ResetPassword("acme1", kind, o.fn(), env)), "invalid_password_kind") << kind;
    EXPECT_EQ(o.calls, 0);
  }
  CountingOpener o;
  EXPECT_EQ(keyOf(Delete("", true, o.fn(), env)), "username_required");
  EXPECT_EQ(o.calls, 0);
}

TEST(AccountChecks, ConnectFailureIsDbConnectFailedWithTheDriverText) {
  Env env;
  CountingOpener open;
  auto r = List(open.fn(), env);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "db_error");
  EXPECT_EQ(r.error().app()->key, "db_connect_failed");
  EXPECT_EQ(r.error().app()->msg, "no database in unit tests");
}

class MountTable : public testing::Test {
 protected:
  // The fifth field of each line is the mount point. The kernel writes a space in it as \040, so
  // the third entry stands for "/home/bob x/data". The last line has no " - " separator and must
  // be passed over without failing the read.
  void SetUp() override {
    path_ = (fs::temp_directory_path() / ("pelmora-mounts-" + std::to_string(::getpid()))).string();
    std::ofstream out(path_);
    out << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "40 22 0:40 / /home/alice/storage rw,nosuid,nodev shared:20 - fuse.gocryptfs /home/alice/.vault rw\n"
        << "41 22 0:41 / /home/bob\\040x/data rw shared:21 - tmpfs tmpfs rw\n"
        << "42 22 0:42 / /home/carol rw shared:22 - tmpfs tmpfs rw\n"
        << "a line without the separator\n";
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

TEST_F(MountTable, FindsAMountAtOrBeneathTheFolderOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/alice", "/home/alice/storage"},
      {"/home/alice/", "/home/alice/storage"},
      {"/home/alice/storage", "/home/alice/storage"},
      {"/home/ali", ""},  // a prefix of a name is not a parent
      {"/home/bob x", "/home/bob x/data"},
      {"/home/carol", "/home/carol"},
      {"/home/dave", ""},
  };
  for (const auto& [dir, want] : cases) {
    // Success has two forms, a mount point or none; value_or turns "none" into the empty string
    // used in the table.
    auto r = mountBeneath(path_, dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value_or(""), want) << dir;
  }
}

TEST_F(MountTable, AnUnreadableTableIsAFailure) {
  // A table that cannot be read must not look like "nothing mounted", or a purge could run into a
  // live mount.
  auto r = mountBeneath(path_ + ".missing", "/home/alice");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace pelmora::account
