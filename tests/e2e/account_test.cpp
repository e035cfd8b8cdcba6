// Accounts and accesses as an operator has them: the built executable
// against the installed system (its pelmora.conf, the MariaDB on
// 127.0.0.1:3306, the real /home, Linux users and Samba). Every account,
// user, Samba entry and package a test makes is removed again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/secret.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/secretbox/secretbox.h"
#include "support/e2e.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/host/storage_users.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::runPelmora;

using support::item;
using support::keyOf;
using testsupport::inCI;

// The default 0 stands for success; calls that expect a refusal pass 1.
json run(const std::vector<std::string>& args, int wantStatus = 0) { return support::runJSON(args, wantStatus); }

// Checks the commands from three sides: their JSON answer, the database rows and the host's users
// and files. Names are registered for removal before the command that creates them runs, so a test
// that stops at a failed assertion is still cleaned up.
class AccountE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);

    // Packages of the test's own: every protocol, and one that allows a
    // single access.
    pkg_ = support::uniqueName("e2e");
    small_ = support::uniqueName("e2e");
    // Nine is the eight protocols of the first test plus one, which puts the limit exactly at the
    // tenth creation. The 100 MB come back as disk_mb when the package is set again.
    ASSERT_EQ(item(run({"package", "create", "--name", pkg_, "--max-accesses", "9", "--disk-mb", "100"}), "package")
                  .is_object(),
              true);
    ASSERT_EQ(item(run({"package", "create", "--name", small_, "--max-accesses", "1", "--protocols", "sftp"}), "package")
                  .is_object(),
              true);
  }

  // The order matters: accounts go before the packages they were created with, and the database
  // closes last because the account look-ups need it. GoogleTest also calls this after a SetUp
  // that failed or skipped, hence the checks for empty names and an invalid handle.
  void TearDown() override {
    // Whatever a failing test left: the accounts through the executable
    // itself, then the users and homes it could not remove.
    for (const std::string& u : accounts_) {
      // COUNT(*) gives exactly one row, so only a failed query needs the guard. An account the
      // test deleted itself counts "0" and isn't deleted twice.
      auto row = db_.query("SELECT COUNT(*) FROM accounts WHERE username = ?", {u});
      if (row && row->rows.at(0).str(0) != "0") runPelmora({"account", "delete", "--username", u, "--purge-data"});
    }
    // Destroyed here rather than with the fixture's members, so that the host clean-up comes
    // before the packages are deleted.
    cleanup_.reset();
    for (const std::string& p : {pkg_, small_})
      if (!p.empty()) runPelmora({"package", "delete", "--name", p});
    if (db_.valid()) db_.close();
  }

  // Only reserves a name; the test creates the account itself. The name goes to both clean-ups:
  // accounts_ for the delete command, cleanup_ for what may remain on the host.
  std::string account(const std::string& prefix = "ea") {
    std::string u = support::uniqueName(prefix);
    accounts_.push_back(u);
    cleanup_->account(u);
    return u;
  }
  // Gives one column of the first row as text. A failed query or an empty result gives "<no row>"
  // and SQL NULL gives "<NULL>", so a comparison fails with a readable value. A col beyond the row
  // throws.
  std::string column(const std::string& sql, const std::string& arg, size_t col = 0) {
    auto r = db_.query(sql, {arg});
    if (!r || r->rows.empty()) return "<no row>";
    return r->rows[0].cols.at(col).value_or("<NULL>");
  }
  // False also when the query fails or finds no row, so expecting true proves that the row exists
  // and its first column is NULL.
  bool isNull(const std::string& sql, const std::string& arg) {
    auto r = db_.query(sql, {arg});
    return r && !r->rows.empty() && r->rows[0].isNull(0);
  }

  db::Handle db_;
  std::string pkg_, small_;
  std::vector<std::string> accounts_;
  // Held by pointer so that TearDown can choose the moment of its destruction.
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
};

// Follows one account through creation, password resets, an access per protocol, the package
// limits, access changes and the final purge. The steps build on each other: later ones count the
// accesses and use the passwords of earlier ones.
TEST_F(AccountE2E, AnAccountFromCreationToDeletion) {
  const std::string u = account();
  json created = item(run({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_}),
                      "account");
  // Fatal, because the passwords and the uid are read out of this object below and converting a
  // missing field would throw.
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created["username"], u);
  EXPECT_EQ(created["package"], pkg_);
  EXPECT_EQ(created["storage"], "/home/" + u + "/storage");
  EXPECT_EQ(created["quota_enforced"], false) << "these machines have no user quotas";
  EXPECT_FALSE(created.contains("vault_passphrase"));
  const std::string panel = created["panel_password"], ssh = created["ssh_password"];
  const unsigned uid = created["uid"];

  // getpwnam returns static storage that a later look-up may overwrite, so the fields are checked
  // at once.
  struct passwd* pw = ::getpwnam(u.c_str());
  ASSERT_NE(pw, nullptr) << "getent passwd " << u;
  EXPECT_EQ(pw->pw_uid, uid);
  EXPECT_STREQ(pw->pw_gecos, "pelmora account");
  EXPECT_STREQ(pw->pw_shell, "/usr/local/bin/pelmora-shell");
  struct stat st {};
  ASSERT_EQ(::stat(("/home/" + u + "/storage").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  // The mask 07777 keeps the setuid, setgid and sticky bits, so 0700 also demands that none of
  // them is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string hash = column("SELECT panel_password_hash FROM accounts WHERE username = ?", u);
  // The seven characters are the bcrypt version 2b and the cost 10.
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(bcrypt::Verify(hash, panel));
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(u), ssh));

  json list = run({"account", "list"});
  bool listed = false;
  // The machine may have other accounts, so only this one is compared, and the flag proves that it
  // was found at all.
  for (const json& a : list["results"]["account"])
    if (a["username"] == u) {
      listed = true;
      EXPECT_EQ(a["email"], "o@example.com");
      EXPECT_EQ(a["package"], pkg_);
      EXPECT_EQ(a["unlocked"], true);
    }
  EXPECT_TRUE(listed) << list.dump();

  // Each reset changes only its own secret.
  json newPanel = item(run({"account", "resetPassword", "--username", u, "--kind", "panel"}), "account");
  ASSERT_TRUE(newPanel.is_object());
  EXPECT_TRUE(bcrypt::Verify(column("SELECT panel_password_hash FROM accounts WHERE username = ?", u),
                             newPanel["password"].get<std::string>()));
  // The first ssh password must still match after the panel reset; below, the new panel password
  // must likewise survive the ssh reset.
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(u), ssh));
  json newSSH = item(run({"account", "resetPassword", "--username", u, "--kind", "ssh"}), "account");
  ASSERT_TRUE(newSSH.is_object());
  EXPECT_TRUE(support::passwordMatches(support::shadowHash(u), newSSH["password"].get<std::string>()));
  EXPECT_TRUE(bcrypt::Verify(column("SELECT panel_password_hash FROM accounts WHERE username = ?", u),
                             newPanel["password"].get<std::string>()));
  EXPECT_EQ(keyOf(run({"account", "resetPassword", "--username", u, "--kind", "root"}, 1)), "invalid_password_kind");

  // One access per protocol, each secret in its own form.
  const std::string key = [] {
    // Needed for s3 alone, whose secret is stored encrypted and can be opened again instead of
    // being hashed.
    auto k = config::SecretKey();
    return k ? *k : std::string();
  }();
  for (const std::string proto : {"sftp", "scp", "rsync", "smb", "webdav", "s3", "ftp", "rest"}) {
    const std::string login = u + "-" + proto;
    cleanup_->login(login);
    // The path tries to climb out of the storage: "../../sftp/in" has to come back as "sftp/in",
    // and the Linux user's home below confirms the same folder inside the storage.
    json a = item(run({"access", "create", "--username", u, "--name", proto, "--protocol", proto, "--path",
                       "../../" + proto + "/in"}),
                  "access");
    ASSERT_TRUE(a.is_object()) << proto;
    EXPECT_EQ(a["name"], login);
    EXPECT_EQ(a["path"], proto + "/in");
    const std::string secretText = a["password"];
    const std::string sql = "SELECT secret_hash FROM accesses WHERE name = ?";
    const std::string sqlEnc = "SELECT secret_enc FROM accesses WHERE name = ?";
    // These four log in as Linux users, so both secret columns stay NULL: the password lives in
    // the shadow file, or with Samba for smb. The other protocols get no Linux user and keep their
    // secret in the database.
    if (proto == "sftp" || proto == "scp" || proto == "rsync" || proto == "smb") {
      EXPECT_TRUE(support::linuxUserExists(login)) << login;
      EXPECT_EQ(support::userHome(login), "/home/" + u + "/storage/" + proto + "/in");
      EXPECT_TRUE(isNull(sql, login));
      EXPECT_TRUE(isNull(sqlEnc, login));
      if (proto == "smb")
        EXPECT_TRUE(support::sambaHasUser(login));
      else
        EXPECT_TRUE(support::passwordMatches(support::shadowHash(login), secretText));
    } else {
      EXPECT_FALSE(support::linuxUserExists(login)) << login;
      if (proto == "rest") {
        EXPECT_EQ(secretText.substr(0, 4), "vxk_");
        // Four characters of prefix and 40 more.
        EXPECT_EQ(secretText.size(), 44u);
        // This hash is the same for the same input, so it can be compared directly; bcrypt salts
        // its hashes and needs Verify.
        EXPECT_EQ(column(sql, login), secret::Hash(secretText));
      } else if (proto == "s3") {
        EXPECT_TRUE(isNull(sql, login));
        auto opened = secretbox::Open(key, column(sqlEnc, login));
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, secretText);
      } else {
        // Reached by webdav and ftp.
        EXPECT_TRUE(bcrypt::Verify(column(sql, login), secretText)) << proto;
      }
    }
  }
  json accesses = run({"access", "list", "--username", u});
  EXPECT_EQ(accesses["results"]["access"].size(), 8u);

  // The package limits: a ninth access fits a package of nine, a tenth not.
  cleanup_->login(u + "-more");
  EXPECT_EQ(keyOf(run({"access", "create", "--username", u, "--name", "more", "--protocol", "ftp"})), "<success>");
  json tenth = run({"access", "create", "--username", u, "--name", "tenth", "--protocol", "ftp"}, 1);
  EXPECT_EQ(keyOf(tenth), "access_limit_reached");
  // The account now holds nine accesses and small_ allows one.
  EXPECT_EQ(keyOf(run({"account", "setPackage", "--username", u, "--package", small_}, 1)), "package_too_small");
  // Setting the package the account already has is accepted, even with all nine accesses in use.
  json moved = item(run({"account", "setPackage", "--username", u, "--package", pkg_}), "account");
  EXPECT_EQ(moved["quota_enforced"], false);
  EXPECT_EQ(moved["disk_mb"], 100);

  // Update, reset and delete through the operator's commands.
  const std::string sftp = u + "-sftp";
  json ro = item(run({"access", "update", "--name", sftp, "--read-only"}), "access");
  EXPECT_EQ(ro["read_only"], true);
  // The Linux user's comment repeats the protocol and the read-only switch, so an update has to
  // rewrite it too.
  EXPECT_EQ(support::userComment(sftp), "pelmora access proto=sftp ro=1");
  json off = item(run({"access", "update", "--name", sftp, "--state", "disable"}), "access");
  EXPECT_EQ(off["state"], "disable");
  EXPECT_EQ(off["read_only"], true) << "--read-only left out keeps the switch";
  // A leading "!" in the shadow entry locks the password.
  EXPECT_EQ(support::shadowHash(sftp).substr(0, 1), "!");
  json rest = item(run({"access", "resetPassword", "--name", u + "-rest"}), "access");
  EXPECT_EQ(column("SELECT secret_hash FROM accesses WHERE name = ?", u + "-rest"),
            secret::Hash(rest["password"].get<std::string>()));
  EXPECT_EQ(item(run({"access", "delete", "--name", u + "-ftp"}), "access")["name"], u + "-ftp");
  EXPECT_EQ(keyOf(run({"access", "delete", "--name", u + "-ftp"}, 1)), "access_not_found");

  // Deleting with --purge-data: the access users first, then everything.
  json del = item(run({"account", "delete", "--username", u, "--purge-data"}), "account");
  EXPECT_EQ(del["data_purged"], true);
  // Only these four protocols had made Linux users.
  for (const std::string proto : {"sftp", "scp", "rsync", "smb"}) EXPECT_FALSE(support::linuxUserExists(u + "-" + proto));
  EXPECT_FALSE(support::sambaHasUser(u + "-smb"));
  EXPECT_FALSE(support::linuxUserExists(u));
  EXPECT_FALSE(fs::exists("/home/" + u));
  // The pattern takes in every access named after the account, "-more" included.
  EXPECT_EQ(column("SELECT COUNT(*) FROM accesses WHERE name LIKE ?", u + "-%"), "0");
  EXPECT_EQ(column("SELECT COUNT(*) FROM accounts WHERE username = ?", u), "0");
}

// Uses one name throughout, so a refused creation that left something behind would make the later
// successful one fail.
TEST_F(AccountE2E, RefusalsAndTheKeptHome) {
  const std::string u = account();
  EXPECT_EQ(keyOf(run({"account", "create", "--username", u, "--package", pkg_}, 1)), "invalid_email");
  EXPECT_EQ(keyOf(run({"account", "create", "--username", u, "--email", "o@example.com", "--package",
                       support::uniqueName("nopkg")},
                      1)),
            "package_not_found");

  // Without systemd the vault is unavailable, and no uid is spent on it.
  const std::string next = column("SELECT value FROM settings WHERE name = ?", "next_uid");
  // /run/systemd/system exists only where systemd is the running init, so the expected status
  // depends on the host.
  json enc = run({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_, "--encrypted"},
                 fs::exists("/run/systemd/system") ? 0 : 1);
  if (!fs::exists("/run/systemd/system")) {
    EXPECT_EQ(keyOf(enc), "vault_unavailable");
    // The counter is read before and after, so a refusal that came only after a uid was taken
    // would show.
    EXPECT_EQ(column("SELECT value FROM settings WHERE name = ?", "next_uid"), next);
    EXPECT_FALSE(support::linuxUserExists(u));
    EXPECT_FALSE(fs::exists("/home/" + u));
  } else {
    EXPECT_EQ(item(enc, "account")["vault_recovery_key"].get<std::string>().size(), 64u);
    // Frees the name for the plain creation below; the purge is needed because a kept home would
    // block it.
    run({"account", "delete", "--username", u, "--purge-data"});
  }

  // Text mode: the message alone, passwords included.
  support::ProcessResult text =
      runPelmora({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_});
  ASSERT_EQ(text.status, 0) << text.err;
  // rfind from position 0 that answers 0 means the output starts with this text.
  EXPECT_EQ(text.out.rfind("account \"" + u + "\" created (passwords are shown once)\n  panel password: ", 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find("\n  ssh password:   "), std::string::npos);
  EXPECT_EQ(keyOf(run({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_}, 1)),
            "account_already_exists");

  // Without --purge-data the home stays, and blocks the name.
  std::ofstream("/home/" + u + "/storage/keep.txt") << "kept";
  json del = item(run({"account", "delete", "--username", u}), "account");
  EXPECT_EQ(del["data_purged"], false);
  EXPECT_FALSE(support::linuxUserExists(u));
  EXPECT_TRUE(fs::exists("/home/" + u + "/storage/keep.txt"));
  // The account and its Linux user are gone, so the answer is "home_exists" and no longer
  // "account_already_exists".
  EXPECT_EQ(keyOf(run({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_}, 1)),
            "home_exists");
  // A second delete finds no account, so the kept home can't be purged this way and is left to
  // cleanup_.
  EXPECT_EQ(keyOf(run({"account", "delete", "--username", u}, 1)), "account_not_found");
}

}  // namespace
}  // namespace pelmora
