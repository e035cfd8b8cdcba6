/*
 * Checks header fields, address splitting, status phrases, and the formatting, parsing and caching
 * of HTTP dates against fixed expected texts. The cases share no state and can run in any order.
 * Dates are tested twice over: one known moment in its three written forms, then a sweep compared
 * with the C library. The cache is driven with chosen times, so its count of formatted texts is
 * exact.
 */
#include "internal/gateway/http/message.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "internal/gateway/http/date.h"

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
  // Two fields are left of three: set has dropped the second X-Forwarded-For. ASSERT stops here on
  // a wrong size, before the index below.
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
  // An unbracketed IPv6 address stays whole: cutting at its last colon would take "9" for a port.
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
  // The 900 ms are dropped, not rounded up to :38.
  EXPECT_EQ(httpDate(t + std::chrono::milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto p = parseHttpDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  // A zone other than GMT, a day past the month's end and an unknown month each give nothing.
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 32 Nov 1994 08:49:37 GMT",
                        "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_FALSE(parseHttpDate(s)) << s;
}

// The formatter without gmtime against the C library's calendar, over the
// days where a hand-written calendar goes wrong: leap days, century years,
// year ends, before the epoch (within the clock's range, 1678 to 2262).
TEST(HttpDate, AgreesWithGmtimeAcrossTheCalendar) {
  auto reference = [](std::time_t tt) {
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  // Among these are the last second of 28 February 1972, both ends of 29 February 2000, and the
  // seconds on either side of midnight after 28 February 2100, which is no leap year.
  for (std::time_t tt : {std::time_t{0}, std::time_t{-1}, std::time_t{-86400 * 365}, std::time_t{68169599},
                         std::time_t{951782400}, std::time_t{951868799}, std::time_t{978307199}, std::time_t{4107542399},
                         std::time_t{4107542400}})
    EXPECT_EQ(httpDate(std::chrono::system_clock::from_time_t(tt)), reference(tt)) << tt;
  // A week plus 3,671 seconds a step shifts the time of day as well as the date, through to the
  // end of 2099.
  for (std::time_t tt = 0; tt < std::time_t{4102444800}; tt += 86400 * 7 + 3671)
    ASSERT_EQ(httpDate(std::chrono::system_clock::from_time_t(tt)), reference(tt)) << tt;
}

// A cached Date must change at the second boundary and not before: an
// answer of 08:49:38 stamped 08:49:37 is the fault this guards.
TEST(DateCache, FormatsOncePerSecond) {
  const auto t = std::chrono::system_clock::from_time_t(784111777);
  DateCache cache;
  EXPECT_EQ(cache.at(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.at(t + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.formatted(), 1u);
  // One second on is a new text, so the count goes from 1 to 2.
  EXPECT_EQ(cache.at(t + std::chrono::seconds(1)), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.formatted(), 2u);
  // A clock set back is served too, not the newer text kept.
  EXPECT_EQ(cache.at(t - std::chrono::milliseconds(1)), "Sun, 06 Nov 1994 08:49:36 GMT");
  EXPECT_EQ(cache.at(t + std::chrono::hours(24 * 365)), "Mon, 06 Nov 1995 08:49:37 GMT");
  // Two more than before: the step back and the jump of a year each formatted once.
  EXPECT_EQ(cache.formatted(), 4u);
  // This thread's cache tells the time of now.
  const std::string before = httpDate(std::chrono::system_clock::now());
  const std::string got(httpDateNow());
  const std::string after = httpDate(std::chrono::system_clock::now());
  // The second may turn between the calls, so a match with either side will do.
  EXPECT_TRUE(got == before || got == after) << got;
}

}  // namespace
}  // namespace pelmora::gateway::http
