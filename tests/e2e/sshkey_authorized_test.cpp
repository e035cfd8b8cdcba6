// `sshKey authorized` of the built executable against the installed system,
// as sshd runs it: key lines only, nothing else on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/config/config.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"

namespace pelmora {
namespace {

class SshKeyAuthorized : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                    std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");
  }
};

TEST_F(SshKeyAuthorized, UnknownLoginPrintsNothingAndSucceeds) {
  auto r = support::runPelmora({"sshKey", "authorized", "zz-e2e-no-such-login"});
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(SshKeyAuthorized, WithoutExactlyOneLoginFails) {
  auto none = support::runPelmora({"sshKey", "authorized"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: accepts 1 arg(s), received 0\n");
  auto two = support::runPelmora({"sshKey", "authorized", "alice", "bob"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, "Error: accepts 1 arg(s), received 2\n");
}

}  // namespace
}  // namespace pelmora
