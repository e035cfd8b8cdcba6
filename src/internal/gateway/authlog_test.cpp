// The failed-login line and its file: the address written after "ip=", the
// time form, and the file's creation mode.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/gateway/authlog.h"
#include "support/scratch.h"

namespace pelmora::gateway {
namespace {

namespace fs = std::filesystem;

TEST(AuthLog, AddressIsTheCanonicalHostPart) {
  const struct {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.7:52100", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},  // no port: written whole
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:0DB8:0:0:0:0:0:1]:21", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},  // bare IPv6: whole text
      {"[::ffff:192.0.2.9]:2078", "192.0.2.9"},
      {"::ffff:192.0.2.9", "192.0.2.9"},
      {"localhost:80", "localhost"},
      {"", ""},
      {"a b\nfake auth_failed:1", "a_b_fake_auth_failed"},
      {"1.2.3.4\n5.6.7.8", "1.2.3.4_5.6.7.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(authLogAddress(c.remote), c.want) << c.remote;
}

TEST(AuthLog, LineHasTheTimeTheAddressAndTheReason) {
  using namespace std::chrono;
  const auto at = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9) + milliseconds(700);
  const std::string line = authFailedLine(at, "[2001:db8::5]:990", "invalid_credentials");
  // The zone is the process's own; whole seconds only.
  EXPECT_TRUE(RE2::FullMatch(line,
                             R"(2024-03-0\dT\d\d:\d\d:09(Z|[+-]\d\d:\d\d) auth_failed ip=2001:db8::5 reason=invalid_credentials\n)"))
      << line;
}

TEST(AuthLog, AppendsWholeLinesToAFileMadeWithMode0640) {
  const support::Scratch scratch("pelmora-authlog");
  const fs::path& dir = scratch.root();
  const std::string path = authLogPath(dir.string(), GatewayAuthLogName);
  EXPECT_EQ(path, dir.string() + "/gateway-auth.log");

  const mode_t old = ::umask(077);  // made with 0640 whatever the umask
  appendAuthFailed(path, "192.0.2.1:1", ReasonInvalidCredentials);
  ::umask(old);
  appendAuthFailed(path, "192.0.2.2", "too_many");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  EXPECT_TRUE(RE2::FullMatch(all, R"(\S+ auth_failed ip=192\.0\.2\.1 reason=invalid_credentials\n)"
                                  R"(\S+ auth_failed ip=192\.0\.2\.2 reason=too_many\n)"))
      << all;

  // An existing file keeps the mode it has.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  appendAuthFailed(path, "192.0.2.3:1", ReasonInvalidCredentials);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nowhere to write: nothing happens, nothing fails.
  appendAuthFailed("", "192.0.2.4:1", ReasonInvalidCredentials);
  appendAuthFailed((dir / "missing" / "x.log").string(), "192.0.2.4:1", ReasonInvalidCredentials);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace pelmora::gateway
