/*
 * Pins down the exact texts and values the diagnostic probes return, for good and for failing
 * input. Program runs are mostly answered by a FakeRunner, which is given its answers first and
 * records the calls for later checks; one test starts a real shell to see the time limit work. The
 * Tail tests and the ModesTmp fixture build their files in a Scratch folder, and the remaining
 * tests ask the running system itself. Expected owners are built with the same name functions the
 * probes use, so the tests do not depend on the account they run under.
 */
#include "core/diag/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::diag {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RunProbe, OutputAndFailureMarks) {
  runner::FakeRunner fake;
  // The words given are the start of a command line: the answer for "bad" serves both "bad x" and
  // "bad" below.
  fake.on({"ok"}, runner::exited(0, "out\n\n"));
  fake.on({"both"}, runner::exited(0, "out", "err\n"));
  fake.on({"bad"}, runner::exited(1, "", "System has not been booted with systemd\n"));
  fake.on({"quiet"}, runner::exited(3));
  // Here the runner itself reports an error and there is no exit status; its message takes the
  // place of one between the parentheses.
  fake.missing("gone");
  EXPECT_EQ(diag::Run(fake, 3s, "ok", {}), "out");
  // Standard output ends without a newline here, so one is put between the two streams, and the
  // one at the end of the errors is trimmed.
  EXPECT_EQ(diag::Run(fake, 3s, "both", {}), "out\nerr");
  EXPECT_EQ(diag::Run(fake, 3s, "bad", {"x"}), "System has not been booted with systemd\n(bad: exit status 1)");
  EXPECT_EQ(diag::Run(fake, 3s, "quiet", {}), "(quiet: exit status 3)");
  EXPECT_EQ(diag::Run(fake, 3s, "gone", {}), "(gone: exec: \"gone\": executable file not found in $PATH)");
  EXPECT_EQ(fake.callsTo("bad").at(0).timeout, 3s);
  EXPECT_TRUE(RunChecked(fake, 3s, "bad", {}).failed);
  EXPECT_TRUE(RunChecked(fake, 3s, "gone", {}).failed);
  EXPECT_FALSE(RunChecked(fake, 3s, "both", {}).failed);
}

// A hung program is killed at its limit, with whatever it printed kept.
TEST(RunProbe, TimeLimitKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  // With exec, sleep replaces the shell, so the process killed at the limit is the one that
  // sleeps, and no child is left holding the output open.
  const std::string out = diag::Run(runner::system(), 300ms, "sh", {"-c", "echo started; exec sleep 30"});
  // Far above the limit of 300 ms to allow for a slow machine, yet well below the 30 s the program
  // would take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out, "started\n(sh: killed at the time limit of 300ms)");
}

TEST(Tail, Lines) {
  support::Scratch tmp;
  tmp.put("three", "a\nb\nc\n");
  tmp.put("nolf", "a\nb");
  tmp.put("empty", "");
  // One empty line, which is not the same as no lines: the expected text is "", while the empty
  // file gives "(empty)".
  tmp.put("blank", "\n");
  const std::string d = tmp.root().string() + "/";
  EXPECT_EQ(Tail(d + "three", 2), "b\nc");
  EXPECT_EQ(Tail(d + "three", 10), "a\nb\nc");
  EXPECT_EQ(Tail(d + "nolf", 1), "b");
  EXPECT_EQ(Tail(d + "empty", 5), "(empty)");
  EXPECT_EQ(Tail(d + "blank", 5), "");
  EXPECT_EQ(Tail(d + "missing", 5), "(open " + d + "missing: no such file or directory)");
}

// Only the last 256 KiB are read: of a 300 KiB file of numbered lines the
// first line read is partial, and an earlier line never shows.
TEST(Tail, ReadsOnlyTheLastWindow) {
  support::Scratch tmp;
  std::string data;
  for (int i = 0; data.size() < 300 * 1024; ++i) data += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  tmp.put("big", data);
  // More lines than the file has, so the window is what limits the answer and not the count.
  const std::string all = Tail(tmp.at("big").string(), 100000);
  EXPECT_EQ(all.size(), 256u * 1024 - 1);  // the window less its last line feed
  EXPECT_EQ(all, data.substr(data.size() - 256 * 1024, 256 * 1024 - 1));
  EXPECT_EQ(all.find("line 0 "), std::string::npos);
}

// A 2 MiB line at the end: the window holds its last 256 KiB as one line.
TEST(Tail, HugeLastLine) {
  support::Scratch tmp;
  tmp.put("huge", "first\n" + std::string(2 * 1024 * 1024, 'y') + "\n");
  // Three lines are asked for but one comes back, since "first" lies before the window.
  const std::string t = Tail(tmp.at("huge").string(), 3);
  EXPECT_EQ(t, std::string(256 * 1024 - 1, 'y'));
}

TEST(Tail, FifoAnswersWithoutWaiting) {
  support::Scratch tmp;
  const std::string p = tmp.at("fifo").string();
  // Nobody opens this pipe for writing, so an ordinary open would wait for good; the probe opens
  // it at once and reads the end of file.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(Tail(p, 5), "(empty)");
}

TEST(UnitInfo, ReadsTheProperties) {
  runner::FakeRunner fake;
  // The last two lines must have no effect: "Other" is a key the probe does not know, and "not a
  // property" has no "=".
  fake.on({"systemctl", "show", "pelmora-gateway"},
          runner::exited(0,
                         "LoadState=loaded\nActiveState=inactive\nSubState=dead\nResult=exit-code\nNRestarts=3\n"
                         "MainPID=0\nActiveEnterTimestamp=Fri 2025-03-14 09:26:53 UTC\nUnitFileState=enabled\n"
                         "Other=x=y\nnot a property\n"));
  const Unit u = UnitInfo(fake, "pelmora-gateway");
  EXPECT_EQ(u.Name, "pelmora-gateway");
  EXPECT_EQ(u.Load, "loaded");
  EXPECT_EQ(u.Active, "inactive");
  EXPECT_EQ(u.Sub, "dead");
  EXPECT_EQ(u.Result, "exit-code");
  EXPECT_EQ(u.Restarts, 3);
  EXPECT_EQ(u.MainPID, 0);
  EXPECT_EQ(u.EnteredAt, "Fri 2025-03-14 09:26:53 UTC");
  EXPECT_EQ(u.UnitFile, "enabled");
  const runner::Cmd call = fake.callsTo("systemctl").at(0);
  // The property names travel as one argument joined by commas, so the whole command line is
  // compared.
  EXPECT_EQ(call.argv, (std::vector<std::string>{"systemctl", "show", "pelmora-gateway", "-p",
                                                 "LoadState,ActiveState,SubState,Result,NRestarts,MainPID,"
                                                 "ActiveEnterTimestamp,UnitFileState"}));
  EXPECT_EQ(call.timeout, 5s);

  // Without systemd nothing is known, and a bad number reads as 0.
  runner::FakeRunner none;
  none.on({"systemctl"}, runner::exited(1, "", "System has not been booted with systemd as init system (PID 1). "
                                               "Can't operate.\n"));
  none.once({"systemctl", "show", "odd"}, runner::exited(0, "NRestarts=many\nMainPID=12x\n"));
  EXPECT_EQ(UnitInfo(none, "odd").Restarts, 0);
  EXPECT_EQ(UnitInfo(none, "odd").MainPID, 0);
  // The error text holds no "=", so nothing is taken from it and the fields stay empty.
  EXPECT_TRUE(UnitInfo(none, "nginx").Load.empty());
}

TEST(ProcStatus, OwnProcess) {
  const auto st = ProcStatus(::getpid());
  ASSERT_TRUE(st.contains("Umask"));
  EXPECT_EQ(st.at("Pid"), std::to_string(::getpid()));
  // The file has a tab after the colon, so four characters, as in "0022", also show that the value
  // was trimmed.
  EXPECT_EQ(st.at("Umask").size(), 4u);
  // No process has a negative id, so there is no such file and the map is empty.
  EXPECT_TRUE(ProcStatus(-5).empty());
}

// Builds files and folders with exact modes in a scratch folder. The mode is set with chmod after
// creation, because the umask would remove bits from a mode given at creation.
class ModesTmp : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) { return tmp_.at(rel).string(); }
  void file(const std::string& rel, mode_t mode) {
    tmp_.put(rel, "x");
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  void dir(const std::string& rel, mode_t mode) {
    fs::create_directories(path(rel));
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
  }
  // Uses the effective ids, since those are the ones new files are created with.
  std::string owner() { return userName(::geteuid()) + ":" + groupName(::getegid()); }
  support::Scratch tmp_;
};

TEST_F(ModesTmp, ModeOf) {
  // Setuid (04000) and setgid (02000) on top of 0755; ModeOf shows these bits, while the histogram
  // of WalkModes leaves them out.
  file("setid", 06755);
  file("sticky", 01600);
  dir("d", 0750);
  // One relative and one absolute link: the target is printed as it is stored, not resolved. The
  // link to the folder also gets no "/" at its end, since the link itself is described.
  fs::create_symlink("setid", path("link"));
  fs::create_symlink(path("d"), path("abslink"));
  EXPECT_EQ(ModeOf(path("setid")), "6755 " + owner() + " " + path("setid"));
  EXPECT_EQ(ModeOf(path("sticky")), "1600 " + owner() + " " + path("sticky"));
  EXPECT_EQ(ModeOf(path("d")), "0750 " + owner() + " " + path("d") + "/");
  EXPECT_EQ(ModeOf(path("link")), "0777 " + owner() + " " + path("link") + " -> setid");
  EXPECT_EQ(ModeOf(path("abslink")), "0777 " + owner() + " " + path("abslink") + " -> " + path("d"));
  EXPECT_EQ(ModeOf(path("none")), "(lstat " + path("none") + ": no such file or directory)");
}

TEST_F(ModesTmp, WalkModesCountsSkipsAndCaps) {
  dir("web", 0755);
  dir("web/a", 0755);
  for (int i = 0; i < 6; ++i) file("web/a/private" + std::to_string(i), 0600);
  file("web/a/index.php", 0644);
  file("web/a/setuid", 04644);  // counted by its permission bits alone
  dir("web/closed", 0750);
  dir("web/a/sessions", 0700);
  file("web/a/sessions/sess_1", 0600);
  dir("web/sessions", 0700);  // skipped wherever it stands
  fs::create_symlink("index.php", path("web/a/link"));
  ASSERT_EQ(::mkfifo(path("web/a/fifo").c_str(), 0644), 0);
  // Collects the paths offered to the skip function, to check afterwards which entries it was
  // asked about.
  std::vector<std::string> asked;
  const Tree t = WalkModes(path("web"), [&](const std::string& p, const std::string& name) {
    asked.push_back(p);
    return name == "sessions";
  });
  const std::string o = owner();
  // Six private files, index.php and setuid make 8. The link, the pipe and the contents of both
  // "sessions" folders are left out. The two folders with 0755 are web itself and web/a.
  EXPECT_EQ(t.Files, 8u);
  EXPECT_EQ(t.Histogram, (std::map<std::string, uint64_t>{{"dir 0755 " + o, 2},
                                                          {"dir 0750 " + o, 1},
                                                          {"file 0600 " + o, 6},
                                                          {"file 0644 " + o, 2}}));
  // six private files and the closed folder; five described, in name order
  EXPECT_EQ(t.UnreadableCount, 7u);
  // "a" sorts before "closed", so the five places are filled by private0 to private4; private5 and
  // the closed folder are counted without being listed.
  ASSERT_EQ(t.Unreadable.size(), 5u);
  EXPECT_EQ(t.Unreadable[0], "0600 " + o + " " + path("web/a/private0"));
  EXPECT_EQ(t.Unreadable[4], "0600 " + o + " " + path("web/a/private4"));
  // the root is never offered to skip, nor are files
  for (const std::string& p : asked) {
    EXPECT_NE(p, path("web"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p;
  }
}

TEST(WalkModes, MissingRootIsEmpty) {
  // A null skip function is allowed and means that nothing is skipped.
  const Tree t = WalkModes("/nonexistent/pelmora-walk", nullptr);
  EXPECT_EQ(t.Files, 0u);
  EXPECT_TRUE(t.Histogram.empty());
}

TEST(FormatHistogram, MostFrequentFirstThenByKey) {
  // Counts are padded to six columns, and one with seven digits is not cut but pushes its key one
  // column to the right. The two keys with count 3 follow in key order.
  EXPECT_EQ(FormatHistogram({{"file 0644 www:www", 3}, {"dir 0755 root:root", 12}, {"file 0600 a:a", 3},
                             {"dir 0700 b:b", 1234567}}),
            "1234567  dir 0700 b:b\n"
            "    12  dir 0755 root:root\n"
            "     3  file 0600 a:a\n"
            "     3  file 0644 www:www");
  EXPECT_EQ(FormatHistogram({}), "");
}

TEST(DiskUse, UnreadablePath) { EXPECT_FALSE(DiskUse("/nonexistent/pelmora-disk").ok); }

TEST(NameCaches, KnownAndUnknownIds) {
  EXPECT_EQ(userName(0), "root");
  EXPECT_EQ(groupName(0), "root");
  // Relies on the machine having no account or group with this number, so the number itself comes
  // back as the name.
  EXPECT_EQ(userName(4000123), "4000123");
  EXPECT_EQ(groupName(4000123), "4000123");
}

}  // namespace
}  // namespace pelmora::diag
