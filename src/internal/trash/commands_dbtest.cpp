/*
 * Runs Purge against a test database and a temporary home tree, with user look-up, identity switch
 * and clock supplied through PurgeOptions. Account names come from the table, and each leads to a
 * storage folder under that home. The successful purge has to run first, since its count needs the
 * old entries still in place.
 */
#include "internal/trash/commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/gateway/files_tmp.h"
#include "support/db/testdb_activity.h"

namespace pelmora::trash {
namespace {

class TrashPurgeDb : public activity::ActivityDbTest {
 protected:
  db::Opener opener() {
    // Captured by value below, because the opener outlives this local.
    db::Settings s = settings();
    return [s] { return db::OpenWith(s); };
  }
};

TEST_F(TrashPurgeDb, PurgesEveryAccountOfTheTable) {
  support::FilesTmp home;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  for (std::string user : {"alice", "bob"}) {
    home.put(user + "/storage/.pelmora-trash/1-old/item", "x");
    home.put(user + "/storage/.pelmora-trash/1-old/meta.json", R"({"at":1})");
    home.put(user + "/storage/.pelmora-trash/1-new/item", "x");
    // 1,800,000,000 - 1,799,990,000 is 10,000 seconds, under the 86,400 of one day, so this entry
    // stays.
    home.put(user + "/storage/.pelmora-trash/1-new/meta.json", R"({"at":1799990000})");
  }
  run("UPDATE accounts SET state = 'disable' WHERE username = 'bob'");  // every state is purged
  PurgeOptions o;
  o.homeRoot = home.root().string();
  std::vector<std::string> seen;
  o.lookupUser = [&](const std::string& n) -> Result<std::optional<linuxuser::PasswdEntry>> {
    seen.push_back(n);
    return std::optional<linuxuser::PasswdEntry>(
        linuxuser::PasswdEntry{.name = n, .uid = 4000, .gid = 4000, .comment = "", .home = ""});
  };
  // Runs the work directly, so the test needs no right to change identity.
  o.runAs = [](int64_t, int64_t, const std::function<Status()>& work) { return work(); };
  o.now = [now] { return now; };

  auto r = Purge(1, opener(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Compact(r->items.at(0)), R"({"removed":2})");
  EXPECT_EQ(r->text, "2 item(s) removed");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(home.at("bob/storage/.pelmora-trash/1-old")));
  EXPECT_TRUE(std::filesystem::exists(home.at("bob/storage/.pelmora-trash/1-new")));

  // Refuses without calling the work; no old entry is left, yet the refusal must still surface as
  // an error.
  o.runAs = [](int64_t, int64_t, const std::function<Status()>&) -> Status { return fail("refused"); };
  auto refused = Purge(1, opener(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().app()->key, "trash_purge_failed");

  // Zero is turned down before the database is opened.
  auto zero = Purge(0, opener(), o);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().app()->key, "invalid_days");
  EXPECT_EQ(zero.error().message(), "--days must be at least 1");
}

}  // namespace
}  // namespace pelmora::trash
