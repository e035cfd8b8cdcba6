// The byte form of the runner: standard input drawn from a source and
// standard output handed to a sink while the program runs, neither held
// whole; a failing source or sink ends the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/runner/runner.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::runner {
namespace {

// Gives `total` bytes of a repeating pattern in pieces of at most `piece`,
// failing instead once `failAt` bytes were given (when set).
struct PatternSource {
  std::size_t total;
  std::size_t piece = 7000;
  std::size_t failAt = SIZE_MAX;
  std::size_t given = 0;
  int calls = 0;
  static char at(std::size_t i) { return static_cast<char>('a' + i % 23); }
  ByteSource source() {
    return [this](char* buf, std::size_t room) -> Result<std::size_t> {
      ++calls;
      if (given >= failAt) return fail("source broke");
      std::size_t n = std::min({room, piece, total - given});
      for (std::size_t i = 0; i < n; ++i) buf[i] = at(given + i);
      given += n;
      return n;
    };
  }
};

// Checks what comes back against the pattern without keeping it.
struct PatternSink {
  std::size_t got = 0;
  bool same = true;
  std::size_t failAfter = SIZE_MAX;
  ByteSink sink() {
    return [this](std::string_view c) -> Status {
      for (std::size_t i = 0; i < c.size() && same; ++i) same = c[i] == PatternSource::at(got + i);
      got += c.size();
      if (got >= failAfter) return fail("disk full");
      return ok();
    };
  }
};

TEST(PipeTest, RealProgramStreamsBothWays) {
  // 24 MiB through cat: far more than the pipes hold, so input and output
  // must be served while the program runs.
  PatternSource src{.total = 24u << 20};
  PatternSink dst;
  auto in = src.source();
  auto out = dst.sink();
  Cmd cmd{.argv = {"/bin/sh", "-c", "cat; head -c 100000 /dev/zero | tr '\\0' e >&2"}};
  auto r = system().pipe(cmd, &in, &out, PipeLimits{.maxErr = 16});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->ioError.has_value());
  EXPECT_EQ(r->inBytes, src.total);
  EXPECT_EQ(r->outBytes, src.total);
  EXPECT_EQ(dst.got, src.total);
  EXPECT_TRUE(dst.same);
  EXPECT_EQ(r->err, std::string(16, 'e'));
}

struct BreakCase {
  const char* name;
  const char* script;
  std::size_t sourceFailAt;  // SIZE_MAX: never
  std::size_t sinkFailAfter;
  const char* error;
};

class PipeBreakTest : public ::testing::TestWithParam<BreakCase> {};

// The program is killed at the first failure of either side: it never sees
// an orderly end of its input, and it stops writing into a sink that failed.
TEST_P(PipeBreakTest, FailureKillsProgram) {
  const BreakCase& c = GetParam();
  PatternSource src{.total = 64u << 20, .failAt = c.sourceFailAt};
  PatternSink dst{.failAfter = c.sinkFailAfter};
  auto in = src.source();
  auto out = dst.sink();
  Cmd cmd{.argv = {"/bin/sh", "-c", c.script}, .timeout = std::chrono::seconds(60)};
  auto r = system().pipe(cmd, &in, &out);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ioError.has_value());
  EXPECT_EQ(r->ioError->message(), c.error);
  EXPECT_EQ(r->status, -1);  // killed, not ended by itself
  EXPECT_FALSE(r->timedOut);
  EXPECT_LT(dst.got, std::size_t{32} << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipeBreakTest,
    ::testing::Values(
        // a source that breaks half way: "cat" would end normally on a closed input
        BreakCase{"source", "cat >/dev/null; echo finished", 1u << 20, SIZE_MAX, "source broke"},
        // a sink that fails: an endless writer is stopped
        BreakCase{"sink", "exec yes 0123456789", SIZE_MAX, 1u << 20, "disk full"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeTest, NoSourceGivesStdinDataAndNoSinkDropsOutput) {
  Cmd cmd{.argv = {"/bin/sh", "-c", "wc -c; echo oops >&2; exit 3"}, .stdinData = "12345"};
  auto r = system().pipe(cmd, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->inBytes, 5u);
  EXPECT_EQ(r->outBytes, 2u);  // "5\n", counted though dropped
  EXPECT_EQ(describeFailure("/bin/sh", *r), "/bin/sh: exit status 3: oops");
}

TEST(PipeTest, MissingProgramFailsToStart) {
  PatternSource src{.total = 10};
  auto in = src.source();
  auto r = system().pipe({.argv = {"pelmora-no-such-program"}}, &in, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"pelmora-no-such-program\": executable file not found in $PATH");
}

// A scripted runner answers the byte form from its script: the source is
// read whole into the recorded call and the scripted output reaches the sink.
TEST(PipeTest, FakeRunnerAnswersFromItsScript) {
  FakeRunner fake;
  fake.on({"mariadb-dump"}, exited(0, "-- dump\n", ""));
  fake.on({"mariadb"}, exited(1, "", "ERROR 1064\n"));
  std::string got;
  ByteSink sink = [&](std::string_view c) -> Status {
    got.append(c);
    return ok();
  };
  auto dumped = fake.pipe({.argv = {"/usr/bin/mariadb-dump", "db"}}, nullptr, &sink);
  ASSERT_TRUE(dumped);
  EXPECT_EQ(dumped->status, 0);
  EXPECT_EQ(got, "-- dump\n");

  PatternSource src{.total = 20000};
  auto in = src.source();
  auto restored = fake.pipe({.argv = {"mariadb", "db"}}, &in, nullptr);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 1);
  EXPECT_EQ(restored->err, "ERROR 1064\n");
  EXPECT_EQ(fake.callsTo("mariadb").at(0).stdinData.size(), 20000u);

  // A source that fails is never run.
  PatternSource broken{.total = 20000, .failAt = 7000};
  auto bad = broken.source();
  auto refused = fake.pipe({.argv = {"mariadb", "db"}}, &bad, nullptr);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->ioError.has_value());
  EXPECT_EQ(fake.callsTo("mariadb").size(), 1u);
}

}  // namespace
}  // namespace pelmora::runner
