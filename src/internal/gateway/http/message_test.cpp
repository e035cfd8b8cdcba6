#include "internal/gateway/http/message.h"

#include <gtest/gtest.h>

namespace pelmora::gateway::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
  Headers h;
  h.add("X-Forwarded-For", "1.1.1.1");
  h.add("Content-Type", "text/plain");
  h.add("x-forwarded-for", "2.2.2.2");
  EXPECT_EQ(h.get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(h.values("x-forwarded-for"), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  h.set("X-Forwarded-For", "3.3.3.3");
  EXPECT_EQ(h.values("X-Forwarded-For"), std::vector<std::string>{"3.3.3.3"});
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "X-Forwarded-For") << "set keeps the field's place";
  h.del("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.get("Missing"), "");
  h.set("New", "v");
  EXPECT_EQ(h.fields().back().name, "New");
}

TEST(SplitHostPort, Forms) {
  struct Row {
    std::string in, host, port;
  };
  for (const Row& r : std::vector<Row>{{"1.2.3.4:80", "1.2.3.4", "80"},
                                       {"[2001:db8::9]:50000", "2001:db8::9", "50000"},
                                       {"[::1]", "::1", ""},
                                       {"2001:db8::9", "2001:db8::9", ""},
                                       {"1.2.3.4", "1.2.3.4", ""},
                                       {"", "", ""}}) {
    HostPort hp = splitHostPort(r.in);
    EXPECT_EQ(hp.host, r.host) << r.in;
    EXPECT_EQ(hp.port, r.port) << r.in;
  }
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(207), "Multi-Status");
  EXPECT_EQ(statusText(299), "");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(httpDate(t + std::chrono::milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto p = parseHttpDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT",
                        "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_FALSE(parseHttpDate(s)) << s;
}

}  // namespace
}  // namespace pelmora::gateway::http
