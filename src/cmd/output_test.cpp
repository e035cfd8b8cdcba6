/*
 * Pins the exact text of the result envelopes and where it is printed. The SuccessJSON and
 * ErrorJSON tests compare whole strings: key order, indentation, escaping and empty lists. The
 * PrintTest cases change the global outputFormat and run the print functions inside capture, which
 * points the process's standard descriptors at temporary files. Descriptors have to be redirected
 * because the output goes out through write(2) and bypasses the C++ stream buffers.
 */
#include "cmd/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

using json::Array;
using json::Fields;
using json::Record;
using json::Value;

// The envelope around one item, to compare whole texts.
std::string envelope(std::string_view resource, std::string_view itemLines) {
  // itemLines must already carry its six spaces of indentation and the commas between items. An
  // empty list does not fit this shape, as it prints as [] on one line.
  return std::string("{\n  \"success\": true,\n  \"results\": {\n    \"") + std::string(resource) +
         "\": [\n" + std::string(itemLines) + "\n    ]\n  }\n}";
}

TEST(SuccessJSON, ItemKeyOrder) {
  // Given out of order on purpose. Expected are id first, then the other keys sorted, then
  // created_at and updated_at at the end.
  Fields item{{"updated_at", "2024-01-02 00:00:00"}, {"name", "n"}, {"id", "i1"},
              {"state", "active"}, {"created_at", "2024-01-01 00:00:00"}, {"alpha", 1}};
  EXPECT_EQ(SuccessJSON("account", {item}),
            envelope("account",
                     "      {\n"
                     "        \"id\": \"i1\",\n"
                     "        \"alpha\": 1,\n"
                     "        \"name\": \"n\",\n"
                     "        \"state\": \"active\",\n"
                     "        \"created_at\": \"2024-01-01 00:00:00\",\n"
                     "        \"updated_at\": \"2024-01-02 00:00:00\"\n"
                     "      }"));
}

// Uppercase sorts before lowercase in byte order, so Zone precedes apple. created_at still comes
// after name, although c sorts before n.
TEST(SuccessJSON, ItemWithoutIdStartsInByteOrder) {
  Fields item{{"name", "n"}, {"Zone", 1}, {"created_at", "c"}, {"apple", true}};
  EXPECT_EQ(SuccessJSON("x", {item}),
            envelope("x",
                     "      {\n"
                     "        \"Zone\": 1,\n"
                     "        \"apple\": true,\n"
                     "        \"name\": \"n\",\n"
                     "        \"created_at\": \"c\"\n"
                     "      }"));
}

TEST(SuccessJSON, HtmlSignsEscapedOnlyInsideFieldItems) {
  struct Case {
    const char* name;
    Value item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fields item", Fields{{"v", "<b>&"}, {"<k>", 1}},
       "      {\n        \"\\u003ck\\u003e\": 1,\n        \"v\": \"\\u003cb\\u003e\\u0026\"\n      }"},
      {"nested inside a fields item", Fields{{"n", Fields{{"v", "<b>&"}}}, {"l", Array{"<"}}},
       "      {\n        \"l\": [\n          \"\\u003c\"\n        ],\n        \"n\": {\n"
       "          \"v\": \"\\u003cb\\u003e\\u0026\"\n        }\n      }"},
      {"record item", Record{{"v", "<b>&"}, {"a", 1}},
       "      {\n        \"v\": \"<b>&\",\n        \"a\": 1\n      }"},
      {"plain string item", Value("<b>&"), "      \"<b>&\""},
      {"list item holding fields", Array{Fields{{"b", "<"}, {"a", ">"}}},
       "      [\n        {\n          \"a\": \">\",\n          \"b\": \"<\"\n        }\n      ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuccessJSON("r", {c.item}), envelope("r", c.want)) << c.name;
}

TEST(SuccessJSON, EmptyAndSeveralItems) {
  EXPECT_EQ(SuccessJSON("migration", {}),
            "{\n  \"success\": true,\n  \"results\": {\n    \"migration\": []\n  }\n}");
  // An empty object stays on one line as {}, and scalars are allowed as items.
  EXPECT_EQ(SuccessJSON("n", {Value(1), Fields{}, Value(nullptr)}),
            envelope("n", "      1,\n      {},\n      null"));
}

TEST(SuccessJSON, StringRulesInEnvelope) {
  // Control characters, U+2028 and invalid bytes follow the same rules in
  // items of either kind and in the resource key.
  Fields item{{"v", "a\nb\x01\u2028\xff"}};
  EXPECT_EQ(SuccessJSON("r<", {item, Value("\u2029\t")}),
            "{\n  \"success\": true,\n  \"results\": {\n    \"r<\": [\n"
            "      {\n        \"v\": \"a\\nb\\u0001\\u2028\\ufffd\"\n      },\n"
            "      \"\\u2029\\t\"\n    ]\n  }\n}");
}

TEST(ErrorJSON, SevenLines) {
  // The message mixes HTML signs, which stay as they are, with a quote and a line break, which
  // must be escaped.
  const std::string got = ErrorJSON({"not_found", "account_not_found", "account <x> & \"y\"\nz"});
  EXPECT_EQ(got,
            "{\n"
            "  \"success\": false,\n"
            "  \"errors\": {\n"
            "    \"code\": \"not_found\",\n"
            "    \"key\": \"account_not_found\",\n"
            "    \"msg\": \"account <x> & \\\"y\\\"\\nz\"\n"
            "  }\n"
            "}");
  // Eight lines in all (brace, success, errors, three members, two braces);
  // a line break in the message never splits a line.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 7);
}

// Runs fn with standard output and standard error sent to temporary files.
struct Captured {
  std::string out, err;
};

// Rewinds first, because the writes made through the duplicated descriptor moved the shared file
// offset to the end.
std::string slurp(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The redirection affects the whole process, so nothing else should print while fn runs. An
// exception from fn would skip the restore below.
Captured capture(const std::function<void()>& fn) {
  // Sends out what is already buffered while the real descriptors are in place; otherwise it would
  // end up in the captured text.
  std::fflush(nullptr);
  char outPath[] = "/tmp/pelmora-output-test-XXXXXX";
  char errPath[] = "/tmp/pelmora-output-test-XXXXXX";
  // mkstemp fills in the XXXXXX of the path. Both files are unlinked at once and live on through
  // their descriptors, so nothing stays in /tmp however the test ends.
  const int outFd = ::mkstemp(outPath);
  const int errFd = ::mkstemp(errPath);
  ::unlink(outPath);
  ::unlink(errPath);
  // Copies of the real descriptors, needed to undo the redirection after fn.
  const int savedOut = ::dup(STDOUT_FILENO);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  fn();
  // Flushed before the descriptors are restored, so that text fn left in a stdio buffer still
  // reaches the files.
  std::fflush(nullptr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  // Read before the descriptors are closed: the files have no name left to open them by.
  Captured c{slurp(outFd), slurp(errFd)};
  ::close(outFd);
  ::close(errFd);
  return c;
}

// Saves outputFormat around each test, so a test may set it freely and a failed ASSERT does not
// leak the mode into the next one.
class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = outputFormat; }
  void TearDown() override { outputFormat = saved_; }
  std::string saved_;
};

TEST_F(PrintTest, SuccessByMode) {
  const std::vector<Value> items{Fields{{"id", "1"}}};
  outputFormat = "json";
  Captured c = capture([&] { PrintSuccess("package", items, "Package created"); });
  EXPECT_EQ(c.out, SuccessJSON("package", items) + "\n");
  EXPECT_EQ(c.err, "");

  // The match is exact: an empty value, another case or a trailing space all mean text mode.
  for (const char* mode : {"text", "", "JSON", "json "}) {
    outputFormat = mode;
    c = capture([&] { PrintSuccess("package", items, "Package created"); });
    EXPECT_EQ(c.out, "Package created\n") << mode;
    EXPECT_EQ(c.err, "") << mode;
  }
}

TEST_F(PrintTest, FailureByMode) {
  struct Case {
    const char* name;
    Error err;
    AppError printed;
  };
  // The wrapped case shows that adding context to an AppError drops its code and key from the
  // output and leaves the joined message.
  const std::vector<Case> cases = {
      {"app error", Error(AppError{"validation_error", "bad_name", "bad <name>\nsecond line"}),
       {"validation_error", "bad_name", "bad <name>\nsecond line"}},
      {"plain error", Error("unknown flag: --x"), {"unknown_error", "unexpected_error", "unknown flag: --x"}},
      {"wrapped app error", wrap(Error(AppError{"not_found", "k", "gone"}), "load"),
       {"unknown_error", "unexpected_error", "load: gone"}},
  };
  for (const auto& c : cases) {
    outputFormat = "json";
    Captured got = capture([&] { PrintError(c.err); });
    // The JSON failure is expected on standard output with standard error empty; text mode below
    // is the reverse.
    EXPECT_EQ(got.out, ErrorJSON(c.printed) + "\n") << c.name;
    EXPECT_EQ(got.err, "") << c.name;

    outputFormat = "text";
    got = capture([&] { PrintError(c.err); });
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_EQ(got.err, "Error: " + c.printed.msg + "\n") << c.name;
  }
}

TEST_F(PrintTest, BufferedOutputComesFirst) {
  outputFormat = "text";
  Captured c = capture([&] {
    // Without a line break this stays in the stdio buffer. If PrintSuccess did not flush before
    // its direct write, the file would read "line" first and "before " after it.
    std::printf("before ");
    PrintSuccess("r", {}, "line");
  });
  EXPECT_EQ(c.out, "before line\n");
}

}  // namespace
}  // namespace pelmora::cmd
