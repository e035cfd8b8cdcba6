// The built executable's `backup remote` and `backup storage` commands as
// an operator runs them, against a real destination: a second sshd on the
// namespace's own loopback (127.0.0.1:2222, its own host key, its
// authorised keys in the test's scratch folder), reached as "localhost".
// The namespace (tests/support/host/ns_holder.h) has the test's pelmora.conf,
// 127.0.0.1:3306 leading to a database of the test MariaDB (its accounts
// and operators), and private tmpfs folders over /tarnvale/pelmora/ssh,
// /tarnvale/pelmora/backup and /home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/host/ns_holder.h"
#include "support/host/ns_pelmora.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"
#include "support/vault/accounts_db.h"

namespace pelmora::remote_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::ProcessResult;

// These paths hold inside the namespace. Host-side code must pass them through inside() first, or
// it would look at the machine's own folders.
constexpr const char* kDumps = "/tarnvale/pelmora/backup/panel/database";
constexpr const char* kKeyDir = "/tarnvale/pelmora/ssh";
constexpr const char* kConfig = "/tarnvale/pelmora/config/backup-remote.conf";

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here. Where the difference counts, the tests ask fs::exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces the old contents, so writing "" to authorized_keys revokes the key. The temporary
// stream closes at the end of the statement, so the bytes are in the file before the next command
// runs.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which does not match an expected 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a folder, recursively, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // A missing folder gives an empty list, the same as an empty one. Folders are listed as well as
  // files, so "accounts/old" appears beside "accounts", and the sort is needed because directory
  // iteration has no fixed order.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own database, namespace, sshd and scratch folder. The scratch folder has the
// same path on both sides of the namespace: the host writes sshd's files there and reads the
// copies that arrive, while files under the tmpfs mounts are reached through inside().
class BackupRemoteE2E : public testing::Test {
 protected:
  // The order matters: the configuration needs the database's credentials, the namespace needs
  // that configuration, and sshd needs the namespace, a host key and its config file.
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::NsHolder::unavailable());
    for (const char* tool : {"/usr/sbin/sshd", "ssh", "ssh-keygen", "rsync"}) {
      PELMORA_REQUIRE_TOOL(tool);
    }
    db_ = testdb::Create("backup_remote_e2e");
    PELMORA_TESTDB_REQUIRE(db_);
    ASSERT_EQ(testdb::ApplySchema(db_.handle), "");
    // Two enabled operators and one disabled: the notification counts of 2 further down come from
    // op1 and op2, and 'off' must get none.
    run("INSERT INTO users (id, username, email, password, state) VALUES "
        "(UUID(), 'op1', 'op1@example.org', 'x', 'enable'), (UUID(), 'op2', 'op2@example.org', 'x', 'enable'), "
        "(UUID(), 'off', 'off@example.org', 'x', 'disable')");
    uint32_t uid = 62000;
    // carol is the only encrypted account, so her .vault is what gets copied. The uids run 62000,
    // 62001, 62002 in the order listed.
    for (auto [name, encrypted] : {std::pair{"alice", false}, {"bob", false}, {"carol", true}})
      ASSERT_TRUE(support::vault::insertAccount(db_.handle, name, uid++, encrypted));

    // rsync splits its -e text at blanks: no blank in any path here
    char tmpl[] = "/tmp/pelmora-remote-e2e.XXXXXX";
    // mkdtemp replaces the X's in the array itself, so it has to be writable. t_ is set only after
    // success, and TearDown relies on that.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    dest_ = t_ / "dest";
    fs::create_directories(dest_);
    const std::string conf = "DB_USER=" + db_.settings.user + "\nDB_PASS=" + db_.settings.pass +
                             "\nDB_NAME=" + db_.settings.name + "\nSECRET_KEY=" + std::string(64, 'a') + "\n";
    // The tmpfs entries are path and mode in one string. They hide the machine's own keys, dumps
    // and homes, so whatever the commands write or delete there stays in the namespace. An empty
    // string back means the start worked.
    ASSERT_EQ(ns_.start({.conf = conf,
                         .db = db_.settings,
                         .tmpfs = {std::string(kKeyDir) + ":0700", "/tarnvale/pelmora/backup:0700", "/home:0755"}}),
              "");
    newHostKey();
    // StrictModes is off because sshd would otherwise refuse an authorized_keys file lying below
    // the world-writable /tmp. With both password methods off, root gets in by key alone, so an
    // empty authorized_keys surely ends in "Permission denied".
    std::ofstream(t_ / "sshd_config") << "Port 2222\nListenAddress 127.0.0.1\n"
                                      << "HostKey " << (t_ / "hostkey").string() << "\n"
                                      << "PidFile " << (t_ / "sshd.pid").string() << "\n"
                                      << "AuthorizedKeysFile " << (t_ / "authorized_keys").string() << "\n"
                                      << "StrictModes no\nUsePAM yes\nPermitRootLogin prohibit-password\n"
                                      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
    // Starts empty: no login works until a test calls authorize().
    write(t_ / "authorized_keys", "");
    ::mkdir("/run/sshd", 0755);
    startSshd();
  }
  // The namespace stops before the folder goes, since sshd keeps its log and pid file there. t_ is
  // still empty when SetUp ended early, and then there is nothing to remove.
  void TearDown() override {
    ns_.stop();  // sshd ends with the namespace
    if (!t_.empty()) fs::remove_all(t_);
  }

  // Takes several statements in one string. The ASSERT returns only from this helper: the caller
  // goes on, with the failure recorded.
  void run(const std::string& sql) {
    auto r = db_.handle.multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Gives -1 for a failed query, no rows or a value that is no integer. No COUNT returns that, so
  // an error cannot pass for an expected 0.
  int64_t count(const std::string& sql) {
    auto r = db_.handle.query(sql);
    if (!r || r->rows.empty()) return -1;
    return r->rows[0].i64(0).value_or(-1);
  }
  // Matches the text of the params column, so it relies on JSON written without a blank after the
  // colon. The prefix ends in ":" and whatever follows it in the key is left open.
  int64_t raised(const std::string& keyPrefix) {
    return count("SELECT COUNT(*) FROM notifications WHERE type = 'backup_failed' AND params LIKE '%\"key\":\"" +
                 keyPrefix + "%'");
  }

  // The old pair is removed first because ssh-keygen asks before overwriting a file, and nobody is
  // there to answer. The empty -N means no passphrase, so sshd can load the key unattended.
  void newHostKey() {
    fs::remove(t_ / "hostkey");
    fs::remove(t_ / "hostkey.pub");
    ProcessResult hk =
        support::runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (t_ / "hostkey").string()});
    ASSERT_EQ(hk.status, 0) << hk.err;
  }
  // sshd goes into the background by itself, so its exit status does not yet show that the port
  // answers; the loop below waits for that.
  void startSshd() {
    ProcessResult started =
        ns_.inside({"/usr/sbin/sshd", "-f", (t_ / "sshd_config").string(), "-E", (t_ / "sshd.log").string()});
    ASSERT_EQ(started.status, 0) << started.err << slurp(t_ / "sshd.log");
    // Opens a TCP connection through bash's /dev/tcp, up to 200 times with 0.05 s between tries,
    // so about ten seconds before giving up.
    ProcessResult up = ns_.inside({"bash", "-c",
                                   "for i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/2222) 2>/dev/null && exit 0; "
                                   "sleep 0.05; done; exit 1"});
    ASSERT_EQ(up.status, 0) << "sshd does not answer: " << slurp(t_ / "sshd.log");
  }
  void stopSshd() {
    // Waits until the process is really gone, so that the next sshd finds port 2222 free. kill -0
    // sends no signal and only asks whether the process exists. A missing pid file breaks the &&
    // chain and ends in exit 1.
    ProcessResult stopped = ns_.inside(
        {"bash", "-c",
         "p=$(cat " + (t_ / "sshd.pid").string() +
             ") && kill $p && for i in $(seq 200); do kill -0 $p 2>/dev/null || exit 0; sleep 0.05; done; exit 1"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
  }

  // A path inside the namespace, as the host sees it.
  fs::path inside(const std::string& p) const {
    // /proc/<pid>/root shows the file tree as that process sees it. relative_path() strips the
    // leading slash, because appending an absolute path with "/" would throw the /proc part away:
    // "/home/bob" becomes /proc/<pid>/root/home/bob.
    return fs::path("/proc/" + ns_.pid() + "/root") / fs::path(p).relative_path();
  }

  ProcessResult pelmoraText(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return support::pelmoraInside(ns_, std::move(args), env);
  }
  json pelmora(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return support::pelmoraJsonInside(ns_, std::move(args), env);
  }
  // A missing "success" counts as false here and as true in failure(), so an envelope without the
  // flag fails the check in both. The storage commands answer under "backup_storage", hence the
  // key parameter.
  static json results(const json& envelope, const std::string& key = "backup_remote") {
    EXPECT_TRUE(envelope.value("success", false)) << envelope.dump();
    return envelope["results"][key];
  }
  static json failure(const json& envelope) {
    EXPECT_FALSE(envelope.value("success", true)) << envelope.dump();
    return envelope["errors"];
  }

  // Only builds the arguments. An empty path stands for dest_, which the refusal table below uses
  // as well.
  std::vector<std::string> configure(const std::string& host = "localhost", std::string path = {}) const {
    if (path.empty()) path = dest_.string();
    return {"backup", "remote", "configure", "--host=" + host, "--port=2222", "--user=root", "--path=" + path};
  }
  // Lets the system's key in at the destination.
  void authorize() { write(t_ / "authorized_keys", slurp(inside(std::string(kKeyDir) + "/backup_rsync.pub"))); }

  testdb::Database db_;
  support::NsHolder ns_;
  fs::path t_, dest_;
};

// The steps build on one another: the refusals come first, while there is neither file nor key,
// the copies need the key made by configure, and the destination is forgotten last.
TEST_F(BackupRemoteE2E, ConfigureMirrorCopyAndForget) {
  if (IsSkipped() || HasFatalFailure()) return;

  // refusals write nothing: no file, no key pair
  struct Refusal {
    const char* host;
    const char* path;  // empty: the destination folder
    const char* msg;
  };
  const char* self = "the host cannot be this machine";
  const char* pattern = "the path must be absolute, without spaces or ..";
  const char* root = "the path must name a folder, not the root";
  for (const Refusal& r : {Refusal{"127.0.0.1", "", self},
                           {"127.1.2.3", "", self},
                           {"0.0.0.0", "", self},
                           {"::1", "", "the host must be a name or an address"},
                           {"2001:db8::1", "", "the host must be a name or an address"},
                           {"localhost", "/srv/a b", pattern},
                           {"localhost", "/srv/a'b", pattern},
                           {"localhost", "/srv/../etc", pattern},
                           {"localhost", "srv/copies", pattern},
                           {"localhost", "/", root},
                           {"localhost", "//", root},
                           {"localhost", "/.", root},
                           {"localhost", "/./.", root}}) {
    json refused = failure(pelmora(configure(r.host, r.path)));
    EXPECT_EQ(refused.value("code", ""), "validation_error") << r.host << " " << r.path;
    EXPECT_EQ(refused.value("key", ""), "invalid_remote") << r.host << " " << r.path;
    EXPECT_EQ(refused.value("msg", ""), r.msg) << r.host << " " << r.path;
  }
  EXPECT_FALSE(fs::exists(inside(kConfig)));
  // Also shows that the arguments are checked before any key pair is made.
  EXPECT_TRUE(tree(inside(kKeyDir)).empty());

  // the key pair and the file of four lines; the public key printed
  ProcessResult made = pelmoraText(configure());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pub = slurp(inside(std::string(kKeyDir) + "/backup_rsync.pub"));
  ASSERT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_TRUE(pub.ends_with(" pelmora-backup-sync\n")) << pub;
  EXPECT_EQ(made.out, "destination saved — add this public key to its authorized_keys:\n" + pub);
  // ssh ignores a private key that others can read, so a wider mode would break every copy.
  EXPECT_EQ(modeOf(inside(std::string(kKeyDir) + "/backup_rsync")), 0600u);
  EXPECT_EQ(modeOf(inside(kConfig)), 0600u);
  EXPECT_EQ(slurp(inside(kConfig)), "HOST=localhost\nPORT=2222\nUSER=root\nPATH=" + dest_.string() + "\n");
  // A second configure must keep the key pair: a new key would lock the system out of a
  // destination that already lists the old one. The JSON carries the key without its final
  // newline, which is added back to compare.
  json again = results(pelmora(configure()))[0];
  EXPECT_EQ(again.value("public_key", "") + "\n", pub) << "the same key";
  EXPECT_EQ(again.value("port", ""), "2222");

  EXPECT_EQ(pelmoraText({"backup", "remote", "show"}).out, "root@localhost:" + dest_.string() + "\n");
  EXPECT_EQ(results(pelmora({"backup", "remote", "show"})),
            json::array({{{"host", "localhost"},
                          {"port", "2222"},
                          {"user", "root"},
                          {"path", dest_.string()},
                          {"public_key", pub.substr(0, pub.size() - 1)}}}));
  // Has to follow configure, which creates the public key copied here.
  authorize();

  // the mirror: dumps in, a stale dump and a stray file out, accounts/ kept
  write(inside(std::string(kDumps) + "/pelmora-20260101-031500.sql.gz"), "dump one");
  write(inside(std::string(kDumps) + "/pelmora-20260102-031500.sql.gz"), "dump two");
  // These two exist only at the destination, so the mirror must delete them.
  write(dest_ / "pelmora-20250101-031500.sql.gz", "stale");
  write(dest_ / "notes.txt", "not a dump");
  // "old" is no account in the database: the mirror must spare the whole accounts folder, not just
  // the folders of known accounts.
  write(dest_ / "accounts/old/storage/kept.txt", "kept");
  ProcessResult synced = pelmoraText({"backup", "remote", "sync"});
  EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(synced.out, "backups copied to localhost\n");
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"accounts", "accounts/old", "accounts/old/storage",
                                                   "accounts/old/storage/kept.txt", "pelmora-20260101-031500.sql.gz",
                                                   "pelmora-20260102-031500.sql.gz"}));
  EXPECT_EQ(slurp(dest_ / "pelmora-20260102-031500.sql.gz"), "dump two");
  // The braces build a list holding one object, [{"synced":true}]. Running again with nothing new
  // to copy is still a success.
  EXPECT_EQ(results(pelmora({"backup", "remote", "sync"})), json::array({{{"synced", true}}}));

  // the accounts' files: alice's storage, carol's ciphertext, bob counted
  write(inside("/home/alice/storage/a.txt"), "alpha");
  write(inside("/home/alice/storage/sub/b.txt"), "beta");
  write(inside("/home/carol/.vault/gocryptfs.conf"), "{}");
  write(inside("/home/carol/.vault/Xq3e9"), "cipher");
  // The encrypted account's plain storage must not leave the machine; the exact listing below
  // would show it.
  write(inside("/home/carol/storage/plain.txt"), "never copied");
  // bob has a home but no storage folder. He adds one to the count of 3 and leaves no folder at
  // the destination.
  fs::create_directories(inside("/home/bob"));
  EXPECT_EQ(results(pelmora({"backup", "storage", "sync"}), "backup_storage"), json::array({{{"synced", 3}}}));
  // .vault arrives as "vault", and the folder of the unknown account "old" is not removed.
  EXPECT_EQ(tree(dest_ / "accounts"),
            (std::vector<std::string>{"alice", "alice/storage", "alice/storage/a.txt", "alice/storage/sub",
                                      "alice/storage/sub/b.txt", "carol", "carol/vault", "carol/vault/Xq3e9",
                                      "carol/vault/gocryptfs.conf", "old", "old/storage", "old/storage/kept.txt"}));
  EXPECT_EQ(slurp(dest_ / "accounts/alice/storage/sub/b.txt"), "beta");
  EXPECT_EQ(pelmoraText({"backup", "storage", "sync"}).out, "3 account(s) copied to localhost\n");
  // and the next mirror leaves them
  EXPECT_EQ(results(pelmora({"backup", "remote", "sync"})), json::array({{{"synced", true}}}));
  EXPECT_TRUE(fs::exists(dest_ / "accounts/carol/vault/Xq3e9"));

  // a hand-written line with blanks around "=" is no PORT line
  write(inside(kConfig), "# by hand\nHOST=localhost\nPORT = 2222\nUSER=root\nPATH=" + dest_.string() + "\n");
  // The line is passed over and the port falls back to 22. Had the blanks been trimmed, this would
  // read 2222.
  EXPECT_EQ(results(pelmora({"backup", "remote", "show"}))[0].value("port", ""), "22");

  // forgetting the destination keeps the key pair and the copies
  EXPECT_EQ(pelmoraText({"backup", "remote", "delete"}).out, "destination removed\n");
  EXPECT_FALSE(fs::exists(inside(kConfig)));
  EXPECT_EQ(slurp(inside(std::string(kKeyDir) + "/backup_rsync.pub")), pub);
  EXPECT_TRUE(fs::exists(dest_ / "pelmora-20260101-031500.sql.gz"));
  EXPECT_EQ(pelmoraText({"backup", "remote", "show"}).out, "no remote destination configured\n");
  EXPECT_EQ(results(pelmora({"backup", "remote", "show"})), json::array());
  // Having no destination is not an error: both commands succeed and report that nothing was
  // copied, so no notification is raised either.
  EXPECT_EQ(results(pelmora({"backup", "remote", "sync"})), json::array({{{"synced", false}}}));
  EXPECT_EQ(results(pelmora({"backup", "storage", "sync"}), "backup_storage"), json::array({{{"synced", 0}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
}

// Goes through one cause of failure after another, each time restoring what the last one broke, so
// that every message can be traced to a single cause.
TEST_F(BackupRemoteE2E, FailedCopiesFailAndNotifyOncePerDay) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(pelmoraText(configure()).status, 0);
  authorize();
  write(inside(std::string(kDumps) + "/pelmora-20260101-031500.sql.gz"), "dump");
  // A good copy first: it proves the setup works and leaves the host key in known_hosts, which the
  // changed key later has to clash with.
  ASSERT_EQ(results(pelmora({"backup", "remote", "sync"})), json::array({{{"synced", true}}}));
  // the first host key met is recorded (Debian's ssh_config hashes the name)
  EXPECT_NE(slurp(inside(std::string(kKeyDir) + "/known_hosts")).find(" ssh-ed25519 "), std::string::npos);

  // the key no longer authorised: rsync's own text, one notice a day
  write(t_ / "authorized_keys", "");
  // The second failure repeats the first on purpose: it must report the same error and add no
  // notice.
  for (int i = 0; i < 2; ++i) {
    json refused = failure(pelmora({"backup", "remote", "sync"}));
    EXPECT_EQ(refused.value("code", ""), "system_error");
    EXPECT_EQ(refused.value("key", ""), "remote_sync_failed");
    const std::string msg = refused.value("msg", "");
    // 255 is ssh's own status for a connection that failed; rsync hands it on.
    EXPECT_TRUE(msg.starts_with("rsync: exit status 255: ")) << msg;
    EXPECT_NE(msg.find("Permission denied"), std::string::npos) << msg;
  }
  // Two failures for two enabled operators would make four rows without the daily limit.
  EXPECT_EQ(raised("backup-remote:"), 2) << "one per enabled operator, not one per failure";
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE username = 'off'"), 0);

  // a changed host key is refused the same way
  authorize();
  // The login key is valid again, so only the host key can be at fault. sshd reads its host key
  // when it starts, hence stop, new key, start.
  stopSshd();
  newHostKey();
  startSshd();
  json changed = failure(pelmora({"backup", "remote", "sync"}));
  EXPECT_EQ(changed.value("key", ""), "remote_sync_failed");
  EXPECT_NE(changed.value("msg", "").find("Host key verification failed"), std::string::npos) << changed.dump();
  // The message begins with "ssh:" because the storage copy first makes its folder over ssh, and
  // that already fails.
  json storageRefused = failure(pelmora({"backup", "storage", "sync"}));
  EXPECT_EQ(storageRefused.value("key", ""), "storage_sync_failed");
  EXPECT_TRUE(storageRefused.value("msg", "").starts_with("ssh: exit status 255: ")) << storageRefused.dump();
  // A different cause on the same day adds no remote notice, while the storage copy has a key of
  // its own and raises its first two.
  EXPECT_EQ(raised("backup-remote:"), 2);
  EXPECT_EQ(raised("backup-storage:"), 2);
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"pelmora-20260101-031500.sql.gz"})) << "nothing copied";

  // the host known again; a stand-in rsync first on PATH ends alice's copy
  // with 24 (files vanished: a success) and carol's with 23 (a failure)
  fs::remove(inside(std::string(kKeyDir) + "/known_hosts"));
  // The daily limit goes by the stored notices, so clearing them lets the next failure be reported
  // and keeps the counts below to this step.
  run("DELETE FROM notifications");
  write(inside("/home/alice/storage/a.txt"), "alpha");
  write(inside("/home/carol/.vault/gocryptfs.conf"), "{}");
  // The loop leaves the last argument in $last, which for rsync is the target, and the case picks
  // the account from it. Any other target goes to the real rsync, named by its full path so that
  // the script does not call itself.
  write(t_ / "bin/rsync",
        "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\ncase \"$last\" in\n"
        "  */accounts/alice/*) echo 'file has vanished: \"/home/alice/storage/x\"' >&2; exit 24 ;;\n"
        "  */accounts/carol/*) echo 'rsync error: some files/attrs were not transferred (code 23)' >&2; exit 23 ;;\n"
        "esac\nexec /usr/bin/rsync \"$@\"\n");
  fs::permissions(t_ / "bin/rsync", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Only the front of PATH changes; the rest stays, so the other tools are still found.
  const std::vector<std::string> env = {"PATH=" + (t_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  // Only carol is counted: had status 24 been taken for a failure, the text would say 2 and name
  // alice too.
  const std::string partial =
      "1 account(s) failed: carol: rsync error: some files/attrs were not transferred (code 23)";
  json partly = failure(pelmora({"backup", "storage", "sync"}, env));
  EXPECT_EQ(partly.value("key", ""), "storage_sync_failed");
  EXPECT_EQ(partly.value("msg", ""), partial);
  // The notice carries the command's message behind "files copy: ". The exact comparison shows the
  // text is stored whole, once for each of the two operators.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM notifications WHERE JSON_VALUE(params, '$.error') = 'files copy: " + partial + "'"),
      2);
  // A failed storage copy must not raise a notice under the remote copy's key.
  EXPECT_EQ(raised("backup-remote:"), 0);
  EXPECT_TRUE(fs::is_directory(dest_ / "accounts")) << "the remote mkdir ran through the real ssh";
}

}  // namespace
}  // namespace pelmora::remote_e2e
