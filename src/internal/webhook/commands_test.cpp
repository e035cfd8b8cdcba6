/*
 * Checks the two input checks that need no database: webhookEventTypes, which turns a
 * comma-separated list into a JSON array, and webhookChannel, which judges destination, method and
 * headers together. The exact error texts are compared, so a change of wording must be made here
 * too.
 */
#include "internal/webhook/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::webhook {
namespace {

TEST(EventTypes, Parsing) {
  // Blanks around names are trimmed, empty entries are dropped and the repeated backup_failed is
  // kept once.
  auto ok = webhookEventTypes(" backup_failed, quota_exceeded,backup_failed ,,");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"(["backup_failed","quota_exceeded"])");
  const std::string known =
      "quota_exceeded, quota_near, backup_failed, totp_disabled, login_new_country, session_revoked, "
      "update_available, update_failed";
  auto bad = webhookEventTypes("quota_exceeded,disk_full");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown event type \"disk_full\" (known: " + known + ")");
  // Commas and blanks alone count as an empty list, which has its own message.
  auto none = webhookEventTypes(" , ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "at least one event type is required (known: " + known + ")");
  EXPECT_FALSE(webhookEventTypes("my_quota_exceeded"));  // account types never reach webhooks
}

TEST(Channel, Order) {
  struct Case {
    const char *email, *url, *method, *h1k, *h1v, *h2k, *h2v, *err;
  };
  // Columns are address, URL, method, name and value of header 1, name and value of header 2, and
  // the expected error; an empty error means accepted. The last row has a complete first header,
  // so the error comes from the second.
  const Case cases[] = {
      {"ops@example.org", "", "POST", "", "", "", "", ""},
      {"", "https://x.example.org/", "GET", "X-A", "", "", "", ""},
      {"Ops <ops@example.org>", "", "POST", "", "", "", "", "invalid e-mail address"},
      {"", "", "POST", "", "", "", "", "give an e-mail address and/or a URL"},
      {"", "ftp://x.example.org/", "POST", "", "", "", "", "the URL must be http:// or https:// with a host and no credentials"},
      {"", "http://127.0.0.1/", "POST", "", "", "", "", "this address cannot be called from the panel"},
      {"ops@example.org", "", "get", "", "", "", "", "the method must be GET or POST"},
      {"ops@example.org", "", "POST", "Host", "x", "", "", "invalid header name"},
      {"ops@example.org", "", "POST", "X-A", "a\nb", "", "", "invalid header value"},
      {"ops@example.org", "", "POST", "", "v", "", "", "a header value without a header name"},
      {"ops@example.org", "", "POST", "X-A", "v", "", "w", "a header value without a header name"},
  };
  for (const auto& c : cases) {
    auto st = webhookChannel(c.email, c.url, c.method, c.h1k, c.h1v, c.h2k, c.h2v);
    if (!*c.err) {
      EXPECT_TRUE(st) << c.email << c.url << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace pelmora::webhook
