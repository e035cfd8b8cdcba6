// Creations of one name started at the same moment, as a panel that sends a
// request twice or two operators would start them: exactly one wins, and the
// winner keeps its row and its Linux user (a loser's undo once removed the
// winner's user, leaving a row no command could delete). Against the
// installed system, like the other command tests; every account, user and
// package made is removed again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/host/storage_users.h"

namespace pelmora {
namespace {

using nlohmann::json;
using support::item;
using support::keyOf;
using support::runPelmora;

constexpr int kAtOnce = 4;
constexpr int kRounds = 6;

// The same command in kAtOnce processes started together; their envelopes.
std::vector<json> atOnce(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  a.push_back("--output=json");
  std::vector<support::ProcessResult> out(kAtOnce);
  std::vector<std::thread> ts;
  for (int i = 0; i < kAtOnce; ++i) ts.emplace_back([&, i] { out[i] = runPelmora(a); });
  for (auto& t : ts) t.join();
  std::vector<json> docs;
  for (const auto& r : out) {
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    EXPECT_EQ(r.status, doc.value("success", false) ? 0 : 1) << r.out << r.err;
    docs.push_back(doc.is_discarded() ? json() : doc);
  }
  return docs;
}

// The one success, with every other run refused as a taken name.
json theWinner(const std::vector<json>& docs, const std::string& resource, const std::string& refusal) {
  json winner;
  int wins = 0;
  for (const json& d : docs) {
    if (keyOf(d) == "<success>") {
      ++wins;
      winner = item(d, resource);
    } else {
      EXPECT_EQ(keyOf(d), refusal) << d.dump();
    }
  }
  EXPECT_EQ(wins, 1);
  return winner;
}

class ConcurrentCreateE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
    pkg_ = support::uniqueName("e2c");
    ASSERT_TRUE(item(support::runJSON({"package", "create", "--name", pkg_, "--max-accesses", "9", "--protocols",
                                       "sftp,rsync"}),
                     "package")
                    .is_object());
  }
  void TearDown() override {
    for (const std::string& u : accounts_) {
      auto row = db_.query("SELECT COUNT(*) FROM accounts WHERE username = ?", {u});
      if (row && row->rows.at(0).str(0) != "0") runPelmora({"account", "delete", "--username", u, "--purge-data"});
    }
    cleanup_.reset();
    if (!pkg_.empty()) runPelmora({"package", "delete", "--name", pkg_});
    if (db_.valid()) db_.close();
  }

  std::string newName() {
    std::string u = support::uniqueName("e2c");
    accounts_.push_back(u);
    cleanup_->account(u);
    return u;
  }
  uint64_t rows(const std::string& sql, const std::string& arg) {
    auto r = db_.query(sql, {arg});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->rows.at(0).u64(0).value_or(0) : 0;
  }

  db::Handle db_;
  std::string pkg_;
  std::vector<std::string> accounts_;
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
};

TEST_F(ConcurrentCreateE2E, OneAccountOfOneNameAndItKeepsItsLinuxUser) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string u = newName();
    json won = theWinner(atOnce({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_}), "account",
                         "account_already_exists");
    EXPECT_EQ(won.value("username", ""), u) << "round " << round;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM accounts WHERE username = ?", u), 1u) << "round " << round;
    EXPECT_TRUE(support::linuxUserExists(u)) << "round " << round;
    // The account is whole: it can be deleted again.
    json gone = support::runJSON({"account", "delete", "--username", u, "--purge-data"});
    EXPECT_EQ(keyOf(gone), "<success>") << gone.dump();
    EXPECT_FALSE(support::linuxUserExists(u)) << "round " << round;
  }
}

TEST_F(ConcurrentCreateE2E, OneAccessOfOneLoginAndItKeepsItsLinuxUser) {
  const std::string u = newName();
  ASSERT_EQ(keyOf(support::runJSON({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_})), "<success>");
  for (int round = 0; round < kRounds; ++round) {
    const std::string protocol = round % 2 == 0 ? "rsync" : "sftp";
    const std::string name = "r" + std::to_string(round);
    const std::string login = u + "-" + name;
    cleanup_->login(login);
    json won = theWinner(atOnce({"access", "create", "--username", u, "--name", name, "--protocol", protocol}),
                         "access", "access_already_exists");
    EXPECT_EQ(won.value("name", ""), login) << protocol;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM accesses WHERE name = ?", login), 1u) << protocol;
    EXPECT_TRUE(support::linuxUserExists(login)) << protocol;
    // Whole again: the access can be deleted, its user with it.
    json gone = support::runJSON({"access", "delete", "--name", login});
    EXPECT_EQ(keyOf(gone), "<success>") << gone.dump();
    EXPECT_FALSE(support::linuxUserExists(login)) << protocol;
  }
}

}  // namespace
}  // namespace pelmora
