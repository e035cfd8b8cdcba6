// `rootAccess` as an operator meets it: the built binary against a real
// sshd on a loopback port, real logins by key and by password, inside a
// private mount namespace where /etc is an overlay (the drop-in and
// chpasswd's /etc/shadow land in scratch; the machine's root password and
// sshd settings stay), /root, /run and /var/log are empty tmpfs, and
// systemctl is the recording stand-in that reloads this sshd.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/clients/net.h"
#include "support/e2e.h"
#include "support/fakes/systemctl_standin.h"
#include "support/host/journal.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using support::ProcessResult;
using support::slurp;
using support::spit;

const fs::path kAuthorizedKeys = "/root/.ssh/authorized_keys";
const fs::path kDropIn = "/etc/ssh/sshd_config.d/00-tarnvale-root.conf";
const std::string kDropInHead = "# Managed by Tarnvale (server access page) \u2014 do not edit by hand.\n";

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The host paths root's SSH access changes, made private to this process:
// a mount namespace of its own, an overlay over /etc whose upper layer is in
// scratch, and empty tmpfs over /root (0700), /run and /var/log. Returns the
// mount points to undo, innermost last.
std::vector<std::string> mountRootAccessHost(const fs::path& scratch) {
  std::vector<std::string> mounted;
  if (::unshare(CLONE_NEWNS) != 0) {
    ADD_FAILURE() << "unshare: " << std::strerror(errno);
    return mounted;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "make / private: " << std::strerror(errno);
    return mounted;
  }
  auto tmpfs = [&](const fs::path& dir, const char* mode) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, mode) != 0) {
      ADD_FAILURE() << "tmpfs on " << dir << ": " << std::strerror(errno);
      return false;
    }
    mounted.push_back(dir);
    return true;
  };
  const fs::path layers = scratch / "etc-layers";
  fs::create_directories(layers);
  if (!tmpfs(layers, "mode=0700")) return mounted;
  fs::create_directories(layers / "upper");
  fs::create_directories(layers / "work");
  const std::string opts =
      "lowerdir=/etc,upperdir=" + (layers / "upper").string() + ",workdir=" + (layers / "work").string();
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
    ADD_FAILURE() << "overlay on /etc: " << std::strerror(errno);
    return mounted;
  }
  mounted.push_back("/etc");
  if (!tmpfs("/root", "mode=0700")) return mounted;
  if (!tmpfs("/run", "mode=0755")) return mounted;
  tmpfs("/var/log", "mode=0755");
  return mounted;
}

// Root's entry of /etc/shadow (other users come and go with other tests).
std::string rootShadowLine() {
  const std::string shadow = slurp("/etc/shadow");
  const auto at = shadow.rfind("root:", 0) == 0 ? 0 : shadow.find("\nroot:");
  if (at == std::string::npos) return "";
  const auto start = shadow[at] == '\n' ? at + 1 : at;
  return shadow.substr(start, shadow.find('\n', start) - start);
}

class RootAccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    for (const char* tool : {"/usr/sbin/sshd", "ssh", "ssh-keygen", "setsid", "chpasswd"})
      if (missing.empty() && !testsupport::haveTool(tool)) missing = tool;
    PELMORA_REQUIRE(missing.empty(), "needs " + missing);

    machineRoot_ = rootShadowLine();
    mounted_ = mountRootAccessHost(t_);
    ASSERT_FALSE(HasFailure());
    systemctl_ = {.record = t_ / "systemctl.calls", .answers = t_ / "systemctl.answers",
                  .sshdPidFile = t_ / "sshd.pid", .sshdLog = t_ / "sshd.log"};
    ASSERT_NO_FATAL_FAILURE(startSSHD());
  }

  void TearDown() override {
    if (sshdPid_ > 0) {
      ::kill(sshdPid_, SIGTERM);
      int ws = 0;
      ::waitpid(sshdPid_, &ws, 0);
    }
    journal_.stop();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (!t_.empty()) {
      // the machine's root password was never the test's to change
      EXPECT_EQ(rootShadowLine(), machineRoot_);
    }
  }

  void startSSHD() {
    ::mkdir("/run/sshd", 0755);
    port_ = support::freePort();
    ASSERT_NE(port_, 0);
    const std::string log = (t_ / "sshd.log").string();
    const std::string portOpt = "Port=" + std::to_string(port_);
    const std::string pidOpt = "PidFile=" + (t_ / "sshd.pid").string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", "/etc/ssh/sshd_config", "-o", portOpt.c_str(), "-o",
              "ListenAddress=127.0.0.1", "-o", pidOpt.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    sshdPid_ = pid;
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(t_ / "sshd.pid") && support::acceptsOnLoopback(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "sshd does not answer: " << slurp(log);
  }

  ProcessResult pelmora(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    support::ProcessOptions o;
    o.env = systemctl_.env();
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return support::runPelmora(args, o);
  }
  // The envelope of a JSON run, whatever its status.
  nlohmann::json json(std::vector<std::string> args) {
    args.push_back("--output=json");
    auto r = pelmora(args);
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }
  static nlohmann::json first(const nlohmann::json& doc, const std::string& resource) {
    return support::item(doc, resource);
  }
  static std::string errorKey(const nlohmann::json& doc) { return support::keyOf(doc); }

  // A new ed25519 pair t_/name(.pub) with the comment; its public line.
  std::string keygen(const std::string& name, const std::string& comment) {
    auto r = support::runProcess("ssh-keygen",
                                 {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", (t_ / name).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string line = slurp(t_ / (name + ".pub"));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string fingerprintOf(const std::string& name) {
    auto r = support::runProcess("ssh-keygen", {"-lf", (t_ / (name + ".pub")).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(r.out.find(' ') + 1, r.out.find(' ', r.out.find(' ') + 1) - r.out.find(' ') - 1);
  }

  std::vector<std::string> sshArgs() const {
    return {"-F", "/dev/null", "-p", std::to_string(port_), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10",
            "-o", "LogLevel=ERROR"};
  }
  ProcessResult keyLogin(const std::string& name) {
    auto args = sshArgs();
    args.insert(args.end(), {"-i", (t_ / name).string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                             "PasswordAuthentication=no", "root@127.0.0.1", "true"});
    return support::runProcess("ssh", args);
  }
  ProcessResult passwordLogin(const std::string& password) {
    spit(t_ / "password", password + "\n");
    spit(t_ / "askpass", "#!/bin/sh\nexec cat " + (t_ / "password").string() + "\n");
    fs::permissions(t_ / "askpass", fs::perms(0700));
    std::vector<std::string> args = {"-w", "ssh"};
    auto ssh = sshArgs();
    args.insert(args.end(), ssh.begin(), ssh.end());
    args.insert(args.end(), {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                             "NumberOfPasswordPrompts=1", "root@127.0.0.1", "true"});
    support::ProcessOptions o;
    o.env = {"SSH_ASKPASS=" + (t_ / "askpass").string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
    o.timeout = std::chrono::seconds(30);
    return support::runProcess("setsid", args, o);
  }
  // sshd's line for the newest accepted key login of root.
  std::string acceptedLine() {
    const std::string log = slurp(t_ / "sshd.log");
    const auto at = log.rfind("Accepted publickey for root from ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no accepted key login in the sshd log:\n" << log;
      return "";
    }
    return log.substr(at, log.find('\n', at) - at);
  }
  std::string sshdLog() { return "--- sshd log\n" + slurp(t_ / "sshd.log"); }

  support::Scratch scratch_{"pelmora-rootaccess-e2e"};
  fs::path t_ = scratch_.root();
  std::string machineRoot_;
  std::vector<std::string> mounted_;
  support::SystemctlStandIn systemctl_{};
  support::PrivateJournal journal_;
  int port_ = 0;
  pid_t sshdPid_ = 0;
};

TEST_F(RootAccessE2E, KeysAreAddedListedAndTheirLoginsFoundInAuthLog) {
  auto status = first(json({"rootAccess", "status"}), "root_access");
  EXPECT_EQ(status, nlohmann::json::parse(R"({"ssh_installed": true, "permit_root_login": "without-password",
      "password_authentication": "yes", "password_login_enabled": false, "key_count": 0, "used_key_count": 0})"));

  const std::string pub = keygen("k", "tester@example");
  const std::string fp = fingerprintOf("k");
  auto added = pelmora({"rootAccess", "keyAdd", "--key", pub});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(added.out, "key " + fp + " authorized for root\n");
  EXPECT_EQ(modeOf("/root/.ssh"), 0700u);
  EXPECT_EQ(modeOf(kAuthorizedKeys), 0600u);
  EXPECT_EQ(slurp(kAuthorizedKeys), pub + "\n");
  auto login = keyLogin("k");
  EXPECT_EQ(login.status, 0) << login.err << sshdLog();

  auto listed = first(json({"rootAccess", "keyList"}), "root_key");
  EXPECT_EQ(listed["fingerprint"], fp);
  EXPECT_EQ(listed["type"], "ssh-ed25519");
  EXPECT_EQ(listed["comment"], "tester@example");
  EXPECT_EQ(listed["public_key"], pub);
  EXPECT_EQ(listed["managed"], false);
  EXPECT_EQ(listed["last_used"], "");

  const std::string material = pub.substr(0, pub.rfind(' '));
  auto again = json({"rootAccess", "keyAdd", "--key", material + " another comment"});
  EXPECT_EQ(errorKey(again), "invalid_key");
  EXPECT_EQ(again["errors"]["msg"], "this key is already authorized for root") << again;
  auto junk = json({"rootAccess", "keyAdd", "--key", "not a key"});
  EXPECT_EQ(errorKey(junk), "invalid_key");
  EXPECT_EQ(junk["errors"]["msg"], "not a valid SSH public key (type, key, optional comment; no options)");
  EXPECT_EQ(slurp(kAuthorizedKeys), pub + "\n");

  // The login as the system logger writes it into auth.log; an older one in
  // the rotated file loses to it.
  const std::string line = acceptedLine();
  spit("/var/log/auth.log.1", "2026-12-01T08:00:00.000001+00:00 host sshd[7]: " +
                                  std::string(line).replace(line.find("127.0.0.1"), 9, "192.0.2.99") + "\n");
  spit("/var/log/auth.log", "2026-12-17T10:00:00.123456+00:00 host sshd[123]: " + line + "\n");
  listed = first(json({"rootAccess", "keyList"}), "root_key");
  EXPECT_EQ(listed["last_used"], "2026-12-17T10:00:00.123456+00:00");
  EXPECT_EQ(listed["last_ip"], "127.0.0.1");

  // A stopped ssh service has no /run/sshd: the status is still read.
  fs::remove("/run/sshd");
  status = first(json({"rootAccess", "status"}), "root_access");
  EXPECT_EQ(status["ssh_installed"], true);
  EXPECT_EQ(status["key_count"], 1);
  EXPECT_EQ(status["used_key_count"], 1);
  EXPECT_EQ(modeOf("/run/sshd"), 0755u);
}

TEST_F(RootAccessE2E, PasswordLoginIsAllowedAndForbiddenAsSshdApplies) {
  // sshd would not apply it: nothing is left behind and nothing reloaded.
  const fs::path other = "/etc/ssh/sshd_config.d/zz-test.conf";
  spit(other, "PasswordAuthentication no\n");
  auto refused = json({"rootAccess", "setPasswordLogin", "--enabled=true"});
  EXPECT_EQ(errorKey(refused), "setting_not_effective");
  EXPECT_FALSE(fs::exists(kDropIn));
  EXPECT_TRUE(systemctl_.calls().empty());
  fs::remove(other);

  auto text = pelmora({"rootAccess", "setPassword"});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("root password changed \u2014 new password: ", 0), 0u) << text.out;
  auto set = first(json({"rootAccess", "setPassword"}), "root_access");
  const std::string password = set["password"];
  EXPECT_GE(password.size(), 23u);
  EXPECT_LE(password.size(), 27u);

  auto bad = json({"rootAccess", "setPasswordLogin", "--enabled", "yes"});
  EXPECT_EQ(errorKey(bad), "invalid_enabled");

  auto allowed = first(json({"rootAccess", "setPasswordLogin", "--enabled=true"}), "root_access");
  EXPECT_EQ(allowed["password_login_enabled"], true) << allowed;
  EXPECT_EQ(allowed["permit_root_login"], "yes");
  EXPECT_EQ(slurp(kDropIn), kDropInHead + "PermitRootLogin yes\n");
  EXPECT_EQ(modeOf(kDropIn), 0644u);
  EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"reload ssh"});
  auto check = support::runProcess("/usr/sbin/sshd", {"-t"});
  EXPECT_EQ(check.status, 0) << check.err;
  auto byPassword = passwordLogin(password);
  EXPECT_EQ(byPassword.status, 0) << byPassword.err << sshdLog();

  // Forbidding waits for a key that has been seen logging in.
  auto none = json({"rootAccess", "setPasswordLogin", "--enabled=false", "--acknowledge-untested"});
  EXPECT_EQ(errorKey(none), "no_root_key");
  const std::string pub = keygen("k", "operator@laptop");
  ASSERT_EQ(pelmora({"rootAccess", "keyAdd", "--key", pub}).status, 0);
  auto untested = json({"rootAccess", "setPasswordLogin", "--enabled=false"});
  EXPECT_EQ(errorKey(untested), "key_never_used");
  ASSERT_EQ(keyLogin("k").status, 0) << sshdLog();
  spit("/var/log/auth.log", "Dec 17 10:00:01 host sshd[9]: " + acceptedLine() + "\n");

  auto forbidden = first(json({"rootAccess", "setPasswordLogin", "--enabled=FALSE"}), "root_access");
  EXPECT_EQ(forbidden["password_login_enabled"], false) << forbidden;
  EXPECT_EQ(forbidden["used_key_count"], 1);
  EXPECT_EQ(slurp(kDropIn), kDropInHead + "PermitRootLogin prohibit-password\n");
  check = support::runProcess("/usr/sbin/sshd", {"-t"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(passwordLogin(password).status, 0) << "the password no longer opens a root session";
  EXPECT_EQ(keyLogin("k").status, 0) << sshdLog();
  auto listed = first(json({"rootAccess", "keyList"}), "root_key");
  EXPECT_EQ(listed["last_used"], "Dec");
  EXPECT_EQ(listed["last_ip"], "127.0.0.1");

  // With passwords off elsewhere, allowing fails and the drop-in stays byte
  // for byte.
  const std::string before = slurp(kDropIn);
  spit(other, "PasswordAuthentication no\n");
  refused = json({"rootAccess", "setPasswordLogin", "--enabled=true"});
  EXPECT_EQ(errorKey(refused), "setting_not_effective");
  EXPECT_EQ(slurp(kDropIn), before);
  EXPECT_EQ(systemctl_.calls().size(), 2u) << "no reload for a refused change";

  // A reload that fails under both unit names puts the drop-in back too.
  fs::remove(other);
  spit(systemctl_.answers, "1\treload ssh\n5\treload sshd\n");
  auto unreloaded = json({"rootAccess", "setPasswordLogin", "--enabled=true"});
  EXPECT_EQ(errorKey(unreloaded), "password_login_failed");
  EXPECT_EQ(unreloaded["errors"]["msg"], "could not reload the SSH service");
  EXPECT_EQ(slurp(kDropIn), before);
  EXPECT_EQ(systemctl_.calls(), (std::vector<std::string>{"reload ssh", "reload ssh", "reload ssh", "reload sshd"}));
}

TEST_F(RootAccessE2E, DeletionGuardsAndLinesThatAreNoKeys) {
  const std::string foreign = "# root's keys, by hand\nssh-ed25519 AAAAnot-a-real-key broken\n";
  spit(kAuthorizedKeys, foreign);
  const std::string pub = keygen("k", "first");
  const std::string fp = fingerprintOf("k");
  ASSERT_EQ(pelmora({"rootAccess", "keyAdd", "--key", pub}).status, 0);
  EXPECT_EQ(slurp(kAuthorizedKeys), foreign + pub + "\n");
  auto status = first(json({"rootAccess", "status"}), "root_access");
  EXPECT_EQ(status["key_count"], 1);

  // Root logs in by key only here: the last key stays.
  auto last = json({"rootAccess", "keyDelete", "--fingerprint", fp});
  EXPECT_EQ(errorKey(last), "last_key_password_disabled");
  EXPECT_EQ(slurp(kAuthorizedKeys), foreign + pub + "\n");

  // An sshd that cannot read its configuration cannot vouch for root either.
  const fs::path broken = "/etc/ssh/sshd_config.d/zz-broken.conf";
  spit(broken, "PermitRootLogin ye\n");
  auto failed = json({"rootAccess", "keyDelete", "--fingerprint", fp});
  EXPECT_EQ(errorKey(failed), "root_key_delete_failed");
  const std::string message = failed["errors"]["msg"];
  EXPECT_EQ(message.rfind("sshd -T: ", 0), 0u) << message;
  EXPECT_NE(message.find("zz-broken.conf"), std::string::npos) << message;
  EXPECT_EQ(slurp(kAuthorizedKeys), foreign + pub + "\n");
  fs::remove(broken);

  const std::string pub2 = keygen("k2", "second");
  ASSERT_EQ(pelmora({"rootAccess", "keyAdd", "--key", pub2}).status, 0);
  auto gone = pelmora({"rootAccess", "keyDelete", "--fingerprint", fp});
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(gone.out, "key removed\n");
  EXPECT_EQ(slurp(kAuthorizedKeys), foreign + pub2 + "\n");
  EXPECT_EQ(errorKey(json({"rootAccess", "keyDelete", "--fingerprint", fp})), "root_key_not_found");
  EXPECT_EQ(keyLogin("k").status, 255) << "the removed key no longer logs in";
  EXPECT_EQ(keyLogin("k2").status, 0) << sshdLog();

  // authorized_keys options before the key are taken as they stand.
  const std::string withOptions = "from=\"127.0.0.1\",no-pty " + keygen("k3", "third key");
  auto opt = json({"rootAccess", "keyAdd", "--key", withOptions});
  auto item = first(opt, "root_key");
  EXPECT_EQ(item["type"], "ssh-ed25519") << opt;
  EXPECT_EQ(item["comment"], "third key");
  EXPECT_EQ(item["public_key"], withOptions);
  EXPECT_EQ(item["fingerprint"], fingerprintOf("k3"));
  EXPECT_EQ(keyLogin("k3").status, 0) << sshdLog();
}

TEST_F(RootAccessE2E, TwoWritersAtOnceKeepEveryKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(keygen("c" + std::to_string(i), "writer key " + std::to_string(i)));
  std::vector<int> failures(2, 0);
  auto writer = [&](int which) {
    for (int i = which; i < 40; i += 2)
      if (pelmora({"rootAccess", "keyAdd", "--key", keys[i]}).status != 0) ++failures[which];
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
  auto listed = json({"rootAccess", "keyList"});
  EXPECT_EQ(listed["results"]["root_key"].size(), 40u);
  std::vector<std::string> lines;
  for (const auto& k : listed["results"]["root_key"]) lines.push_back(k["public_key"]);
  std::sort(lines.begin(), lines.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(lines, keys);
  // nothing of the writers is left beside the file
  EXPECT_EQ(std::distance(fs::directory_iterator("/root/.ssh"), fs::directory_iterator()), 1);
}

TEST_F(RootAccessE2E, RootsOwnKeyPair) {
  auto none = first(json({"rootAccess", "identity"}), "root_identity");
  EXPECT_EQ(none, nlohmann::json::parse(R"({"exists": false, "public_key": "", "fingerprint": "",
      "private_exists": false, "path": "/root/.ssh/id_ed25519"})"));

  auto gen = pelmora({"rootAccess", "generate", "--output=json"});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  auto made = first(nlohmann::json::parse(gen.out), "root_identity");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string cleaned;
  for (char c : std::string(host))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '@' || c == '-') cleaned += c;
  const std::string pub = made["public_key"];
  EXPECT_EQ(pub.substr(pub.rfind(' ') + 1), "root@" + cleaned);
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(made["exists"], true);
  EXPECT_EQ(made["private_exists"], true);
  EXPECT_EQ(modeOf("/root/.ssh/id_ed25519"), 0600u);
  EXPECT_EQ(modeOf("/root/.ssh/id_ed25519.pub"), 0644u);
  EXPECT_EQ(first(json({"rootAccess", "identity"}), "root_identity"), made);
  auto fp = support::runProcess("ssh-keygen", {"-lf", "/root/.ssh/id_ed25519.pub"});
  EXPECT_NE(fp.out.find(made["fingerprint"].get<std::string>()), std::string::npos) << fp.out;

  // The private key alone still shows its public half.
  const std::string pubFile = slurp("/root/.ssh/id_ed25519.pub");
  fs::remove("/root/.ssh/id_ed25519.pub");
  EXPECT_EQ(first(json({"rootAccess", "identity"}), "root_identity"), made);
  spit("/root/.ssh/id_ed25519.pub", pubFile);

  // An ssh-keygen that fails to make a pair leaves the old one as it was.
  const fs::path bin = t_ / "bin";
  spit(bin / "ssh-keygen",
       "#!/bin/sh\nfor a; do [ \"$a\" = -q ] && { echo 'no room to save the key' >&2; exit 1; }; done\n"
       "exec /usr/bin/ssh-keygen \"$@\"\n");
  fs::permissions(bin / "ssh-keygen", fs::perms(0755));
  const std::string privBytes = slurp("/root/.ssh/id_ed25519");
  support::ProcessOptions o;
  o.env = {"PATH=" + bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  auto failed = support::runPelmora({"rootAccess", "generate", "--output=json"}, o);
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(support::keyOf(nlohmann::json::parse(failed.out, nullptr, false)), "root_key_generation_failed");
  EXPECT_NE(failed.out.find("no room to save the key"), std::string::npos) << failed.out;
  EXPECT_EQ(slurp("/root/.ssh/id_ed25519"), privBytes);
  EXPECT_EQ(slurp("/root/.ssh/id_ed25519.pub"), pubFile);
  EXPECT_EQ(std::distance(fs::directory_iterator("/root/.ssh"), fs::directory_iterator()), 2);
}

TEST_F(RootAccessE2E, TheJournalsLoginsMaskAuthLog) {
  for (const char* d : {"/run/systemd", "/run/log", "/var/log/journal"}) fs::create_directories(d);
  PELMORA_REQUIRE_NOTHING_MISSING(journal_.start());
  const std::string pub = keygen("k", "journal");
  ASSERT_EQ(pelmora({"rootAccess", "keyAdd", "--key", pub}).status, 0);
  ASSERT_EQ(keyLogin("k").status, 0) << sshdLog();
  const std::string line = acceptedLine();
  spit("/var/log/auth.log", "Dec 17 10:00:01 host sshd[9]: " + line + "\n");
  ASSERT_EQ(support::PrivateJournal::log(0, {"--journald"},
                                         "MESSAGE=" + line + "\nOBJECT_SYSTEMD_UNIT=ssh.service\nSYSLOG_IDENTIFIER=sshd\n"),
            "");
  std::string lastUsed;
  // journald stores on its own time: until it has, auth.log's line counts
  for (int i = 0; i < 100 && (lastUsed.empty() || lastUsed == "Dec"); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lastUsed = first(json({"rootAccess", "keyList"}), "root_key")["last_used"];
  }
  // short-iso: 2026-12-17T10:00:01+0000, never auth.log's "Dec"
  EXPECT_EQ(lastUsed.size(), 24u) << lastUsed;
  EXPECT_EQ(lastUsed[10], 'T') << lastUsed;
}

}  // namespace
}  // namespace pelmora
