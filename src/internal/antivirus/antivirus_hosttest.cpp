// The INSTREAM exchange against Debian's clamd with a signature of our own.
#include <pwd.h>
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/antivirus/antivirus.h"
#include "internal/identity/runas.h"
#include "internal/fsaccess/space.h"
#include "support/host/clamd.h"
#include "support/require.h"

namespace pelmora::antivirus {
namespace {

Result<Verdict> scanText(const std::string& socket, const std::string& data) {
  return Scan(socket, fsaccess::stringReader(data));
}

// A text of n bytes with the marker at offset at.
std::string withMarker(size_t n, size_t at) {
  std::string s(n, 'a');
  std::string m = support::kClamdMarker;
  s.replace(at, m.size(), m);
  return s;
}

TEST(ClamdReal, Verdicts) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
  support::Clamd clamd;
  ASSERT_EQ(clamd.start({.streamMaxLength = 300000}), "");
  ASSERT_TRUE(Available(clamd.socket()));

  struct Case {
    const char* label;
    std::string data;
    bool infected;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"clean", std::string(100000, 'b'), false},
      {"marker alone", support::kClamdMarker, true},
      // The marker straddles the first chunk's end: clamd joins the stream.
      {"marker across chunks", withMarker(200000, 65536 - 10), true},
      {"marker at the limit's edge", withMarker(300000, 300000 - 40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = scanText(clamd.socket(), c.data);
    ASSERT_TRUE(v) << v.error().message() << "\n" << clamd.log();
    EXPECT_EQ(v->infected, c.infected);
    EXPECT_EQ(v->signature, c.infected ? support::kClamdSignature : "");
  }

  // One byte past StreamMaxLength, and far past it: never a verdict. clamd
  // answers and closes, and the answer is sometimes lost with the broken
  // pipe (seen here on a loaded machine), so either failure may come.
  for (size_t n : {size_t(300001), size_t(8 << 20)}) {
    SCOPED_TRACE(n);
    auto v = scanText(clamd.socket(), std::string(n, 'c'));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(ErrTooLarge) || v.error().message() == "write to clamd: broken pipe")
        << v.error().message();
  }
}

// The upload scans from inside the account's RunAs: clamd's socket must be
// writable by the account, else every scan fails (and uploads go unscanned).
TEST(ClamdReal, FromInsideRunAs) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const char* mode : {"666", "660"}) {
    SCOPED_TRACE(mode);
    support::Clamd clamd;
    ASSERT_EQ(clamd.start({.socketMode = mode}), "");
    Result<Verdict> v;
    auto ran = identity::RunAs(nobody->pw_uid, nobody->pw_gid, [&]() -> Status {
      v = scanText(clamd.socket(), support::kClamdMarker);
      return ok();
    });
    ASSERT_TRUE(ran) << ran.error().message();
    if (std::string(mode) == "666") {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_TRUE(v->infected);
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().message().find("permission denied"), std::string::npos) << v.error().message();
    }
  }
}

// A clamd killed outright leaves its socket file: Available still says true,
// and a scan fails at once instead of waiting.
TEST(ClamdReal, KilledDaemonLeavesItsSocket) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
  support::Clamd clamd;
  ASSERT_EQ(clamd.start(), "");
  clamd.kill();
  EXPECT_TRUE(Available(clamd.socket()));
  auto started = std::chrono::steady_clock::now();
  auto v = scanText(clamd.socket(), "abc");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("connection refused"), std::string::npos) << v.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(ClamdReal, StoppedDaemonTakesItsSocket) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
  support::Clamd clamd;
  ASSERT_EQ(clamd.start(), "");
  clamd.stop();
  EXPECT_FALSE(Available(clamd.socket()));
}

}  // namespace
}  // namespace pelmora::antivirus
