#include "cmd/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pelmora::cmd {
namespace {

// A descriptor positioned at the start of the given bytes.
class Input {
 public:
  explicit Input(const std::string& bytes) : f_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f_);
    std::fflush(f_);
    std::rewind(f_);
  }
  ~Input() { std::fclose(f_); }
  int fd() const { return ::fileno(f_); }

 private:
  FILE* f_;
};

TEST(ReadStdinLine, KeepsBlanksAndDropsLineEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  word \r\n", "  word "},
      {"word\r\r\n", "word"},
      {"", ""},
      {"\n", ""},
      {"\tsecret\t", "\tsecret\t"},      // no line feed at all
      {"first\nsecond\n", "first"},      // only the first line
      {"a\r\n\r\nb", "a"},
      {"p\xc3\xa9 ss\n", "p\xc3\xa9 ss"},  // bytes kept as they are
  };
  for (const auto& c : cases) {
    Input in(c.in);
    EXPECT_EQ(readStdinLine(in.fd()), c.want) << "input: " << c.in;
  }
}

TEST(ReadStdinLine, LineLongerThanTheBuffer) {
  std::string longLine(10000, 'x');
  Input in(longLine + "\r\nrest");
  EXPECT_EQ(readStdinLine(in.fd()), longLine);
}

TEST(ReadStdinLine, ClosedInputIsEmpty) {
  EXPECT_EQ(readStdinLine(-1), "");  // a read failure ends the line
}

TEST(ReadStdinLines, PadsAndTrims) {
  struct Case {
    std::string in;
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"word\n", 2, {"word", ""}},
      {"  one  \r\n  two \n three \n", 2, {"one", "two"}},
      {"", 3, {"", "", ""}},
      {"a\nb", 2, {"a", "b"}},            // last line without a line feed
      {"a\n", 1, {"a"}},                  // no empty line after the final LF
      {"a\n\nc\n", 3, {"a", "", "c"}},    // an empty line in the middle counts
      {"x\r", 1, {"x"}},                  // CR at the very end
      {"\xc2\xa0pw\xe3\x80\x80\n", 1, {"pw"}},  // Unicode white space trimmed
      {"\t\vkey\f \n", 1, {"key"}},
      {"a\nb\n", 0, {}},
  };
  for (const auto& c : cases) {
    Input in(c.in);
    EXPECT_EQ(readStdinLines(c.n, in.fd()), c.want) << "input: " << c.in;
  }
}

TEST(ReadStdinLines, OverlongLineStopsTheReading) {
  std::string fits(65535, 'a');
  std::string tooLong(65536, 'b');
  {
    Input in("first\n" + fits + "\nlast\n");
    auto got = readStdinLines(3, in.fd());
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], fits);
    EXPECT_EQ(got[2], "last");
  }
  {
    Input in("first\n" + tooLong + "\nlast\n");
    EXPECT_EQ(readStdinLines(3, in.fd()), (std::vector<std::string>{"first", "", ""}));
  }
  {
    Input in("first\n" + tooLong);  // the same at the end of input
    EXPECT_EQ(readStdinLines(2, in.fd()), (std::vector<std::string>{"first", ""}));
  }
}

TEST(WithDB, OpenFailureIsItsOwnAndTheWorkResultPassesThrough) {
  bool ran = false;
  auto st = withDB([]() -> Result<db::Handle> { return fail("reading /x/pelmora.conf: no such file"); },
                   [&](db::Handle&) {
                     ran = true;
                     return ok();
                   });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(st.error().app());
  EXPECT_EQ(st.error().app()->code, "db_error");
  EXPECT_EQ(st.error().app()->key, "db_connect_failed");
  EXPECT_EQ(st.error().app()->msg, "reading /x/pelmora.conf: no such file");

  db::Settings nowhere;
  nowhere.port = 1;
  auto work = withDB([&] { return db::OpenWith(nowhere); },
                     [&](db::Handle& h) -> Status {
                       EXPECT_TRUE(h.valid());
                       return fail("not_found", "account_not_found", "account not found");
                     });
  ASSERT_FALSE(work);
  ASSERT_TRUE(work.error().app());
  EXPECT_EQ(work.error().app()->key, "account_not_found");  // unchanged
}

}  // namespace
}  // namespace pelmora::cmd
