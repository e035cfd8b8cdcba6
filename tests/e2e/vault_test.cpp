// The built executable's vault commands: the exact failures that need no
// database, and the whole cycle of `vault ...` and `portal vault...` for a
// real Linux user on the real gocryptfs.
//
// For the cycle the executable runs, unchanged, inside a private mount,
// network and PID namespace (tests/support/vault/systemd-ns) where systemd
// seems to run (the stand-in systemctl), pelmora.conf is the test's own and
// 127.0.0.1:3306 leads to the test MariaDB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/require.h"
#include "support/testdb.h"
#include "support/vault/accounts_db.h"
#include "support/vault/host.h"

extern char** environ;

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
  std::string stdinData;
  std::string err;
};

class VaultGolden : public testing::TestWithParam<Golden> {};

TEST_P(VaultGolden, FailsExactly) {
  const Golden& g = GetParam();
  ProcessOptions opts;
  opts.stdinData = g.stdinData;
  const ProcessResult r = runPelmora(g.args, opts);
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, g.err);
}

const std::string kAccountRequired = "Error: --account is required\n";
const std::string kPassphraseRequired = "Error: the passphrase must be given on stdin\n";
const std::string kCurrentRequired = "Error: the current passphrase must be given on stdin\n";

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

TEST(VaultGoldenJSON, AccountRequired) {
  const ProcessResult r = runPelmora({"portal", "vaultStatus", "--output=json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\n  \"success\": false,\n  \"errors\": {\n    \"code\": \"validation_error\",\n    \"key\": "
            "\"account_required\",\n    \"msg\": \"--account is required\"\n  }\n}\n");
}

// ---- The whole cycle in a namespace of the test's own ----

// A program running in the background until the object ends (SIGKILL).
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits a while for the program to end by itself and reaps it.
  void awaitExit() {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::string& path, const Background& proc) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    if (!proc.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool have(const std::string& program) {
  return support::runProcess("sh", {"-c", "command -v " + program}).status == 0;
}

class VaultCycle : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = support::vault::hostUnavailable();
    for (const char* p : {"unshare", "nsenter", "socat", "ip"})
      if (why.empty() && !have(p)) why = std::string(p) + " is missing";
    if (why.empty() && !fs::is_directory("/tarnvale/pelmora/config"))
      why = "/tarnvale/pelmora/config is missing (the namespace puts the test's pelmora.conf there)";
    PELMORA_REQUIRE_NOTHING_MISSING(why);
    db_ = testdb::Create("vault_e2e");
    PELMORA_TESTDB_REQUIRE(db_);
    auto m = support::vault::migrate(db_.handle);
    ASSERT_TRUE(m) << m.error().message();

    acct_ = std::make_unique<support::vault::TestAccount>();
    ASSERT_EQ(acct_->error(), "");
    ASSERT_TRUE(support::vault::insertAccount(db_.handle, acct_->name(), acct_->uid()));

    char tmpl[] = "/tmp/pelmora-vault-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/pelmora.conf") << "DB_USER=" << db_.settings.user << "\nDB_PASS=" << db_.settings.pass
                                          << "\nDB_NAME=" << db_.settings.name << "\nSECRET_KEY="
                                          << std::string(64, 'a') << "\n";

    bridge_ = std::make_unique<Background>(
        std::vector<std::string>{"socat", "UNIX-LISTEN:" + dir_ + "/db.sock,fork,mode=600",
                                 "TCP:" + db_.settings.host + ":" + std::to_string(db_.settings.port)},
        dir_ + "/bridge.log");
    ASSERT_TRUE(waitFor(dir_ + "/db.sock", *bridge_)) << readFile(dir_ + "/bridge.log");
    holder_ = std::make_unique<Background>(
        std::vector<std::string>{"unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--propagation", "private", "--",
                                 std::string(PELMORA_SOURCE_DIR) + "/tests/support/vault/systemd-ns", dir_},
        dir_ + "/holder.log");
    ASSERT_TRUE(waitFor(dir_ + "/ready", *holder_)) << readFile(dir_ + "/holder.log");
    pid_ = readFile(dir_ + "/pid");
    while (!pid_.empty() && pid_.back() == '\n') pid_.pop_back();
  }

  void TearDown() override {
    if (!pid_.empty()) inside({"systemctl", "stop", "pelmora-vault@" + acct_->name() + ".service"});
    // The namespace's first process: when it ends, everything in the
    // namespace ends with it, and unshare (its parent) returns.
    if (!pid_.empty()) ::kill(static_cast<pid_t>(std::stol(pid_)), SIGKILL);
    if (holder_) holder_->awaitExit();
    holder_.reset();
    bridge_.reset();
    acct_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A program inside the namespace, with the stand-in systemctl first on PATH.
  ProcessResult inside(const std::vector<std::string>& cmd, const std::string& input = "") {
    std::vector<std::string> args = {"-t", pid_, "-m", "-n", "-p", "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    ProcessOptions opts;
    opts.stdinData = input;
    const char* path = std::getenv("PATH");
    opts.env = {"PATH=/run/systemd/pelmora-fake-bin:" + std::string(path ? path : "/usr/bin:/bin")};
    return support::runProcess("nsenter", args, opts);
  }

  // `pelmora <args> --output=json` inside; the parsed envelope.
  json pelmora(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), PELMORA_BIN);
    args.push_back("--output=json");
    ProcessResult r = inside(args, input);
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
  static std::string failureKey(const json& envelope) {
    EXPECT_FALSE(envelope.value("success", true)) << envelope.dump();
    return envelope["errors"].value("key", "");
  }
  bool mountedInside() {
    return readFile("/proc/" + pid_ + "/mountinfo").find(" " + acct_->storage() + " ") != std::string::npos;
  }
  std::string writeInside(const std::string& rel, const std::string& content) {
    ProcessResult r = inside({"setpriv", "--reuid=" + std::to_string(acct_->uid()),
                              "--regid=" + std::to_string(acct_->gid()), "--clear-groups", "--", "tee",
                              acct_->storage() + "/" + rel},
                             content);
    return r.status == 0 ? "" : r.err;
  }
  std::string readInside(const std::string& rel) { return inside({"cat", acct_->storage() + "/" + rel}).out; }

  testdb::Database db_;
  std::unique_ptr<support::vault::TestAccount> acct_;
  std::string dir_, pid_;
  std::unique_ptr<Background> bridge_, holder_;
};

TEST_F(VaultCycle, OperatorAndCustomerSpaceCommands) {
  const std::string u = acct_->name();
  const std::string user = "--username=" + u, account = "--account=" + u;

  // Text mode, as an operator sees it.
  ProcessResult text = inside({PELMORA_BIN, "vault", "status", user});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "encrypted: false, unlocked: true\n");
  text = inside({PELMORA_BIN, "portal", "vaultLock", account});
  EXPECT_EQ(text.err, "Error: this account is not encrypted\n");

  json st = item(pelmora({"vault", "status", user}));
  EXPECT_EQ(st, json({{"username", u}, {"encrypted", false}, {"unlocked", true}, {"available", true}}));

  // Enable: shown once, unlocked, the account's mount.
  json on = item(pelmora({"vault", "enable", user}));
  const std::string pass = on.value("passphrase", ""), recovery = on.value("recovery_key", "");
  EXPECT_GE(pass.size(), 23u);
  EXPECT_LE(pass.size(), 27u);
  EXPECT_EQ(recovery.size(), 64u);
  EXPECT_EQ(on["encrypted"], true);
  EXPECT_EQ(on["unlocked"], true);
  EXPECT_EQ(on["username"], u);
  EXPECT_TRUE(mountedInside());
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultEnable", account})), "vault_already_enabled");
  EXPECT_EQ(item(pelmora({"portal", "vaultStatus", account})),
            json({{"encrypted", true}, {"unlocked", true}, {"available", true}}));
  ASSERT_EQ(writeInside("letter.txt", "dear customer\n"), "");

  // Lock and unlock from both sides.
  EXPECT_EQ(item(pelmora({"portal", "vaultLock", account})), json({{"unlocked", false}}));
  EXPECT_FALSE(mountedInside());
  EXPECT_NE(writeInside("sneaky.txt", "x"), "");
  json wrong = pelmora({"vault", "unlock", user}, pass + "x\n");
  EXPECT_EQ(failureKey(wrong), "wrong_passphrase");
  EXPECT_EQ(wrong["errors"]["code"], "unauthorized");
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultUnlock", account}, "nope\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"portal", "vaultUnlock", account}, pass + "\n")), json({{"unlocked", true}}));
  EXPECT_EQ(readInside("letter.txt"), "dear customer\n");
  json again = pelmora({"vault", "unlock", user}, pass + "\n");
  EXPECT_EQ(failureKey(again), "vault_already_unlocked");
  EXPECT_EQ(again["errors"]["code"], "conflict");

  // A new passphrase from the customer space; the old one no longer opens.
  json changed = item(pelmora({"portal", "vaultChangePassphrase", account}, pass + "\n"));
  const std::string fresh = changed.value("passphrase", "");
  EXPECT_GE(fresh.size(), 23u);
  EXPECT_EQ(changed.size(), 1u);
  text = inside({PELMORA_BIN, "vault", "lock", user});
  EXPECT_EQ(text.out, "storage of \"" + u + "\" locked\n");
  EXPECT_EQ(item(pelmora({"vault", "lock", user})), json({{"username", u}, {"unlocked", false}}));
  EXPECT_EQ(failureKey(pelmora({"vault", "unlock", user}, pass + "\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"vault", "unlock", user}, fresh + "\n")), json({{"username", u}, {"unlocked", true}}));

  // Disable: the files are plain files of the account again.
  EXPECT_EQ(failureKey(pelmora({"vault", "disable", user}, pass + "\n")), "wrong_passphrase");
  EXPECT_EQ(item(pelmora({"vault", "disable", user}, fresh + "\n")), json({{"username", u}, {"encrypted", false}}));
  EXPECT_FALSE(mountedInside());
  EXPECT_EQ(readFile(acct_->storage() + "/letter.txt"), "dear customer\n");
  EXPECT_FALSE(fs::exists(acct_->home() + "/.vault"));
  struct stat sb {};
  ASSERT_EQ(::stat(acct_->storage().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  EXPECT_EQ(sb.st_uid, acct_->uid());
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultDisable", account}, fresh + "\n")), "vault_not_enabled");

  // Once more from the customer space: the storage holds a file now.
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultEnable", account})), "storage_not_empty");
  fs::remove(acct_->storage() + "/letter.txt");
  json pon = item(pelmora({"portal", "vaultEnable", account}));
  EXPECT_EQ(pon["unlocked"], true);
  EXPECT_EQ(pon.value("recovery_key", "").size(), 64u);
  EXPECT_EQ(pon.size(), 3u);
  EXPECT_EQ(item(pelmora({"portal", "vaultDisable", account}, pon.value("passphrase", "") + "\n")),
            json({{"encrypted", false}}));
  EXPECT_FALSE(fs::exists(acct_->home() + "/.vault"));
  EXPECT_EQ(failureKey(pelmora({"portal", "vaultStatus", "--account=nobody-here"})), "account_not_found");
}

}  // namespace
}  // namespace pelmora
