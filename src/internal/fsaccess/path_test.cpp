/*
 * Checks the path functions on fixed inputs, with no disk involved. Tables run the relative
 * cleaning, and single expectations cover the rooted form, joining and the last part. A failing
 * table row prints its input, and the rows after it still run.
 */
#include "internal/fsaccess/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pelmora::fsaccess;

namespace {

// Only an exact "." or ".." is special, so "..." stays a name. A reserved name also comes through
// unchanged: cleaning does not filter it.
TEST(CleanName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"./", "."},
      {"a/..", "."},
      {"../../etc/passwd", "etc/passwd"},
      {"/a/../b", "b"},
      {"a//b/./c/", "a/b/c"},
      {"..", "."},
      {"a/../../b", "b"},
      {"...", "..."},
      {".pelmora-x", ".pelmora-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanName(c.in), c.want) << "input " << c.in;
  }
}

// The three rules for a ".." at the top, side by side on the same inputs:
// a mode that let one climb where its caller relies on staying would reach
// outside a storage.
TEST(CleanRelative, EachRuleForAClimbAboveTheTop) {
  struct Case {
    const char* in;
    // An empty string means the top and nullopt a refusal; they compare unequal, so neither can
    // pass for the other.
    std::optional<std::string> stay, keep, refuse;
  } cases[] = {
      {"", "", "", ""},
      {"a/b/../c", "a/c", "a/c", "a/c"},
      {"..", "", "..", std::nullopt},
      {"../a", "a", "../a", std::nullopt},
      {"a/../../b", "b", "../b", std::nullopt},
      {"../../a/..", "", "../..", std::nullopt},
      {"/../a", "a", "a", std::nullopt},  // nothing above "/" to keep
      {"/home/a/../b/storage/", "home/b/storage", "home/b/storage", "home/b/storage"},
      {"a/./b//", "a/b", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRelative(c.in, Above::Stay), c.stay) << "stay " << c.in;
    EXPECT_EQ(cleanRelative(c.in, Above::Keep), c.keep) << "keep " << c.in;
    EXPECT_EQ(cleanRelative(c.in, Above::Refuse), c.refuse) << "refuse " << c.in;
  }
}

TEST(CleanAbsolute, AlwaysRootedNeverAbove) {
  EXPECT_EQ(cleanAbsolute(""), "/");
  EXPECT_EQ(cleanAbsolute("/a/./b//c/"), "/a/b/c");
  EXPECT_EQ(cleanAbsolute("/../../x"), "/x");
  // "rel" is pushed, then popped by "..", which leaves "x" to be rooted.
  EXPECT_EQ(cleanAbsolute("rel/../x"), "/x");
}

TEST(JoinAndBase, Table) {
  EXPECT_EQ(joinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("/", "c"), "/c");
  EXPECT_EQ(joinPath("", "c"), "/c");
  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  // The slash is at 0, so substr(1) starts at the end of the text and gives an empty string.
  EXPECT_EQ(baseName("/"), "");
  EXPECT_EQ(baseName("plain"), "plain");
}

}  // namespace
