/*
 * Pins the text FTP clients see and the parsing of what they send: listing lines, facts, paths,
 * reply codes and command lines. The LIST cases run as one parameterized test against a clock
 * frozen at kNow and a fixed zone offset, so neither the machine's time nor its zone can change
 * the result. The rest are plain tests, several of them tables that print the input of a failing
 * row.
 */
#include "internal/gateway/ftp/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "internal/gateway/ftp/command.h"
#include "internal/gateway/ftp/reply.h"
#include "internal/gateway/ftp/server.h"
#include "internal/fsaccess/errors.h"
#include "internal/gateway/request.h"

namespace pelmora::gateway::ftp {
namespace {

// 2024-03-10 12:00:00 UTC.
constexpr std::time_t kNow = 1710072000;
constexpr std::time_t kDay = 86400;

// Sets the three fields the formatters work from; mtime counts whole seconds since 1970 in UTC.
fsaccess::FileInfo fileInfo(mode_t mode, int64_t size, std::time_t mtime) {
  fsaccess::FileInfo fi;
  fi.mode = mode;
  fi.size = size;
  fi.mtime.tv_sec = mtime;
  return fi;
}

// The lambdas capture by value, since both parameters are gone once the ListClock is returned.
ListClock clockAt(std::time_t now, long offset) {
  return ListClock{.now = [now] { return std::chrono::system_clock::from_time_t(now); },
                   .utcOffset = [offset](std::time_t) { return offset; }};
}

// One item and zone offset with the exact line expected; name labels the case and becomes part of
// the test's name.
struct ListCase {
  std::string name;
  fsaccess::FileInfo fi;
  long offset;
  std::string want;
};

class UnixListing : public testing::TestWithParam<ListCase> {};

TEST_P(UnixListing, Line) {
  const ListCase& c = GetParam();
  EXPECT_EQ(unixListing({.name = "f", .fi = c.fi}, clockAt(kNow, c.offset)), c.want);
}

// The dates count from March 10, 2024, day 70 of a leap year: 200 days back is August 23, 2023,
// past the limit of 180, and 400 days on is April 14, 2025, shown with its time. Mode 04751 has a
// bit above the nine the mask visits, so just 0751 shows. The 13-digit size overruns its field of
// 12, which is a minimum width.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnixListing,
    testing::Values(
        ListCase{"yesterday", fileInfo(S_IFREG | 0644, 5, kNow - kDay), 0,
                 "-rw-r--r-- 1 ftp ftp            5 Mar  9 12:00 f"},
        ListCase{"zone east moves the day", fileInfo(S_IFREG | 0600, 0, kNow - kDay + 13 * 3600), 3600,
                 "-rw------- 1 ftp ftp            0 Mar 10 02:00 f"},
        ListCase{"zone west", fileInfo(S_IFREG | 0644, 1, kNow), -5 * 3600,
                 "-rw-r--r-- 1 ftp ftp            1 Mar 10 07:00 f"},
        ListCase{"200 days back shows the year", fileInfo(S_IFREG | 0644, 12, kNow - 200 * kDay), 0,
                 "-rw-r--r-- 1 ftp ftp           12 Aug 23  2023 f"},
        ListCase{"exactly 180 days is recent", fileInfo(S_IFREG | 0644, 12, kNow - 180 * kDay), 0,
                 "-rw-r--r-- 1 ftp ftp           12 Sep 12 12:00 f"},
        ListCase{"the future shows the time", fileInfo(S_IFREG | 0644, 3, kNow + 400 * kDay), 0,
                 "-rw-r--r-- 1 ftp ftp            3 Apr 14 12:00 f"},
        ListCase{"folder", fileInfo(S_IFDIR | 0755, 4096, kNow), 0, "drwxr-xr-x 1 ftp ftp         4096 Mar 10 12:00 f"},
        ListCase{"link", fileInfo(S_IFLNK | 0777, 7, kNow), 0, "lrwxrwxrwx 1 ftp ftp            7 Mar 10 12:00 f"},
        ListCase{"set-id bits are no permissions", fileInfo(S_IFREG | 04751, 0, kNow), 0,
                 "-rwxr-x--x 1 ftp ftp            0 Mar 10 12:00 f"},
        ListCase{"big size is not cut", fileInfo(S_IFREG | 0644, 1234567890123LL, kNow), 0,
                 "-rw-r--r-- 1 ftp ftp 1234567890123 Mar 10 12:00 f"}),
    [](const testing::TestParamInfo<ListCase>& i) {
      // gtest takes only letters, digits and underscores in a parameter name, and the names must
      // stay different after the change.
      std::string n = i.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(MlsFacts, FileAndFolder) {
  EXPECT_EQ(mlsFacts("a b.txt", fileInfo(S_IFREG | 0644, 42, kNow)),
            "type=file;size=42;modify=20240310120000;perm=rwadf; a b.txt");
  EXPECT_EQ(mlsFacts("/docs", fileInfo(S_IFDIR | 0755, 4096, kNow - 1)),
            "type=dir;size=4096;modify=20240310115959;perm=elcmdf; /docs");
  // Time 0 is the first second of 1970, and the padding zeros must be kept to reach 14 digits.
  EXPECT_EQ(mlsFacts("l", fileInfo(S_IFLNK | 0777, 1, 0)), "type=file;size=1;modify=19700101000000;perm=rwadf; l");
}

TEST(ListArg, OptionsAreDropped) {
  // Options count just at the front: "a -l" stays whole, as the "-l" follows a name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-la /docs", "/docs"}, {"-la", ""}, {"-l -a  x y", "x y"}, {"docs", "docs"}, {"", ""}, {"a -l", "a -l"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(listArg(in), want) << in;
}

TEST(Paths, ResolveCleansInsideTheAccess) {
  // Climbing past the top stops at "/": "/docs" with "../../.." would go two levels above it. An
  // argument that begins with "/" ignores cwd.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/", "", "/"},          {"/", "..", "/"},           {"/docs", "a", "/docs/a"},
      {"/docs", "/x//y/", "/x/y"}, {"/docs", "../../..", "/"}, {"/a/b", "./c/../d", "/a/b/d"},
  };
  for (const auto& [cwd, arg, want] : cases) EXPECT_EQ(resolvePath(cwd, arg), want) << cwd << " " << arg;
  EXPECT_TRUE(reservedPath("/.pelmora-trash"));
  EXPECT_TRUE(reservedPath("/docs/.pelmora-tmp-1/x"));
  // The prefix must match whole: this name lacks the dot, the next one the dash.
  EXPECT_FALSE(reservedPath("/docs/pelmora-x"));
  EXPECT_FALSE(reservedPath("/.pelmorax"));
  EXPECT_EQ(parentPath("/a/b"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("/"), "/");
  EXPECT_FALSE(listable(".pelmora-uploads"));
  EXPECT_FALSE(listable("a\rb"));
  EXPECT_FALSE(listable("a\nb"));
  EXPECT_TRUE(listable(".hidden"));
}

TEST(SplitCommand, VerbUpperArgumentAsSent) {
  // The cut is at the first space alone, so the second one and the trailing one stay, as both may
  // belong to a file name.
  auto c = splitCommand("stor  My File ");
  EXPECT_EQ(c.verb, "STOR");
  EXPECT_EQ(c.arg, " My File ");
  c = splitCommand("NOOP");
  EXPECT_EQ(c.verb, "NOOP");
  EXPECT_EQ(c.arg, "");
}

TEST(Replies, FailureTableInOrder) {
  // EDQUOT and ENOSPC both answer 552, and the error without a known cause falls to "Request
  // failed".
  const std::vector<std::tuple<Error, int, std::string>> cases = {
      {fsaccess::sysError("open", "x", ENOENT), 550, "No such file or directory"},
      {Error(fsaccess::ErrReadOnly), 550, "This access is read-only"},
      {fsaccess::sysError("open", "x", EACCES), 550, "Permission denied"},
      {Error(fsaccess::ErrNotRegular), 550, "Permission denied"},
      {fsaccess::sysError("mkdir", "x", EEXIST), 550, "File exists"},
      {fsaccess::sysError("write", "x", EDQUOT), 552, "Disk quota exceeded"},
      {fsaccess::sysError("write", "x", ENOSPC), 552, "Disk quota exceeded"},
      {fsaccess::sysError("rmdir", "x", ENOTEMPTY), 550, "Directory not empty"},
      {fsaccess::sysError("cwd", "x", ENOTDIR), 550, "Not a suitable file type"},
      {fsaccess::sysError("open", "x", EISDIR), 550, "Not a suitable file type"},
      {Error("something odd"), 550, "Request failed"},
  };
  for (const auto& [e, code, text] : cases) {
    Reply r = replyOf(refusalOf(e));
    EXPECT_EQ(r.code, code) << e.message();
    EXPECT_EQ(r.text, text) << e.message();
  }
  // transferReply takes a pointer, null for a transfer that went well, so the errors need names
  // here. The unknown one reads "Transfer aborted", not the table's "Request failed".
  Error space = fsaccess::sysError("write", "x", ENOSPC);
  Error ro(fsaccess::ErrReadOnly);
  Error gone("broken pipe");
  EXPECT_EQ(transferReply(nullptr).code, 226);
  EXPECT_EQ(transferReply(&space).code, 552);
  EXPECT_EQ(transferReply(&ro).text, "This access is read-only");
  EXPECT_EQ(transferReply(&gone).text, "Transfer aborted");
}

}  // namespace
}  // namespace pelmora::gateway::ftp

namespace pelmora::gateway::ftp {
namespace {

TEST(LineBuffer, CutsLinesAndRefusesOnesThatDoNotFit) {
  LineBuffer b;
  std::string line;
  // Two whole lines and the start of a third: "NO" waits in the buffer until "OP" and its line
  // feed arrive.
  b.append("USER a\r\nPASS b\nNO");
  ASSERT_EQ(b.next(line), LineBuffer::Next::Line);
  EXPECT_EQ(line, "USER a");
  ASSERT_EQ(b.next(line), LineBuffer::Next::Line);
  EXPECT_EQ(line, "PASS b");
  EXPECT_EQ(b.next(line), LineBuffer::Next::NeedMore);
  b.append("OP\r\r\n");
  ASSERT_EQ(b.next(line), LineBuffer::Next::Line);
  EXPECT_EQ(line, "NOOP") << "every trailing CR goes";

  // 4095 bytes and the line feed fit; 4096 bytes without one do not.
  LineBuffer fits;
  fits.append(std::string(4095, 'a') + "\n");
  EXPECT_EQ(fits.next(line), LineBuffer::Next::Line);
  EXPECT_EQ(line.size(), 4095u);
  LineBuffer full;
  // append keeps the first 4096 of the 5000 bytes, which leaves room() at 0.
  full.append(std::string(5000, 'a'));
  EXPECT_EQ(full.room(), 0u);
  EXPECT_EQ(full.next(line), LineBuffer::Next::TooLong);

  // What came in the clear behind AUTH TLS is forgotten.
  LineBuffer fresh;
  fresh.append("AUTH TLS\r\nUSER x\r\n");
  ASSERT_EQ(fresh.next(line), LineBuffer::Next::Line);
  fresh.clear();
  EXPECT_EQ(fresh.next(line), LineBuffer::Next::NeedMore);
}

TEST(CommandArguments, OffsetsAndOpts) {
  // INT64_MAX passes and one more overflows. "12 " fails because parsing stops at the space, short
  // of the end; an empty text or a first character that is no digit is refused before parsing.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> offsets = {
      {"0", 0},           {"100", 100},         {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}},
      {"-1", {}},         {"abc", {}},          {"+5", {}},                         {"", {}},
      {"12 ", {}},        {" 12", {}}};
  for (const auto& [in, want] : offsets) EXPECT_EQ(parseOffset(in), want) << in;
  EXPECT_TRUE(optsUTF8("utf8 on"));
  EXPECT_TRUE(optsUTF8("  UTF8"));
  EXPECT_FALSE(optsUTF8(""));
  EXPECT_FALSE(optsUTF8("MLST type;"));
  EXPECT_FALSE(optsUTF8("UTF8x"));
}

}  // namespace
}  // namespace pelmora::gateway::ftp
