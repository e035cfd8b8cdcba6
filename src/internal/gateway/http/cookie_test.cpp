/*
 * Looks up "b" in a table of Cookie header lists; a missing cookie wants nullopt, a present but
 * empty one wants "".
 */
#include "internal/gateway/http/cookie.h"

#include <gtest/gtest.h>

namespace pelmora::gateway::http {
namespace {

TEST(Cookie, TheFirstCookieOfTheNameCounts) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"a=1; b=2"}, "2"},
      {{"b=first; b=second"}, "first"},
      {{"a=1", "b=from-second-header"}, "from-second-header"},
      {{"b=one", "b=two"}, "one"},
      {{"  b = spaced ;"}, "spaced"},
      {{"b=\"quoted\""}, "quoted"},
      {{"b="}, ""},
      {{"bb=1; B=2; xb=3"}, std::nullopt},
      {{"novalue; b=ok"}, "ok"},
  };
  for (const Case& c : cases) {
    Request r;
    // Each string becomes a Cookie header of its own, so two strings test the order across
    // headers.
    for (const auto& h : c.headers) r.headers.add("Cookie", h);
    EXPECT_EQ(cookieValue(r, "b"), c.want) << (c.headers.empty() ? "" : c.headers.front());
  }
}

}  // namespace
}  // namespace pelmora::gateway::http
