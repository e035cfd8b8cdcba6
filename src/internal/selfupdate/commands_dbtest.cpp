// The operators' notifications of the update commands, on the real schema:
// one "update_available" per offered version, one "update_failed" per
// failed installation of a version.
#include <gtest/gtest.h>

#include <map>

#include "internal/selfupdate/commands.h"
#include "support/gateway/files_tmp.h"
#include "support/db/testdb.h"

namespace pelmora::update {
namespace {

// Fixture with one enabled user, no notifications and an updater whose service offers offered_.
// Its fetch knows only the latest-release URL and answers 404 to the rest, so a check succeeds
// while an installation fails at the download of the zip.
class UpdateNotifyDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure inside Suite::SetUp ends only that function, so it is looked up here
    // before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    run("DELETE FROM webhook_deliveries; DELETE FROM notifications; DELETE FROM users");
    run("INSERT INTO users (id, username, email, password, state) VALUES (UUID(), 'op', 'op@example.org', 'x', "
        "'enable')");
    u_ = selfupdate::New("pelmora", "https://rel.test");
    u_.LockPath = tmp_.at("update.lock").string();
    // offered_ is read on each call through the captured fixture, so a test changes the offered
    // version by assigning it, without building a new updater.
    u_.fetch = [this](const std::string& url, std::chrono::milliseconds, std::size_t) -> Result<selfupdate::Fetched> {
      if (url == u_.LatestURL)
        return selfupdate::Fetched{.status = 200,
                                   .body = R"({"success":true,"results":{"version":")" + offered_ +
                                           R"(","file":"https://rel.test/z.zip","hash":"https://rel.test/z.sha256"}})"};
      return selfupdate::Fetched{.status = 404};
    };
  }
  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The settings are copied into the opener, and each call opens a connection of its own, apart
  // from handle().
  db::Opener opener() {
    return [s = settings()] { return db::OpenWith(s); };
  }
  // One string per row, "type severity params link", oldest first, with the type deciding between
  // equal times.
  std::vector<std::string> raised() {
    std::vector<std::string> out;
    for (const auto& row :
         rows("SELECT type, severity, params, link FROM notifications ORDER BY created_at, type").rows)
      out.push_back(row.str(0) + " " + row.str(1) + " " + row.str(2) + " " + row.str(3));
    return out;
  }

  support::FilesTmp tmp_;
  std::string offered_ = "0.3.25";
  selfupdate::Updater u_;
};

TEST_F(UpdateNotifyDb, OneAvailableNotificationPerOfferedVersion) {
  ASSERT_TRUE(CheckReport(u_, "0.3.24", opener()));
  // The key in params carries the offered version, here "update:0.3.25", so the second check finds
  // it already raised and adds no row.
  ASSERT_TRUE(CheckReport(u_, "0.3.24", opener()));
  EXPECT_EQ(raised(),
            std::vector<std::string>{
                R"(update_available info {"current":"0.3.24","key":"update:0.3.25","version":"0.3.25"} /updates)"});
  // A new offered version makes a new key: the row for 0.3.25 stays and one for 0.3.26 joins it.
  offered_ = "0.3.26";
  ASSERT_TRUE(CheckReport(u_, "0.3.24", opener()));
  EXPECT_EQ(raised().size(), 2u);
  // the running version itself, or an older one, raises nothing
  run("DELETE FROM notifications");
  // The service still offers 0.3.26, which equals the first running version and is lower than
  // 0.4.0.
  ASSERT_TRUE(CheckReport(u_, "0.3.26", opener()));
  ASSERT_TRUE(CheckReport(u_, "0.4.0", opener()));
  EXPECT_TRUE(raised().empty());
}

TEST_F(UpdateNotifyDb, AFailedInstallationIsRaisedOnceAWhile) {
  const ApplyEnv env{.open = opener(), .logPath = tmp_.at("update.log").string()};
  // env.run stays null, which stands for the system runner, but only a success gets as far as the
  // restart.
  auto r = ApplyReport(u_, "0.3.24", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "update_apply_failed");
  ASSERT_FALSE(ApplyReport(u_, "0.3.24", env));
  EXPECT_EQ(
      raised(),
      std::vector<std::string>{
          R"(update_failed danger {"error":"downloading release: https://rel.test/z.zip returned HTTP 404","key":"update-failed:0.3.25"} /updates)"});
  // a database that cannot be reached only means no notification
  const ApplyEnv dead{
      .open = [] { return db::OpenWith(db::Settings{.host = "127.0.0.1", .port = 1, .user = "x", .pass = ""}); },
      .logPath = env.logPath};
  r = ApplyReport(u_, "0.3.24", dead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().app()->key, "update_apply_failed");
}

}  // namespace
}  // namespace pelmora::update
