// The customer space's actions as the tree wires them, up to the point where
// they would read standard input or open the database: only refusals that
// come before it run here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command.h"
#include "support/command_refusal.h"

namespace pelmora::cmd {
namespace {

std::string whole(const Error& e) {
  return e.app() ? e.app()->code + "/" + e.app()->key + "/" + e.app()->msg : "<" + e.message() + ">";
}

// An empty account would reach every account's rows in several of the
// operations below: each action refuses it first.
TEST(PortalActions, EveryAccountActionNeedsTheAccount) {
  for (const char* action :
       {"refresh", "totpStart", "totpEnable", "totpDisable", "totpStatus", "account", "accesses", "activityList",
        "accessCreate", "accessUpdate", "accessDelete", "accessResetPassword", "sshKeys", "sshKeyAdd",
        "sshKeyGenerate", "sshKeyDelete", "passwordReset", "notifList", "notifCount", "notifRead", "notifReadAll",
        "notifDelete"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"portal", action}, std::vector<std::string>{"portal", action, "--account="}})
      EXPECT_EQ(whole(support::runUntilRefused(args)), "validation_error/account_required/--account is required") << action;
  }
}

TEST(PortalActions, SignInRefusalsWithoutAnAccountWaitForNoInput) {
  EXPECT_EQ(whole(support::runUntilRefused({"portal", "login"})),
            "validation_error/credentials_required/--account and the password on stdin are required");
  EXPECT_EQ(whole(support::runUntilRefused({"portal", "impersonate", "--account="})),
            "validation_error/credentials_required/--account and the ticket on stdin are required");
  EXPECT_EQ(whole(support::runUntilRefused({"portal", "passwordReset", "--account=alice", "--kind=root"})),
            "validation_error/invalid_password_kind/--kind must be \"panel\" or \"ssh\"");
}

}  // namespace
}  // namespace pelmora::cmd
