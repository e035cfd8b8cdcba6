// The share operations against the real schema and a real storage folder.
#include "internal/share/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/bcrypt/bcrypt.h"
#include "core/dbmigrate/dbmigrate.h"
#include "core/text/go.h"
#include "internal/schema/embedded.h"
#include "internal/secretbox/secretbox.h"
#include "support/db/testdb.h"
#include "support/db/testdb_fault.h"
#include "support/process.h"
#include "support/scratch.h"

namespace pelmora::share {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs creation, listing, change and deletion of share links on a live database and a scratch home
// folder, then compares the returned items with the stored rows and the folders on disk. The
// fixture wipes the tables before a test and supplies the host's side (key, vault, user lookup,
// clock) through callbacks that read its own members. A test therefore steers an operation by
// setting a member first, or by editing rows with SQL between two calls. Refusals are checked down
// to code, key and message, usually followed by a look that nothing was stored or altered.
const std::string kKeyA(32, 'A');
// A second key of the same length: a token sealed under one must not open under the other.
const std::string kKeyB(32, 'B');

// Fixture holding one scratch home, two ready accounts (alice and bob) and the callbacks handed to
// the operations. Helpers that return a value use EXPECT, because gtest's ASSERT macros can return
// only from void functions; an ASSERT inside a void helper ends that helper, not the test calling
// it.
class ShareDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before the handle is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Referring rows go first: a share holds an account_id and an account a package_id, so no step
    // leaves a row pointing at a deleted one.
    run("DELETE FROM shares; DELETE FROM accounts; DELETE FROM packages");

    // As root the account gets ids of its own, so ownership shows; otherwise
    // everything belongs to the test's own user.
    asRoot_ = ::geteuid() == 0;
    // The two numbers differ so that a folder given the uid as its group, or the reverse, fails
    // the ownership check.
    uid_ = asRoot_ ? 54321 : ::getuid();
    gid_ = asRoot_ ? 54322 : ::getgid();

    env_.homeRoot = home_.string();
    // The callbacks capture the fixture and read its members when called, so a test can change
    // key_, mounted_ or now_ between two operations without rebuilding env_.
    env_.secretKey = [this]() -> Result<config::Key> { return key_; };
    env_.vaultMounted = [this](const std::string& u) { return mounted_.count(u) > 0; };
    env_.lookupUser = [this](const std::string& u) -> Result<SystemUser> {
      // One reserved name stands for an account that has a database row but no Linux user; other
      // names resolve to the fixture's gid.
      if (u == "ghost") return fail("user: unknown user ghost");
      return SystemUser{.gid = static_cast<gid_t>(gid_)};
    };
    // With now_ empty the real clock runs; a test that checks an exact expiry bound pins it
    // instead.
    env_.now = [this] { return now_ ? *now_ : std::chrono::system_clock::now(); };

    // Fifty links leave ample room, so that the package limit does not interfere with tests about
    // something else.
    addPackage("pkg", 50);
    addAccount("alice", "pkg");
    addAccount("bob", "pkg");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The id doubles as the package's name, so addAccount can take the same short string.
  void addPackage(const std::string& id, uint64_t maxShares) {
    ASSERT_TRUE(handle().exec("INSERT INTO packages (id, name, max_shares) VALUES (?, ?, ?)", {id, id, maxShares}));
  }
  // The account id is the username with "id-" in front, which exposes code that stores or compares
  // one in place of the other. The storage folder is created along with the row, since creating a
  // link needs both.
  void addAccount(const std::string& name, const std::string& pkg, bool encrypted = false,
                  const std::string& state = "enable") {
    ASSERT_TRUE(handle().exec(
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, encrypted, state) "
        "VALUES (?, ?, ?, ?, 'x', ?, ?)",
        {"id-" + name, name, pkg, uint64_t(uid_), int64_t(encrypted), state}));
    fs::create_directories(storage(name));
    // An explicit chmod, because the mode create_directories leaves depends on the umask of the
    // test run.
    ASSERT_EQ(::chmod(storage(name).c_str(), 0700), 0);
  }
  fs::path storage(const std::string& name) const { return home_ / name / "storage"; }
  // Makes the parent folders as needed; rel is relative to the account's storage, as the paths
  // stored in links are.
  void file(const std::string& account, const std::string& rel, const std::string& content = "x") {
    fs::create_directories((storage(account) / rel).parent_path());
    std::ofstream(storage(account) / rel) << content;
  }

  ShareSpec download(const std::string& path, const std::string& account = "alice") {
    return ShareSpec{.Account = account, .Kind = "download", .Path = path};
  }
  Result<json::Fields> create(const ShareSpec& s) { return createShare(handle(), s, env_); }
  // Returns the new link's id, or an empty string after recording a failure, so the calling test
  // goes on to its next checks.
  std::string createOK(const ShareSpec& s) {
    auto r = create(s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? str(*r, "id") : "";
  }

  // One row of shares by id, every column as text ("NULL" for NULL).
  std::map<std::string, std::string> row(const std::string& id) {
    auto r = handle().query("SELECT * FROM shares WHERE id = ?", {id});
    EXPECT_TRUE(r) << r.error().message();
    std::map<std::string, std::string> out;
    // An unknown id gives an empty map, on which operator[] yields "" and not "NULL"; a missing
    // row thus cannot pass for a NULL column.
    if (!r || r->rows.empty()) return out;
    for (size_t i = 0; i < r->columns.size(); ++i) out[r->columns[i]] = r->rows[0][i].value_or("NULL");
    return out;
  }
  // A failed query gives 999, a number that none of the tests expects, so it shows up as a
  // mismatch.
  uint64_t count() {
    auto r = handle().query("SELECT COUNT(*) FROM shares");
    return r ? *r->rows[0].u64(0) : 999;
  }
  // A missing or non-string field, JSON null included, comes back as a marker text. A comparison
  // then fails with a readable message where a plain dereference could crash.
  static std::string str(const json::Fields& f, const char* k) {
    const json::Value* v = f.find(k);
    return v && v->is<std::string>() ? v->as<std::string>() : "<" + std::string(k) + " missing>";
  }
  // The ASSERT comes first because app() is dereferenced below it: a plain failure without code
  // and key ends the helper there.
  static void expectApp(const Error& e, const std::string& code, const std::string& key, const std::string& msg) {
    ASSERT_TRUE(e.app()) << "plain failure: " << e.message();
    EXPECT_EQ(e.app()->code, code) << key;
    EXPECT_EQ(e.app()->key, key);
    EXPECT_EQ(e.app()->msg, msg) << key;
  }
  std::vector<json::Fields> list(const std::string& filter = "") {
    auto r = listShares(handle(), filter, env_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<json::Fields>{};
  }
  Result<json::Fields> update(const std::string& id, const ShareChanges& ch, const std::string& filter = "") {
    return updateShare(handle(), id, filter, ch, env_);
  }

  // Must stay declared before home_: members are initialized in declaration order, and home_ takes
  // its value from scratch_.root().
  support::Scratch scratch_{"share-dbtest"};
  fs::path home_ = scratch_.root();
  bool asRoot_ = false;
  unsigned uid_ = 0, gid_ = 0;
  Env env_;
  // Read at the time of each operation, so assigning it changes the key for the next link while
  // stored tokens stay sealed under the old one.
  std::string key_ = kKeyA;
  std::set<std::string> mounted_;
  std::optional<std::chrono::system_clock::time_point> now_;
};

// The path is given untidy on purpose: "../docs//a.txt" must be cleaned as if the storage were the
// root, so the leading ".." disappears, the double slash collapses, and both item and row hold
// "docs/a.txt".
TEST_F(ShareDb, CreatesADownloadLinkKeyedByItsTokenDigest) {
  file("alice", "docs/a.txt");
  auto item = create(ShareSpec{.Account = "alice", .Kind = "download", .Path = "../docs//a.txt", .Label = "Mine"});
  ASSERT_TRUE(item) << item.error().message();

  const std::string token = str(*item, "token");
  ASSERT_EQ(token.size(), 40u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(str(*item, "path"), "docs/a.txt");
  EXPECT_EQ(str(*item, "kind"), "download");
  EXPECT_EQ(str(*item, "label"), "Mine");
  EXPECT_FALSE(item->find("has_password")->as<bool>());
  // The field must be absent, not empty: it is there only when a password was generated.
  EXPECT_EQ(item->find("password"), nullptr);

  auto r = row(str(*item, "id"));
  EXPECT_EQ(r["account_id"], "id-alice");
  EXPECT_EQ(r["path"], "docs/a.txt");
  EXPECT_EQ(r["label"], "Mine");
  EXPECT_EQ(r["token_hash"], TokenHash(token));
  EXPECT_NE(r["token_enc"].find(token), 0u);  // never the token in the clear
  // The sealed token has to open again under the same key, because listing shows the token and the
  // digest cannot be turned back into it.
  auto opened = secretbox::Open(kKeyA, r["token_enc"]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, token);
  EXPECT_EQ(r["password_hash"], "NULL");
  EXPECT_EQ(r["allowed_ips"], "NULL");
  EXPECT_EQ(r["expires_at"], "NULL");
  EXPECT_EQ(r["state"], "enable");
  EXPECT_EQ(r["downloads"], "0");

  // The digest is the plain SHA-256 of the token's text.
  support::ProcessOptions opts;
  // The token goes in without a trailing newline, which would change the digest. sha256sum prints
  // 64 hex digits and then a file name, hence the cut at 64 below.
  opts.stdinData = token;
  auto sum = support::runProcess("sha256sum", {}, opts);
  ASSERT_EQ(sum.status, 0) << sum.startError << sum.err;
  EXPECT_EQ(sum.out.substr(0, 64), r["token_hash"]);

  // The whole storage is a valid download too.
  auto whole = create(download("/"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(str(*whole, "path"), "");
}

// None of the three folders exists beforehand, so creation has to make the whole chain and hand
// over each level.
TEST_F(ShareDb, UploadLinkMakesItsFolderForTheAccount) {
  auto item = create(ShareSpec{.Account = "alice", .Kind = "upload", .Path = "in/box/deep", .MaxFiles = 3});
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(str(*item, "path"), "in/box/deep");
  for (const char* rel : {"in", "in/box", "in/box/deep"}) {
    struct stat st {};
    // lstat and not stat, so that a symbolic link to a folder would not count as a folder.
    ASSERT_EQ(::lstat((storage("alice") / rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    // The mask keeps the setuid, setgid and sticky bits in the comparison: the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    EXPECT_EQ(st.st_uid, uid_) << rel;  // every level, not only the last
    EXPECT_EQ(st.st_gid, gid_) << rel;
  }
  if (!asRoot_) std::cout << "[ note ] not root: ownership was checked against the test's own user\n";

  // An existing folder is taken as it is.
  fs::create_directories(storage("alice") / "drop");
  EXPECT_TRUE(create(ShareSpec{.Account = "alice", .Kind = "upload", .Path = "drop"}));
}

// Each case breaks one rule and leaves the rest valid; an omitted path means the whole storage, so
// those cases need no file. The row count after the refusals must be zero, which is why the
// accepted bounds come last.
TEST_F(ShareDb, CreationRefusalsLeaveNoRow) {
  file("alice", "docs/a.txt");
  fs::create_symlink("/etc", storage("alice") / "escape");
  // Pinned so that the expiry bound is exact: an expiry equal to now is refused, and one second
  // later is accepted further down.
  now_ = std::chrono::system_clock::now();
  // One character past MaxPathChars (1024).
  const std::string longPath(1025, 'p');
  struct Case {
    ShareSpec spec;
    std::string code, key, msg;
  } cases[] = {
      {{.Account = "alice", .Kind = "both"}, "validation_error", "invalid_share_kind",
       "the kind must be \"download\" or \"upload\""},
      {{.Account = "alice", .Kind = "download", .Label = std::string(101, 'l')}, "validation_error",
       "invalid_share_label", "the label is 100 characters at most"},
      // Invalid UTF-8 once reached the strict server and came back as a db_error.
      {{.Account = "alice", .Kind = "download", .Label = "caf\xe9"}, "validation_error", "invalid_share_label",
       "the label must be UTF-8 text"},
      {{.Account = "alice", .Kind = "download", .Label = "\xc3"}, "validation_error", "invalid_share_label",
       "the label must be UTF-8 text"},
      // Past the column's INT UNSIGNED: the server used to refuse it as a db_error.
      {{.Account = "alice", .Kind = "download", .MaxKbps = 4'294'967'296}, "validation_error",
       "invalid_share_limit", "a limit is too large"},
      {{.Account = "alice", .Kind = "download", .MaxDownloads = 10'000'001}, "validation_error",
       "invalid_share_limit", "a limit is too large"},
      {{.Account = "alice", .Kind = "upload", .MaxFiles = 1'000'001}, "validation_error", "invalid_share_limit",
       "a limit is too large"},
      {{.Account = "alice", .Kind = "upload", .MaxFileMB = 100'000'001}, "validation_error", "invalid_share_limit",
       "a limit is too large"},
      {{.Account = "alice", .Kind = "upload", .MaxTotalMB = 100'000'001}, "validation_error",
       "invalid_share_limit", "a limit is too large"},
      {{.Account = "alice", .Kind = "download", .Password = std::string(73, 'p')}, "validation_error",
       "invalid_share_password", "the password is 72 characters at most"},
      {{.Account = "alice", .Kind = "download", .IPs = "10.0.0.1 nope"}, "validation_error", "invalid_share_ips",
       "\"nope\" is not an IP address or a network"},
      {{.Account = "alice", .Kind = "download", .ExpiresAt = *now_}, "validation_error", "invalid_share_expiry",
       "the expiry must be in the future"},
      {{.Account = "alice", .Kind = "download", .Path = longPath}, "validation_error", "invalid_share_path",
       "the path is 1024 characters at most"},
      {{.Account = "nobody", .Kind = "download"}, "not_found", "account_not_found", "no account named \"nobody\""},
      {{.Account = "alice", .Kind = "download", .Path = "docs/missing"}, "not_found", "share_path_not_found",
       "this file or folder does not exist"},
      {{.Account = "alice", .Kind = "upload", .Path = "docs/a.txt"}, "validation_error",
       "share_upload_needs_folder", "an upload link needs a folder"},
      {{.Account = "alice", .Kind = "upload", .Path = "docs/a.txt/sub"}, "system_error", "folder_unavailable",
       "stat docs/a.txt/sub: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = create(c.spec);
    ASSERT_FALSE(r) << c.key;
    expectApp(r.error(), c.code, c.key, c.msg);
  }
  // A link through a symbolic link that leaves the storage.
  auto out = create(download("escape/passwd"));
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().app());
  // Only the code is compared here; key and message are left open.
  EXPECT_EQ(out.error().app()->code, "system_error");
  // Has to run before the creations below, which do add rows.
  EXPECT_EQ(count(), 0u);

  // The bounds themselves pass.
  EXPECT_TRUE(create(ShareSpec{.Account = "alice",
                               .Kind = "download",
                               .Label = std::string(100, 'l'),
                               .Password = std::string(72, 'p'),
                               .ExpiresAt = *now_ + 1s,
                               .MaxDownloads = 10'000'000,
                               .MaxFileMB = 100'000'000,
                               .MaxTotalMB = 100'000'000,
                               .MaxKbps = 4'294'967'295}));
  std::string full;  // 1,024 characters in elements a file system takes
  // Five elements of 200 characters with their slashes make 5 * 201 = 1005, and the last 19 bring
  // the path to exactly 1024.
  for (int i = 0; i < 5; ++i) full += std::string(200, 'q') + "/";
  full += std::string(19, 'r');
  ASSERT_EQ(full.size(), 1024u);
  EXPECT_TRUE(create(ShareSpec{.Account = "alice", .Kind = "upload", .Path = full, .MaxFiles = 1'000'000}))
      << "1024 characters fit the column";
  // Characters, not bytes: 1,024 two-byte characters fit too.
  std::string wide;
  // An element is 127 two-byte characters, 254 bytes, which stays under the usual 255-byte limit
  // for a file name. Eight of them make 1016 characters, the seven slashes 1023, and the "x" below
  // 1024, while the path takes 2040 bytes. A bound counted in bytes would refuse it.
  for (int i = 0; i < 8; ++i) wide += (i ? "/" : "") + [] {
    std::string e;
    for (int k = 0; k < 127; ++k) e += "\xc3\xa9";
    return e;
  }();
  wide += "x";  // the last element at 255 bytes
  ASSERT_EQ(text::runeCount(wide), 1024u);
  EXPECT_TRUE(create(ShareSpec{.Account = "alice", .Kind = "upload", .Path = wide}));
  // Adding "/y" gives 1026 characters, so the same path is now refused for its length.
  auto over = create(ShareSpec{.Account = "alice", .Kind = "upload", .Path = wide + "/y"});
  ASSERT_FALSE(over);
  expectApp(over.error(), "validation_error", "invalid_share_path", "the path is 1024 characters at most");
}

// A link once reached the trash (.pelmora-trash) and the temporary files of
// uploads: no element of the path may carry the reserved prefix, and an
// upload link is refused before it makes a folder.
TEST_F(ShareDb, ReservedNamesAreNeverLinked) {
  // The reserved names really exist on disk, so a refusal of these download paths cannot come from
  // a missing file.
  fs::create_directories(storage("alice") / ".pelmora-trash" / "old");
  file("alice", "docs/.pelmora-tmp-0123456789abcdef");
  file("alice", "docs/a.pelmora-x");
  file("alice", "docs/pelmora-x");
  file("alice", ".pelmora/x");
  struct Case {
    std::string kind, path;
    bool refused;
  } cases[] = {
      {"download", ".pelmora-trash", true},
      {"download", ".pelmora-trash/old", true},
      {"download", "docs/../.pelmora-trash", true},  // refused after cleaning
      {"download", "docs/.pelmora-tmp-0123456789abcdef", true},
      {"upload", ".pelmora-trash", true},
      {"upload", "docs/.pelmora-tmp-new", true},
      {"upload", "new/.pelmora-x/deeper", true},
      {"download", "docs/a.pelmora-x", false},  // the prefix inside a name is no prefix
      {"download", "docs/pelmora-x", false},
      {"download", ".pelmora/x", false},  // ".pelmora" alone is not reserved
  };
  // Refused and accepted paths share one table. "docs/../.pelmora-trash" shows that the check must
  // look at the cleaned path, and "new/.pelmora-x/deeper" that it must look at middle elements
  // too.
  for (const auto& c : cases) {
    auto r = create(ShareSpec{.Account = "alice", .Kind = c.kind, .Path = c.path});
    if (!c.refused) {
      EXPECT_TRUE(r) << c.path << ": " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    expectApp(r.error(), "validation_error", "invalid_share_path",
              "the path names a file or folder the system keeps for itself");
  }
  // Exactly the three accepted rows of the table.
  EXPECT_EQ(count(), 3u);
  EXPECT_FALSE(fs::exists(storage("alice") / "docs" / ".pelmora-tmp-new"));
  // "new" is a harmless first element, so its absence shows that the whole path is checked before
  // any folder is made.
  EXPECT_FALSE(fs::exists(storage("alice") / "new"));
}

// A failed statement once read as a missing account ("account_not_found").
TEST_F(ShareDb, FailedStatementsAreDatabaseFailures) {
  file("alice", "docs/a.txt");
  // Created while both tables are in place, so the update and the deletion below have a real link
  // to aim at.
  const std::string id = createOK(download("docs/a.txt"));
  {
    // The table is out of reach for the length of this block only; the next block and the final
    // count need it back.
    testdb::HiddenTable gone(handle(), "accounts");
    auto r = create(download("docs/a.txt"));
    ASSERT_FALSE(r);
    testdb::ExpectQueryFailed(r.error(), "create without accounts");
    auto u = update(id, {.Label = "x"});
    ASSERT_FALSE(u);
    testdb::ExpectQueryFailed(u.error(), "update without accounts");
  }
  {
    testdb::HiddenTable gone(handle(), "shares");
    auto r = create(download("docs/a.txt"));
    ASSERT_FALSE(r);
    testdb::ExpectQueryFailed(r.error(), "create without shares");
    auto l = listShares(handle(), "", env_);
    ASSERT_FALSE(l);
    testdb::ExpectQueryFailed(l.error(), "list without shares");
    auto d = deleteShare(handle(), id, "");
    ASSERT_FALSE(d);
    testdb::ExpectQueryFailed(d.error(), "delete without shares");
  }
  // The first link is still the sole row: neither the failed creations nor the failed deletion had
  // an effect.
  EXPECT_EQ(count(), 1u);
}

TEST_F(ShareDb, DisabledAccountUnknownUserAndMissingStorage) {
  // A disabled account must answer with the same code, key and message shape as one that does not
  // exist.
  addAccount("carol", "pkg", false, "disable");
  auto r = create(download("", "carol"));
  ASSERT_FALSE(r);
  expectApp(r.error(), "not_found", "account_not_found", "no account named \"carol\"");

  // The row and the storage folder both exist for this account, so the refusal can come only from
  // the user lookup, whose text is passed on as the message.
  addAccount("ghost", "pkg");
  r = create(download("", "ghost"));
  ASSERT_FALSE(r);
  expectApp(r.error(), "system_error", "system_user_failed", "user: unknown user ghost");

  addAccount("dave", "pkg");
  // Removes the account's home together with the storage inside it; the database row stays.
  fs::remove_all(home_ / "dave");
  r = create(download("", "dave"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->key, "storage_unavailable");
}

// The limit is inclusive: with max_shares 2 the first two links are made and the third is refused.
TEST_F(ShareDb, PackageLimitCountsTheAccountsLinks) {
  addPackage("two", 2);
  addPackage("none", 0);
  addAccount("carol", "two");
  addAccount("dave", "none");
  createOK(download("", "alice"));  // another account's link does not count
  createOK(download("", "carol"));
  createOK(download("", "carol"));
  auto third = create(download("", "carol"));
  ASSERT_FALSE(third);
  expectApp(third.error(), "conflict", "share_limit_reached", "the package allows 2 link(s) per account");

  // A package limit of 0 allows no link at all. That differs from a link's own limits, where
  // max_downloads 0 with 0 downloads still counts as usable in the list test.
  auto zero = create(download("", "dave"));
  ASSERT_FALSE(zero);
  expectApp(zero.error(), "conflict", "share_limit_reached", "the package allows 0 link(s) per account");
}

// Creation succeeds for alice elsewhere although mounted_ is empty, so the mount may matter only
// for accounts marked encrypted.
TEST_F(ShareDb, LockedVaultRefusesNewLinks) {
  addAccount("eve", "pkg", true);
  auto r = create(download("", "eve"));
  ASSERT_FALSE(r);
  expectApp(r.error(), "system_error", "vault_failed", "the encrypted storage is locked: unlock it first");
  // Marking the vault as mounted is the one change before the second attempt, which pins the
  // earlier refusal on the lock.
  mounted_.insert("eve");
  EXPECT_TRUE(create(download("", "eve")));
}

TEST_F(ShareDb, PasswordsGivenOrGenerated) {
  // A given password wins over --generate-password and is never shown.
  auto given = create(ShareSpec{.Account = "alice", .Kind = "download", .Password = "hunter2", .GeneratePassword = true});
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_TRUE(given->find("has_password")->as<bool>());
  EXPECT_EQ(given->find("password"), nullptr);
  const std::string h1 = row(str(*given, "id"))["password_hash"];
  // The prefix names the bcrypt variant and the cost, here 10 as in PasswordCost; changing that
  // constant breaks this line.
  EXPECT_EQ(h1.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(bcrypt::Verify(h1, "hunter2"));

  auto gen = create(ShareSpec{.Account = "alice", .Kind = "download", .GeneratePassword = true});
  ASSERT_TRUE(gen);
  // A generated password is returned by this call and stored only as a hash, so the creator's
  // answer is the one place to read it.
  const std::string pw = str(*gen, "password");
  EXPECT_GE(pw.size(), 23u);
  EXPECT_LE(pw.size(), 27u);
  EXPECT_TRUE(bcrypt::Verify(row(str(*gen, "id"))["password_hash"], pw));

  // Both links have a password, yet the list may say only that one is set, even for the generated
  // one.
  for (const json::Fields& item : list()) {
    EXPECT_EQ(item.find("password"), nullptr);
    EXPECT_TRUE(item.find("has_password")->as<bool>());
  }
}

TEST_F(ShareDb, ExpiryIsStoredInUtc) {
  // An offset of two hours, so 12:00 local becomes 10:00 in the column. The column carries no
  // zone, and the list adds it back as a "Z"; a time stored as typed would be off by two hours.
  auto t = text::parseRfc3339("2030-06-01T12:00:00+02:00");
  const std::string id = createOK(ShareSpec{.Account = "alice", .Kind = "download", .ExpiresAt = t});
  EXPECT_EQ(row(id)["expires_at"], "2030-06-01 10:00:00");
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "expires_at"), "2030-06-01T10:00:00Z");
  EXPECT_TRUE(items[0].find("usable")->as<bool>());
}

TEST_F(ShareDb, ListShowsTokensNewestFirstWithTheirUsability) {
  const std::string older = createOK(download(""));
  const std::string newer = createOK(ShareSpec{.Account = "alice", .Kind = "upload", .Path = "up", .MaxTotalMB = 1});
  const std::string bobs = createOK(download("", "bob"));
  // Links made in quick succession may share a creation time, so the times are set by hand. Bob's
  // link is created last but dated earliest, so an order by insertion would not pass.
  run("UPDATE shares SET created_at = '2024-01-01 00:00:00' WHERE id = '" + older + "'; "
      "UPDATE shares SET created_at = '2024-01-02 00:00:00' WHERE id = '" + newer + "'; "
      "UPDATE shares SET created_at = '2023-12-31 00:00:00' WHERE id = '" + bobs + "'");

  auto all = list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(str(all[0], "id"), newer);
  EXPECT_EQ(str(all[1], "id"), older);
  EXPECT_EQ(str(all[2], "id"), bobs);
  auto mine = list("alice");
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& item : mine) EXPECT_EQ(str(item, "username"), "alice");

  // Every field, as the envelope writes the item.
  const std::string tokenNewer = *secretbox::Open(kKeyA, row(newer)["token_enc"]);
  // Compares the text as a whole, which fixes the order of the fields and their types as well:
  // unset times are null, while an empty label and address list are "".
  EXPECT_EQ(json::CompactItem(all[0]),
            "{\"id\":\"" + newer +
                "\",\"allowed_ips\":\"\",\"bytes_total\":0,\"downloads\":0,\"expires_at\":null,\"files_count\":0,"
                "\"has_password\":false,\"kind\":\"upload\",\"label\":\"\",\"last_access_at\":null,"
                "\"max_downloads\":0,\"max_file_mb\":0,\"max_files\":0,\"max_kbps\":0,\"max_total_mb\":1,"
                "\"path\":\"up\",\"reason\":\"\",\"token\":\"" +
                tokenNewer +
                "\",\"usable\":true,\"username\":\"alice\",\"state\":\"enable\",\"created_at\":\"2024-01-02 "
                "00:00:00\"}");

  // Lists afresh on each call, so it sees the SQL changes made just before. An unknown id gives
  // empty fields, and reasonOf then returns the missing-marker, not the "" of a usable link.
  auto itemOf = [&](const std::string& id) {
    for (const auto& item : list())
      if (str(item, "id") == id) return item;
    return json::Fields{};
  };
  auto reasonOf = [&](const std::string& id) { return str(itemOf(id), "reason"); };
  // The counters at their bounds.
  run("UPDATE shares SET bytes_total = 1048575, last_access_at = '2024-02-03 04:05:06' WHERE id = '" + newer + "'");
  // The link allows 1 MB, which is 1048576 bytes: at 1048575 it is still usable, and reaching the
  // limit exactly uses it up.
  EXPECT_EQ(reasonOf(newer), "");
  run("UPDATE shares SET bytes_total = 1048576 WHERE id = '" + newer + "'");
  EXPECT_EQ(reasonOf(newer), "exhausted");
  EXPECT_EQ(str(itemOf(newer), "last_access_at"), "2024-02-03 04:05:06");

  run("UPDATE shares SET max_downloads = 3, downloads = 2 WHERE id = '" + older + "'");
  // The same rule for downloads: 2 of 3 leaves one, 3 of 3 is exhausted.
  EXPECT_EQ(reasonOf(older), "");
  run("UPDATE shares SET downloads = 3 WHERE id = '" + older + "'");
  EXPECT_EQ(reasonOf(older), "exhausted");
  run("UPDATE shares SET expires_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE id = '" + older + "'");
  // The download counter is still at its limit here, so two reasons apply and the expiry has to be
  // the one reported.
  EXPECT_EQ(reasonOf(older), "expired");  // before exhausted
  run("UPDATE accounts SET state = 'disable' WHERE username = 'alice'");
  // The link is now disabled, expired and exhausted at once, and the disabled state ranks first.
  EXPECT_EQ(reasonOf(older), "disabled");  // the account's state counts too
  // Kept in a variable because find returns a pointer into the fields; on the temporary from
  // itemOf it would dangle after the statement.
  const json::Fields disabled = itemOf(older);
  EXPECT_EQ(str(disabled, "state"), "enable");  // the link's own state
  ASSERT_NE(disabled.find("usable"), nullptr);
  EXPECT_FALSE(disabled.find("usable")->as<bool>());
}

TEST_F(ShareDb, ALinkWhoseTokenNoLongerOpensIsHiddenButDeletable) {
  const std::string keep = createOK(download(""));
  // Seals the next link under the other key, then switches back, which leaves one row the current
  // key cannot open.
  key_ = kKeyB;
  const std::string lost = createOK(download(""));
  key_ = kKeyA;
  // One token that does not open must drop its own link from the list, not fail the whole listing.
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0], "id"), keep);
  // deleteShare takes no Env and hence no key, so a link that no longer shows up can still be
  // removed by its id.
  EXPECT_TRUE(deleteShare(handle(), lost, ""));
  EXPECT_EQ(count(), 1u);

  // Failing to get the key at all is different from one unreadable token: the listing then fails
  // as a whole and passes on the reason.
  env_.secretKey = []() -> Result<config::Key> { return fail("reading /x: no such file or directory"); };
  auto r = listShares(handle(), "", env_);
  ASSERT_FALSE(r);
  expectApp(r.error(), "system_error", "secret_key_unavailable", "reading /x: no such file or directory");
}

TEST_F(ShareDb, UpdateChangesOnlyWhatIsGiven) {
  const std::string id = createOK(ShareSpec{.Account = "alice",
                                            .Kind = "download",
                                            .Label = "old",
                                            .Password = "pw",
                                            .IPs = "10.0.0.1",
                                            .ExpiresAt = std::chrono::system_clock::now() + 24h,
                                            .MaxDownloads = 5,
                                            .MaxKbps = 9});
  // Counters above zero, so that an update which resets them unasked would show in the row
  // comparison.
  run("UPDATE shares SET downloads = 4, files_count = 2, bytes_total = 7 WHERE id = '" + id + "'");
  const auto before = row(id);

  // With no optional set, empty strings and all flags false there is no change, and that is an
  // error, not a silent success.
  auto none = update(id, {});
  ASSERT_FALSE(none);
  expectApp(none.error(), "validation_error", "nothing_to_update", "nothing to change");

  // The optional is present, so an empty label is a real change and clears the text.
  auto lab = update(id, {.Label = ""});
  ASSERT_TRUE(lab) << lab.error().message();
  EXPECT_EQ(str(*lab, "kind"), "download");
  EXPECT_EQ(lab->find("password"), nullptr);
  auto after = row(id);
  EXPECT_EQ(after["label"], "");
  // With the old label put back the two rows must match in full, which covers columns this test
  // does not name.
  after["label"] = before.at("label");
  EXPECT_EQ(after, before);  // nothing else moved

  ASSERT_TRUE(update(id, {.IPs = "", .ExpiresAt = std::chrono::system_clock::now() + 1h, .ClearExpiry = true}));
  after = row(id);
  EXPECT_EQ(after["allowed_ips"], "NULL");
  EXPECT_EQ(after["expires_at"], "NULL");  // the clear wins

  ASSERT_TRUE(update(id, {.IPs = "192.168.1.9/24 ::ffff:10.0.0.0/104", .MaxDownloads = 20'000'000,
                          .MaxKbps = 0, .State = "disable", .ResetCounters = true}));
  after = row(id);
  EXPECT_EQ(after["allowed_ips"], "192.168.1.0/24,10.0.0.0/8");
  EXPECT_EQ(after["max_downloads"], "20000000");  // above creation's bound
  EXPECT_EQ(after["max_kbps"], "0");
  EXPECT_EQ(after["state"], "disable");
  EXPECT_EQ(after["downloads"], "0");
  EXPECT_EQ(after["files_count"], "0");
  EXPECT_EQ(after["bytes_total"], "0");
  // Resetting the counters and changing limits must leave the password alone.
  EXPECT_EQ(after["password_hash"], before.at("password_hash"));

  auto gen = update(id, {.GeneratePassword = true});
  ASSERT_TRUE(gen);
  EXPECT_TRUE(bcrypt::Verify(row(id)["password_hash"], str(*gen, "password")));
  // The same precedence as in creation: a given password beats a generated one and is not echoed.
  auto given = update(id, {.Password = "mine", .GeneratePassword = true});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->find("password"), nullptr);
  EXPECT_TRUE(bcrypt::Verify(row(id)["password_hash"], "mine"));
  // Clearing beats a given password, so the three options rank clear, given, generated.
  ASSERT_TRUE(update(id, {.Password = "ignored", .ClearPassword = true}));
  EXPECT_EQ(row(id)["password_hash"], "NULL");

  auto exp = text::parseRfc3339("2031-01-02T03:04:05Z");
  ASSERT_TRUE(update(id, {.ExpiresAt = exp}));
  EXPECT_EQ(row(id)["expires_at"], "2031-01-02 03:04:05");
}

// Most cases pair the valid label "fine" with one bad field. If the label were written before the
// other fields had been checked, the row comparison after the loop would catch it.
TEST_F(ShareDb, FailedUpdatesChangeNothing) {
  const std::string id = createOK(download(""));
  now_ = std::chrono::system_clock::now();
  const auto before = row(id);
  struct Case {
    ShareChanges ch;
    std::string key, msg;
  } cases[] = {
      {{.Label = std::string(101, 'x')}, "invalid_share_label", "the label is 100 characters at most"},
      {{.Label = "\xff\xfe"}, "invalid_share_label", "the label must be UTF-8 text"},
      {{.Label = "fine", .IPs = "x"}, "invalid_share_ips", "\"x\" is not an IP address or a network"},
      {{.Label = "fine", .ExpiresAt = *now_}, "invalid_share_expiry", "the expiry must be in the future"},
      {{.Label = "fine", .MaxFiles = 100'000'001}, "invalid_share_limit", "a limit is too large"},
      {{.Label = "fine", .MaxKbps = 100'000'001}, "invalid_share_limit", "a limit is too large"},
      {{.Label = "fine", .State = "off"}, "invalid_state", "the state must be \"enable\" or \"disable\""},
      {{.Label = "fine", .Password = std::string(73, 'p')}, "invalid_share_password",
       "the password is 72 characters at most"},
  };
  for (const auto& c : cases) {
    auto r = update(id, c.ch);
    ASSERT_FALSE(r) << c.key;
    expectApp(r.error(), "validation_error", c.key, c.msg);
  }
  EXPECT_EQ(row(id), before);
  // The bounds themselves pass: one second after the pinned time, and 100,000,000 for the speed.
  // That bound is lower than creation's 4,294,967,295, because an update applies MaxUpdateLimit to
  // every limit.
  EXPECT_TRUE(update(id, {.ExpiresAt = *now_ + 1s, .MaxKbps = 100'000'000}));

  auto missing = update("no-such-id", {.Label = "x"});
  ASSERT_FALSE(missing);
  expectApp(missing.error(), "not_found", "share_not_found", "no such link");
}

TEST_F(ShareDb, AccountFilterKeepsOtherAccountsLinksOutOfReach) {
  const std::string alices = createOK(download(""));
  const std::string bobs = createOK(download("", "bob"));
  // Snapshot of the whole row, to show that the refused calls below had no side effect.
  const auto before = row(alices);

  // Bob's filter: Alice's link answers exactly like one that does not exist.
  auto up = update(alices, {.Label = "taken"}, "bob");
  ASSERT_FALSE(up);
  expectApp(up.error(), "not_found", "share_not_found", "no such link");
  auto del = deleteShare(handle(), alices, "bob");
  ASSERT_FALSE(del);
  expectApp(del.error(), "not_found", "share_not_found", "no such link");
  EXPECT_EQ(row(alices), before);
  auto bobList = list("bob");
  ASSERT_EQ(bobList.size(), 1u);
  EXPECT_EQ(str(bobList[0], "id"), bobs);

  // Within the owner's filter both work.
  EXPECT_TRUE(update(alices, {.Label = "mine"}, "alice"));
  EXPECT_EQ(row(alices)["label"], "mine");
  EXPECT_TRUE(deleteShare(handle(), alices, "alice"));
  // Deleting is not idempotent: the second call reports the link as missing, even with the empty
  // filter that covers all accounts.
  auto again = deleteShare(handle(), alices, "");
  ASSERT_FALSE(again);
  expectApp(again.error(), "not_found", "share_not_found", "no such link");
  // Bob's link is the one left.
  EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace pelmora::share
