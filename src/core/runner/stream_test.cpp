// The streaming form of the runner: lines while the program runs, a cap per
// line, standard error kept apart and bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runner/runner.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::runner {
namespace {

struct Got {
  std::vector<std::string> lines;
  std::vector<bool> cut;
  LineSink sink() {
    return [this](std::string_view l, bool c) {
      lines.emplace_back(l);
      cut.push_back(c);
    };
  }
};

struct SplitCase {
  std::vector<std::string> chunks;
  std::size_t max;
  std::vector<std::string> lines;
  std::vector<bool> cut;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsLines) {
  const auto& c = GetParam();
  Got got;
  auto sink = got.sink();
  LineSplitter s(sink, c.max);
  for (const auto& ch : c.chunks) s.feed(ch);
  s.finish();
  EXPECT_EQ(got.lines, c.lines);
  EXPECT_EQ(got.cut, c.cut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitTest,
    ::testing::Values(SplitCase{{""}, 8, {}, {}},                                      // empty output: no line
                      SplitCase{{"a\nb\n"}, 8, {"a", "b"}, {false, false}},            // final line feed
                      SplitCase{{"a\nb"}, 8, {"a", "b"}, {false, false}},              // last line without one
                      SplitCase{{"a", "b\n", "c"}, 8, {"ab", "c"}, {false, false}},    // line across chunks
                      SplitCase{{"\n\n"}, 8, {"", ""}, {false, false}},                // empty lines kept
                      SplitCase{{"12345678\n"}, 8, {"12345678"}, {false}},             // exactly the cap
                      SplitCase{{"123456789\nok\n"}, 8, {"12345678", "ok"}, {true, false}},
                      // an over-long line spread over chunks is cut once and the reading goes on
                      SplitCase{{"1234", "56789", "abcdef", "gh\nnext"}, 8, {"12345678", "next"}, {true, false}}));

TEST(StreamTest, RealProgramLinesAndBoundedStderr) {
  Got got;
  Cmd cmd{.argv = {"/bin/sh", "-c", "printf 'one\\ntwo\\n'; head -c 100000 /dev/zero | tr '\\0' x >&2; printf three"}};
  auto r = system().stream(cmd, got.sink(), StreamLimits{.maxLine = 1024, .maxErr = 10});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r->err, std::string(10, 'x'));
  EXPECT_EQ(r->lines, 3u);
}

// A long output is never held whole: a 1 MiB-plus line is cut, the lines
// after it still arrive.
TEST(StreamTest, RealProgramOverlongLineSkipped) {
  Got got;
  Cmd cmd{.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' y; printf '\\nafter\\n'"}};
  auto r = system().stream(cmd, got.sink());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0].size(), std::size_t{1} << 20);
  EXPECT_TRUE(got.cut[0]);
  EXPECT_EQ(got.lines[1], "after");
  EXPECT_EQ(r->cutLines, 1u);
}

TEST(StreamTest, ExitStatusAndStartFailure) {
  Got got;
  auto r = system().stream(Cmd{.argv = {"/bin/sh", "-c", "echo oops >&2; exit 3"}}, got.sink());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(describeFailure("sh", *r), "sh: exit status 3: oops");
  EXPECT_FALSE(system().stream(Cmd{.argv = {"/nonexistent/prog"}}, got.sink()));
}

// A scripted runner streams its answer through the default form.
TEST(StreamTest, ScriptedRunnerStreamsItsOutput) {
  FakeRunner fake;
  fake.on({"journalctl"}, exited(1, "a\nb\n", "bad cursor"));
  Got got;
  auto r = fake.stream(Cmd{.argv = {"journalctl"}}, got.sink());
  ASSERT_TRUE(r);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->err, "bad cursor");
}

}  // namespace
}  // namespace pelmora::runner
