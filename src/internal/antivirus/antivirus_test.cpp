#include "internal/antivirus/antivirus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/clamd_fake.h"
#include "support/scratch.h"

namespace pelmora::antivirus {
namespace {

using namespace std::string_literals;

struct AnswerCase {
  const char* label;
  std::string answer;
  bool ok;
  bool infected;
  std::string signatureOrError;  // the signature when infected, the failure's text when not ok
  bool tooLarge = false;
};

class ParseAnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(ParseAnswerTable, Verdict) {
  const auto& c = GetParam();
  auto v = ParseAnswer(c.answer);
  ASSERT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().message());
  if (c.ok) {
    EXPECT_EQ(v->infected, c.infected);
    EXPECT_EQ(v->signature, c.infected ? c.signatureOrError : "");
    return;
  }
  EXPECT_EQ(v.error().message(), c.signatureOrError);
  EXPECT_EQ(v.error().is(ErrTooLarge), c.tooLarge);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAnswerTable,
    testing::Values(
        AnswerCase{"ok_with_nul", "stream: OK\0"s, true, false, ""},
        AnswerCase{"ok_with_line_feed", "stream: OK\n", true, false, ""},
        AnswerCase{"found", "stream: Eicar-Test-Signature FOUND\0"s, true, true, "Eicar-Test-Signature"},
        AnswerCase{"found_unofficial", "stream: Pelmora.Marker.UNOFFICIAL FOUND\0"s, true, true,
                   "Pelmora.Marker.UNOFFICIAL"},
        // A name with blanks inside keeps them; only the frame around it goes.
        AnswerCase{"found_name_with_space", "stream: Odd Name FOUND\0\0"s, true, true, "Odd Name"},
        AnswerCase{"size_limit", "INSTREAM size limit exceeded. ERROR\0"s, false, false,
                   "the file is larger than the antivirus accepts", true},
        AnswerCase{"empty", "", false, false, "no answer from clamd"},
        AnswerCase{"only_nuls_and_blanks", "\0 \n\0"s, false, false, "no answer from clamd"},
        AnswerCase{"unknown_command", "UNKNOWN COMMAND\0"s, false, false, "clamd: UNKNOWN COMMAND"},
        // "OK" must follow a blank: a bare word is not clamd's clean answer.
        AnswerCase{"bare_ok", "OK", false, false, "clamd: OK"}),
    [](const auto& info) { return std::string(info.param.label); });

class ScanFake : public testing::Test {
 protected:
  std::string sock() const { return (tmp.root() / "clamd.sock").string(); }
  support::Scratch tmp;
};

// Hands out the text a few bytes at a time, so chunks are filled from
// several reads of the source.
Source dribble(const std::string& data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, step, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST_F(ScanFake, ChunkingOfTheStream) {
  struct Case {
    size_t size;
    std::vector<uint32_t> chunks;
  };
  for (const Case& c : {Case{0, {0}}, Case{1, {1, 0}}, Case{65536, {65536, 0}}, Case{65537, {65536, 1, 0}},
                        Case{3 * 65536 + 5, {65536, 65536, 65536, 5, 0}}}) {
    SCOPED_TRACE(c.size);
    support::FakeClamd fake(sock());
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    auto v = Scan(sock(), dribble(data, 65536));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->infected);
    EXPECT_EQ(fake.command(), "zINSTREAM\0"s);
    EXPECT_EQ(fake.chunks(), c.chunks);
    EXPECT_EQ(fake.payload(), data);
  }
}

TEST_F(ScanFake, ShortReadsAreSentAsTheyCome) {
  support::FakeClamd fake(sock());
  std::string data(10, 'x');
  auto v = Scan(sock(), dribble(data, 4));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(fake.chunks(), (std::vector<uint32_t>{4, 4, 2, 0}));
}

TEST_F(ScanFake, FromADescriptorLeftOpen) {
  tmp.put("f", std::string(70000, 'a'));
  int fd = ::open(tmp.at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  support::FakeClamd fake(sock(), {.answer = "stream: Test.Sig FOUND\0"s});
  auto v = Scan(sock(), fdSource(fd));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->infected);
  EXPECT_EQ(v->signature, "Test.Sig");
  EXPECT_EQ(fake.chunks(), (std::vector<uint32_t>{65536, 70000 - 65536, 0}));
  // Not closed by Scan: still ours to use.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 70000);
  EXPECT_EQ(::close(fd), 0);
}

// clamd answers and closes mid-stream past its limit: whether the next send
// fails or not, its answer is what the caller gets.
TEST_F(ScanFake, TooLargeMidStream) {
  support::FakeClamd fake(sock(), {.answer = "INSTREAM size limit exceeded. ERROR\0"s, .cutAfter = 65536});
  std::string data(8 * 1024 * 1024, 'z');
  auto v = Scan(sock(), dribble(data, 65536));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(ErrTooLarge)) << v.error().message();
}

// A daemon that goes without a word mid-stream is a failure, never clean.
TEST_F(ScanFake, ClosedWithoutAnswer) {
  support::FakeClamd fake(sock(), {.answer = "", .cutAfter = 1});
  std::string data(4 * 1024 * 1024, 'z');
  auto v = Scan(sock(), dribble(data, 65536));
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().is(ErrTooLarge));
}

TEST_F(ScanFake, StalledDaemonMeetsTheDeadline) {
  support::FakeClamd fake(sock(), {.stall = true});
  std::string data = "abc";
  auto v = Scan(sock(), dribble(data, 65536), Timeouts{.total = std::chrono::milliseconds(200)});
  // The wait for the answer ends at the deadline with nothing read.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "no answer from clamd");
}

TEST_F(ScanFake, SourceFailureIsReturned) {
  support::FakeClamd fake(sock());
  int calls = 0;
  auto v = Scan(sock(), [&](char*, size_t n) -> Result<size_t> {
    if (calls++ == 0) return n;
    return fail("read /x: input/output error");
  });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "read /x: input/output error");
}

TEST_F(ScanFake, NoDaemon) {
  std::string data = "abc";
  // Nothing at the path.
  auto v = Scan(sock(), dribble(data, 65536));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("no such file"), std::string::npos) << v.error().message();
  // A socket file left behind by a daemon that died: refused at once.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  EXPECT_TRUE(Available(sock()));
  v = Scan(sock(), dribble(data, 65536));
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("connection refused"), std::string::npos) << v.error().message();
}

TEST_F(ScanFake, Available) {
  EXPECT_FALSE(Available(sock()));
  tmp.put("plain", "x");
  EXPECT_FALSE(Available(tmp.at("plain").string()));
  EXPECT_FALSE(Available(tmp.root().string()));
  support::FakeClamd fake(sock());
  EXPECT_TRUE(Available(sock()));
  ASSERT_EQ(::symlink(sock().c_str(), tmp.at("link").c_str()), 0);
  EXPECT_TRUE(Available(tmp.at("link").string()));
  ASSERT_EQ(::symlink(tmp.at("missing").c_str(), tmp.at("dangling").c_str()), 0);
  EXPECT_FALSE(Available(tmp.at("dangling").string()));
}

}  // namespace
}  // namespace pelmora::antivirus
