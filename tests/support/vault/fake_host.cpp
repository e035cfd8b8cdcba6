/*
 * Plays a host with gocryptfs vaults without mounting anything. The constructor lays out a folder
 * in /tmp, points the settings at it and registers a handler per command. Handlers and public
 * methods share their state: passphrases, seals and units in maps under mu_, and mounts as lines
 * of the mountinfo file. A command opens a vault only when the passphrase it is given equals the
 * stored one.
 */
#include "support/vault/fake_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"

namespace pelmora::support::vault {

namespace fs = std::filesystem;
using runner::Cmd;
using runner::exited;
using runner::FakeRunner;
using runner::Output;

namespace {

std::string readFile(const std::string& p) { return readWholeFile(p).value_or(""); }

// Without a newline find gives npos and the whole text is taken, so the final newline is optional.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The mount table writes a space as \040, so "/home/a b" stands as "/home/a\040b". mount writes
// this line, and unmount and mounted look for exactly the same text.
std::string mountLine(const std::string& point) {
  std::string escaped;
  for (char c : point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  return "41 25 0:52 / " + escaped + " rw,nosuid,nodev,relatime - fuse.gocryptfs src rw,user_id=0";
}

}  // namespace

FakeHost::FakeHost() {
  char tmpl[] = "/tmp/pelmora-vault-host.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  root = tmpl;
  fs::create_directories(root + "/home");
  fs::create_directories(root + "/systemd");
  std::ofstream(root + "/unit") << "[Service]\n";
  std::ofstream(root + "/mountinfo") << "22 1 8:0 / / rw,relatime - ext4 /dev/vda rw\n";
  settings.homeRoot = root + "/home";
  settings.mountInfo = root + "/mountinfo";
  settings.runDir = root + "/run";
  settings.unitFile = root + "/unit";
  settings.systemdDir = root + "/systemd";
  settings.sleep = [](std::chrono::milliseconds) {};
  script();
}

FakeHost::~FakeHost() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

void FakeHost::addAccount(const std::string& name) {
  fs::create_directories(settings.homeRoot + "/" + name + "/storage");
}

void FakeHost::makeVault(const std::string& name, const std::string& passphrase) {
  const std::string cipher = settings.homeRoot + "/" + name + "/.vault";
  fs::create_directories(cipher);
  std::ofstream(cipher + "/gocryptfs.conf") << "{}";
  std::lock_guard lock(mu_);
  passphrases_[name] = passphrase;
  immutable_[name] = true;
}

void FakeHost::putPlainFile(const std::string& name, const std::string& relPath, const std::string& content) {
  // Kept apart below plain until the gocryptfs -ro handler copies it to its mount point.
  const fs::path p = fs::path(root) / "plain" / name / relPath;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Takes no lock: the systemctl start handler calls this with mu_ held, and a std::mutex must not
// be locked again by the same thread.
void FakeHost::mount(const std::string& path) {
  std::ofstream(settings.mountInfo, std::ios::app) << mountLine(path) << "\n";
}

// Rewrites the file without the matching lines, so a path mounted twice is gone after one call.
void FakeHost::unmount(const std::string& path) {
  std::istringstream in(readFile(settings.mountInfo));
  std::string keep;
  for (std::string line; std::getline(in, line);)
    if (line != mountLine(path)) keep += line + "\n";
  std::ofstream(settings.mountInfo, std::ios::trunc) << keep;
}

bool FakeHost::mounted(const std::string& path) const {
  std::istringstream in(readFile(settings.mountInfo));
  for (std::string line; std::getline(in, line);)
    if (line == mountLine(path)) return true;
  return false;
}

bool FakeHost::immutable(const std::string& name) {
  std::lock_guard lock(mu_);
  return immutable_[name];
}

void FakeHost::failNextStart(const std::string& name, int status) {
  std::lock_guard lock(mu_);
  units_[name].failNext = status;
}

void FakeHost::withoutSystemd() { fs::remove(settings.systemdDir); }

std::string FakeHost::userOfUnit(const std::string& unit) const {
  const std::string prefix = "pelmora-vault@", suffix = ".service";
  return unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
}

std::string FakeHost::userOfCipher(const std::string& cipherDir) const {
  return fs::path(cipherDir).parent_path().filename().string();
}

// The handlers keep this, so the object must not move. Those that read arguments by position
// depend on the order the vault code passes them in.
void FakeHost::script() {
  // pkill's status 1 means that no process matched.
  fake.on({"pkill"}, exited(1));
  fake.on({"gocryptfs", "-init"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string cipher = c.argv.back();
            std::ofstream(cipher + "/gocryptfs.conf") << "{}";
            std::lock_guard lock(mu_);
            passphrases_[userOfCipher(cipher)] = firstLine(readFile(c.argv.at(4)));
            return exited(0);
          }));
  fake.on({"gocryptfs-xray"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            // The last argument is the config file, so the cipher folder is the one above it:
            // home/alice/.vault/gocryptfs.conf gives alice.
            const std::string user = userOfCipher(fs::path(c.argv.back()).parent_path().string());
            std::lock_guard lock(mu_);
            if (firstLine(c.stdinData) != passphrases_[user]) return exited(8, "", "Password incorrect.\n");
            return exited(0, std::string(kKey) + "\n");
          }));
  fake.on({"gocryptfs", "-passwd"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string user = userOfCipher(c.argv.back());
            // Standard input holds the old passphrase on its first line and the new one on its
            // second; a wrong old one changes nothing.
            std::istringstream in(c.stdinData);
            std::string oldPass, newPass;
            std::getline(in, oldPass);
            std::getline(in, newPass);
            std::lock_guard lock(mu_);
            if (oldPass != passphrases_[user]) return exited(12, "", "Password incorrect.\n");
            passphrases_[user] = newPass;
            return exited(0);
          }));
  fake.on({"gocryptfs", "-ro"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string cipher = c.argv.at(5), dir = c.argv.at(6);
            const std::string user = userOfCipher(cipher);
            {
              std::lock_guard lock(mu_);
              if (firstLine(readFile(c.argv.at(4))) != passphrases_[user]) return exited(12);
            }
            std::error_code ec;
            // The copy stands in for the decrypted view. If the user has no plain folder, ec takes
            // the error and the mount succeeds with nothing copied.
            fs::copy(fs::path(root) / "plain" / user, dir, fs::copy_options::recursive, ec);
            mount(dir);
            return exited(0);
          }));
  fake.on({"fusermount", "-u"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string dir = c.argv.back();
            unmount(dir);
            std::error_code ec;
            // The content was copied in, not mounted over, so it must be deleted to leave the
            // folder empty.
            for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
            return exited(0);
          }));
  fake.on({"cp"}, FakeRunner::Handler([](const Cmd& c) { return runner::system().run(c); }));
  fake.on({"chattr"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string user = fs::path(c.argv.back()).parent_path().filename().string();
            std::lock_guard lock(mu_);
            // +i seals and any other flag unseals; there is one seal per user, whichever path is
            // named.
            immutable_[user] = c.argv.at(1) == "+i";
            return exited(0);
          }));
  fake.on({"systemctl", "reset-failed"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            std::lock_guard lock(mu_);
            Unit& u = units_[userOfUnit(c.argv.back())];
            // A pending failNext outlives the reset, so failNextStart still works when the unit is
            // reset before its start.
            if (u.active == "failed") u = Unit{.active = "inactive", .status = "", .failNext = u.failNext};
            return exited(0);
          }));
  fake.on({"systemctl", "start"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string user = userOfUnit(c.argv.back());
            const std::string pass = firstLine(readFile(settings.runDir + "/" + user + ".pass"));
            std::lock_guard lock(mu_);
            Unit& u = units_[user];
            // A requested failure goes before the passphrase check and is used up here: with
            // failNext 5 this start fails with status 5, and the following one is judged by its
            // passphrase.
            if (u.failNext != 0) {
              u = Unit{.active = "failed", .status = std::to_string(u.failNext), .failNext = 0};
            } else if (pass != passphrases_[user]) {
              u = Unit{.active = "failed", .status = "12", .failNext = 0};
            } else {
              u = Unit{.active = "active", .status = "", .failNext = 0};
              mount(settings.homeRoot + "/" + user + "/storage");
            }
            // The command succeeds even when the unit failed; the failure appears in systemctl
            // show.
            return exited(0);
          }));
  fake.on({"systemctl", "stop"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            const std::string user = userOfUnit(c.argv.back());
            unmount(settings.homeRoot + "/" + user + "/storage");
            std::lock_guard lock(mu_);
            // A fresh Unit also drops a failure requested but not yet used.
            units_[user] = Unit{};
            return exited(0);
          }));
  fake.on({"systemctl", "show"}, FakeRunner::Handler([this](const Cmd& c) -> Result<Output> {
            std::lock_guard lock(mu_);
            const Unit& u = units_[userOfUnit(c.argv.back())];
            // After a wrong passphrase this gives ActiveState=failed, Result=exit-code and
            // ExecMainStatus=12, on three lines.
            std::string out = "ActiveState=" + u.active + "\n";
            out += u.status.empty() ? "Result=success\nExecMainStatus=0\n"
                                    : "Result=exit-code\nExecMainStatus=" + u.status + "\n";
            return exited(0, out);
          }));
}

}  // namespace pelmora::support::vault
