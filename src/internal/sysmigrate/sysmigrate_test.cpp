/*
 * Runs sysMigrate against a scratch folder and checks which steps and task hooks are called, in
 * what order, and what is left on disk. The ordering tests fill a Registry with lambdas that
 * append to ran_, run the sequence with the fixture's options and compare ran_ with the expected
 * names. Lock and backup folder both lie under the scratch root. The suites after the fixture's
 * look at the registry itself: the registrations it refuses by ending the process, and the
 * certificate step found in the program-wide one.
 */
#include "internal/sysmigrate/sysmigrate.h"

#include "internal/sysmigrate/host_edit.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

class Sequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // None of these paths is created here, so a test can tell from the disk whether sysMigrate got
    // as far as making the backup folder.
    opts_.homeRoot = dir_ / "home";
    opts_.backupDir = dir_ / "backup/panel/database";
    opts_.lockPath = dir_ / "sysmigrate.lock";
    // No server answers here: the folder-mode query fails and repairs nothing.
    db::Settings nowhere;
    nowhere.port = 1;
    auto h = db::OpenWith(nowhere);
    // Opening has to succeed with nobody listening. A fatal failure here makes GoogleTest skip the
    // test body, so no body runs with an unopened handle.
    ASSERT_TRUE(h);
    h_ = *h;
  }
  void TearDown() override { h_.close(); }
  // Declared before dir_, whose initialiser reads its root: members are built in declaration
  // order.
  support::Scratch scratch_{"sysmigrate-seq"};
  fs::path dir_ = scratch_.root();
  Options opts_;
  db::Handle h_;
  std::vector<std::string> ran_;
};

TEST_F(Sequence, RunsRegisteredStepsInTheFixedOrderThenTheTasks) {
  Registry reg;
  // Registered out of order, and three of the nine not at all.
  for (std::string name : {"filesProxyMigrate", "smbAuditMigrate", "tlsMigrate", "fail2banMigrate",
                           "configAccessMigrate", "adminFilesMigrate"})
    reg.addStep(name, [this, name] { ran_.push_back(name); });
  reg.setTasks(
      [this](db::Handle&) -> Status {
        ran_.push_back("seed");
        return ok();
      },
      [this](db::Handle&) -> Status {
        ran_.push_back("sync");
        return ok();
      });
  sysMigrate(h_, reg, opts_);
  // tlsMigrate was registered third yet comes first, and filesProxyMigrate was registered first
  // yet comes last of the steps.
  EXPECT_EQ(ran_, (std::vector<std::string>{"tlsMigrate", "configAccessMigrate", "smbAuditMigrate",
                                            "fail2banMigrate", "adminFilesMigrate", "filesProxyMigrate",
                                            "seed", "sync"}));
}

TEST_F(Sequence, SyncOnlyAfterASuccessfulSeed) {
  Registry reg;
  reg.setTasks(
      [this](db::Handle&) -> Status {
        ran_.push_back("seed");
        // The hook records itself before it fails, so a lone "seed" proves both that it ran and
        // that sync was held back.
        return fail("inserting task trash-purge: Error 1146");
      },
      [this](db::Handle&) -> Status {
        ran_.push_back("sync");
        return ok();
      });
  sysMigrate(h_, reg, opts_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"seed"}));

  Registry none;  // nothing registered: nothing runs, nothing breaks
  sysMigrate(h_, none, opts_);
}

TEST_F(Sequence, AFailingStepDoesNotStopTheOthers) {
  Registry reg;
  // tlsMigrate heads StepOrder, so the throw comes before modsecMigrate's turn; if it ended the
  // sequence, ran_ would stay empty.
  reg.addStep("tlsMigrate", [] { throw std::runtime_error("boom"); });
  reg.addStep("modsecMigrate", [this] { ran_.push_back("modsecMigrate"); });
  sysMigrate(h_, reg, opts_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"modsecMigrate"}));
}

TEST_F(Sequence, CreatesTheBackupFolderPrivate) {
  sysMigrate(h_, Registry{}, opts_);
  struct stat st;
  ASSERT_EQ(::stat(opts_.backupDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so 0700 has to be the whole mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Parents made on the way to the leaf must be just as private.
  ASSERT_EQ(::stat((dir_ / "backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  sysMigrate(h_, Registry{}, opts_);  // a second run finds it there
}

TEST_F(Sequence, TwoRunsNeverEditSideBySide) {
  Registry reg;
  reg.addStep("hardeningMigrate", [this] { ran_.push_back("hardeningMigrate"); });
  {
    // Another run holds the lock past this one's wait: this one touches nothing.
    auto held = HostLock::acquire(opts_.lockPath, std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    opts_.lockWait = std::chrono::milliseconds(300);
    sysMigrate(h_, reg, opts_);
    EXPECT_TRUE(ran_.empty());
    // The missing folder shows that the lock is taken before anything is created.
    EXPECT_FALSE(fs::exists(opts_.backupDir));
  }
  // Released: the next run has it, and frees it for the one after.
  sysMigrate(h_, reg, opts_);
  EXPECT_EQ(ran_, (std::vector<std::string>{"hardeningMigrate"}));
  // With no waiting time, this succeeds only if the run above has already let go of the lock.
  EXPECT_TRUE(HostLock::acquire(opts_.lockPath, std::chrono::milliseconds(0)));
}

TEST(Registry, RefusesUnknownAndRepeatedNames) {
  // EXPECT_DEATH runs the statement in a child process, so the test itself survives, and matches
  // the text against the child's standard error.
  EXPECT_DEATH(Registry{}.addStep("tlsMigrat", [] {}), "unknown step tlsMigrat");
  EXPECT_DEATH(
      {
        Registry r;
        r.addStep("tlsMigrate", [] {});
        r.addStep("tlsMigrate", [] {});
      },
      "registered twice");
  EXPECT_DEATH(
      {
        Registry r;
        r.setTasks([](db::Handle&) { return ok(); }, [](db::Handle&) { return ok(); });
        r.setTasks([](db::Handle&) { return ok(); }, [](db::Handle&) { return ok(); });
      },
      "hooks registered twice");
}

TEST(TlsRegistration, IsTheFirstSystemConfigurationStep) {
  EXPECT_EQ(StepOrder.front(), "tlsMigrate");
  // This registry is filled by the static Step object in tls_step.cpp. The function is looked up
  // but not called, since calling it would work on the real system.
  const StepFn* fn = registry().step("tlsMigrate");
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(static_cast<bool>(*fn));
}

}  // namespace
}  // namespace pelmora::sysmigrate
