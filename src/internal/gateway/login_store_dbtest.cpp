// The login store against the real schema: accounts and accesses rows put
// in directly, bcrypt comparisons counted, the clock of the password cache
// moved by hand, and the failure lines read back from a log of the test's
// own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/dbmigrate/dbmigrate.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/login_store.h"
#include "internal/gateway/s3/service.h"
#include "internal/schema/embedded.h"
#include "internal/secretbox/secretbox.h"
#include "support/db/testdb.h"
#include "support/gateway/login_watch.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Test hashes are cheap; the store verifies any cost.
std::string hashOf(const std::string& password) {
  auto h = bcrypt::Hash(password, 4);
  EXPECT_TRUE(h) << h.error().message();
  return h.value_or("");
}

class StoreDb : public testing::Test {
 protected:
  void SetUp() override {
    d_ = testdb::Create("gwstore");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");

    ASSERT_TRUE(h().exec("INSERT INTO packages (id, name, down_kbps, up_kbps) VALUES ('pk', 'pk', 64, 0)"));
    account("alice", 30001);
    account("bob", 30002);
    users_["alice"] = linuxuser::PasswdEntry{.name = "alice", .uid = 30001, .gid = 30101, .comment = "", .home = ""};
    users_["bob"] = linuxuser::PasswdEntry{.name = "bob", .uid = 30002, .gid = 30102, .comment = "", .home = ""};
    ASSERT_TRUE(PrepareDummyHash());

    opts_.db = d_.handle;
    opts_.protocol = "ftp";
    watch_.attach(opts_, dir_);
    opts_.homeRoot = "/srv/homes";
    opts_.lookupUser = [this](const std::string& name) -> Result<std::optional<linuxuser::PasswdEntry>> {
      auto it = users_.find(name);
      if (it == users_.end()) return std::optional<linuxuser::PasswdEntry>();
      return std::optional<linuxuser::PasswdEntry>(it->second);
    };
    opts_.now = [this] { return now_; };
    rebuild();
  }
  // A store made anew from opts_ (a changed option takes a new store, as in
  // the daemon).
  void rebuild() { store_ = std::make_unique<Store>(opts_); }

  db::Handle& h() { return d_.handle; }

  void account(const std::string& username, int64_t uid, const std::string& state = "enable",
               bool encrypted = false) {
    ASSERT_TRUE(h().exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, state, encrypted) "
                         "VALUES (?, ?, 'pk', ?, 'x', ?, ?)",
                         {"id-" + username, username, uid, state, int64_t{encrypted ? 1 : 0}}));
  }
  void accessRow(const std::string& login, const std::string& username, const std::string& protocol,
                 std::optional<std::string> hash, const std::string& path = "", bool ro = false,
                 const std::string& state = "enable") {
    ASSERT_TRUE(h().exec("INSERT INTO accesses (id, account_id, name, protocol, path, read_only, secret_hash, state) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {"id-" + login, "id-" + username, login, protocol, path, int64_t{ro ? 1 : 0},
                          hash ? db::Param(*hash) : db::Param(nullptr), state}));
  }
  // The access's password changes as `access resetPassword` changes it: a
  // new hash in the row.
  void resetHash(const std::string& login, const std::string& hash) {
    ASSERT_TRUE(h().exec("UPDATE accesses SET secret_hash = ? WHERE name = ?", {hash, login}));
  }

  testdb::Database d_;
  support::Scratch scratch_{"pelmora-gwstore"};
  fs::path dir_ = scratch_.root();
  std::map<std::string, linuxuser::PasswdEntry> users_;
  support::LoginWatch watch_;
  StoreOptions opts_;
  std::unique_ptr<Store> store_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
};

TEST_F(StoreDb, TheRightPasswordGivesTheSession) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"), "projects/2024", true);
  accessRow("bob-ftp", "bob", "ftp", hashOf("bobs-password"));
  ASSERT_TRUE(h().exec("UPDATE accounts SET encrypted = 1 WHERE username = 'alice'"));

  auto s = store_->Authenticate("alice-ftp", "right-password", "192.0.2.7:40000");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Login, "alice-ftp");
  EXPECT_EQ(s->Username, "alice");
  EXPECT_TRUE(s->Encrypted);
  EXPECT_EQ(s->UID, 30001);
  EXPECT_EQ(s->GID, 30101);
  EXPECT_EQ(s->Dir, "/srv/homes/alice/storage/projects/2024");
  EXPECT_TRUE(s->ReadOnly);
  EXPECT_EQ(watch_.compares, 1);

  // An empty folder is the storage itself.
  auto b = store_->Authenticate("bob-ftp", "bobs-password", "192.0.2.7:40001");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Dir, "/srv/homes/bob/storage");
  EXPECT_FALSE(b->ReadOnly);
  EXPECT_FALSE(b->Encrypted);

  EXPECT_TRUE(watch_.fails.empty());
  EXPECT_FALSE(fs::exists(watch_.authLog));
}

TEST_F(StoreDb, EveryRefusalCostsOneCompareAndOneLine) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"));
  accessRow("alice-off", "alice", "ftp", hashOf("right-password"), "", false, "disable");
  accessRow("alice-nohash", "alice", "ftp", std::nullopt);
  accessRow("alice-dav", "alice", "webdav", hashOf("right-password"));
  account("carol", 30003, "disable");
  users_["carol"] = {.uid = 30003, .gid = 30103};
  accessRow("carol-ftp", "carol", "ftp", hashOf("right-password"));

  const struct {
    const char* login;
    const char* password;
    const char* remote;
    const char* ip;
    // The account OnFail names; none for a login the store does not have.
    const char* hookAccount;
  } cases[] = {
      {"alice-ftp", "wrong-password", "192.0.2.1:1", "192.0.2.1", "alice"},
      {"nobody-here", "right-password", "192.0.2.2:1", "192.0.2.2", nullptr},
      {"alice-off", "right-password", "[2001:db8::3]:21", "2001:db8::3", "alice"},
      {"carol-ftp", "right-password", "192.0.2.4", "192.0.2.4", "carol"},
      // No hash: nothing logs in, not even the dummy hash's own password.
      {"alice-nohash", "copper-lake-lantern", "192.0.2.5:1", "192.0.2.5", "alice"},
      {"alice-nohash", "", "192.0.2.5:2", "192.0.2.5", "alice"},
      // A match against the dummy hash is never remembered: each try costs
      // its comparison again.
      {"made-up-login", "copper-lake-lantern", "192.0.2.8:1", "192.0.2.8", nullptr},
      {"made-up-login", "copper-lake-lantern", "192.0.2.8:2", "192.0.2.8", nullptr},
      // Another protocol's access is unknown to this store.
      {"alice-dav", "right-password", "[::ffff:192.0.2.6]:5", "192.0.2.6", nullptr},
      // A login that breaks the rule finds no row, though the collation
      // would match it with alice-ftp's.
      {"alice-ftp ", "right-password", "192.0.2.9:1", "192.0.2.9", nullptr},
      {"al\u00edce-ftp", "right-password", "192.0.2.9:2", "192.0.2.9", nullptr},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    watch_.reset();
    auto s = store_->Authenticate(c.login, c.password, c.remote);
    ASSERT_FALSE(s) << c.login;
    EXPECT_TRUE(s.error().is(ErrUnauthorized)) << c.login << ": " << s.error().message();
    EXPECT_EQ(s.error().message(), "invalid credentials");
    EXPECT_EQ(watch_.compares, 1) << c.login;

    auto got = watch_.logLines();
    ASSERT_EQ(got.size(), ++lines) << c.login;
    EXPECT_TRUE(RE2::FullMatch(got.back(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) auth_failed ip=)" +
                                               RE2::QuoteMeta(c.ip) + " reason=invalid_credentials"))
        << got.back();
    EXPECT_EQ(got.back().find(c.login), std::string::npos) << "the login is never logged";

    if (c.hookAccount) {
      EXPECT_EQ(watch_.fails, (std::vector<support::FailCall>{{c.hookAccount, c.login, c.remote}})) << c.login;
    } else {
      EXPECT_TRUE(watch_.fails.empty()) << c.login;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(watch_.authLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(StoreDb, AVerifiedPasswordIsRememberedFor120Seconds) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"));
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 1);

  now_ += 119s;
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 1);

  // The cache never answers for another password.
  EXPECT_FALSE(store_->Authenticate("alice-ftp", "right-passwore", "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 2);

  now_ += 1s;  // 120 s after the check: bcrypt again, and a new entry
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 3);
  now_ += 60s;
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1"));
  EXPECT_EQ(watch_.compares, 3);
}

TEST_F(StoreDb, ANewSecretEndsTheOldOneAtOnce) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("old-password"));
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "old-password", "192.0.2.1:1"));
  resetHash("alice-ftp", hashOf("new-password"));

  now_ += 5s;
  auto old = store_->Authenticate("alice-ftp", "old-password", "192.0.2.1:1");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(ErrUnauthorized));
  EXPECT_EQ(watch_.compares, 2);
  EXPECT_TRUE(store_->Authenticate("alice-ftp", "new-password", "192.0.2.1:1"));

  // A disabled access is refused even while its password is cached.
  ASSERT_TRUE(h().exec("UPDATE accesses SET state = 'disable' WHERE name = 'alice-ftp'"));
  EXPECT_FALSE(store_->Authenticate("alice-ftp", "new-password", "192.0.2.1:1"));
  ASSERT_TRUE(h().exec("UPDATE accesses SET state = 'enable' WHERE name = 'alice-ftp'"));
  ASSERT_TRUE(h().exec("UPDATE accounts SET state = 'disable' WHERE username = 'alice'"));
  EXPECT_FALSE(store_->Authenticate("alice-ftp", "new-password", "192.0.2.1:1"));
}

TEST_F(StoreDb, TheLoginIsTakenAsStoredWhateverItsCase) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"));
  auto s = store_->Authenticate("ALICE-ftp", "right-password", "192.0.2.1:1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Login, "alice-ftp");
  EXPECT_EQ(s->Username, "alice");

  // One cache entry for every spelling.
  auto again = store_->Authenticate("Alice-FTP", "right-password", "192.0.2.1:1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Login, "alice-ftp");
  EXPECT_EQ(watch_.compares, 1);

  // The hook, too, gets the stored names.
  EXPECT_FALSE(store_->Authenticate("ALICE-FTP", "wrong", "192.0.2.9:9"));
  EXPECT_EQ(watch_.fails, (std::vector<support::FailCall>{{"alice", "alice-ftp", "192.0.2.9:9"}}));
}

TEST_F(StoreDb, ADatabaseOrUserFailureIsNoRefusal) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"));
  // No Linux user behind the account.
  users_.erase("alice");
  auto s = store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrUnauthorized));
  EXPECT_EQ(s.error().message(), "account \"alice\" has no system user: user: unknown user alice");

  // The host's own user database, for a name it cannot have.
  Store host({.db = d_.handle, .protocol = "ftp", .authLog = watch_.authLog});
  ASSERT_TRUE(h().exec("UPDATE accounts SET username = 'pelmora-nouser-x9' WHERE username = 'alice'"));
  auto hs = host.Authenticate("alice-ftp", "right-password", "192.0.2.1:1");
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().message(),
            "account \"pelmora-nouser-x9\" has no system user: user: unknown user pelmora-nouser-x9");

  // The database is gone.
  db::Settings gone = d_.settings;
  gone.name = d_.settings.name + "_missing";
  auto handle = db::OpenWith(gone);
  ASSERT_TRUE(handle);
  opts_.db = *handle;
  rebuild();
  auto ds = store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1");
  ASSERT_FALSE(ds);
  EXPECT_FALSE(ds.error().is(ErrUnauthorized));

  EXPECT_EQ(watch_.compares, 0);
  EXPECT_TRUE(watch_.fails.empty());
  EXPECT_FALSE(fs::exists(watch_.authLog));
}

// Guards a user remembered past a change of the user database: a new
// group, a removed user or a replaced file must show at the next login.
TEST_F(StoreDb, AUserIsLookedUpAgainOnceTheUserFileChanges) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("right-password"));
  const fs::path file = dir_ / "passwd";
  auto writeFile = [&](const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  writeFile("alice:x:30001:30101::/:/bin/sh\n");
  int lookups = 0;
  auto inner = opts_.lookupUser;
  opts_.lookupUser = [&](const std::string& name) {
    ++lookups;
    return inner(name);
  };
  opts_.userFile = file.string();
  rebuild();

  auto gidNow = [&]() -> int64_t {
    auto s = store_->Authenticate("alice-ftp", "right-password", "192.0.2.1:1");
    return s ? s->GID : -1;
  };
  EXPECT_EQ(gidNow(), 30101);
  EXPECT_EQ(gidNow(), 30101);
  EXPECT_EQ(lookups, 1) << "the unchanged file is not read again";

  // A new group, written as usermod writes it (a new file renamed over).
  users_["alice"].gid = 30555;
  const fs::path next = dir_ / "passwd+";
  std::ofstream(next) << "alice:x:30001:30555::/:/bin/sh\n";
  fs::rename(next, file);
  EXPECT_EQ(gidNow(), 30555);
  EXPECT_EQ(lookups, 2);

  // Removed in place: the same inode, another size.
  users_.erase("alice");
  writeFile("");
  EXPECT_EQ(gidNow(), -1);
  // Not found is never remembered.
  users_["alice"].gid = 30777;
  EXPECT_EQ(gidNow(), 30777);
  EXPECT_EQ(lookups, 4);

  // A file that cannot be read any more: every login looks again.
  fs::remove(file);
  EXPECT_EQ(gidNow(), 30777);
  EXPECT_EQ(gidNow(), 30777);
  EXPECT_EQ(lookups, 6);
}

TEST_F(StoreDb, TheHostsUserDatabaseGivesTheGroup) {
  struct passwd* pw = ::getpwnam("nobody");
  PELMORA_REQUIRE(pw != nullptr, "no user nobody on this machine");
  const gid_t gid = pw->pw_gid;
  account("nobody", 30009);
  accessRow("nobody-ftp", "nobody", "ftp", hashOf("right-password"));
  opts_.lookupUser = nullptr;
  rebuild();
  auto s = store_->Authenticate("nobody-ftp", "right-password", "192.0.2.1:1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->GID, static_cast<int64_t>(gid));
  EXPECT_EQ(s->UID, 30009);  // from the row, not the user database
}

TEST_F(StoreDb, LoadGivesTheSealedSecretAndTheEnabledFlag) {
  opts_.protocol = "s3";
  rebuild();
  const std::string sealed("\x00\x01\xff sealed\n", 11);
  ASSERT_TRUE(h().exec("INSERT INTO accesses (id, account_id, name, protocol, secret_enc, state) "
                       "VALUES ('s3a', 'id-alice', 'alice-s3', 's3', ?, 'disable')",
                       {db::Blob{sealed}}));
  auto got = store_->load("alice-s3");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->secretEnc, sealed);
  EXPECT_FALSE((*got)->hash.has_value());
  EXPECT_FALSE((*got)->enabled);
  EXPECT_EQ((*got)->session.Login, "alice-s3");

  auto none = store_->load("alice-ftp");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The S3 accesses remember an opened secret, never the row: a new secret,
// one that no longer opens and a disabled access all show at the next
// look-up.
TEST_F(StoreDb, S3AccessesSeeEveryChangeOfTheRowAtOnce) {
  opts_.protocol = "s3";
  const std::string key(secretbox::kKeySize, '\x07');
  auto sealed = [&](const std::string& secret) {
    auto s = secretbox::Seal(key, secret);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or("");
  };
  ASSERT_TRUE(h().exec("INSERT INTO accesses (id, account_id, name, protocol, secret_enc, state) "
                       "VALUES ('s3a', 'id-alice', 'alice-s3', 's3', ?, 'enable')",
                       {db::Blob{sealed("first-secret")}}));
  auto accesses = s3::storeAccesses(std::make_shared<Store>(opts_), key);
  auto secretOf = [&](std::string_view login) -> std::string {
    auto a = accesses->find(login);
    EXPECT_TRUE(a) << a.error().message();
    if (!a || !*a) return "<none>";
    return (*a)->secret + ((*a)->enabled ? "" : " (disabled)");
  };
  EXPECT_EQ(secretOf("alice-s3"), "first-secret");
  EXPECT_EQ(secretOf("alice-s3"), "first-secret");
  // The login in another case is the same access and the same secret.
  EXPECT_EQ(secretOf("ALICE-S3"), "first-secret");

  ASSERT_TRUE(h().exec("UPDATE accesses SET secret_enc = ? WHERE id = 's3a'", {db::Blob{sealed("second-secret")}}));
  EXPECT_EQ(secretOf("alice-s3"), "second-secret");

  ASSERT_TRUE(h().exec("UPDATE accesses SET state = 'disable' WHERE id = 's3a'"));
  EXPECT_EQ(secretOf("alice-s3"), "second-secret (disabled)");

  // Sealed under another key: the access is unknown, not its old secret.
  auto other = secretbox::Seal(std::string(secretbox::kKeySize, '\x08'), "second-secret");
  ASSERT_TRUE(other);
  ASSERT_TRUE(h().exec("UPDATE accesses SET secret_enc = ? WHERE id = 's3a'", {db::Blob{*other}}));
  EXPECT_EQ(secretOf("alice-s3"), "<none>");

  ASSERT_TRUE(h().exec("DELETE FROM accesses WHERE id = 's3a'"));
  EXPECT_EQ(secretOf("alice-s3"), "<none>");
}

TEST_F(StoreDb, BandwidthReadsThePackageOfTheAccount) {
  auto got = readPackageLimits(d_.handle, "alice");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->downKbps, 64u);
  EXPECT_EQ(got->upKbps, 0u);
  EXPECT_FALSE(readPackageLimits(d_.handle, "nobody-at-all"));

  Bandwidth bw({.db = d_.handle});
  auto limits = bw.For("alice");
  EXPECT_NE(limits.down, nullptr);
  EXPECT_EQ(limits.up, nullptr);
  EXPECT_EQ(bw.For("nobody-at-all").down, nullptr);
}

// The access look-up brings the package's rates with it: the bandwidth
// table then reads no package of its own for a request, a changed package
// takes effect at the next login, and an account whose package row is
// missing still logs in (the table's own read reports the package then).
TEST_F(StoreDb, TheAccessLookUpBringsThePackagesRates) {
  int reads = 0;
  auto bw = std::make_shared<Bandwidth>(BandwidthOptions{.readLimits = [&](const std::string& username) {
    ++reads;
    return readPackageLimits(d_.handle, username);
  }});
  opts_.bandwidth = bw;
  rebuild();
  accessRow("alice-ftp", "alice", "ftp", hashOf("pw"));
  accessRow("bob-ftp", "bob", "ftp", hashOf("pw"));

  auto loaded = store_->load("alice-ftp");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded && (*loaded)->limits);
  EXPECT_EQ((*loaded)->limits->downKbps, 64u);
  EXPECT_EQ((*loaded)->limits->upKbps, 0u);
  auto limits = bw->For("alice");
  EXPECT_NE(limits.down, nullptr);
  EXPECT_EQ(limits.up, nullptr);
  EXPECT_EQ(reads, 0);

  ASSERT_TRUE(h().exec("UPDATE packages SET down_kbps = 0, up_kbps = 128 WHERE id = 'pk'"));
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "pw", "192.0.2.1:1"));
  limits = bw->For("alice");
  EXPECT_EQ(limits.down, nullptr);
  EXPECT_NE(limits.up, nullptr);
  EXPECT_EQ(reads, 0);

  // bob's package row goes away behind the schema's back.
  {
    auto c = h().conn();
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->exec("SET SESSION foreign_key_checks = 0"));
    ASSERT_TRUE(c->exec("INSERT INTO packages (id, name, down_kbps, up_kbps) VALUES ('pk2', 'pk2', 8, 8)"));
    ASSERT_TRUE(c->exec("UPDATE accounts SET package_id = 'pk2' WHERE username = 'bob'"));
    ASSERT_TRUE(c->exec("DELETE FROM packages WHERE id = 'pk2'"));
    ASSERT_TRUE(c->exec("SET SESSION foreign_key_checks = 1"));
  }
  loaded = store_->load("bob-ftp");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_FALSE((*loaded)->limits);
  auto session = store_->Authenticate("bob-ftp", "pw", "192.0.2.1:1");
  ASSERT_TRUE(session) << session.error().message();
  limits = bw->For("bob");
  EXPECT_EQ(limits.down, nullptr);
  EXPECT_EQ(limits.up, nullptr);
  EXPECT_EQ(reads, 1);
}

// Logins asked for at once share one statement: each still gets the row its
// own login names under the column's comparison, and nothing of another's.
TEST_F(StoreDb, LoginsReadTogetherEachGetTheirOwnRow) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("pw"), "a");
  accessRow("bob-ftp", "bob", "ftp", hashOf("pw"), "b");
  accessRow("alice-dav", "alice", "webdav", hashOf("pw"));

  // One statement, padded to its size with keys that match nothing.
  auto rows = store_->fetchAccesses({"alice-ftp", "ALICE-FTP", "nobody", "alice-dav", "bob-ftp"});
  ASSERT_TRUE(rows) << rows.error().message();
  std::map<size_t, std::string> got;
  for (auto& [slot, row] : *rows) got[slot] = row.str(9) + "@" + row.str(5) + ":" + row.str(3);
  EXPECT_EQ(got, (std::map<size_t, std::string>{{0, "alice-ftp@alice:a"}, {1, "alice-ftp@alice:a"},
                                                 {4, "bob-ftp@bob:b"}}));

  // Many callers at once, however they are grouped.
  const std::vector<std::pair<std::string, std::string>> asks = {
      {"alice-ftp", "/srv/homes/alice/storage/a"}, {"Alice-Ftp", "/srv/homes/alice/storage/a"},
      {"bob-ftp", "/srv/homes/bob/storage/b"},     {"nobody", ""},
      {"alice-dav", ""}};
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const auto& [login, dir] = asks[(t + i) % asks.size()];
        auto l = store_->load(login);
        if (!l) {
          ++failed;
          continue;
        }
        const std::string seen = *l ? (*l)->session.Dir : "";
        if (seen != dir) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A statement that fails fails every caller it was sent for, as an outage,
// never as an unknown login.
TEST_F(StoreDb, AFailedSharedLookUpIsEveryCallersFailure) {
  accessRow("alice-ftp", "alice", "ftp", hashOf("pw"));
  ASSERT_TRUE(h().exec("RENAME TABLE packages TO packages_away"));
  std::atomic<int> refused{0}, failed{0}, passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      auto s = store_->Authenticate("alice-ftp", "pw", "192.0.2.1:1");
      if (s)
        ++passed;
      else if (s.error().is(ErrUnauthorized))
        ++refused;
      else
        ++failed;
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(h().exec("RENAME TABLE packages_away TO packages"));
  EXPECT_EQ(failed.load(), 16);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(passed.load(), 0);
  EXPECT_TRUE(watch_.fails.empty());
  ASSERT_TRUE(store_->Authenticate("alice-ftp", "pw", "192.0.2.1:1"));
}

}  // namespace
}  // namespace pelmora::gateway
