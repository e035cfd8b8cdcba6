// The outgoing client against a server of the test's own on loopback: the
// options each caller picks (the address guard, redirects, the body).
#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/gateway/hosttest_util.h"

namespace pelmora::httpclient {
namespace {

namespace http = gateway::http;
using http::hosttest::RunningServer;

// "/hop/N" sends the client to "/hop/N-1" down to "/hop/0", which answers
// "arrived"; "/ftp" sends it to an FTP URL; "/big" answers 64 bytes.
http::Handler hops(std::atomic<int>& hits) {
  return [&hits](http::ResponseWriter& w, http::Request& r) {
    hits++;
    if (r.path.starts_with("/hop/")) {
      const int n = std::stoi(r.path.substr(5));
      if (n == 0) {
        w.writeString("arrived");
        return;
      }
      w.header().set("Location", "/hop/" + std::to_string(n - 1));
      w.writeHeader(302);
      return;
    }
    if (r.path == "/ftp") {
      w.header().set("Location", "ftp://127.0.0.1/file");
      w.writeHeader(302);
      return;
    }
    w.writeString(std::string(64, 'b'));
  };
}

TEST(HTTPClient, OptionsOfTheCaller) {
  std::atomic<int> hits{0};
  RunningServer srv(hops(hits));
  ASSERT_TRUE(srv.ok());
  const Options webhook{};  // no redirects, headers only
  const Options release{.maxRedirects = 10, .maxBody = 1024};
  struct Case {
    const char* what;
    std::string path;
    Options opt;
    int status;  // 0: a failure
    std::string body;
    std::string error;  // the failure's beginning
  };
  const std::vector<Case> cases = {
      {"a redirect not followed is the answer", "/hop/2", webhook, 302, "", ""},
      {"ten redirects are followed", "/hop/10", release, 200, "arrived", ""},
      {"an eleventh is not", "/hop/11", release, 0, "", "request failed: "},
      {"a redirect to another scheme fails the call", "/ftp", release, 0, "", "request failed: "},
      {"a body over the most kept fails the call", "/big", Options{.maxBody = 10}, 0, "",
       "request failed: the answer's body is over 10 bytes"},
      {"a body within it is the answer's", "/big", release, 200, std::string(64, 'b'), ""},
  };
  for (const Case& c : cases) {
    auto got = Perform({.url = srv.url(c.path)}, c.opt);
    if (c.status == 0) {
      ASSERT_FALSE(got) << c.what << ": status " << got->status;
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.what << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->status, c.status) << c.what;
    EXPECT_EQ(got->body, c.body) << c.what;
  }
}

// The guard is asked before any connection is made, and its reason is what
// the caller reads.
TEST(HTTPClient, TheGuardRefusesBeforeConnecting) {
  std::atomic<int> hits{0};
  RunningServer srv(hops(hits));
  ASSERT_TRUE(srv.ok());
  int asked = 0;
  Options opt{.guard = [&asked](const sockaddr*, socklen_t) -> std::optional<std::string> {
    asked++;
    return "connections to 127.0.0.1 are not allowed";
  }};
  auto got = Perform({.url = srv.url("/hop/0")}, opt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("request failed: connections to 127.0.0.1 are not allowed (", 0), 0u)
      << got.error().message();
  EXPECT_GE(asked, 1);
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace pelmora::httpclient
