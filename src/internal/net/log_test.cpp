#include "internal/net/log.h"

#include <gtest/gtest.h>

namespace pelmora::net {
namespace {

// A client's path that holds a line feed wrote a forged line into the
// daemon's log.
TEST(LogLine, OutsideTextNeverBeginsALineOfItsOwn) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rest: open x\n2026/12/17 08:53:38 FORGED LINE: no", "rest: open x\\n2026/12/17 08:53:38 FORGED LINE: no"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0tab\tesc\x1b[2Jdel\x7f", 19), "nul\\x00tab\\tesc\\x1b[2Jdel\\x7f"},
      {"caf\xc3\xa9 \"quoted\" back\\slash", "caf\xc3\xa9 \"quoted\" back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.in), c.want);

  testing::internal::CaptureStderr();
  logLine("webdav: x\ny");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_TRUE(err.ends_with(" webdav: x\\ny\n")) << err;
}

}  // namespace
}  // namespace pelmora::net
