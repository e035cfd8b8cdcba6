/*
 * Checks how a request's client address is worked out behind proxies, which proxy headers reach a
 * handler, and when the key and the proxy list are read from disk again. The address tests build a
 * Request with from() and compare the string that comes back. The filter test wraps a handler that
 * copies the headers it received into a Seen. The cache tests share a fixture whose clock moves
 * only when a test advances it.
 */
#include "internal/gateway/http/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/gateway/http/response_recorder.h"
#include "support/scratch.h"

namespace pelmora::gateway::http {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::vector<netutil::Network>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.String());
  return out;
}

TEST(ParseProxyList, MappedPrefixMatchesItsIPv4Clients) {
  auto list = netutil::parseProxyList("::ffff:10.20.0.0/112\n");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(isTrusted(*netutil::ParseIP("10.20.3.4"), list));
  EXPECT_TRUE(isTrusted(*netutil::ParseIP("::ffff:10.20.3.4"), list));
  EXPECT_FALSE(isTrusted(*netutil::ParseIP("10.21.0.1"), list));
}

TEST(IsTrusted, NeverAcrossFamilies) {
  auto list = netutil::parseProxyList("10.0.0.0/8\n2001:db8::/32\n");
  EXPECT_TRUE(isTrusted(*netutil::ParseIP("10.1.2.3"), list));
  EXPECT_TRUE(isTrusted(*netutil::ParseIP("::ffff:10.1.2.3"), list));
  EXPECT_TRUE(isTrusted(*netutil::ParseIP("2001:db8::1"), list));
  EXPECT_FALSE(isTrusted(*netutil::ParseIP("11.0.0.1"), list));
  EXPECT_FALSE(isTrusted(*netutil::ParseIP("::a01:203"), list));
  EXPECT_FALSE(isTrusted(*netutil::ParseIP("2001:db9::1"), list));
}

Request from(std::string remote, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Request r;
  r.remoteAddr = std::move(remote);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(RealClient, FollowsOnlyTrustedProxies) {
  const auto list = netutil::parseProxyList("10.0.0.0/8\n2001:db8::/32\n");
  struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cf header wins", "10.0.0.5:443", {{"CF-Connecting-IP", " 198.51.100.4 "}, {"X-Forwarded-For", "203.0.113.9"}},
       "198.51.100.4"},
      {"cf header mapped", "10.0.0.5:443", {{"CF-Connecting-IP", "::ffff:198.51.100.4"}}, "198.51.100.4"},
      {"bad cf header falls back to the chain", "10.0.0.5:443",
       {{"CF-Connecting-IP", "nope"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"chain skips trusted hops", "10.0.0.5:443", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.7"}}, "203.0.113.9"},
      {"chain over two headers", "10.0.0.5:443",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}, {"X-Forwarded-For", "10.0.0.7"}}, "203.0.113.9"},
      {"the last untrusted hop, not the first", "10.0.0.5:443",
       {{"X-Forwarded-For", "198.51.100.1,203.0.113.9,10.0.0.7"}}, "203.0.113.9"},
      {"last element not an address", "10.0.0.5:443", {{"X-Forwarded-For", "203.0.113.9, garbage"}}, "10.0.0.5"},
      {"all hops trusted", "10.0.0.5:443", {{"X-Forwarded-For", "10.0.0.7, 10.9.9.9"}}, "10.0.0.5"},
      {"mapped hop", "10.0.0.5:443", {{"X-Forwarded-For", "::ffff:203.0.113.9"}}, "203.0.113.9"},
      {"no headers", "10.0.0.5:443", {}, "10.0.0.5"},
      {"untrusted peer ignores both", "192.0.2.1:5000",
       {{"CF-Connecting-IP", "198.51.100.4"}, {"X-Forwarded-For", "203.0.113.9"}}, "192.0.2.1"},
      {"trusted IPv6 proxy", "[2001:db8::1]:443", {{"X-Forwarded-For", "2001:db9::5"}}, "2001:db9::5"},
      {"peer without a port", "10.0.0.5", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"peer that is no address", "unix-socket", {{"X-Forwarded-For", "203.0.113.9"}}, "unix-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(realClient(from(c.remote, c.headers), list), c.want);
  }
  // Without a list nobody is a proxy.
  EXPECT_EQ(realClient(from("10.0.0.5:443", {{"CF-Connecting-IP", "198.51.100.4"}}), {}), "10.0.0.5");
}

TEST(RemoteOf, AddsThePortWithBracketsForIPv6) {
  const auto list = netutil::parseProxyList("10.0.0.0/8\n");
  EXPECT_EQ(remoteOf(from("[2001:db8::9]:50000"), list), "[2001:db8::9]:50000");
  EXPECT_EQ(remoteOf(from("192.0.2.1:50000"), list), "192.0.2.1:50000");
  EXPECT_EQ(remoteOf(from("10.0.0.5:50000", {{"X-Forwarded-For", "2001:db8::9"}}), list), "[2001:db8::9]:50000");
  EXPECT_EQ(remoteOf(from("10.0.0.5:50000", {{"X-Forwarded-For", "203.0.113.9"}}), list), "203.0.113.9:50000");
  EXPECT_EQ(remoteOf(from("192.0.2.1"), list), "192.0.2.1");
}

struct Seen {
  bool called = false;
  Headers headers;
};

Handler recordInto(Seen& seen) {
  return [&seen](ResponseWriter&, Request& r) {
    seen.called = true;
    seen.headers = r.headers;
  };
}

TEST(FromNginx, StripsTrustHeadersWithoutTheKey) {
  struct Case {
    const char* name;
    std::string key;  // what proxyKey gives
    std::optional<std::string> sent;
    bool keeps;  // X-Real-IP and X-Pelmora-Space reach the handler
  };
  // The wrong keys differ in the last byte only, stop early or run on, so comparing just the
  // common length would let one through.
  const std::vector<Case> cases = {
      {"right key", "s3cret-key", "s3cret-key", true},
      {"wrong key", "s3cret-key", "s3cret-kez", false},
      {"shorter key", "s3cret-key", "s3cret", false},
      {"longer key", "s3cret-key", "s3cret-key2", false},
      {"no header", "s3cret-key", std::nullopt, false},
      {"empty key file, empty header", "", "", false},
      {"empty key file, no header", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Handler h = FromNginx(recordInto(seen), [&] { return c.key; });
    Request r = from("127.0.0.1:40000", {{"X-Real-IP", "203.0.113.9"}, {"X-Pelmora-Space", "admin"},
                                          {"Cookie", "pelmora_files=x"}});
    if (c.sent) r.headers.add("X-Pelmora-Proxy", *c.sent);
    ResponseRecorder w;
    h(w, r);
    // Ends the test if the handler did not run: seen.headers would be empty and the checks for
    // absent headers would pass for nothing.
    ASSERT_TRUE(seen.called);
    // The key header is dropped on a match too, so the key does not travel on to the handler.
    EXPECT_FALSE(seen.headers.has("X-Pelmora-Proxy"));
    EXPECT_EQ(seen.headers.has("X-Real-IP"), c.keeps);
    EXPECT_EQ(seen.headers.has("X-Pelmora-Space"), c.keeps);
    EXPECT_EQ(seen.headers.get("Cookie"), "pelmora_files=x");
    EXPECT_EQ(w.code, 0) << "the filter never answers by itself";
  }
}

TEST(ClientIP, HeaderThenPeerThenZero) {
  EXPECT_EQ(clientIP(from("127.0.0.1:4000", {{"X-Real-IP", " 203.0.113.9 "}})), "203.0.113.9");
  EXPECT_EQ(clientIP(from("127.0.0.1:4000", {{"X-Real-IP", "::ffff:203.0.113.9"}})), "203.0.113.9");
  EXPECT_EQ(clientIP(from("127.0.0.1:4000", {{"X-Real-IP", "2001:DB8::1"}})), "2001:db8::1");
  EXPECT_EQ(clientIP(from("127.0.0.1:4000")), "127.0.0.1");
  EXPECT_EQ(clientIP(from("[::1]:4000")), "::1");
  EXPECT_EQ(clientIP(from("127.0.0.1:4000", {{"X-Real-IP", "evil, 1.2.3.4"}})), "0.0.0.0");
  EXPECT_EQ(clientIP(from("")), "0.0.0.0");
}

class CacheFiles : public ::testing::Test {
 protected:
  void write(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement; a write after the time is set
    // below would change it again.
    std::ofstream(p, std::ios::trunc) << text;
    // A distinct modification time even on coarse clocks.
    static long bump = 0;
    // Braces evaluate left to right, so ++bump comes before the second read and both times match:
    // the first call gives 1700000001 twice.
    timespec t[2] = {{1700000000 + ++bump, 0}, {1700000000 + bump, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  support::Scratch scratch_{"pelmora-proxy"};
  fs::path dir_ = scratch_.root();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // The lambda reads now_ through this on each call, so pass() also affects a cache built earlier;
  // that cache must not outlive the fixture.
  CacheClock clock() {
    return [this] { return now_; };
  }
  void pass(std::chrono::seconds d) { now_ += d; }
};

TEST_F(CacheFiles, ProxyKeyIsReadAgainAfterTheInterval) {
  const fs::path key = dir_ / "key";
  write(key, "  first-key\n");
  ProxyKeyCache cache(key.string(), std::chrono::seconds(30), clock());
  EXPECT_EQ(cache.get(), "first-key");
  write(key, "second-key");
  // 29 seconds after the first read is still inside the 30 second interval; the 2 more below make
  // 31, and the next get reads the file again.
  pass(std::chrono::seconds(29));
  EXPECT_EQ(cache.get(), "first-key") << "cached within the interval";
  pass(std::chrono::seconds(2));
  EXPECT_EQ(cache.get(), "second-key");
  fs::remove(key);
  pass(std::chrono::seconds(31));
  EXPECT_EQ(cache.get(), "") << "no file, no key";
}

// A missing file is remembered like any other result: the list written after the first get stays
// unseen at 29 seconds and shows at 31.
TEST_F(CacheFiles, TrustedProxiesFollowTheFile) {
  const fs::path file = dir_ / "trusted-proxies";
  TrustedProxiesCache cache(file.string(), std::chrono::seconds(30), clock());
  EXPECT_TRUE(cache.get().empty()) << "a missing file trusts nobody";
  write(file, "10.0.0.0/8\n");
  pass(std::chrono::seconds(29));
  EXPECT_TRUE(cache.get().empty()) << "cached within the interval";
  pass(std::chrono::seconds(2));
  EXPECT_EQ(texts(cache.get()), std::vector<std::string>{"10.0.0.0/8"});
  write(file, "192.0.2.0/24\n");
  pass(std::chrono::seconds(31));
  EXPECT_EQ(texts(cache.get()), std::vector<std::string>{"192.0.2.0/24"});
  fs::remove(file);
  pass(std::chrono::seconds(31));
  EXPECT_TRUE(cache.get().empty());
}

// The values are repeated as literals, so a changed default fails here.
TEST(ProxyPaths, ProductionDefaults) {
  EXPECT_EQ(ProxyKeyPath, "/tarnvale/pelmora/config/hlchk-buhks-pdp");
  EXPECT_EQ(TrustedProxiesPath, "/tarnvale/pelmora/config/trusted-proxies");
  EXPECT_EQ(DefaultProxyCacheInterval, std::chrono::seconds(30));
}

}  // namespace
}  // namespace pelmora::gateway::http
