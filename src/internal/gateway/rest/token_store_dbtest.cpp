// The token store against the real schema: accounts, packages and REST
// accesses put in directly, the Linux users given by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/secret/secret.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/rest/token_store.h"
#include "support/db/testdb.h"
#include "support/require.h"

namespace pelmora::gateway::rest {
namespace {

// The three tokens have the prefix and an allowed length, so they pass the form check and reach
// the database. SetUp gives the first two an access row; kNobody gets none, so its refusal comes
// from the look-up finding nothing.
const std::string kAlice = "vxk_alice0000000000000000000000000000000000";
const std::string kBob = "vxk_bob000000000000000000000000000000000000";
const std::string kNobody = "vxk_nobody00000000000000000000000000000000";

// Each test gets its own database with one package, two accounts and one REST access per account.
// The store runs its real SQL look-up against it; only the Linux user database is replaced.
class TokenStoreDb : public testing::Test {
 protected:
  void SetUp() override {
    d_ = testdb::Create("gwtoken");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");
    // The two rates differ on purpose: 64 must give a limiter for downloads, while 0 must give
    // none for uploads.
    ASSERT_TRUE(h().exec("INSERT INTO packages (id, name, down_kbps, up_kbps) VALUES ('pk', 'pk', 64, 0)"));
    account("alice", 30001);
    account("bob", 30002);
    access("alice-api", "alice", kAlice, "docs");
    access("bob-api", "bob", kBob, "");
    // This callback is the table's own way to read a package. It counts its calls so that a test
    // can prove the look-up had already handed the rates over.
    bw_ = std::make_shared<Bandwidth>(BandwidthOptions{.readLimits = [this](const std::string& username) {
      ++packageReads_;
      return readPackageLimits(d_.handle, username);
    }});
    // With lookup left empty the store reads the accesses from db, and with authLog left empty
    // refusals write no lines.
    store_ = std::make_unique<TokenStore>(
        TokenStoreOptions{.db = d_.handle,
                          .lookupUser = [](const std::string& name) -> Result<std::optional<linuxuser::PasswdEntry>> {
                            if (name != "alice" && name != "bob") return std::optional<linuxuser::PasswdEntry>();
                            const uint32_t id = name == "alice" ? 30001 : 30002;
                            // The gid is the uid plus 100, so alice gets 30101 and a session that
                            // mixed up the two numbers would be noticed.
                            return std::optional<linuxuser::PasswdEntry>(linuxuser::PasswdEntry{
                                .name = name, .uid = id, .gid = id + 100, .comment = "", .home = "/srv/" + name});
                          },
                          .bandwidth = bw_});
  }

  db::Handle& h() { return d_.handle; }
  void account(const std::string& username, int64_t uid) {
    ASSERT_TRUE(h().exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, state, encrypted) "
                         "VALUES (?, ?, 'pk', ?, 'x', 'enable', 0)",
                         {"id-" + username, username, uid}));
  }
  void access(const std::string& name, const std::string& username, const std::string& token,
              const std::string& path) {
    // The digest of the whole token is stored, prefix included, because that is what the look-up
    // searches by. The protocol must be 'rest', as rows of other protocols are not considered.
    ASSERT_TRUE(h().exec("INSERT INTO accesses (id, account_id, name, protocol, path, read_only, secret_hash, state) "
                         "VALUES (?, ?, ?, 'rest', ?, 0, ?, 'enable')",
                         {"id-" + name, "id-" + username, name, path, secret::Hash(token)}));
  }

  // Members are destroyed in reverse order, so the store goes before the bandwidth table it shares
  // and before the database it reads.
  testdb::Database d_;
  std::shared_ptr<Bandwidth> bw_;
  std::atomic<int> packageReads_{0};
  std::unique_ptr<TokenStore> store_;
};

// The token's access, its account and its package's rates come in the one
// statement; a disabled access is refused at the next request.
TEST_F(TokenStoreDb, ATokenGivesItsSessionAndItsPackagesRates) {
  auto s = store_->Authenticate(kAlice, "192.0.2.1:1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Login, "alice-api");
  EXPECT_EQ(s->Username, "alice");
  EXPECT_EQ(s->UID, 30001);
  EXPECT_EQ(s->GID, 30101);
  EXPECT_EQ(s->Dir, "/srv/alice/storage/docs");
  // The rates are asked for after the sign-in, so they must already be in the table; a
  // packageReads_ above 0 would mean a second statement.
  auto limits = bw_->For("alice");
  EXPECT_NE(limits.down, nullptr);
  EXPECT_EQ(limits.up, nullptr);
  EXPECT_EQ(packageReads_.load(), 0);

  // The same token has just succeeded, so a cached row would let it in again here.
  ASSERT_TRUE(h().exec("UPDATE accesses SET state = 'disable' WHERE name = 'alice-api'"));
  auto refused = store_->Authenticate(kAlice, "192.0.2.1:1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUnauthorized)) << refused.error().message();
}

// Tokens asked for at once, however they are grouped into statements, each
// get their own access; an unknown one is refused.
TEST_F(TokenStoreDb, TokensReadTogetherEachGetTheirOwnAccess) {
  // The empty login stands for a refusal. Alice's token is listed twice, so that several callers
  // may wait for the same digest at once.
  const std::vector<std::pair<std::string, std::string>> asks = {
      {kAlice, "alice-api"}, {kBob, "bob-api"}, {kNobody, ""}, {kAlice, "alice-api"}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      // Each thread starts at its own offset, so different tokens are asked for side by side:
      // thread 1 begins with bob, thread 2 with the unknown token. In all, 16 threads make 480
      // calls.
      for (int i = 0; i < 30; ++i) {
        const auto& [token, login] = asks[(t + i) % asks.size()];
        auto s = store_->Authenticate(token, "192.0.2.1:1");
        // A failure other than a refusal becomes "error", which matches no expected login, so a
        // database failure is counted as wrong even for kNobody.
        const std::string seen = s ? s->Login : (s.error().is(ErrUnauthorized) ? "" : "error");
        if (seen != login) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pelmora::gateway::rest
