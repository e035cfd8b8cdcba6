// The key operations and the authorised-keys lookup on the real schema.
#include "internal/sshkey/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "core/secret/base64.h"
#include "internal/schema/embedded.h"
#include "internal/sshkey/key.h"
#include "internal/sshkey/wire.h"
#include "support/db/testdb.h"

namespace pelmora::sshkey {
namespace {

// A valid Ed25519 public key line whose key bytes are all `fill`.
std::string edKey(char fill, std::string_view comment = "") {
  // The blob is two length-prefixed strings: 4 + 11 bytes for the type name and 4 + 32 for the
  // key, 51 in all. Different fill characters give different keys, so a test can tell them apart
  // by one letter.
  std::string blob;
  wire::putString(blob, "ssh-ed25519");
  wire::putString(blob, std::string(32, fill));
  std::string line = "ssh-ed25519 " + secret::EncodeStdBase64(blob);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

// A missing or non-string field comes back as a marker naming the key, so a comparison fails with
// a readable message instead of following a null pointer.
std::string text(const json::Fields& f, std::string_view key) {
  const json::Value* v = f.find(key);
  return v && v->is<std::string>() ? v->as<std::string>() : "<missing " + std::string(key) + ">";
}

// Fixture that gives each test the same accounts and accesses and no keys. Row ids are built from
// the names ("acct-alice", "acc-alice-backup"), so helpers and tests can refer to a row without
// looking it up.
class SshKeyDb : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    // Rows that refer to others go before the rows they name: keys, accesses, accounts, packages.
    // Package 'p' must exist again afterwards, since account() puts every account in it.
    run("DELETE FROM ssh_keys; DELETE FROM accesses; DELETE FROM accounts; DELETE FROM packages; "
        "INSERT INTO packages (id, name) VALUES ('p', 'default')");
    account("alice", "enable");
    account("bob", "enable");
    // Carol is disabled while her access below is enabled, which lets a test tell the account's
    // state from the access's.
    account("carol", "disable");
    access("alice", "alice-backup", "sftp");
    access("alice", "alice-scp", "scp");
    access("alice", "alice-rs", "rsync");
    access("alice", "alice-off", "sftp", "disable");
    // One access for each protocol that takes no SSH keys, named after it, such as alice-smb.
    for (const char* p : {"ftp", "webdav", "s3", "rest", "smb"}) access("alice", std::string("alice-") + p, p);
    access("bob", "bob-files", "sftp");
    access("carol", "carol-files", "sftp");
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  void account(const std::string& name, const std::string& state) {
    // Static, so the number keeps rising across tests in one process and no two accounts share a
    // uid; the first one gets 20001.
    static int uid = 20000;
    auto r = handle().exec(
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash, state) "
        "VALUES (?, ?, 'p', ?, 'x', ?)",
        {"acct-" + name, name, int64_t{++uid}, state});
    ASSERT_TRUE(r) << r.error().message();
  }
  void access(const std::string& owner, const std::string& login, const std::string& protocol,
              const std::string& state = "enable") {
    auto r = handle().exec("INSERT INTO accesses (id, account_id, name, protocol, state) VALUES (?, ?, ?, ?, ?)",
                           {"acc-" + login, "acct-" + owner, login, protocol, state});
    ASSERT_TRUE(r) << r.error().message();
  }
  // A key row written straight to the table (scopes the operations refuse).
  void rawKey(const std::string& owner, const std::optional<std::string>& accessLogin, const std::string& line) {
    // Normalising first gives the row the same line and fingerprint that addSSHKey would have
    // stored.
    auto k = Normalize(line);
    ASSERT_TRUE(k);
    // Stays NULL when no access is named, which puts the key on the account's own login.
    db::Param acc = nullptr;
    if (accessLogin) acc = "acc-" + *accessLogin;
    auto r = handle().exec(
        "INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) VALUES (?, ?, ?, 'raw', ?, ?)",
        {db::NewID(), "acct-" + owner, acc, k->line, k->fingerprint});
    ASSERT_TRUE(r) << r.error().message();
  }
  // An empty msg leaves the message unchecked. The ASSERT on app() comes first because the lines
  // after it dereference the result.
  static void expectApp(const Error& e, const std::string& code, const std::string& key, const std::string& msg = "") {
    ASSERT_TRUE(e.app()) << "not an AppError: " << e.message();
    EXPECT_EQ(e.app()->code, code) << e.message();
    EXPECT_EQ(e.app()->key, key) << e.message();
    if (!msg.empty()) {
      EXPECT_EQ(e.app()->msg, msg);
    }
  }
};

TEST_F(SshKeyDb, AddStoresTheNormalisedKeyOncePerScope) {
  // The pasted text has a comment line in front and a comment after the key; the checks below
  // expect neither in the stored line.
  auto first = addSSHKey(handle(), "alice", "", "laptop", "# from my laptop\n" + edKey('a', "alice@laptop"));
  ASSERT_TRUE(first) << first.error().message();
  auto norm = Normalize(edKey('a'));
  EXPECT_EQ(text(*first, "username"), "alice");
  EXPECT_EQ(text(*first, "access"), "");
  EXPECT_EQ(text(*first, "label"), "laptop");
  EXPECT_EQ(text(*first, "fingerprint"), norm->fingerprint);
  // The five fields checked above and the id, with "username" to "fingerprint" making four: an
  // extra field in the result would show here.
  EXPECT_EQ(first->size(), 5u);
  auto stored = handle().query("SELECT public_key, access_id IS NULL, account_id FROM ssh_keys WHERE id = ?",
                               {text(*first, "id")});
  ASSERT_TRUE(stored && stored->rows.size() == 1);
  EXPECT_EQ(stored->rows[0].str(0), edKey('a'));  // the comment is gone
  // MySQL returns IS NULL as 1, so this is a key of the account's own login.
  EXPECT_EQ(stored->rows[0].str(1), "1");
  EXPECT_EQ(stored->rows[0].str(2), "acct-alice");

  // The account's own login twice: the unique index cannot see this one.
  auto again = addSSHKey(handle(), "alice", "", "again", edKey('a'));
  ASSERT_FALSE(again);
  expectApp(again.error(), "conflict", "ssh_key_already_exists", "this key is already authorised here");

  // The same key for an access, and for another account: new scopes.
  auto forAccess = addSSHKey(handle(), "alice", "alice-backup", "backup", edKey('a'));
  ASSERT_TRUE(forAccess) << forAccess.error().message();
  EXPECT_EQ(text(*forAccess, "access"), "alice-backup");
  EXPECT_EQ(text(*forAccess, "fingerprint"), norm->fingerprint);
  ASSERT_TRUE(addSSHKey(handle(), "bob", "", "shared", edKey('a')));
  // Three scopes hold the same fingerprint: alice's own login, her access alice-backup, and bob's
  // own login.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys WHERE fingerprint = ?", {norm->fingerprint}), 3);

  auto accessAgain = addSSHKey(handle(), "alice", "alice-backup", "twice", edKey('a'));
  ASSERT_FALSE(accessAgain);
  expectApp(accessAgain.error(), "conflict", "ssh_key_already_exists");
  // Still three rows, so neither refused add left one behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 3);
}

// Requests from the panel and the API may add the same key at once; the
// account's own login still gets it once.
TEST_F(SshKeyDb, ConcurrentAddsOfOneKeyStoreOneRow) {
  constexpr int kThreads = 8;
  // Atomic because the threads update both counters at the same time.
  std::atomic<int> added{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value, as the loop goes on changing its own copy while the thread
    // runs.
    threads.emplace_back([&, i] {
      db::Handle h = handle();
      // The labels differ from k0 to k7 while the key is the same, so a conflict can come only
      // from the key.
      auto r = addSSHKey(h, "alice", "", "k" + std::to_string(i), edKey('z'));
      if (r) {
        added++;
      } else if (r.error().app() && r.error().app()->key == "ssh_key_already_exists") {
        // Other failures count in neither total, so they would show below as fewer than seven
        // conflicts or no added row.
        conflicts++;
      }
    });
  }
  // The counters and the table are read only after every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 1);
}

// Some inputs are wrong in two ways at once; the error they expect shows which check runs first.
// An empty label with a garbage key for an unknown account, for example, must be refused for its
// label.
TEST_F(SshKeyDb, AddRefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::string user, access, label, key;
    std::string code, errKey, msg;
  };
  // An empty last field means that only the code and the key are compared.
  const std::vector<Case> cases = {
      {"65-character label", "alice", "", std::string(65, 'x'), edKey('b'), "validation_error", "invalid_key_label",
       "label must be 1-64 characters of letters, digits, space, . _ @ or -"},
      {"empty label, before the key", "nobody", "", "", "garbage", "validation_error", "invalid_key_label", ""},
      {"comma in the label", "alice", "", "a,b", edKey('b'), "validation_error", "invalid_key_label", ""},
      {"bad key, before the account", "nobody", "", "ok", "ssh-ed25519 AAAA", "validation_error", "invalid_ssh_key",
       "not a valid SSH public key"},
      {"two keys", "alice", "", "ok", edKey('b') + "\n" + edKey('c'), "validation_error", "invalid_ssh_key",
       "exactly one key is expected"},
      {"options", "alice", "", "ok", "no-pty " + edKey('b'), "validation_error", "invalid_ssh_key",
       "key options are not allowed"},
      {"unknown account", "nobody", "", "ok", edKey('b'), "not_found", "account_not_found", "no account named \"nobody\""},
      {"access of another account", "alice", "bob-files", "ok", edKey('b'), "not_found", "access_not_found",
       "no access named \"bob-files\" on this account"},
      {"unknown access", "alice", "alice-nope", "ok", edKey('b'), "not_found", "access_not_found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = addSSHKey(handle(), c.user, c.access, c.label, c.key);
    ASSERT_FALSE(r);
    expectApp(r.error(), c.code, c.errKey, c.msg);
  }
  // Here the access exists and belongs to the account, so the protocol is the one reason left to
  // refuse it.
  for (const char* p : {"ftp", "webdav", "s3", "rest", "smb"}) {
    SCOPED_TRACE(p);
    auto r = addSSHKey(handle(), "alice", std::string("alice-") + p, "ok", edKey('b'));
    ASSERT_FALSE(r);
    expectApp(r.error(), "validation_error", "access_not_ssh", "SSH keys only work for sftp, scp and rsync accesses");
  }
  // 64 characters is the longest label allowed, the counterpart of the 65-character case above.
  // The single row counted afterwards is this one, so the refusals stored nothing.
  auto longest = addSSHKey(handle(), "alice", "alice-scp", std::string(64, 'x'), edKey('b'));
  EXPECT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 1);
}

// The comment inside a private key: its wire string, length included.
bool carriesComment(const std::string& pem, const std::string& comment) {
  // Joins the base64 lines between the armour lines, decodes them and searches the raw bytes.
  // Including the length makes the match exact: alice@pelmora is 13 bytes long, so it is found
  // only after a length of 13 and not as the tail of a longer comment. The search relies on the
  // comment lying unencrypted in the key.
  std::string b64;
  for (std::string_view rest = pem; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.starts_with("-----")) b64 += line;
    // Without a further newline the rest becomes empty and the loop ends, so a last line that
    // lacks one is still read.
    rest = lf == std::string_view::npos ? "" : rest.substr(lf + 1);
  }
  auto raw = secret::DecodeStdBase64(b64);
  std::string field;
  wire::putString(field, comment);
  return raw && raw->find(field) != std::string::npos;
}

TEST_F(SshKeyDb, GenerateAuthorisesThePublicHalfAndNamesTheOwner) {
  auto own = generateSSHKey(handle(), "alice", "", "generated");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(text(*own, "username"), "alice");
  EXPECT_EQ(text(*own, "access"), "");
  // Without an access the comment is built from the account name; through an access, as below,
  // from the access login.
  EXPECT_TRUE(carriesComment(text(*own, "private_key"), "alice@pelmora"));
  auto viaAccess = generateSSHKey(handle(), "alice", "alice-backup", "generated");
  ASSERT_TRUE(viaAccess) << viaAccess.error().message();
  EXPECT_EQ(text(*viaAccess, "access"), "alice-backup");
  EXPECT_TRUE(carriesComment(text(*viaAccess, "private_key"), "alice-backup@pelmora"));
  // The five items addSSHKey returns plus the two halves of the pair.
  EXPECT_EQ(viaAccess->size(), 7u);

  auto row = handle().query("SELECT public_key, fingerprint, access_id FROM ssh_keys WHERE id = ?",
                            {text(*viaAccess, "id")});
  ASSERT_TRUE(row && row->rows.size() == 1);
  EXPECT_EQ(row->rows[0].str(0), text(*viaAccess, "public_key"));
  EXPECT_EQ(row->rows[0].str(1), text(*viaAccess, "fingerprint"));
  EXPECT_EQ(row->rows[0].str(2), "acc-alice-backup");
  // The generated line must normalise to the stored fingerprint; otherwise pasting that same
  // public key later would not be seen as a duplicate.
  auto norm = Normalize(text(*viaAccess, "public_key"));
  ASSERT_TRUE(norm);
  EXPECT_EQ(norm->fingerprint, text(*viaAccess, "fingerprint"));

  // The account does not exist either, so this also shows that the label is checked first.
  auto badLabel = generateSSHKey(handle(), "nobody", "", "");
  ASSERT_FALSE(badLabel);
  expectApp(badLabel.error(), "validation_error", "invalid_key_label");
  auto smb = generateSSHKey(handle(), "alice", "alice-smb", "x");
  ASSERT_FALSE(smb);
  expectApp(smb.error(), "validation_error", "access_not_ssh");
  // Only the two successful calls left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 2);
}

TEST_F(SshKeyDb, ListJoinsAccountsAndAccesses) {
  // Bob's key goes in before alice's, so a list in insertion order would fail the check below.
  ASSERT_TRUE(addSSHKey(handle(), "bob", "", "b1", edKey('b')));
  ASSERT_TRUE(addSSHKey(handle(), "alice", "", "a1", edKey('a')));
  // Back-dating the keys stored so far separates a1 from a2; added moments apart, the two could
  // carry the same time and their order would be open.
  run("UPDATE ssh_keys SET created_at = '2020-01-01 00:00:00'");  // alice's first key is the oldest
  ASSERT_TRUE(addSSHKey(handle(), "alice", "alice-backup", "a2", edKey('c')));

  auto all = listSSHKeys(handle(), "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  std::vector<std::string> order;
  for (const auto& v : *all) order.push_back(text(v.as<json::Fields>(), "label"));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1"}));
  const auto& second = (*all)[1].as<json::Fields>();
  EXPECT_EQ(text(second, "username"), "alice");
  EXPECT_EQ(text(second, "access"), "alice-backup");
  EXPECT_EQ(text(second, "fingerprint"), Normalize(edKey('c'))->fingerprint);
  // The count is checked with the missing public_key below, so the list cannot gain a field
  // unnoticed.
  EXPECT_EQ(second.size(), 7u);
  EXPECT_FALSE(second.contains("public_key"));
  EXPECT_EQ(text((*all)[0].as<json::Fields>(), "created_at"), "2020-01-01 00:00:00");

  auto bobs = listSSHKeys(handle(), "bob");
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ(text((*bobs)[0].as<json::Fields>(), "access"), "");
  // An unknown account is an empty list, not a not_found error.
  auto none = listSSHKeys(handle(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SshKeyDb, DeleteOnlyWithinTheAccount) {
  auto bobs = addSSHKey(handle(), "bob", "", "b1", edKey('b'));
  ASSERT_TRUE(bobs);
  const std::string id = text(*bobs, "id");
  // The id is real and only the account is wrong, yet the error is the one an unknown id gets.
  auto wrong = deleteSSHKey(handle(), "alice", id);
  ASSERT_FALSE(wrong);
  expectApp(wrong.error(), "not_found", "ssh_key_not_found", "no such key for this account");
  // The refused delete must leave bob's key in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 1);
  EXPECT_TRUE(deleteSSHKey(handle(), "bob", id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ssh_keys"), 0);
  // Deleting is not silently repeatable: the second call finds no row and says so.
  auto gone = deleteSSHKey(handle(), "bob", id);
  ASSERT_FALSE(gone);
  expectApp(gone.error(), "not_found", "ssh_key_not_found");
}

TEST_F(SshKeyDb, AuthorizedKeysPerLogin) {
  // Each key has its own letter, so every line returned below can be traced to one insert.
  ASSERT_TRUE(addSSHKey(handle(), "alice", "", "own", edKey('a')));
  ASSERT_TRUE(addSSHKey(handle(), "alice", "alice-backup", "backup", edKey('b')));
  ASSERT_TRUE(addSSHKey(handle(), "alice", "alice-backup", "backup2", edKey('c')));
  ASSERT_TRUE(addSSHKey(handle(), "alice", "alice-off", "off", edKey('d')));
  ASSERT_TRUE(addSSHKey(handle(), "bob", "bob-files", "bob", edKey('e')));
  // Written raw because resolveKeyScope refuses an smb access. With the row in place, the empty
  // result shows that the look-up filters protocols itself and does not lean on the check made
  // when adding.
  rawKey("alice", "alice-smb", edKey('f'));
  rawKey("carol", std::nullopt, edKey('g'));
  rawKey("carol", "carol-files", edKey('h'));

  struct Case {
    const char* login;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"alice", {edKey('a')}},                     // own keys only, not those of its accesses
      {"alice-backup", {edKey('b'), edKey('c')}},  // only that access's keys
      {"alice-off", {}},                           // disabled access
      {"alice-smb", {}},                           // not an SSH protocol
      {"alice-scp", {}},                           // no keys
      {"bob-files", {edKey('e')}},
      {"carol", {}},        // disabled account
      {"carol-files", {}},  // enabled access of a disabled account
      {"nobody", {}},
      {"Alice", {}},  // no Linux user has such a name; the database would match it
      {"", {}},
  };
  for (const Case& c : cases) {
    auto got = authorizedKeys(handle(), c.login);
    ASSERT_TRUE(got) << c.login << ": " << got.error().message();
    // The look-up promises no order, so the result is sorted before it is compared; the expected
    // lists are written in sorted order.
    std::vector<std::string> sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.keys) << c.login;
  }

  // Enabling again brings the keys back.
  run("UPDATE accounts SET state = 'enable' WHERE username = 'carol'");
  // Only the account's state has changed since the loop, so the key row was kept while she was
  // disabled. Key 'h' is absent because it belongs to her access, not to her own login.
  auto carol = authorizedKeys(handle(), "carol");
  ASSERT_TRUE(carol);
  EXPECT_EQ(*carol, std::vector<std::string>{edKey('g')});
}

TEST_F(SshKeyDb, AuthorizedKeysFailureIsTheDriversOwn) {
  db::Settings s = settings();
  // Opening the handle is expected to succeed even so; the missing database shows up at the first
  // query, which is the failure wanted here.
  s.name = "pelmora_no_such_database";
  auto h = db::OpenWith(s);
  ASSERT_TRUE(h);
  auto got = authorizedKeys(*h, "alice");
  ASSERT_FALSE(got);
  // A null app() marks the error as the driver's own.
  EXPECT_FALSE(got.error().app());
  h->close();
}

}  // namespace
}  // namespace pelmora::sshkey
