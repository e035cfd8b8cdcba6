/*
 * Runs real programs through system() and checks what SystemRunner and lookPath promise, together
 * with the texts of describeFailure. Most cases pass a Cmd to mustRun and compare the returned
 * Output; programs that must not start go to system().run directly, so that the error itself can
 * be read. The scripts rely on a Linux system with sh, the usual small tools and /proc. Some tests
 * change state of the whole test process, such as the environment, the working folder or a
 * signal's handling, and put it back before they end, because later tests run in the same process.
 */
#include "core/runner/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pelmora::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Repeatable pseudo-random bytes: the start value is fixed, so each call with the same n gives the
// same string. The start must not be zero, since shifts and XORs of zero stay zero. The bytes
// include NULs and line feeds, which shows that data passes through a runner unaltered.
std::string bigData(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A failed start is recorded as a test failure and an empty Output with status -1 comes back, so
// the caller goes on. ASSERT_ macros cannot be used here because they need a function returning
// void.
Output mustRun(const Cmd& cmd) {
  auto got = system().run(cmd);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  return got ? *got : Output{};
}

// A process that is gone or a zombie nobody has reaped yet (PID 1 here may
// not reap orphans).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ")", so the state letter
  // is found from the last one: in "12 (a) b) Z 1" it is two places after the second ")".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for about 5 seconds (500 times 10 ms), since a killed process does not vanish at the
// instant the signal is sent.
bool becomesGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SystemRunner, LargeInputAndBothOutputsAtOnce) {
  // tee writes each block to both pipes while we still feed it: a runner
  // that served the pipes one after another would deadlock here.
  std::string data = bigData(1 << 20);
  Output out = mustRun({.argv = {"sh", "-c", "tee /dev/stderr"}, .stdinData = data});
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.out.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of binary data.
  EXPECT_TRUE(out.out == data);
  EXPECT_TRUE(out.err == data);

  Output cat = mustRun({.argv = {"/bin/cat"}, .stdinData = data});
  EXPECT_TRUE(cat.out == data);
}

TEST(SystemRunner, ProgramThatIgnoresItsInput) {
  // Its input pipe closes early: no SIGPIPE may end the test process.
  Output out = mustRun({.argv = {"sh", "-c", "echo done"}, .stdinData = bigData(4 << 20)});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "done\n");
  // A SIGPIPE that was blocked during the write but never consumed would still be pending here,
  // and would end the process once unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(SystemRunner, ExitStatusAndSignals) {
  // The shell sends itself SIGTERM in the last case; a death by signal has no exit status and is
  // reported as -1.
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"echo out; echo err >&2; exit 7", 7}, {"kill -TERM $$", -1}};
  for (auto [script, status] : cases) {
    Output out = mustRun({.argv = {"sh", "-c", script}});
    EXPECT_EQ(out.status, status) << script;
    EXPECT_FALSE(out.timedOut) << script;
  }
  Output both = mustRun({.argv = {"sh", "-c", "echo out; echo err >&2; exit 7"}});
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
}

TEST(SystemRunner, TimeOutKillsTheWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // The script prints the process id of its background sleep, so the test can later check that
  // this grandchild was killed along with the shell.
  Output out = mustRun({.argv = {"sh", "-c", "sleep 60 & echo $!; echo started >&2; sleep 60"}, .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timedOut);
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(out.err, "started\n");
  // Far below the 60 seconds of either sleep, so waiting for them to end by themselves would fail
  // here.
  EXPECT_LT(took, 30s);
  pid_t background = std::atoi(out.out.c_str());
  // atoi gives 0 when no number was printed, and gone(0) would then report success because /proc/0
  // does not exist.
  ASSERT_GT(background, 0) << out.out;
  EXPECT_TRUE(becomesGone(background)) << "the program's own child survived the time-out";
  // The output part is standard output followed by standard error, trimmed: "123\n" and
  // "started\n" become "123\nstarted".
  EXPECT_EQ(describeFailure("sleeper", out), "sleeper: signal: killed: " + std::to_string(background) + "\nstarted");
}

TEST(SystemRunner, FinishedWithinItsTimeOut) {
  Output out = mustRun({.argv = {"sh", "-c", "echo fast"}, .timeout = 30s});
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "fast\n");
}

TEST(SystemRunner, ProgramEndedWhileItsChildKeepsTheOutputOpen) {
  // A daemon-like grandchild holds stdout; we return once the program itself
  // has ended and the grace is over, with what was written.
  Output out = mustRun({.argv = {"sh", "-c", "sleep 60 & echo $!"}, .timeout = 120s});
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(out.timedOut);
  pid_t background = std::atoi(out.out.c_str());
  // Must stop the test on 0: kill with process id 0 would send SIGKILL to the test's own process
  // group.
  ASSERT_GT(background, 0);
  ::kill(background, SIGKILL);
}

TEST(SystemRunner, CappedOutputKeepsItsFirstBytesAndEndsAWriterThatGoesOn) {
  // `yes` never stops by itself: only the closed pipe ends it, so a runner
  // that kept reading (or kept the pipe open) would hang or grow without end.
  constexpr std::size_t kCap = 134'217'728;
  Output out = mustRun({.argv = {"yes"}, .timeout = 120s, .maxOut = kCap, .discardErr = true});
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, -1);  // died of the broken pipe
  // Has to hold before the loop below, which indexes up to kCap; compare throws when its start
  // lies past the end of the string.
  ASSERT_EQ(out.out.size(), kCap);
  bool allYes = true;
  // Steps by whole "y\n" pairs, which works because kCap is even, and stops at the first pair that
  // differs.
  for (std::size_t i = 0; i < kCap && allYes; i += 2) allYes = out.out.compare(i, 2, "y\n") == 0;
  EXPECT_TRUE(allYes);

  struct Case {
    const char* script;
    std::size_t cap;
    std::string want;
  } cases[] = {
      {"printf abcdef", 3, "abc"},
      {"printf abc", 3, "abc"},   // exactly the cap: all of it
      {"printf ab", 3, "ab"},     // under it
      {"printf abc; sleep 0.2; printf def; exit 7", 3, "abc"},
      {"printf abcdef", 0, "abcdef"},  // 0 is no cap
  };
  // The exit status is left unchecked: once the cap is reached, how the script ends depends on
  // whether it writes again to the closed pipe.
  for (const auto& c : cases) {
    Output o = mustRun({.argv = {"sh", "-c", c.script}, .timeout = 10s, .maxOut = c.cap});
    EXPECT_EQ(o.out, c.want) << c.script;
    EXPECT_FALSE(o.timedOut) << c.script;
  }
}

TEST(SystemRunner, DiscardedStandardErrorIsNeitherKeptNorBlocking) {
  // 1 MiB on standard error: more than a pipe holds, so a standard error
  // that still led to an unread pipe would block the program.
  Output out = mustRun({.argv = {"sh", "-c", "head -c 1048576 /dev/zero >&2; echo out"},
                        .timeout = 10s,
                        .discardErr = true});
  EXPECT_EQ(out.status, 0);
  // The shell reaches echo only after head has ended, so this line arriving shows that the writes
  // to standard error did not block.
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "");
}

TEST(SystemRunner, ProgramsThatCannotStart) {
  // A bare name fails in the PATH search, while a name with a slash fails when it is executed,
  // hence the two forms of message. /etc/passwd exists but has no execute permission.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pelmora-no-such-program"}, "exec: \"pelmora-no-such-program\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{"/etc/passwd"}, "fork/exec /etc/passwd: permission denied"},
      {{}, "run: no program given"},
  };
  for (const auto& [argv, message] : cases) {
    auto got = system().run({.argv = argv});
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(got.error().message(), message);
  }
  // pwd itself can be found, so the failure comes from the working folder alone and the message
  // names that folder instead of the program.
  auto badDir = system().run({.argv = {"pwd"}, .cwd = "/nonexistent-dir"});
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(SystemRunner, EnvironmentAddedOrReplaced) {
  ::setenv("PELMORA_RUNNER_T", "inherited", 1);
  // The output must be exactly the two given variables; nothing inherited may remain, and the
  // space in the second value must survive.
  Output replaced = mustRun({.argv = {"/usr/bin/env"}, .env = {"A=1", "B=two words"}, .replaceEnv = true});
  EXPECT_EQ(replaced.out, "A=1\nB=two words\n");

  Output added = mustRun({.argv = {"/usr/bin/env"}, .env = {"PELMORA_RUNNER_T=given", "PELMORA_RUNNER_U=new"}});
  EXPECT_NE(added.out.find("\nPELMORA_RUNNER_T=given\n"), std::string::npos);
  // A given variable takes the place of the inherited one of that name; both must not be passed on
  // together.
  EXPECT_EQ(added.out.find("PELMORA_RUNNER_T=inherited"), std::string::npos);
  EXPECT_NE(added.out.find("PELMORA_RUNNER_U=new\n"), std::string::npos);
  EXPECT_NE(added.out.find("PATH="), std::string::npos);

  // Also shows that the variables given to the previous run did not change the test's own
  // environment.
  Output inherited = mustRun({.argv = {"/usr/bin/env"}});
  EXPECT_NE(inherited.out.find("PELMORA_RUNNER_T=inherited\n"), std::string::npos);
  ::unsetenv("PELMORA_RUNNER_T");
}

TEST(SystemRunner, WorkingFolderAndNoLeakedDescriptors) {
  // Symbolic links are resolved first, because pwd may print the real path of the folder it was
  // started in.
  std::string dir = fs::canonical(fs::temp_directory_path()).string();
  Output pwd = mustRun({.argv = {"pwd"}, .cwd = dir});
  EXPECT_EQ(pwd.out, dir + "\n");

  // Opened without O_CLOEXEC on purpose: the child must still not see it.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // F_DUPFD picks the lowest free descriptor from 77 up and leaves close-on-exec off on the copy.
  // With a low and a high one open, closing just the first few descriptors would not be enough.
  int high = ::fcntl(leak, F_DUPFD, 77);
  ASSERT_EQ(high, 77);
  Output fds = mustRun({.argv = {"ls", "/proc/self/fd"}});
  ::close(high);
  ::close(leak);
  // ls sees 0, 1, 2 and its own handle on the folder it lists.
  EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
}

TEST(SystemRunner, SignalsTheParentIgnoresAreDefaultInTheChild) {
  // An ignored signal stays ignored across exec, so a child has SIGPIPE at its default only if the
  // runner resets it.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // `yes` ends by SIGPIPE once head has its line; with SIGPIPE ignored it
  // would see EPIPE instead and complain on stderr.
  Output out = mustRun({.argv = {"sh", "-c", "yes | head -n 1"}, .timeout = 60s});
  ::sigaction(SIGPIPE, &old, nullptr);
  // A pipeline's status is that of its last command, head, so the death of yes does not show here.
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out.substr(0, 2), "y\n");
}

// Puts an executable probe both in a private folder and in its bin, then makes that folder the
// current one, so relative PATH entries would find a probe if they were followed. The process id
// in the folder name keeps simultaneous test runs apart.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelmora-lookpath-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    writeProgram(dir_ / "pelmora-lp-probe");
    writeProgram(dir_ / "bin" / "pelmora-lp-probe");
    std::ofstream(dir_ / "pelmora-lp-plain") << "not a program\n";
    fs::create_directories(dir_ / "pelmora-lp-dir");
    oldCwd_ = fs::current_path();
    const char* path = ::getenv("PATH");
    // Copied into a string because the tests call setenv on PATH, after which the pointer from
    // getenv may no longer be valid.
    oldPath_ = path ? path : "";
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before it is removed, so later tests do not run in a deleted working
    // folder.
    fs::current_path(oldCwd_);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  static void writeProgram(const fs::path& p) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(p) << "#!/bin/sh\necho probe\n";
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  fs::path dir_;
  fs::path oldCwd_;
  std::string oldPath_;
};

TEST_F(LookPathTest, RelativeEntriesAreNeverUsed) {
  const std::string entries[] = {".", "", "bin", "./bin", "..", "../" + dir_.filename().string()};
  for (const auto& relative : entries) {
    // The relative entry stands both first and last, as in ".:/usr/bin:.", so skipping it in just
    // one position is not enough.
    std::string path = relative + ":" + oldPath_ + ":" + relative;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(lookPath("pelmora-lp-probe"), std::nullopt) << "PATH=" << path;
    // Starting a program has to follow the same rule as lookPath, not a PATH search of its own
    // that accepts relative entries.
    auto run = system().run({.argv = {"pelmora-lp-probe"}});
    EXPECT_FALSE(run) << "PATH=" << path;
  }
  ::setenv("PATH", "", 1);
  EXPECT_EQ(lookPath("pelmora-lp-probe"), std::nullopt);
  ::unsetenv("PATH");
  EXPECT_EQ(lookPath("pelmora-lp-probe"), std::nullopt);
}

TEST_F(LookPathTest, AbsoluteEntriesInOrderSkippingWhatCannotRun) {
  std::string path = ".:" + (dir_ / "bin").string() + ":" + dir_.string() + ":" + oldPath_;
  ::setenv("PATH", path.c_str(), 1);
  // Both folders hold the probe; bin is listed earlier, so its copy wins once the leading "." is
  // skipped.
  EXPECT_EQ(lookPath("pelmora-lp-probe"), (dir_ / "bin" / "pelmora-lp-probe").string());
  EXPECT_EQ(lookPath("pelmora-lp-plain"), std::nullopt);
  // Folders usually carry execute permission too, so that permission alone must not make one count
  // as a program.
  EXPECT_EQ(lookPath("pelmora-lp-dir"), std::nullopt);
  EXPECT_EQ(lookPath(""), std::nullopt);
  // A name with a slash is not looked up.
  EXPECT_EQ(lookPath("./pelmora-lp-probe"), "./pelmora-lp-probe");
  // A name with a slash skips the search but must still be executable, which this text file is
  // not.
  EXPECT_EQ(lookPath("bin/pelmora-lp-plain"), std::nullopt);

  ::setenv("PATH", (dir_.string() + "/:" + oldPath_).c_str(), 1);
  // The entry ends in a slash here, and the result must still have a single slash before the name.
  EXPECT_EQ(lookPath("pelmora-lp-probe"), (dir_ / "pelmora-lp-probe").string());
  Output out = mustRun({.argv = {"pelmora-lp-probe"}});
  EXPECT_EQ(out.out, "probe\n");
}

TEST(DescribeFailure, ProgramCauseAndTrimmedOutput) {
  auto output = [](int status, std::string out, std::string err) {
    Output o;
    o.status = status;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  };
  EXPECT_EQ(describeFailure("useradd", output(9, "", "useradd: user 'x' already exists\n")),
            "useradd: exit status 9: useradd: user 'x' already exists");
  // Trimming applies to the two ends of the joined output; the line feed between the parts stays.
  EXPECT_EQ(describeFailure("nft", output(1, "  part one\n", "part two \n\n")), "nft: exit status 1: part one\npart two");
  // Output of nothing but white space counts as none, so no colon is left dangling after the
  // cause.
  EXPECT_EQ(describeFailure("true", output(1, " \n", "\t")), "true: exit status 1");
  EXPECT_EQ(describeFailure("x", output(-1, "", "")), "x: killed by a signal");
  // Exit status 0 gives no cause to name, so the output follows the program name directly.
  EXPECT_EQ(describeFailure("x", output(0, "odd answer\n", "")), "x: odd answer");
}

}  // namespace
}  // namespace pelmora::runner
