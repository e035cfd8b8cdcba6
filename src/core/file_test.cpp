#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelmora {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& data) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsEveryByte) {
  // Larger than one read, with NUL bytes, and an empty file.
  std::string data(100000, 'x');
  data[5] = '\0';
  data.back() = '\n';
  EXPECT_EQ(readWholeFile(write("big", data)), data);
  EXPECT_EQ(readWholeFile(write("empty", "")), "");
}

TEST_F(ReadWholeFile, FailuresKeepTheirErrno) {
  auto missing = readWholeFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().message, "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_EQ(missing.error().error().message(), missing.error().message);

  auto folder = readWholeFile(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().err, EISDIR);
  EXPECT_EQ(folder.error().message, "read " + dir_.string() + ": is a directory");

  if (::geteuid() != 0) {  // root reads a 0000 file all the same
    const std::string locked = write("locked", "secret");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = readWholeFile(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().err, EACCES);
  }
}

// A file past the limit is refused, never handed back cut short.
TEST_F(ReadWholeFile, RefusesAFileOverTheLimit) {
  const std::string p = write("f", std::string(40000, 'a'));
  EXPECT_EQ(readWholeFile(p, 40000).value_or("?").size(), 40000u);
  auto over = readWholeFile(p, 39999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().err, EFBIG);
  auto tiny = readWholeFile(p, 0);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().err, EFBIG);
}

}  // namespace
}  // namespace pelmora
