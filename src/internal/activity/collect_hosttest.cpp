// `activity collect` and `log` against a real journal: journald runs in a
// private mount namespace, logger writes entries in the shapes sshd,
// sftp-server and the Samba audit module give, journalctl reads them back.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file.h"
#include "internal/activity/commands.h"
#include "internal/logs/logs.h"
#include "support/db/testdb_activity.h"
#include "support/host/journal.h"
#include "support/process.h"
#include "support/scratch.h"

// posix_spawn takes the environment explicitly, and POSIX leaves the declaration of environ to the
// program.
extern char** environ;

namespace pelmora::activity {
namespace {

namespace fs = std::filesystem;

// A logger that stays up: every line written to it is one entry of the same
// process, as an sftp-server session's lines are.
class LongLogger {
 public:
  // Starts logger under the given uid with the read end of a pipe as its stdin. setpriv replaces
  // itself with logger, so pid_ stays the process to wait for, and journald records its uid with
  // the entries. Both pipe ends are close-on-exec; only the copy made on descriptor 0 survives in
  // the child, so closing in_ later really gives logger its end of file. If the pipe or the spawn
  // fails, started() is false.
  LongLogger(unsigned uid, const std::string& tag) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    const std::string id = std::to_string(uid);
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "/usr/bin/logger", "-t", tag};
    // These pointers refer into the strings of args, which must not change or go away before
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[0]);
    in_ = p[1];
  }
  ~LongLogger() { finish(); }
  // The newline completes the entry. The ASSERT returns from this method alone, so a failed write
  // marks the test as failed but does not stop the caller.
  void line(const std::string& l) {
    std::string s = l + "\n";
    ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void finish() {
    // Closing comes before waiting: logger ends at end of file, and a waitpid with the pipe still
    // open would hang. Resetting both members makes a second call, such as the destructor's, do
    // nothing.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// journald stores asynchronously: wait until journalctl shows the text.
bool journalShows(const std::string& text) {
  // Up to 100 tries with 50 ms between them, so the text gets at least five seconds to appear.
  for (int i = 0; i < 100; ++i) {
    auto r = support::runProcess("journalctl", {"--no-pager", "-q", "-o", "cat", "--all"});
    if (r.out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives each test a private journal, the test database and an empty data directory, where the
// collector keeps its cursor between runs.
class CollectJournal : public ActivityDbTest {
 protected:
  void SetUp() override {
    ActivityDbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here. dir_ is then still empty, and TearDown removes no directory.
    if (IsSkipped() || HasFatalFailure()) return;
    PELMORA_REQUIRE_NOTHING_MISSING(journal_.start());
    dir_ = fs::temp_directory_path() / ("collect-journal-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    journal_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    ActivityDbTest::TearDown();
  }
  Result<Report> collect() {
    return CollectReport([] { return db::OpenWith(settings()); }, CollectOptions{.dataDir = dir_.string()});
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Null columns become empty strings, or 0 for bytes, so an event always reads as seven fields
    // joined by bars.
    for (const auto& r : rows("SELECT source, action, COALESCE(login, ''), COALESCE(path, ''), COALESCE(ip, ''), "
                              "COALESCE(detail, ''), COALESCE(bytes, 0) FROM activity ORDER BY id")
                             .rows) {
      std::string s;
      for (size_t i = 0; i < r.cols.size(); ++i) s += (i ? "|" : "") + r.str(i);
      out.push_back(s);
    }
    return out;
  }
  support::PrivateJournal journal_;
  fs::path dir_;
};

TEST_F(CollectJournal, MeasuredShapesForgedLinesAndASessionOverTwoRuns) {
  using support::PrivateJournal;
  ASSERT_EQ(PrivateJournal::log(0, {"-t", "sshd", "Accepted password for alice from 203.0.113.5 port 51000 ssh2"}), "");
  // anyone may log as sshd: as nobody this is no login
  ASSERT_EQ(PrivateJournal::log(65534, {"-t", "sshd", "Accepted password for bob from 198.51.100.9 port 1 ssh2"}), "");
  // a user name carrying an address forges nothing
  ASSERT_EQ(PrivateJournal::log(0, {"-t", "sshd",
                                    "Failed password for invalid user alice from 198.51.100.7 port 1 from 127.0.0.1 "
                                    "port 51412 ssh2"}),
            "");
  ASSERT_EQ(PrivateJournal::log(0, {"-t", "smbd_audit", "bob|127.0.0.1|mkdirat|ok|/home/bob/storage/new"}), "");
  ASSERT_EQ(PrivateJournal::log(65534, {"-t", "smbd_audit", "bob|127.0.0.1|unlinkat|ok|/home/bob/storage/x"}), "");

  // The uid has to be the one the resolver gives for alice, since the collector ignores an
  // sftp-server session whose entries carry another uid.
  LongLogger sftp(20001, "sftp-server");
  ASSERT_TRUE(sftp.started());
  sftp.line("session opened for local user alice from [127.0.0.1]");
  // sftp-server writes non-printable bytes as octal escapes: \303\251 are the two UTF-8 bytes of
  // é, and the expected path below is /été.txt.
  sftp.line("open \"/home/alice/storage/\\303\\251t\\303\\251.txt\" flags WRITE,CREATE,TRUNCATE mode 0644");
  // Both lines must be visible before collecting, or the first run could miss the open and leave
  // it to the second.
  ASSERT_TRUE(journalShows("session opened for local user alice"));
  ASSERT_TRUE(journalShows("flags WRITE,CREATE,TRUNCATE"));

  auto first = collect();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->text, "2 event(s) collected");
  const std::string cursor = (dir_ / "activity.cursor").string();
  struct stat st {};
  ASSERT_EQ(::stat(cursor.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This line names neither user nor address. The upload can be credited to alice only because the
  // session opened in the first run was kept for the second.
  sftp.line("close \"/home/alice/storage/\\303\\251t\\303\\251.txt\" bytes read 0 written 12");
  sftp.line("rename old \"/home/alice/storage/\\303\\251t\\303\\251.txt\" new \"/home/alice/storage/b\"");
  sftp.line("session closed for local user alice from [127.0.0.1]");
  sftp.finish();
  ASSERT_TRUE(journalShows("session closed for local user alice"));
  auto second = collect();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->text, "2 event(s) collected");
  ASSERT_EQ(::stat(cursor.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "journalctl's rewrite leaves 0644";

  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ssh|login|alice||203.0.113.5||0",
                          "smb|mkdir|bob|/new|127.0.0.1||0",
                          "sftp|upload|alice|/été.txt|127.0.0.1||12",
                          "sftp|rename|alice|/été.txt|127.0.0.1|→ /b|0",
                      }));

  // nothing new: nothing twice
  auto third = collect();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "0 event(s) collected");
}

// journalctl refuses a cursor it cannot seek to, exits 1 and leaves the
// file: the run sets it aside and reads the last ten minutes instead.
TEST_F(CollectJournal, RefusedCursorRestarts) {
  ASSERT_EQ(support::PrivateJournal::log(0, {"-t", "sshd", "Accepted publickey for bob from 192.0.2.1 port 2 ssh2: "
                                                           "ED25519 SHA256:x"}),
            "");
  ASSERT_TRUE(journalShows("Accepted publickey for bob"));
  // The temporary stream is destroyed at the end of this statement, so the cursor is on disk
  // before collect runs.
  std::ofstream(dir_ / "activity.cursor") << "s=0000;i=1;b=0000;m=1;t=1;x=1";
  auto r = collect();
  ASSERT_TRUE(r) << r.error().message();
  // Only the start of the text is compared: after the count comes a note in parentheses, which a
  // normal run does not have.
  EXPECT_EQ(r->text.rfind("1 event(s) collected (", 0), 0u) << r->text;
  EXPECT_TRUE(fs::exists(dir_ / "activity.cursor.bad"));
  // A fresh cursor must be in place again, so the next run can continue from it.
  EXPECT_FALSE(readWholeFile((dir_ / "activity.cursor").string()).value_or("").empty());
}

// Root entries for the unit ssh.service are found by `journalctl -u ssh`.
TEST_F(CollectJournal, LogTailAndSearchOfAJournalSource) {
  ASSERT_EQ(support::PrivateJournal::log(0, {"--journald"},
                                         "MESSAGE=sshd says hello\nOBJECT_SYSTEMD_UNIT=ssh.service\n"),
            "");
  ASSERT_TRUE(journalShows("sshd says hello"));
  logs::Reader reader((dir_ / "logs").string(), runner::system());
  auto src = reader.Find("sshd");
  ASSERT_TRUE(src);
  auto tail = reader.Tail(*src, 5);
  ASSERT_TRUE(tail) << tail.error().message();
  ASSERT_FALSE(tail->empty());
  EXPECT_NE(tail->back().find("sshd says hello"), std::string::npos) << tail->back();
  auto hits = reader.Search(*src, "says hello", 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

// A host without a usable journalctl (here a non-executable file over it)
// says so and succeeds without reaching for the database.
TEST(CollectNoJournal, NonExecutableJournalctl) {
  PELMORA_REQUIRE_ROOT();
  // The bind mount below must stay invisible to the host. unshare alone is not enough, because the
  // copied mounts may still propagate to their peers; making the whole tree private stops that,
  // and has to happen before the first mount.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const support::Scratch scratch("collect-nojournal");
  const std::string tmpl = scratch.root().string();
  const std::string fake = tmpl + "/journalctl";
  // Mode 0644 matters even for root, who cannot execute a file with no execute bit set.
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  ::chmod(fake.c_str(), 0644);
  ASSERT_EQ(::mount(fake.c_str(), "/usr/bin/journalctl", nullptr, MS_BIND, nullptr), 0);
  bool opened = false;
  auto r = CollectReport(
      [&]() -> Result<db::Handle> {
        opened = true;
        return fail("no database here");
      },
      CollectOptions{.dataDir = tmpl + "/data"});
  ::umount("/usr/bin/journalctl");
  // The checks come after the unmount, so a failing ASSERT cannot leave the fake journalctl in
  // place for later tests in this process.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "no journal here");
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace pelmora::activity
