/*
 * Tests the shared edit helpers on real files in a temporary folder, the line and trim functions
 * on plain strings, and the check runner against a fake. The file tests look at bytes, modes and
 * inode numbers, since the helpers promise which of these survive a write. The fake replays
 * prepared outcomes in order, so no nginx is needed.
 */
#include "internal/sysmigrate/host_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/file.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

class HostEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/host-edit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& name, const std::string& bytes, mode_t mode) {
    std::string p = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // chmod sets the exact mode whatever the umask.
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A replacement is a new file renamed over the old one, so an unchanged inode shows that nothing
  // was written.
  static ino_t inodeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The marker keeps an unreadable file from comparing equal to an empty one.
  static std::string bytesOf(const std::string& p) { return readWholeFile(p).value_or("<unreadable>"); }

  fs::path dir_;
};

TEST_F(HostEdit, WriteIfChangedWritesOnlyOtherBytes) {
  // 0640 differs from the 0600 passed below, so the test can tell which of the two modes won.
  std::string p = put("a.conf", "same\n", 0640);
  ino_t before = inodeOf(p);
  EXPECT_FALSE(writeIfChanged(p, "same\n", 0600));
  EXPECT_EQ(inodeOf(p), before) << "equal bytes must not be rewritten";
  EXPECT_EQ(modeOf(p), 0640u);

  // Other bytes: replaced, the existing file's mode kept over the one given.
  EXPECT_TRUE(writeIfChanged(p, "other\n", 0600));
  EXPECT_EQ(bytesOf(p), "other\n");
  EXPECT_EQ(modeOf(p), 0640u);

  // A new file gets the mode given, whatever the umask.
  std::string fresh = (dir_ / "new.conf").string();
  // Under this umask a plain create with 0644 would end as 0600.
  mode_t old = ::umask(077);
  EXPECT_TRUE(writeIfChanged(fresh, "x\n", 0644));
  ::umask(old);
  EXPECT_EQ(modeOf(fresh), 0644u);

  // A write that cannot happen is no change.
  EXPECT_FALSE(writeIfChanged((dir_ / "missing/dir/f").string(), "x", 0644));
  // Nothing left beside the files.
  int entries = 0;
  // Names starting with a dot weigh 100, so a leftover hidden file gives 102 and a leftover
  // visible one 3, against the 2 expected for a.conf and new.conf.
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 2);
}

TEST_F(HostEdit, AnEditKeepsTheModeAndItsRecordPutsTheBytesBack) {
  // 0604 is an unlikely default, so finding it again shows it was carried over.
  std::string p = put("site.conf", "server {\n}\n", 0604);
  Edits edits;
  ASSERT_TRUE(edits.edit(p, "server {\n}\n", "server {\n    x;\n}\n"));
  EXPECT_EQ(bytesOf(p), "server {\n    x;\n}\n");
  EXPECT_EQ(modeOf(p), 0604u);
  ASSERT_EQ(edits.saved().size(), 1u);
  EXPECT_EQ(edits.saved()[0].mode, 0604u);

  // Something changed the mode meanwhile: the restore puts the recorded one back.
  ::chmod(p.c_str(), 0666);
  edits.restoreAll();
  EXPECT_EQ(bytesOf(p), "server {\n}\n");
  EXPECT_EQ(modeOf(p), 0604u);

  // A file whose mode cannot be read is left alone and gets no record.
  Edits none;
  EXPECT_FALSE(none.edit((dir_ / "absent.conf").string(), "", "x"));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(fs::exists(dir_ / "absent.conf"));
}

TEST(HostEditText, LinesJoinBackToTheText) {
  for (std::string_view text : {"", "a", "a\n", "a\nb", "a\n\nb\n", "\n\n"}) {
    std::string joined;
    for (auto l : splitLines(text)) {
      // A piece without LF is allowed only where it reaches the end of the text.
      EXPECT_TRUE(l.ends_with('\n') || l.data() + l.size() == text.data() + text.size());
      joined += l;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(splitLines("a\nb").size(), 2u);
  EXPECT_EQ(trimBlank(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimBlank(" \t\n"), "");
}

TEST(HostEditRun, ACheckPassesOnlyOnExitZero) {
  runner::FakeRunner fake;
  // Three answers used up in order: exit 0, exit 1, then a timeout, which must count as a failure
  // as well.
  fake.once({"nginx"}, runner::exited(0));
  fake.once({"nginx"}, runner::exited(1, "", "emerg"));
  fake.once({"nginx"}, runner::timedOut());
  EXPECT_TRUE(passes(fake, NginxTest));
  EXPECT_FALSE(passes(fake, NginxTest));
  EXPECT_FALSE(passes(fake, NginxTest));
  // A program that cannot be found fails the check like a bad exit.
  fake.missing("nginx");
  EXPECT_FALSE(passes(fake, NginxTest));
  EXPECT_EQ(fake.callsTo("nginx").at(0).argv, (std::vector<std::string>{"nginx", "-t"}));
}

}  // namespace
}  // namespace pelmora::sysmigrate
