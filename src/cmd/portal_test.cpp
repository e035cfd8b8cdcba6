// The one check every customer-space action makes first.
#include "cmd/portal.h"

#include <gtest/gtest.h>

#include "cmd/command.h"

namespace pelmora::cmd {
namespace {

TEST(PortalAccount, AnEmptyAccountIsRefused) {
  const std::string saved = portalAccountFlag;
  portalAccountFlag = "";
  auto r = portalAccount();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->code, "validation_error");
  EXPECT_EQ(r.error().app()->key, "account_required");
  EXPECT_EQ(r.error().app()->msg, "--account is required");

  // Any other value goes on unchanged; the actions' look-ups decide.
  portalAccountFlag = "alice";
  EXPECT_EQ(portalAccount().value_or(""), "alice");
  portalAccountFlag = " ";
  EXPECT_EQ(portalAccount().value_or(""), " ");
  portalAccountFlag = saved;
}

}  // namespace
}  // namespace pelmora::cmd
