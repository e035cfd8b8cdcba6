// The built executable's vault commands: the exact failures that need no
// database, and the whole cycle of `vault ...` and `portal vault...` for a
// real Linux user on the real gocryptfs.
//
// For the cycle the executable runs, unchanged, inside a private mount,
// network and PID namespace (tests/support/host/ns-holder with tests/support/vault/ns-setup) where systemd
// seems to run (the stand-in systemctl), pelmora.conf is the test's own and
// 127.0.0.1:3306 leads to the test MariaDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/host/ns_holder.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"
#include "support/vault/accounts_db.h"
#include "support/vault/host.h"


namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::ProcessOptions;
using support::ProcessResult;
using support::runPelmora;

// ---- Failures decided before any database or vault is reached ----

struct Golden {
  std::vector<std::string> args;
  // Given whole as standard input; an empty string means that the command reads end of file at
  // once.
  std::string stdinData;
  // The complete stderr text with its final newline, compared for equality and not as a part.
  std::string err;
};

class VaultGolden : public testing::TestWithParam<Golden> {};

// Runs the built executable directly, without a namespace. A failure in text mode must leave
// stdout empty, so a script that reads stdout can't take an error for a result.
TEST_P(VaultGolden, FailsExactly) {
  const Golden& g = GetParam();
  ProcessOptions opts;
  opts.stdinData = g.stdinData;
  const ProcessResult r = runPelmora(g.args, opts);
  // Tells an executable that could not be started from one that ran and exited with 1.
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, g.err);
}

const std::string kAccountRequired = "Error: --account is required\n";
const std::string kPassphraseRequired = "Error: the passphrase must be given on stdin\n";
const std::string kCurrentRequired = "Error: the current passphrase must be given on stdin\n";

// The rows fix the order of the checks: a missing account wins even when a passphrase is supplied,
// and a missing passphrase wins over an unknown or absent username. Input of just "\r\n" or "\n"
// counts as no passphrase, so the line ending is not part of it.
INSTANTIATE_TEST_SUITE_P(
    Table, VaultGolden,
    testing::Values(
        // Every portal action refuses an empty --account first, before
        // reading its standard input.
        Golden{{"portal", "vaultEnable"}, "", kAccountRequired},
        Golden{{"portal", "vaultUnlock", "--account="}, "passphrase\n", kAccountRequired},
        Golden{{"portal", "vaultLock"}, "", kAccountRequired},
        Golden{{"portal", "vaultStatus"}, "", kAccountRequired},
        Golden{{"portal", "vaultChangePassphrase"}, "passphrase\n", kAccountRequired},
        Golden{{"portal", "vaultDisable", "--account", ""}, "", kAccountRequired},
        // Standard input is read first: no account is looked up.
        Golden{{"vault", "unlock", "--username=nobody-at-all"}, "", kPassphraseRequired},
        Golden{{"vault", "unlock", "--username=nobody-at-all"}, "\r\n", kPassphraseRequired},
        Golden{{"vault", "disable"}, "", kPassphraseRequired},
        Golden{{"vault", "changePassphrase", "--username=x"}, "\n", kCurrentRequired},
        Golden{{"portal", "vaultUnlock", "--account=alice"}, "", kPassphraseRequired},
        Golden{{"portal", "vaultDisable", "--account=alice"}, "", kPassphraseRequired},
        Golden{{"portal", "vaultChangePassphrase", "--account=alice"}, "", kCurrentRequired}));

// With JSON output the failure goes to stdout instead of stderr. The text is compared as a whole,
// so indentation and member order count too.
TEST(VaultGoldenJSON, AccountRequired) {
  const ProcessResult r = runPelmora({"portal", "vaultStatus", "--output=json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": \"validation_error\",\n    \"key\": "
            "\"account_required\",\n    \"msg\": \"--account is required\"\n  }\n}\n");
}

// ---- The whole cycle in a namespace of the test's own ----

std::string readFile(const std::string& p) {
  // Reads until end of file without asking for a size first, because files under /proc report a
  // size of 0. A missing file gives an empty string.
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class VaultCycle : public testing::Test {
 protected:
  void SetUp() override {
    // The second check runs when the first found nothing, so the reason reported is the first one
    // met.
    std::string why = support::vault::hostUnavailable();
    if (why.empty()) why = support::NsHolder::unavailable();
    PELMORA_REQUIRE_NOTHING_MISSING(why);
    db_ = testdb::Create("vault_e2e");
    PELMORA_TESTDB_REQUIRE(db_);
    auto m = support::vault::migrate(db_.handle);
    ASSERT_TRUE(m) << m.error().message();

    acct_ = std::make_unique<support::vault::TestAccount>();
    ASSERT_EQ(acct_->error(), "");
    // The database row carries the same name and uid as the Linux user; the commands look up the
    // one and work on the files of the other.
    ASSERT_TRUE(support::vault::insertAccount(db_.handle, acct_->name(), acct_->uid()));

    const std::string conf = "DB_USER=" + db_.settings.user + "\nDB_PASS=" + db_.settings.pass +
                             "\nDB_NAME=" + db_.settings.name + "\nSECRET_KEY=" + std::string(64, 'a') + "\n";
    ASSERT_EQ(ns_.start({.conf = conf,
                         .db = db_.settings,
                         .setup = {std::string(PELMORA_SOURCE_DIR) + "/tests/support/vault/ns-setup"}}),
              "");
    // Set only once the namespace runs; TearDown takes an empty value as a sign that there is
    // nothing inside to stop.
    pid_ = ns_.pid();
  }

  void TearDown() override {
    // A test may end with the vault still open, so its unit is stopped while the namespace exists.
    // The account goes last, after nothing uses its home any more. The result is ignored, as the
    // vault may be locked already.
    if (!pid_.empty()) inside({"systemctl", "stop", "pelmora-vault@" + acct_->name() + ".service"});
    ns_.stop();
    acct_.reset();
  }

  // A program inside the namespace, with the stand-in systemctl first on PATH.
  ProcessResult inside(const std::vector<std::string>& cmd, const std::string& input = "") {
    // getenv returns null when PATH is unset, and building a string from null is undefined, hence
    // the fallback.
    const char* path = std::getenv("PATH");
    return ns_.inside(cmd, input, {"PATH=/run/systemd/pelmora-fake-bin:" + std::string(path ? path : "/usr/bin:/bin")});
  }

  // `pelmora <args> --output=json` inside; the parsed envelope.
  json pelmora(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), PELMORA_BIN);
    args.push_back("--output=json");
    ProcessResult r = inside(args, input);
    // Stricter than text mode: with JSON output even a refused command must print nothing on
    // stderr.
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(r.status, j.value("success", false) ? 0 : 1) << r.out;
    return j;
  }
  static json item(const json& envelope) {
    EXPECT_TRUE(envelope.value("success", false)) << envelope.dump();
    return envelope["results"]["vault"][0];
  }
  // The success default of true makes an answer without that member fail the check.
  static std::string failureKey(const json& envelope) {
    EXPECT_FALSE(envelope.value("success", true)) << envelope.dump();
    return envelope["errors"].value("key", "");
  }
  bool mountedInside() {
    // The mount exists in the private namespace, so the table of a process in there is read. The
    // spaces on both sides match a whole field: a mount at a longer path with the same beginning
    // does not count.
    return readFile("/proc/" + pid_ + "/mountinfo").find(" " + acct_->storage() + " ") != std::string::npos;
  }
  std::string writeInside(const std::string& rel, const std::string& content) {
    // Writes with the account's own uid and gid and no extra groups, since root would not be held
    // back by file permissions. tee copies the input into the file. Returns an empty string on
    // success, otherwise what the command printed as its error.
    ProcessResult r = inside({"setpriv", "--reuid=" + std::to_string(acct_->uid()),
                              "--regid=" + std::to_string(acct_->gid()), "--clear-groups", "--", "tee",
                              acct_->storage() + "/" + rel},
                             content);
    return r.status == 0 ? "" : r.err;
  }
  std::string readInside(const std::string& rel) { return inside({"cat", acct_->storage() + "/" + rel}).out; }

  testdb::Database db_;
  // Held by pointer so that TearDown can remove the account at a chosen moment, after the
  // namespace has ended.
  std::unique_ptr<support::vault::TestAccount> acct_;
  support::NsHolder ns_;
  std::string pid_;
};

TEST_F(VaultCycle, OperatorAndCustomerSpaceCommands) {
  const std::string u = acct_->name();
  const std::string user = "--username=" + u, account = "--account=" + u;

  // Text mode, as an operator sees it.
  ProcessResult text = inside({PELMORA_BIN, "vault", "status", user});
  EXPECT_EQ(text.status, 0);
  // Plain storage counts as unlocked, because its files can be used.
  EXPECT_EQ(text.out, "encrypted: false, unlocked: true\n");
  text = inside({PELMORA_BIN, "portal", "vaultLock", account});
  EXPECT_EQ(text.err, "Error: this account is not encrypted\n");

  json st = item(pelmora({"vault", "status", user}));
  // The whole object is compared, so an added member would fail the test as well. The operator's
  // answer names the account; the portal's answers further down leave it out.
  EXPECT_EQ(st, json({{"username", u}, {"encrypted", false}, {"unlocked", true}, {"available", true}}));

  // Enable: shown once, unlocked, the account's mount.
  json on = item(pelmora({"vault", "enable", user}));
  // Both secrets are taken from this answer; the rest of the test depends on the passphrase, which
  // the command made up itself.
  const std::string pass = on.value("passphrase", ""), recovery = on.value("recovery_key", "");
  EXPECT_GE(pass.size(), 23u);
  EXPECT_LE(pass.size(), 27u);
  EXPECT_EQ(recovery.size(), 64u);
  EXPECT_EQ(on["encrypted"], true);
  EXPECT_EQ(on["unlocked"], true);
  EXPECT_EQ(on["username"], u);
  EXPECT_TRUE(mountedInside());
  // Enabled through `vault`, refused through `portal`: both command families see the same state.
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultEnable", account})), "vault_already_enabled");
  EXPECT_EQ(item(pelmora({"portal", "vaultStatus", account})),
            json({{"encrypted", true}, {"unlocked", true}, {"available", true}}));
  ASSERT_EQ(writeInside("letter.txt", "dear customer\n"), "");

  // Lock and unlock from both sides.
  EXPECT_EQ(item(pelmora({"portal", "vaultLock", account})), json({{"unlocked", false}}));
  EXPECT_FALSE(mountedInside());
  // With the vault locked, the account can't write into the bare folder where the mount was; such
  // a file would be stored unencrypted and hidden by the next mount.
  EXPECT_NE(writeInside("sneaky.txt", "x"), "");
  json wrong = pelmora({"vault", "unlock", user}, pass + "x\n");
  EXPECT_EQ(failureKey(wrong), "wrong_passphrase");
  EXPECT_EQ(wrong["errors"]["code"], "unauthorized");
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultUnlock", account}, "nope\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"portal", "vaultUnlock", account}, pass + "\n")), json({{"unlocked", true}}));
  // The letter written before locking is readable again, so the unlock opened the same vault and
  // not an empty one.
  EXPECT_EQ(readInside("letter.txt"), "dear customer\n");
  json again = pelmora({"vault", "unlock", user}, pass + "\n");
  // The right passphrase does not make a second unlock succeed; it is reported as a conflict,
  // apart from a wrong one.
  EXPECT_EQ(failureKey(again), "vault_already_unlocked");
  EXPECT_EQ(again["errors"]["code"], "conflict");

  // A new passphrase from the customer space; the old one no longer opens.
  json changed = item(pelmora({"portal", "vaultChangePassphrase", account}, pass + "\n"));
  const std::string fresh = changed.value("passphrase", "");
  EXPECT_GE(fresh.size(), 23u);
  EXPECT_EQ(changed.size(), 1u);
  text = inside({PELMORA_BIN, "vault", "lock", user});
  EXPECT_EQ(text.out, "storage of \"" + u + "\" locked\n");
  // Locking a locked vault again succeeds and gives the usual answer, unlike unlocking twice.
  EXPECT_EQ(item(pelmora({"vault", "lock", user})), json({{"username", u}, {"unlocked", false}}));
  EXPECT_EQ(failureKey(pelmora({"vault", "unlock", user}, pass + "\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"vault", "unlock", user}, fresh + "\n")), json({{"username", u}, {"unlocked", true}}));

  // Disable: the files are plain files of the account again.
  EXPECT_EQ(failureKey(pelmora({"vault", "disable", user}, pass + "\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"vault", "disable", user}, fresh + "\n")), json({{"username", u}, {"encrypted", false}}));
  EXPECT_FALSE(mountedInside());
  // Read from outside the namespace, where the vault's mount was not visible: the decrypted file
  // now lies in the folder itself.
  EXPECT_EQ(readFile(acct_->storage() + "/letter.txt"), "dear customer\n");
  EXPECT_FALSE(fs::exists(acct_->home() + "/.vault"));
  struct stat sb {};
  ASSERT_EQ(::stat(acct_->storage().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  EXPECT_EQ(sb.st_uid, acct_->uid());
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultDisable", account}, fresh + "\n")), "vault_not_enabled");

  // Once more from the customer space: the storage holds a file now.
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultEnable", account})), "storage_not_empty");
  // Enabling works on empty storage, so the letter has to go before the second round.
  fs::remove(acct_->storage() + "/letter.txt");
  json pon = item(pelmora({"portal", "vaultEnable", account}));
  EXPECT_EQ(pon["unlocked"], true);
  EXPECT_EQ(pon.value("recovery_key", "").size(), 64u);
  // Three members: the passphrase, the recovery key and the unlocked flag.
  EXPECT_EQ(pon.size(), 3u);
  EXPECT_EQ(item(pelmora({"portal", "vaultDisable", account}, pon.value("passphrase", "") + "\n")),
            json({{"encrypted", false}}));
  EXPECT_FALSE(fs::exists(acct_->home() + "/.vault"));
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultStatus", "--account=nobody-here"})), "account_not_found");
}

}  // namespace
}  // namespace pelmora
