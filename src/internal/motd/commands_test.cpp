/*
 * Checks the cleaning rules on strings alone, then runs the three commands against a file in a
 * scratch directory. The fixture writes and inspects that file directly, so what a command reports
 * is compared with what is really on disk. Standard input is a lambda, which lets a test choose
 * the bytes, see how many were asked for, or make the read fail.
 */
#include "internal/motd/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch.h"

namespace pelmora::motd {
namespace {

namespace fs = std::filesystem;

TEST(CleanMotd, LineEndsControlsAndInvalidBytes) {
  // Some literals are split because a hex escape takes every hex digit after it: \x7f followed by
  // c in one literal would be a single escape. The NUL case passes its length, 5, since the text
  // would otherwise end at the NUL.
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"CR LF pairs", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR", "a\rb", "ab"},
      {"CR CR LF", "a\r\r\nb", "a\nb"},
      {"tab and LF stay", "a\tb\nc", "a\tb\nc"},
      {"terminal escape", "\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"NUL and DEL", std::string("a\0b\x7f" "c", 5), "abc"},
      {"C1 controls", "a\xc2\x85" "b\xc2\x9f" "c", "abc"},
      {"first past C1 stays", "\xc2\xa0", "\xc2\xa0"},
      {"invalid bytes", "a\xff\xfe" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"cut character", "a\xc3", "a\xef\xbf\xbd"},
      {"multi-byte text", "Jos\xc3\xa9 \xe2\x80\x94 ok", "Jos\xc3\xa9 \xe2\x80\x94 ok"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanMotd(c.in), c.want) << c.name;
}

class MotdFile : public ::testing::Test {
 protected:
  // Only names the file; a test that calls no put starts without one.
  void SetUp() override { path_ = (dir_ / "motd").string(); }
  void put(const std::string& s, mode_t mode) {
    std::ofstream(path_, std::ios::binary) << s;
    ::chmod(path_.c_str(), mode);
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // Drops the file type bits, leaving the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  ino_t inode() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  }
  // Returns at most n bytes of s, as the reader's contract asks, and stores n in asked, which must
  // outlive the reader.
  static StdinReader stdinOf(std::string s, std::size_t* asked = nullptr) {
    return [s, asked](std::size_t n) -> Result<std::string> {
      if (asked) *asked = n;
      return s.substr(0, n);
    };
  }
  static std::string textOf(const Report& r) { return r.items.at(0).as<json::Fields>().find("text")->as<std::string>(); }

  // Declared before dir_, whose initializer calls it: members are initialized in this order.
  support::Scratch scratch_{"pelmora-motd"};
  fs::path dir_ = scratch_.root();
  std::string path_;
};

TEST_F(MotdFile, SetWritesTheCleanedTextInPlaceKeepingTheMode) {
  // In the last case 4095 + 100 + 2 raw bytes exceed the limit, but the escapes go and CR LF
  // becomes LF, leaving exactly 4096, which pass and need no further line feed.
  struct {
    const char* name;
    std::optional<std::string> flag;
    std::string in;
    std::string want;
  } cases[] = {
      {"stdin with CR LF", std::nullopt, "a\r\nb\r\n", "a\nb\n"},
      {"last line without an end", std::nullopt, "a\nb", "a\nb\n"},
      {"--text", std::string("hello"), "ignored", "hello\n"},
      {"empty --text clears", std::string(""), "ignored", ""},
      {"empty stdin clears", std::nullopt, "", ""},
      {"4096 without LF", std::nullopt, std::string(4096, 'x'), std::string(4096, 'x') + "\n"},
      {"judged once cleaned", std::nullopt, std::string(4095, 'x') + std::string(100, '\x1b') + "\r\n",
       std::string(4095, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    // 0640 differs from the 0644 of a newly created file, so a file made anew would show in the
    // mode check.
    put("old\n", 0640);
    const ino_t before = inode();
    auto got = Set(path_, c.flag, stdinOf(c.in));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(read(), c.want) << c.name;
    EXPECT_EQ(textOf(*got), c.want) << c.name;
    EXPECT_EQ(got->text, path_ + " updated") << c.name;
    EXPECT_EQ(mode(), 0640u) << c.name;
    // A rename over the path would bring another inode.
    EXPECT_EQ(inode(), before) << c.name << ": rewritten, never renamed over";
  }
}

TEST_F(MotdFile, TooLongTextsLeaveTheFileAsItWas) {
  // The second text is 4097 bytes with its own line feed and is refused, though the same 4096
  // without it would pass. The third is cut to 16385 by the reader and is still too long.
  for (const std::string& in : {std::string(4097, 'x'), std::string(4096, 'x') + "\n", std::string(20000, 'y')}) {
    put("old\n", 0644);
    std::size_t asked = 0;
    auto got = Set(path_, std::nullopt, stdinOf(in, &asked));
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().app());
    EXPECT_EQ(got.error().app()->code, "validation_error");
    EXPECT_EQ(got.error().app()->key, "motd_too_long");
    EXPECT_EQ(got.error().message(), "the message is limited to 4096 bytes");
    EXPECT_EQ(asked, 16385u);
    // The length is checked before the open that truncates, so the old text survives.
    EXPECT_EQ(read(), "old\n");
  }
  // A text given directly meets the same limit as one from standard input.
  auto flagged = Set(path_, std::string(4097, 'z'), stdinOf(""));
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().app()->key, "motd_too_long");
}

TEST_F(MotdFile, ResetGetAndTheirFailures) {
  // No file at all: an empty message, and set or reset makes one 0644.
  auto empty = Get(path_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(textOf(*empty), "");
  EXPECT_EQ(empty->text, "\n(" + path_ + ")");

  auto reset = Reset(path_);
  ASSERT_TRUE(reset);
  EXPECT_EQ(read(), defaultBanner());
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(reset->text, path_ + " restored");
  auto got = Get(path_);
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(*got), defaultBanner());
  EXPECT_EQ(got->text, std::string(defaultBanner()) + "\n(" + path_ + ")");

  // The banner: five drawn lines, an empty one, the two lines of text.
  std::string_view b = defaultBanner();
  // 5 + 1 + 2 lines, each with its line feed.
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 8);
  EXPECT_TRUE(b.ends_with("managed from one web panel.\n"));

  auto failedStdin = Set(path_, std::nullopt, [](std::size_t) -> Result<std::string> { return fail("read: boom"); });
  ASSERT_FALSE(failedStdin);
  EXPECT_EQ(failedStdin.error().app()->key, "stdin_read_failed");

  // A directory in place of the file fails with an error other than ENOENT, so Set does not try to
  // create it and Get does not take it for an empty message.
  const std::string folder = dir_.string();
  auto unwritable = Set(folder, std::string("x"), stdinOf(""));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().app()->key, "motd_write_failed");
  auto unreadable = Get(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().app()->key, "motd_read_failed");
}

}  // namespace
}  // namespace pelmora::motd
