/*
 * Pins the destination rules at two levels: tables of text run straight through the validators,
 * then socket addresses and real send calls run into the connection guard. The URL, header and
 * e-mail tables compare exact failure texts, so rewording a message in the checks means changing
 * it here too. The last two tests go through sendHTTP and sendMail because the validators do not
 * resolve names and so cannot show that a connection is refused.
 */
#include "internal/webhook/checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "internal/webhook/send.h"

namespace pelmora::webhook {
namespace {

TEST(Blocked, AddressClasses) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},   {"::1", true},
      {"0.0.0.0", true},         {"::", true},            {"169.254.169.254", true},
      {"fe80::1", true},         {"224.0.0.1", true},     {"ff02::1", true},
      {"239.1.2.3", true},       {"ff05::2", true},       {"10.8.0.1", true},
      {"10.8.0.255", true},      {"fd42:42:42::1", true}, {"fd42:42:42:0:ffff::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.8.0.7", true},
      {"10.9.0.1", false},       {"10.8.1.1", false},     {"192.168.1.10", false},
      {"172.16.0.1", false},     {"fd42:42:43::1", false}, {"fc00::1", false},
      {"192.0.2.1", false},      {"2001:db8::1", false},  {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    auto ip = netutil::ParseIP(c.ip);
    // Leaves the test before the dereference below when a row's text does not parse as an address.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(Blocked(*ip), c.blocked) << c.ip;
  }
}

TEST(ValidURL, Table) {
  const std::string scheme = "the URL must be http:// or https:// with a host and no credentials";
  const std::string internal = "this address cannot be called from the panel";
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"https://example.org/hook", ""},
      {"HTTPS://example.org/hook", ""},
      {"http://example.org:8080/a?b=c#frag", ""},
      {"https://" + std::string(1987, 'a') + ".org/", ""},  // exactly 2000 bytes
      {"https://" + std::string(1988, 'a') + ".org/", "the URL is too long"},
      {"ftp://example.org/", scheme},
      {"http:///path", scheme},
      {"http://:80/", scheme},
      {"http://user@example.org/", scheme},
      {"http://user:pw@example.org/", scheme},
      {"example.org/hook", scheme},
      {"http://exa mple.org/", scheme},
      {"http://example.org/\n", scheme},
      {"http://[::1]/", internal},
      {"http://[::1]:8080/", internal},
      {"http://127.0.0.1/", internal},
      {"http://127.0.0.1:9000/x", internal},
      {"http://[::ffff:127.0.0.1]/", internal},
      {"http://169.254.169.254/latest", internal},
      {"http://0.0.0.0/", internal},
      {"http://224.0.0.1/", internal},
      {"http://10.8.0.1/", internal},
      {"http://[fd42:42:42::1]/", internal},
      {"http://[fe80::1%25eth0]/", internal},
      {"http://10.9.0.1/", ""},
      {"http://192.168.1.10/", ""},
      {"http://[fd42:42:43::1]/", ""},
      // Numeric forms a resolver turns into 127.0.0.1 are names here: the
      // connection guard stops them (GuardStopsNumericLoopbackForms).
      {"http://2130706433/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://0x7f.1/", ""},
      {"http://localhost/", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidURL(c.url);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.url.substr(0, 60) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.url.substr(0, 60);
      EXPECT_EQ(st.error().message(), c.err) << c.url.substr(0, 60);
    }
  }
}

TEST(ValidHeader, Table) {
  struct Case {
    std::string name, value, err;
  };
  // The limits are 100 bytes for a name and 1000 for a value, each tested at the limit and one
  // above. Names that steer the message framing or the connection are refused in any letter case,
  // as "HOST" and "content-length" show. The NUL row passes its length, 3, because a plain literal
  // would end at "a" and be a valid value.
  const Case cases[] = {
      {"", "anything\r\n", ""},
      {"X-Token", "abc", ""},
      {"x-token", "", ""},
      {std::string(100, 'a'), "v", ""},
      {std::string(101, 'a'), "v", "invalid header name"},
      {"X_Token", "v", "invalid header name"},
      {"X Token", "v", "invalid header name"},
      {"Content-Type", "text/plain", "invalid header name"},
      {"HOST", "x", "invalid header name"},
      {"content-length", "1", "invalid header name"},
      {"Transfer-Encoding", "chunked", "invalid header name"},
      {"Connection", "close", "invalid header name"},
      {"Upgrade", "h2c", "invalid header name"},
      {"X-Token", std::string(1000, 'v'), ""},
      {"X-Token", std::string(1001, 'v'), "invalid header value"},
      {"X-Token", "a\r\nX-Evil: 1", "invalid header value"},
      {"X-Token", "a\nb", "invalid header value"},
      {"X-Token", std::string("a\0b", 3), "invalid header value"},
  };
  for (const auto& c : cases) {
    auto st = ValidHeader(c.name, c.value);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST(ValidEmail, Table) {
  struct Case {
    std::string addr;
    bool ok;
  };
  // Only the bare address form passes: display names, angle brackets, comments, lists and
  // surrounding blanks are refused even where a mail header would permit them. A line break must
  // fail because the text after it could become a header of its own, as in the Bcc row.
  const Case cases[] = {
      {"ops@example.org", true},
      {"first.last+tag@sub.example.org", true},
      {"Ops <ops@example.org>", false},
      {"<ops@example.org>", false},
      {"ops@example.org (ops)", false},
      {" ops@example.org", false},
      {"ops@example.org\r\nBcc: x@y.org", false},
      {"ops@example.org\n", false},
      {"a@b.org, c@d.org", false},
      {"no-at-sign", false},
      {"", false},
      {std::string(243, 'a') + "@example.org", true},  // 255 bytes
      {std::string(244, 'a') + "@example.org", false},  // 256 bytes
  };
  for (const auto& c : cases) {
    auto st = ValidEmail(c.addr);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.addr.substr(0, 40);
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid e-mail address");
    }
  }
}

TEST(Guard, MappedAddressIsReportedAsIPv4) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr), 1);
  auto why = guardAddress(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "connections to 127.0.0.1 are not allowed");

  // The same structure is reused with only its address replaced, so the different verdict comes
  // from the address alone.
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &sa.sin6_addr), 1);
  EXPECT_FALSE(guardAddress(reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

// Names that pass ValidURL but resolve to the machine itself: the guard
// refuses them before anything is sent, and the attempt names the address.
TEST(Guard, StopsNumericLoopbackForms) {
  for (const char* url : {"http://2130706433/x", "http://0177.0.0.1/x", "http://0x7f.1/x", "http://localhost/x"}) {
    ASSERT_TRUE(ValidURL(url)) << url;
    const Outcome o = sendHTTP({.url = url, .method = "POST"}, "quota_exceeded", {});
    ASSERT_FALSE(o.ok()) << url;
    // Status 0 means that no HTTP response was received.
    EXPECT_EQ(o.status, 0);
    const std::string& msg = o.err->message();
    EXPECT_TRUE(msg.starts_with("request failed: ")) << msg;
    EXPECT_TRUE(msg.find("are not allowed") != std::string::npos) << url << ": " << msg;
    if (std::string_view(url) != "http://localhost/x") {
      EXPECT_NE(msg.find("connections to 127.0.0.1 are not allowed"), std::string::npos) << msg;
    }
  }
}

// The whole message is compared, so a plain "connection refused" from a closed port would not
// satisfy it, and the outcome does not depend on a mail server running here. For IPv6 the endpoint
// has brackets before its port, while the guard's part names the bare address.
TEST(Guard, RelayOnLoopbackIsRefusedAtConnect) {
  auto st = sendMail({.host = "127.0.0.1", .port = 25, .enc = "none", .from = "a@b.org", .to = "c@d.org"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connecting to 127.0.0.1:25: connections to 127.0.0.1 are not allowed");
  auto v6 = sendMail({.host = "::1", .port = 587, .enc = "starttls", .from = "a@b.org", .to = "c@d.org"});
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "connecting to [::1]:587: connections to ::1 are not allowed");
}

}  // namespace
}  // namespace pelmora::webhook
