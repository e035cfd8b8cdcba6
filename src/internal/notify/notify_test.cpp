/*
 * Checks the parts of the notification code that need no database: the LIKE pattern for a dedupe
 * key, the UTC time text, the list of admin types, the JSON form of parameters and the checks on
 * inbox arguments. The tests share no state and can run in any order. The pattern and parameter
 * tests hang together, because a pattern has to match the JSON text as the encoder writes it. A
 * change to the encoder's escaping therefore has to show up in both.
 */
#include "internal/notify/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/notify/inbox.h"

namespace pelmora::notify {
namespace {

TEST(NotifyPattern, EscapesLikeWildcardsOfTheEncodedKey) {
  struct Case {
    std::string key;
    std::string pattern;
  };
  const Case cases[] = {
      {"quota-near:bob", R"(%"key":"quota-near:bob"%)"},
      // "_" would match any character: a_b must not find axb.
      {"quota-near:a_b", R"(%"key":"quota-near:a\_b"%)"},
      {"100%", R"(%"key":"100\%"%)"},
      // The stored form of a backslash is \\, each escaped once more.
      {R"(a\b)", R"(%"key":"a\\\\b"%)"},
      // Quotes and HTML characters as the encoder stores them.
      {R"(x"<&>)", R"(%"key":"x\\"\\u003c\\u0026\\u003e"%)"},
      // A clipped key ending inside a character is stored with \ufffd.
      {std::string("caf\xc3", 4), R"(%"key":"caf\\ufffd"%)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupePattern(c.key), c.pattern) << c.key;
}

TEST(NotifyPattern, LikeEscapeLeavesOtherCharacters) {
  EXPECT_EQ(likeEscape("quota_near"), R"(quota\_near)");
  // The escape character is itself escaped, so three characters become six; left bare, a backslash
  // would swallow the meaning of whatever follows it.
  EXPECT_EQ(likeEscape(R"(%_\)"), R"(\%\_\\)");
  EXPECT_EQ(likeEscape("abc-:. "), "abc-:. ");
}

TEST(NotifyTime, UtcTextIsDatabaseForm) {
  using namespace std::chrono;
  // A leap day with a one-digit minute and second, so the calendar and the zero padding are both
  // exercised.
  const sys_seconds t = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};
  EXPECT_EQ(utcText(t), "2024-02-29 23:05:09");
  // Sub-second parts are dropped, never rounded up.
  EXPECT_EQ(utcText(t + milliseconds{999}), "2024-02-29 23:05:09");
  EXPECT_EQ(utcText(sys_seconds{}), "1970-01-01 00:00:00");
}

TEST(NotifyTypes, AdminTypesInFixedOrder) {
  const std::string_view want[] = {"quota_exceeded",    "quota_near",      "backup_failed",
                                   "totp_disabled",     "login_new_country", "session_revoked",
                                   "update_available", "update_failed"};
  // Fatal on purpose: the loop below indexes want by the size of AllTypes, and a longer list would
  // read past its end.
  ASSERT_EQ(AllTypes.size(), std::size(want));
  for (size_t i = 0; i < AllTypes.size(); ++i) EXPECT_EQ(AllTypes[i], want[i]);
  for (std::string_view own : {"my_quota_exceeded", "my_quota_near", "share_upload", "share_infected"})
    EXPECT_EQ(std::find(AllTypes.begin(), AllTypes.end(), own), AllTypes.end()) << own;
}

TEST(NotifyParams, EncodedCompactInByteOrderWithGoEscaping) {
  // The keys are given out of order; the expected text has them sorted.
  Params p{{"used_mb", 950}, {"name", "a<b>&c"}, {"limit_mb", 1000}, {"key", "quota-near:a_b"}};
  EXPECT_EQ(json::Compact(p),
            R"({"key":"quota-near:a_b","limit_mb":1000,"name":"a\u003cb\u003e\u0026c","used_mb":950})");
}

TEST(InboxParams, DecodesObjectsOnly) {
  // Keys of the nested object are sorted too, while array elements keep their order.
  auto p = decodeParams(R"({"z":1,"a":{"y":"x","b":[true,null,1.5]},"key":"k"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(json::Compact(*p), R"({"a":{"b":[true,null,1.5],"y":"x"},"key":"k","z":1})");

  // Some of these are valid JSON but no object, such as null and 12; the one ending in x has text
  // after a complete object.
  for (const char* bad : {"", "null", "[1,2]", "\"x\"", "{", "{\"a\":1} x", "12"})
    EXPECT_FALSE(decodeParams(bad).has_value()) << bad;
}

TEST(InboxChecks, PanelThenUsernameThenID) {
  struct Case {
    std::string panel, username;
    std::string key;  // empty: accepted
  };
  const Case cases[] = {
      {"admin", "alice", ""},
      {"user", "bob", ""},
      {"Admin", "alice", "invalid_panel"},
      {"api", "", "invalid_panel"},  // panel is checked before the username
      {"", "alice", "invalid_panel"},
      {"user", "", "username_required"},
  };
  for (const auto& c : cases) {
    auto st = CheckInbox({.panel = c.panel, .username = c.username});
    if (c.key.empty()) {
      EXPECT_TRUE(st.has_value()) << c.panel << "/" << c.username;
      continue;
    }
    // error() may be read only when there is no value, so this has to stop the test.
    ASSERT_FALSE(st.has_value()) << c.panel << "/" << c.username;
    ASSERT_TRUE(st.error().app().has_value());
    EXPECT_EQ(st.error().app()->code, "validation_error");
    EXPECT_EQ(st.error().app()->key, c.key);
  }
  auto bad = CheckInbox({.panel = "x", .username = "a"});
  EXPECT_EQ(bad.error().message(), "--panel must be \"admin\" or \"user\"");

  EXPECT_TRUE(CheckID("abc").has_value());
  auto noID = CheckID("");
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().app()->key, "id_required");
  EXPECT_EQ(noID.error().message(), "--id is required");
}

}  // namespace
}  // namespace pelmora::notify
