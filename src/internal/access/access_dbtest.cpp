// The access operations against the test MariaDB: package limits, the
// secret each protocol keeps, the owner scope, the folder and the host steps
// (through a fake runner; real Linux users are in access_hosttest.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/dbmigrate/dbmigrate.h"
#include "core/secret/secret.h"
#include "internal/access/access.h"
#include "internal/schema/embedded.h"
#include "internal/secretbox/secretbox.h"
#include "support/db/testdb.h"
#include "support/db/testdb_fault.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::access {
namespace {

namespace fs = std::filesystem;

// The account's ids: our own when not root (Space can only give files to
// ourselves then), else ids no real user has.
const uid_t kUID = ::geteuid() == 0 ? 30001 : ::geteuid();
const gid_t kGID = ::geteuid() == 0 ? 30001 : ::getegid();
// Shared by env_.secretKey and the tests that open a sealed secret again, so the two sides must
// use the same value.
const std::string kKey(32, '\x2a');

// Runs the real operations on a real database while the host is replaced. Programs that would run
// are recorded by fake_, the user database is the map system_, and Samba syncs are just counted.
// The folders are real, below a scratch directory.
class AccessDb : public testing::Test {
 protected:
  // The schema has to be in place before the packages and accounts are inserted, and a package
  // before the accounts that refer to it.
  void SetUp() override {
    d_ = testdb::Create("access");
    PELMORA_TESTDB_REQUIRE(d_);
    ASSERT_EQ(testdb::ApplySchema(d_.handle), "");

    // Programs succeed unless a test sets another answer, so failures are set up only where they
    // matter.
    fake_.otherwise(runner::exited(0));
    users_ = std::make_unique<linuxuser::Users>(fake_, root_.string());
    env_.homeRoot = root_.string();
    env_.users = users_.get();
    env_.secretKey = []() -> Result<config::Key> { return kKey; };
    env_.sambaSync = [this](db::Handle&) -> Status {
      ++syncs_;
      return ok();
    };
    // A miss is a success holding nullopt, as in LookupSystemUser. Creating an access adds nothing
    // to the map because useradd is faked, so a repeated login is caught through its row unless a
    // test puts the user in here.
    env_.lookupUser = [this](const std::string& name) -> Result<std::optional<SystemUser>> {
      auto it = system_.find(name);
      if (it == system_.end()) return std::optional<SystemUser>();
      return std::optional<SystemUser>(it->second);
    };

    package("full", 10, {{"sftp", 0}, {"scp", 0}, {"rsync", 0}, {"smb", 0}, {"webdav", 0}, {"s3", 0}, {"ftp", 0},
                         {"rest", 0}});
    account("alice", "full");
    account("bob", "full");
  }

  db::Handle& h() { return d_.handle; }

  // The name also serves as the package id. In the map a cap of 0 allows the protocol without a
  // cap of its own, and a protocol left out is not allowed at all.
  void package(const std::string& name, int maxAccesses, const std::map<std::string, int>& protocols) {
    ASSERT_TRUE(h().exec("INSERT INTO packages (id, name, max_accesses) VALUES (?, ?, ?)",
                         {name, name, int64_t{maxAccesses}}));
    for (const auto& [p, cap] : protocols)
      ASSERT_TRUE(h().exec("INSERT INTO package_protocols (package_id, protocol, max_accesses) VALUES (?, ?, ?)",
                           {name, p, int64_t{cap}}));
  }
  // Sets up the three things createAccess looks for: the row with the uid, the storage folder and
  // the Linux user that gives the gid. The account id is "id-" and the username, which later
  // queries rely on.
  void account(const std::string& username, const std::string& pkg) {
    ASSERT_TRUE(h().exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                         "VALUES (?, ?, ?, ?, 'x')",
                         {"id-" + username, username, pkg, int64_t{kUID}}));
    // Has to be the same path that the operations derive from homeRoot and the username.
    fs::path storage = root_ / username / "storage";
    fs::create_directories(storage);
    ::chmod(storage.c_str(), 0700);
    // The storage must belong to the ids that createAccess later passes when it opens it.
    ASSERT_EQ(::chown(storage.c_str(), kUID, kGID), 0);
    system_[username] = SystemUser{.uid = kUID, .gid = kGID};
  }

  Result<json::Fields> create(const std::string& user, const std::string& name, const std::string& protocol,
                              const std::string& path = "", bool ro = false) {
    return createAccess(h(), {.Username = user, .Name = name, .Protocol = protocol, .Path = path, .ReadOnly = ro},
                        env_);
  }

  // The tests read these columns by position: 0 protocol, 1 path, 2 read_only, 3 secret_hash, 4
  // secret_enc, 5 state. A new column belongs at the end.
  db::Row row(const std::string& login) {
    auto r = h().query("SELECT protocol, path, read_only, secret_hash, secret_enc, state FROM accesses WHERE name = ?",
                       {login});
    EXPECT_TRUE(r && r->rows.size() == 1) << login;
    // A missing row fails the expectation above and returns an empty Row, instead of reading past
    // the end.
    return r && !r->rows.empty() ? r->rows[0] : db::Row{};
  }
  int count(const std::string& sql, const std::vector<db::Param>& p = {}) {
    auto r = h().query(sql, p);
    // A failed query gives -1, which no real count can equal.
    return r ? std::stoi(r->rows.at(0).str(0)) : -1;
  }

  // Turns a success into an error named "<success>", so that results of different types fit one
  // signature and an unexpected success shows up in the comparison.
  template <class T>
  static Error errorOf(const Result<T>& r) {
    return r ? Error("<success>") : r.error();
  }
  // An error without an application part is shown as its message in angle brackets, which cannot
  // be mistaken for a key.
  static std::string keyOf(const Error& e) { return e.app() ? e.app()->key : "<" + e.message() + ">"; }
  template <class T>
  static std::string keyOf(const Result<T>& r) {
    return r ? "<success>" : keyOf(r.error());
  }

  testdb::Database d_;
  support::Scratch scratch_{"pelmora-access-db"};
  // Initialised from scratch_, so it must stay declared below it.
  fs::path root_ = scratch_.root();
  runner::FakeRunner fake_;
  // Built on fake_ and declared after it: members are destroyed in reverse order, so the runner
  // outlives its user.
  std::unique_ptr<linuxuser::Users> users_;
  Env env_;
  std::map<std::string, SystemUser> system_;
  int syncs_ = 0;
};

TEST_F(AccessDb, EachProtocolKeepsItsSecretInItsOwnForm) {
  std::vector<std::string> secrets;
  // The order matters further down, where the first useradd call is expected to be the sftp one.
  for (const char* p : {"sftp", "scp", "rsync", "smb", "ftp", "webdav", "s3", "rest"}) {
    auto item = create("alice", std::string("a") + p, p);
    ASSERT_TRUE(item) << p << ": " << item.error().message();
    const std::string login = std::string("alice-a") + p;
    EXPECT_EQ(item->find("name")->as<std::string>(), login);
    EXPECT_EQ(item->find("username")->as<std::string>(), "alice");
    EXPECT_EQ(item->find("protocol")->as<std::string>(), p);
    EXPECT_EQ(item->find("path")->as<std::string>(), "");
    EXPECT_FALSE(item->find("read_only")->as<bool>());
    const std::string pw = item->find("password")->as<std::string>();
    // Collected for the search through all program arguments at the end.
    secrets.push_back(pw);
    db::Row r = row(login);
    EXPECT_EQ(r.str(5), "enable");
    const std::string proto = p;
    if (proto == "rest") {
      // The 4 characters of the prefix and 40 random ones.
      EXPECT_EQ(pw.size(), 44u);
      EXPECT_EQ(pw.substr(0, 4), "vxk_");
      EXPECT_EQ(r.str(3), secret::Hash(pw));
      EXPECT_TRUE(r.isNull(4));
    } else if (proto == "s3") {
      EXPECT_TRUE(r.isNull(3));
      // Sealed bytes are not compared directly; opening them with the key must give back the
      // secret that was handed out.
      auto opened = secretbox::Open(kKey, r.str(4));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, pw);
    } else if (proto == "ftp" || proto == "webdav") {
      // A bcrypt hash carries a random salt, so hashing the password again would give another
      // text; it has to be verified instead.
      EXPECT_TRUE(bcrypt::Verify(r.str(3), pw)) << r.str(3);
      // The 10 in the prefix is the cost, so this line fails if the default cost changes.
      EXPECT_EQ(r.str(3).substr(0, 7), "$2b$10$");
      EXPECT_TRUE(r.isNull(4));
    } else {
      // The Linux-user protocols leave both columns NULL, since the host keeps their secret.
      EXPECT_TRUE(r.isNull(3)) << p;
      EXPECT_TRUE(r.isNull(4)) << p;
    }
  }

  // The Linux-user protocols went to the host, with the secret only on
  // standard input; smb through smbpasswd and the shares file.
  auto useradds = fake_.callsTo("useradd");
  // One each for sftp, scp, rsync and smb. Only three of them go through chpasswd, because smb
  // sets its password with smbpasswd.
  ASSERT_EQ(useradds.size(), 4u);
  EXPECT_EQ(useradds[0].argv.back(), "alice-asftp");
  EXPECT_EQ(fake_.callsTo("chpasswd").size(), 3u);
  auto smb = fake_.callsTo(std::vector<std::string>{"smbpasswd", "-a", "-s", "alice-asmb"});
  ASSERT_EQ(smb.size(), 1u);
  // Arguments of a running program can be read by other users of the machine through the process
  // list, so no secret may appear in one, not even as part of a longer argument.
  for (const auto& c : fake_.calls())
    for (const auto& a : c.argv)
      for (const auto& pw : secrets) EXPECT_EQ(a.find(pw), std::string::npos) << "a secret in an argument: " << a;
  // Eight accesses were made, but just the smb one rewrites the shares.
  EXPECT_EQ(syncs_, 1);
}

TEST_F(AccessDb, PackageLimits) {
  package("three", 3, {{"sftp", 0}, {"ftp", 2}, {"webdav", 0}});
  account("carol", "three");

  ASSERT_TRUE(create("carol", "f1", "ftp"));
  ASSERT_TRUE(create("carol", "f2", "ftp"));
  // Two of three accesses exist, so the total still has room and the refusal can come only from
  // the ftp cap of 2.
  auto third = create("carol", "f3", "ftp");
  ASSERT_FALSE(third);
  EXPECT_EQ(keyOf(third), "protocol_limit_reached");
  EXPECT_EQ(third.error().app()->code, "conflict");
  EXPECT_EQ(third.error().app()->msg, "the package allows 2 ftp access(es) per account");

  // The total has room here too, so the missing package row for smb is what refuses.
  auto smb = create("carol", "s", "smb");
  ASSERT_FALSE(smb);
  EXPECT_EQ(smb.error().app()->code, "permission_denied");
  EXPECT_EQ(smb.error().app()->key, "protocol_not_in_package");
  EXPECT_EQ(smb.error().app()->msg, "the package of this account does not allow smb");

  // A per-protocol 0 sets no cap of its own; the total still applies.
  ASSERT_TRUE(create("carol", "w1", "webdav"));
  // The webdav access before it took the third and last place. The total is checked ahead of the
  // protocol, so its key is the one reported.
  auto fourth = create("carol", "w2", "webdav");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(keyOf(fourth), "access_limit_reached");
  EXPECT_EQ(fourth.error().app()->msg, "the package allows 3 access(es) per account");
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE account_id = 'id-carol'"), 3);

  package("none", 0, {{"sftp", 0}});
  account("dave", "none");
  // Shows that a total of 0 means none, although sftp itself has no cap.
  EXPECT_EQ(keyOf(create("dave", "x", "sftp")), "access_limit_reached");
  // Holds for the whole test because the accesses that did succeed are ftp and webdav, which have
  // no Linux user.
  EXPECT_TRUE(fake_.calls().empty()) << "a refused access must not reach the host";
}

TEST_F(AccessDb, LoginsAreUniqueOnTheWholeServer) {
  ASSERT_TRUE(create("alice", "backup", "webdav"));
  // Another protocol does not make the login free: the name alone has to be unique.
  auto again = create("alice", "backup", "ftp");
  ASSERT_FALSE(again);
  EXPECT_EQ(keyOf(again), "access_already_exists");
  EXPECT_EQ(again.error().app()->msg, "a login named \"alice-backup\" already exists");

  // A Linux user left without a row (an earlier failure) takes the name too.
  system_["alice-left"] = SystemUser{.uid = 1234, .gid = 1234};
  // No row carries this login, so the refusal rests on the user look-up alone.
  EXPECT_EQ(keyOf(create("alice", "left", "sftp")), "access_already_exists");

  EXPECT_EQ(keyOf(create("nobody", "x", "sftp")), "account_not_found");
}

TEST_F(AccessDb, TheFolderIsCleanedAndMadeForTheAccount) {
  // Each ".." at the top has nowhere to go and is dropped, so the path ends up as "etc" inside the
  // storage and not as the system's directory.
  auto item = create("alice", "etc", "webdav", "../../etc");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->find("path")->as<std::string>(), "etc");
  EXPECT_EQ(row("alice-etc").str(1), "etc");
  EXPECT_TRUE(fs::is_directory(root_ / "alice/storage/etc"));

  // The "." is dropped, "y/.." cancels out and the slashes at both ends go, which leaves "x/z/w".
  ASSERT_TRUE(create("alice", "deep", "sftp", "/x/./y/../z/w/"));
  EXPECT_EQ(row("alice-deep").str(1), "x/z/w");
  // Each level is checked, not just the last: with a parent owned by someone else the account
  // could not reach its folder.
  for (const char* rel : {"x", "x/z", "x/z/w"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "alice/storage" / rel).c_str(), &st), 0) << rel;
    // The mask covers the setuid, setgid and sticky bits as well, so the test also fails if one of
    // those is set.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    EXPECT_EQ(st.st_uid, kUID) << rel;
    EXPECT_EQ(st.st_gid, kGID) << rel;
  }
  // The webdav access above ran no useradd, so the first call belongs to "alice-deep".
  auto useradd = fake_.callsTo("useradd").at(0).argv;
  auto home = std::find(useradd.begin(), useradd.end(), "--home-dir");
  ASSERT_NE(home, useradd.end());
  // The home is the argument right after the option, given as an absolute path although the row
  // holds the relative one.
  EXPECT_EQ(*(home + 1), (root_ / "alice/storage/x/z/w").string());

  // A link inside the storage that leads out is refused; nothing appears
  // outside.
  fs::create_directories(root_ / "outside");
  fs::create_symlink(root_ / "outside", root_ / "alice/storage/out");
  // The path looks harmless as text, "out/inner"; it leaves the storage only by following the
  // link.
  auto escape = create("alice", "esc", "ftp", "out/inner");
  ASSERT_FALSE(escape);
  // Either step may be the one that refuses, making the folder or checking where it leads; what
  // counts is that nothing was made outside and no row was written.
  EXPECT_TRUE(keyOf(escape) == "folder_unavailable" || keyOf(escape) == "folder_outside_storage") << keyOf(escape);
  EXPECT_FALSE(fs::exists(root_ / "outside/inner"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name = 'alice-esc'"), 0);
}

TEST_F(AccessDb, AFailedInsertTakesTheLinuxUserBack) {
  // The login is free when checked, then taken by the time of the insert:
  // the unique index is the one hard guard.
  env_.lookupUser = [this](const std::string& name) -> Result<std::optional<SystemUser>> {
    // createAccess counts the rows of the login first and asks for the Linux user afterwards.
    // Inserting a row from inside the look-up therefore lands between the check and the insert,
    // just as a competing creation would.
    if (name == "alice-race") {
      auto ins = h().exec("INSERT INTO accesses (id, account_id, name, protocol) VALUES ('r', 'id-bob', ?, 'ftp')",
                          {name});
      EXPECT_TRUE(ins);
      // The user is reported as free, so the creation goes on to useradd and fails only at its own
      // insert.
      return std::optional<SystemUser>();
    }
    return std::optional<SystemUser>(SystemUser{.uid = kUID, .gid = kGID});
  };
  auto r = create("alice", "race", "sftp");
  ASSERT_FALSE(r);
  EXPECT_EQ(keyOf(r), "db_query_failed");
  // The undo must name exactly the user that was just made, and run once.
  auto userdel = fake_.callsTo(std::vector<std::string>{"userdel", "--force", "alice-race"});
  EXPECT_EQ(userdel.size(), 1u);
}

TEST_F(AccessDb, TheOwnerScopesEveryLookUp) {
  ASSERT_TRUE(create("alice", "web", "webdav"));
  auto mine = findAccess(h(), "alice-web", Owner::Of("alice"));
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->protocol, "webdav");
  EXPECT_EQ(mine->state, "enable");
  EXPECT_TRUE(findAccess(h(), "alice-web", Owner::Any()));

  // Another account's access answers exactly as a missing one, and so does
  // an empty account: never "any".
  for (const Owner& o : {Owner::Of("bob"), Owner::Of("")}) {
    // The same key and the same message as for a login that does not exist, so the answer gives
    // nothing away about other accounts.
    auto other = findAccess(h(), "alice-web", o);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().app()->key, "access_not_found");
    EXPECT_EQ(other.error().app()->msg, "no access named \"alice-web\"");
    // Each changing operation is tried with the foreign owner as well, since each does its own
    // look-up.
    EXPECT_EQ(keyOf(updateAccess(h(), "alice-web", o, true, "", env_)), "access_not_found");
    EXPECT_EQ(keyOf(resetAccessSecret(h(), "alice-web", o, env_)), "access_not_found");
    EXPECT_EQ(keyOf(deleteAccessNamed(h(), "alice-web", o, env_)), "access_not_found");
  }
  auto missing = findAccess(h(), "alice-nope", Owner::Of("alice"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().app()->msg, "no access named \"alice-nope\"");
  // The refused calls asked for read-only and for deletion; the row still being there with
  // read_only 0 proves that neither got through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name = 'alice-web' AND read_only = 0"), 1);
}

// The columns' collation ignores accents and trailing blanks: a login or an
// owner the name rule refuses finds no access (case compares as stored).
TEST_F(AccessDb, ANameThatBreaksTheRuleFindsNoAccess) {
  ASSERT_TRUE(create("alice", "web", "webdav"));
  struct Case {
    std::string login, owner;
    bool finds;
  };
  // Trailing blanks and accents are tried in the login and in the owner separately, because the
  // two are compared with different columns. The two upper-case spellings are expected to match.
  const std::vector<Case> cases = {
      {"alice-web ", "", false},      {"al\u00efce-web", "", false},      {"alice-w\u00e9b", "alice", false},
      {"alice-web", "alice ", false}, {"alice-web", "\u00e1lice", false}, {"ALICE-WEB", "", true},
      {"alice-web", "ALICE", true},
  };
  for (const Case& c : cases) {
    // In this table an empty owner stands for Any(), which is not what Owner::Of("") means.
    const Owner o = c.owner.empty() ? Owner::Any() : Owner::Of(c.owner);
    EXPECT_EQ(bool(findAccess(h(), c.login, o)), c.finds) << c.login << " of " << c.owner;
    // The operations below would change or delete the row, which the later cases still need, so
    // they run only where nothing is found.
    if (c.finds) continue;
    EXPECT_EQ(keyOf(updateAccess(h(), c.login, o, true, "", env_)), "access_not_found") << c.login;
    EXPECT_EQ(keyOf(resetAccessSecret(h(), c.login, o, env_)), "access_not_found") << c.login;
    EXPECT_EQ(keyOf(deleteAccessNamed(h(), c.login, o, env_)), "access_not_found") << c.login;
  }
  // The list filters by username in a query of its own, so the name rule is checked there
  // separately.
  auto listed = listAccesses(h(), "alice ");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name = 'alice-web' AND read_only = 0"), 1);
}

TEST_F(AccessDb, UpdateChecksItsValuesFirstThenReappliesBothHostSteps) {
  // The login does not exist, yet the answer concerns the values: they are checked before the
  // look-up.
  EXPECT_EQ(keyOf(updateAccess(h(), "alice-none", Owner::Any(), std::nullopt, "", env_)), "nothing_to_update");
  EXPECT_EQ(keyOf(updateAccess(h(), "alice-none", Owner::Any(), std::nullopt, "enabled", env_)), "invalid_state");

  // Created read-only, so that switching it off is a real change.
  ASSERT_TRUE(create("alice", "ssh", "sftp", "", true));
  // Drops the calls made by the creation, so that the counts below cover the update alone.
  fake_.clearCalls();
  auto item = updateAccess(h(), "alice-ssh", Owner::Any(), false, "", env_);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_FALSE(item->find("read_only")->as<bool>());
  EXPECT_EQ(item->find("state")->as<std::string>(), "enable");
  EXPECT_EQ(row("alice-ssh").str(2), "0");
  // The comment is rewritten and the current state's unlock re-applied.
  auto argvs = fake_.argvs();
  // Other programs may be called in between; only the usermod calls are kept, in the order they
  // ran.
  std::vector<std::vector<std::string>> usermods;
  for (auto& a : argvs)
    if (a.at(0) == "usermod") usermods.push_back(a);
  // One call for the mode and one for the lock, in that order, though only the mode was asked for.
  ASSERT_EQ(usermods.size(), 2u);
  EXPECT_EQ(usermods[0], (std::vector<std::string>{"usermod", "--comment", "pelmora access proto=sftp ro=0", "alice-ssh"}));
  // No state was given, so the stored "enable" is applied again as an unlock.
  EXPECT_EQ(usermods[1], (std::vector<std::string>{"usermod", "--unlock", "alice-ssh"}));

  fake_.clearCalls();
  auto off = updateAccess(h(), "alice-ssh", Owner::Any(), std::nullopt, "disable", env_);
  ASSERT_TRUE(off);
  EXPECT_EQ(row("alice-ssh").str(5), "disable");
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"usermod", "--lock", "alice-ssh"}).size(), 1u);

  // smb: the Samba entry is switched and the shares file rewritten.
  ASSERT_TRUE(create("alice", "share", "smb"));
  // Creating the share has already synced once, so the count is compared with its value from here.
  int before = syncs_;
  ASSERT_TRUE(updateAccess(h(), "alice-share", Owner::Any(), std::nullopt, "disable", env_));
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"smbpasswd", "-d", "alice-share"}).size(), 1u);
  EXPECT_EQ(syncs_, before + 1);

  // A host step that fails leaves the row as it was.
  fake_.on({"usermod", "--comment"}, runner::exited(6, "", "usermod: user busy"));
  // The mode step runs first and fails, so neither the lock step nor the UPDATE is reached. Both
  // values asked for differ from the stored ones, so a partial write would show.
  auto failed = updateAccess(h(), "alice-ssh", Owner::Any(), true, "enable", env_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(keyOf(failed), "system_user_failed");
  EXPECT_EQ(row("alice-ssh").str(5), "disable");
  EXPECT_EQ(row("alice-ssh").str(2), "0");
}

TEST_F(AccessDb, ResetGivesANewSecretAndKeepsTheState) {
  ASSERT_TRUE(create("alice", "api", "rest"));
  // Disabled first, because a reset that touched the state would be noticed only if it differs
  // from the default.
  ASSERT_TRUE(updateAccess(h(), "alice-api", Owner::Any(), std::nullopt, "disable", env_));
  const std::string oldHash = row("alice-api").str(3);
  auto item = resetAccessSecret(h(), "alice-api", Owner::Of("alice"), env_);
  ASSERT_TRUE(item) << item.error().message();
  const std::string token = item->find("password")->as<std::string>();
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.substr(0, 4), "vxk_");
  EXPECT_EQ(item->find("protocol")->as<std::string>(), "rest");
  EXPECT_EQ(row("alice-api").str(3), secret::Hash(token));
  // Rules out a reset that hands out a new token but leaves the old hash in place.
  EXPECT_NE(row("alice-api").str(3), oldHash);
  EXPECT_EQ(row("alice-api").str(5), "disable");

  ASSERT_TRUE(create("alice", "ssh", "sftp"));
  fake_.clearCalls();
  auto ssh = resetAccessSecret(h(), "alice-ssh", Owner::Any(), env_);
  ASSERT_TRUE(ssh);
  const std::string pw = ssh->find("password")->as<std::string>();
  // The generated password has no single length, so a range is accepted.
  EXPECT_GE(pw.size(), 23u);
  EXPECT_LE(pw.size(), 27u);
  auto chpasswd = fake_.callsTo("chpasswd");
  ASSERT_EQ(chpasswd.size(), 1u);
  // chpasswd reads lines of the form "login:password", so the secret travels on standard input and
  // the line has to end in a newline.
  EXPECT_EQ(chpasswd[0].stdinData, "alice-ssh:" + pw + "\n");
  // A reset on the host must not leave a copy of the secret in the row.
  EXPECT_TRUE(row("alice-ssh").isNull(3));
  EXPECT_TRUE(row("alice-ssh").isNull(4));
  // The extra lock step after a password change is meant for a disabled access; this one is
  // enabled.
  EXPECT_TRUE(fake_.callsTo("usermod").empty()) << "an enabled access is not locked";

  ASSERT_TRUE(create("alice", "obj", "s3"));
  auto s3 = resetAccessSecret(h(), "alice-obj", Owner::Any(), env_);
  ASSERT_TRUE(s3);
  // The stored bytes open to the new secret, so the row and the answer belong to the same reset.
  EXPECT_EQ(*secretbox::Open(kKey, row("alice-obj").str(4)), s3->find("password")->as<std::string>());
}

TEST_F(AccessDb, DeleteRemovesTheHostLoginThenTheRowAndKeepsTheFolder) {
  ASSERT_TRUE(create("alice", "ssh", "sftp", "keep"));
  // Ties a key to the access. deleteAccessNamed runs no statement on ssh_keys, so its
  // disappearance below depends on the schema.
  ASSERT_TRUE(h().exec("INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) "
                       "SELECT 'k1', account_id, id, 'l', 'ssh-ed25519 AAAA', 'SHA256:x' FROM accesses WHERE name = ?",
                       {std::string("alice-ssh")}));
  fake_.clearCalls();
  ASSERT_TRUE(deleteAccessNamed(h(), "alice-ssh", Owner::Of("alice"), env_));
  EXPECT_EQ(fake_.callsTo(std::vector<std::string>{"userdel", "--force", "alice-ssh"}).size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name = 'alice-ssh'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE id = 'k1'"), 0);
  // The files belong to the account and not to the access, so its folder outlives the login.
  EXPECT_TRUE(fs::is_directory(root_ / "alice/storage/keep"));

  // A host failure keeps the row.
  ASSERT_TRUE(create("alice", "ssh2", "sftp"));
  // From here on each userdel fails, also in the last part of the test.
  fake_.on({"userdel"}, runner::exited(8, "", "userdel: user alice-ssh2 is currently used by process 1"));
  auto failed = deleteAccessNamed(h(), "alice-ssh2", Owner::Any(), env_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(keyOf(failed), "system_user_failed");
  // With the row kept, the deletion can be tried again once the user is free.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses WHERE name = 'alice-ssh2'"), 1);

  // A gateway access has nothing on the host.
  ASSERT_TRUE(create("alice", "files", "ftp"));
  fake_.clearCalls();
  // The failing userdel answer is still in force, so this succeeds only because no host program is
  // run for ftp.
  ASSERT_TRUE(deleteAccessNamed(h(), "alice-files", Owner::Any(), env_));
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(AccessDb, ListIsOrderedByLoginAndScopedByUsername) {
  // Created in neither alphabetical nor reverse order, so the result cannot match by following the
  // order of insertion.
  ASSERT_TRUE(create("bob", "zz", "ftp"));
  ASSERT_TRUE(create("alice", "b", "webdav", "docs", true));
  ASSERT_TRUE(create("alice", "a", "rest"));
  auto all = listAccesses(h(), "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].find("name")->as<std::string>(), "alice-a");
  EXPECT_EQ((*all)[1].find("name")->as<std::string>(), "alice-b");
  EXPECT_EQ((*all)[2].find("name")->as<std::string>(), "bob-zz");
  EXPECT_EQ((*all)[1].find("path")->as<std::string>(), "docs");
  EXPECT_TRUE((*all)[1].find("read_only")->as<bool>());
  EXPECT_EQ((*all)[2].find("username")->as<std::string>(), "bob");
  // The length of a date and time down to the second, such as "2024-01-02 03:04:05".
  EXPECT_EQ((*all)[0].find("created_at")->as<std::string>().size(), 19u);

  auto bobs = listAccesses(h(), "bob");
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->size(), 1u);
  // An unknown account gives an empty list and not an error.
  auto none = listAccesses(h(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A failed statement once read as a missing account, a missing access or a
// protocol the package does not allow; none of them touches the host.
TEST_F(AccessDb, FailedStatementsAreDatabaseFailures) {
  ASSERT_TRUE(create("alice", "web", "webdav"));
  // The webdav access made here gives update, delete and reset something they would find if the
  // table were there.
  fake_.clearCalls();
  struct Case {
    const char* table;
    const char* what;
    // Kept as a function because the call must not run until the table has been hidden.
    std::function<Error()> run;  // the failure, or a plain "<success>"
  } cases[] = {
      {"accounts", "create", [&] { return errorOf(create("alice", "new", "sftp")); }},
      {"package_protocols", "create", [&] { return errorOf(create("alice", "new", "sftp")); }},
      {"accesses", "update", [&] { return errorOf(updateAccess(h(), "alice-web", Owner::Any(), true, "", env_)); }},
      {"accesses", "delete", [&] { return errorOf(deleteAccessNamed(h(), "alice-web", Owner::Any(), env_)); }},
      {"accesses", "reset", [&] { return errorOf(resetAccessSecret(h(), "alice-web", Owner::Any(), env_)); }},
      {"accesses", "list", [&] { return errorOf(listAccesses(h(), "")); }},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop: the table has to be back before the next case and before the
    // count at the end.
    testdb::HiddenTable gone(h(), c.table);
    // The text names operation and table, because the same check runs for all cases.
    testdb::ExpectQueryFailed(c.run(), std::string(c.what) + " without " + c.table);
  }
  // Each case fails at a query that comes before its first host step, including the two sftp
  // creations, which would otherwise have reached useradd.
  EXPECT_TRUE(fake_.calls().empty()) << "a host program ran";
  // The row from the start is still the only one: nothing was deleted, and no creation got as far
  // as its insert.
  EXPECT_EQ(count("SELECT COUNT(*) FROM accesses"), 1);
}

}  // namespace
}  // namespace pelmora::access
