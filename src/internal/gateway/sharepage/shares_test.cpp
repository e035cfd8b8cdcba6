/*
 * Checks the public share pages, from single helpers up to whole requests. Pure pieces are called
 * directly with tables of input and expected output, while the routes go through ShareFixture,
 * whose serve() passes a method, target, headers and body to the handler and returns the recorded
 * answer. A test first writes files under f.storage and registers links with addLink, then adjusts
 * the link it gets back, and only then serves requests. Results are judged by the answer together
 * with the side effects: the download counter, the events, the auth log and the failure window.
 * Expiry and window tests move an injected clock instead of waiting.
 */
#include "internal/gateway/sharepage/shares.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/bcrypt/bcrypt.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/sharepage/cookie.h"
#include "internal/gateway/sharepage/render.h"
#include "internal/gateway/sharepage/texts.h"
#include "support/deep_tree.h"
#include "support/gateway/sharepage_fixture.h"
#include "support/peak_memory.h"
#include "support/slow_reader.h"

namespace pelmora::gateway::sharepage {
namespace {

using testsupport::ShareFixture;
using namespace std::chrono_literals;

// The length lies inside the 20 to 128 characters the router accepts, with room for the suffixes
// tests append: kToken + "1" is 41 characters long and names a separate link.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd";  // 40 characters

// The folder page of TheFolderPageOfAHugeFolderHoldsLittleWhileItsClientReads,
// as it was built whole.
constexpr size_t kHugeFolderPageBytes = 33406425;
// The digest is taken of the English page with a fixed nonce, so a change to that page's markup,
// texts or row format needs a new digest here, and a new byte count above if the length moves too.
constexpr std::string_view kHugeFolderPageSHA256 = "9646dfa58231df5d21ae338d272a9610b252bb895a169a3186668566ef8c2d0b";

// A file that does not exist yet gives an empty string, because nothing can be read from the
// unopened stream. Tests can therefore take the log's state before the first failure was ever
// written.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline characters, so a last line without its newline is not counted. The log checks
// compare counts or take only the text added since an earlier read.
size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// --- small pure pieces -------------------------------------------------------

TEST(SharePage, PickLang) {
  // The first supported language in the order of the header wins and q values are ignored: "de-DE,
  // fr;q=0.1, en;q=0.9" gives "fr" although "en" has the higher weight. Region suffixes, case and
  // blanks do not matter, and a header without a supported language falls back to "en".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de-DE, fr;q=0.1, en;q=0.9", "fr"}, {"en-GB,fr", "en"}, {"es", "en"}, {"", "en"},
      {"FR-ca", "fr"}, {" fr ; q=1", "fr"}, {"xx, EN", "en"}, {"de,es;q=0.5", "en"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(pickLang(header), want) << header;
}

TEST(SharePage, HumanSize) {
  // Below 1024 the bytes are shown whole; from there on the value has one decimal in the largest
  // fitting unit, so 1536 / 1024 gives "1.5 KiB". UINT64_MAX is just under 16 times 2^60 and
  // rounds up to "16.0 EiB", which also checks that the units reach that far.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},          {512, "512 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},   {1048576, "1.0 MiB"},     {5368709120, "5.0 GiB"}, {1099511627776, "1.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

TEST(SharePage, SameHostAndStripPort) {
  // The colons inside an IPv6 literal must not be taken for the one before a port, so the brackets
  // decide. "[::1" has no closing bracket and comes back unchanged instead of being cut at a
  // colon.
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"[::1]:8080", "[::1]"}, {"[::1]", "[::1]"}, {"a.test:443", "a.test"}, {"a.test", "a.test"}, {"[::1", "[::1"},
  };
  for (const auto& [in, want] : strip) EXPECT_EQ(stripPort(in), want) << in;
  struct Case {
    std::string origin, host;
    bool same;
  };
  // Ports are dropped on both sides and case is ignored, so 8443 against 443 is still the same
  // host. An origin without a scheme is refused even when its text equals the host, and so is the
  // literal "null" that browsers send for an opaque origin.
  const std::vector<Case> cases = {
      {"https://files.example.test", "files.example.test", true},
      {"https://FILES.example.test:8443", "files.example.test:443", true},
      {"https://[2001:db8::1]:443", "[2001:db8::1]", true},
      {"null", "files.example.test", false},
      {"https://evil.test", "files.example.test", false},
      {"files.example.test", "files.example.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameHost(c.origin, c.host), c.same) << c.origin << " " << c.host;
}

TEST(SharePage, TextsHaveEveryKeyInBothLanguages) {
  for (std::string lang : {"fr", "en"}) {
    const TextTable& t = textsFor(lang);
    // The equal size together with the lookup of each key below means that a table can neither
    // lack a key nor carry an extra one, provided TextKeys lists no key twice.
    EXPECT_EQ(t.size(), TextKeys.size()) << lang;
    for (std::string_view k : TextKeys) EXPECT_FALSE(t.contains(k) ? t.find(k)->second.empty() : true) << lang << k;
  }
  EXPECT_EQ(textsFor("fr").at("shared_with_you"), "Fichiers partagés avec vous");
  EXPECT_EQ(textsFor("en").at("unavailable"), "This link is not available.");
}

TEST(SharePage, NonceIs22Base64URLCharacters) {
  std::string a = newNonce(), b = newNonce();
  // 16 bytes are 128 bits, which take 22 characters at 6 bits each when no padding is written.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

TEST(SharePage, ClientIP) {
  struct Case {
    std::string realIP, remote, want;
  };
  const std::vector<Case> cases = {
      {"", "192.0.2.1:5000", "192.0.2.1"},
      {" 198.51.100.7 ", "127.0.0.1:5000", "198.51.100.7"},
      {"::ffff:198.51.100.7", "127.0.0.1:5000", "198.51.100.7"},
      {"2001:DB8::1", "127.0.0.1:5000", "2001:db8::1"},
      {"not an address", "127.0.0.1:5000", "0.0.0.0"},
      {"", "[2001:db8::2]:5000", "2001:db8::2"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remoteAddr = c.remote;
    // An empty realIP in the table stands for a request without the header, not for one with an
    // empty value.
    if (!c.realIP.empty()) r.headers.set("X-Real-IP", c.realIP);
    EXPECT_EQ(http::clientIP(r), c.want) << c.realIP << " " << c.remote;
  }
}

// --- the failure window ----------------------------------------------------

TEST(FailureWindow, FiveFailuresWithinTenMinutes) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  auto now = t0;
  // The window asks this lambda for the time, and it captures now by reference, so assigning to
  // now is what moves the window's clock.
  FailureWindow w([&] { return now; });
  const std::string k = failureKey("192.0.2.1", kToken);
  // The failures land at t0, t0+1 and so on to t0+4. Each pass checks before it notes, so the
  // fifth pass sees only four failures and is still let through; the limit bites from the sixth
  // check on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(w.tooManyFailures(k)) << i;
    now = t0 + std::chrono::seconds(i);
    w.noteFailure(k);
  }
  now = t0 + 599s;  // the first failure is 599 s old: still counted
  EXPECT_TRUE(w.tooManyFailures(k));
  now = t0 + 600s;  // 600 s old: gone, four remain
  EXPECT_FALSE(w.tooManyFailures(k));
  now = t0 + 604s;  // the fifth is 600 s old: the key is gone
  EXPECT_FALSE(w.tooManyFailures(k));
  // The check itself removes a key whose failures have all expired, so a client that never returns
  // a failure does not keep its entry once it is looked up again.
  EXPECT_EQ(w.size(), 0u);
}

// Checks once stored an empty list per new key, so visits from many
// addresses grew the table without bound.
TEST(FailureWindow, ChecksStoreNothing) {
  FailureWindow w;
  for (int i = 0; i < 30000; ++i)
    EXPECT_FALSE(w.tooManyFailures(failureKey("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), kToken)));
  EXPECT_EQ(w.size(), 0u);
}

TEST(FailureWindow, ANoteOverTheCapStartsAfresh) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  FailureWindow w([&] { return now; });
  const std::string watched = "watched";
  // This key holds five failures and is blocked. With the 19999 keys of the next loop the table
  // has exactly 20000, and as the clock stands still none of them can expire and make room.
  for (int i = 0; i < 5; ++i) w.noteFailure(watched);
  for (int i = 0; i < 19999; ++i) w.noteFailure("k" + std::to_string(i));
  ASSERT_EQ(w.size(), 20000u);
  w.noteFailure("one more");  // 20,000 keys: not over the cap yet
  ASSERT_EQ(w.size(), 20001u);
  EXPECT_TRUE(w.tooManyFailures(watched));
  w.noteFailure("the reset");  // over the cap: the table starts afresh
  // The size is tested before the new failure is stored, so after the reset the table holds just
  // that failure. The blocked key is forgotten with the others.
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(w.tooManyFailures(watched));
}

// Only expired lists over the cap: they are dropped, the recent ones stay.
TEST(FailureWindow, ExpiredListsGoBeforeTheReset) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  auto now = t0;
  // The second argument is the cap, set to 100 so that a small loop can pass it. The 100 old keys
  // only reach the cap; "recent" makes 101, and a later note then finds the table over it.
  FailureWindow w([&] { return now; }, 100);
  // Notes made 700 s before t0 lie outside the 600 s window by the time the clock is put back to
  // t0, so they are the ones a clean-up may drop.
  now = t0 - 700s;
  for (int i = 0; i < 100; ++i) w.noteFailure("old" + std::to_string(i));
  now = t0;
  for (int i = 0; i < 5; ++i) w.noteFailure("recent");
  w.noteFailure("new");
  EXPECT_EQ(w.size(), 2u);
  EXPECT_TRUE(w.tooManyFailures("recent"));
}

// One key per address let an IPv6 client rotate through its /64.
TEST(FailureWindow, IPv6ClientsAreKeyedByTheir64) {
  // The two addresses agree in their first four groups, 2001:db8:1:2, which are the 64 bits used
  // for the key; the rest is ignored. IPv4 addresses are kept whole, so neighbours there have
  // separate keys.
  EXPECT_EQ(failureKey("2001:db8:1:2::1", kToken), failureKey("2001:db8:1:2:ffff::9", kToken));
  EXPECT_NE(failureKey("2001:db8:1:2::1", kToken), failureKey("2001:db8:1:3::1", kToken));
  EXPECT_TRUE(failureKey("2001:db8:1:2::1", kToken).starts_with("2001:db8:1:2::/64|"));
  EXPECT_NE(failureKey("192.0.2.1", kToken), failureKey("192.0.2.2", kToken));
  EXPECT_NE(failureKey("192.0.2.1", kToken), failureKey("192.0.2.1", kToken + "x"));
  // After the bar come 16 characters for a 40-character token, so the key does not contain the
  // token itself, yet the check above shows that a longer token gives another key.
  EXPECT_EQ(failureKey("192.0.2.1", kToken).size(), std::string("192.0.2.1|").size() + 16);
}

// --- the unlock cookie -----------------------------------------------------

TEST(UnlockCookie, TamperingIsRefused) {
  const std::string key = ShareFixture::Key, id = "abcdef12-0000-0000-0000-000000000000";
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  const int64_t exp = 1800000000 + 7200;
  const std::string good = sign(key, id, exp);
  std::string flipped = good;
  // A fixed replacement could equal the character already there and leave the value valid.
  // Choosing between '0' and '1' changes it in every case.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = good;
  // Upper-casing leaves the digits of the expiry and the dot as they are, so only letters in the
  // signature change and the refusal must come from the comparison of the signature.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    std::string name, value;
    bool valid;
  };
  // A value is the expiry in seconds, a dot and a signature that depends on the key, the link's ID
  // and the expiry. Raising the expiry by one while keeping the old signature fails for that
  // reason, as does a value signed for another ID. The expiry second itself is still valid; one
  // second later it is not.
  const std::vector<Case> cases = {
      {"good", good, true},
      {"expiring this second", sign(key, id, 1800000000), true},
      {"expired a second ago", sign(key, id, 1800000000 - 1), false},
      {"expiry digits changed", std::to_string(exp + 1) + good.substr(good.find('.')), false},
      {"signature changed", flipped, false},
      {"signature in capitals", upper, false},
      {"another link", sign(key, "ffffffff-0000-0000-0000-000000000000", exp), false},
      {"another key", sign("another key", id, exp), false},
      {"no dot", std::to_string(exp), false},
      {"not a number", "x" + good.substr(good.find('.')), false},
      {"cut", good.substr(0, good.size() - 1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValueValid(key, id, c.value, now), c.valid) << c.name;
  EXPECT_EQ(cookieName(id), "pelmora_share_abcdef12");
}

// --- the router ----------------------------------------------------------

TEST(Shares, EveryAnswerCarriesTheSecurityHeaders) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  f.write("docs/a.txt", "hello");
  // The four targets leave the handler by different ways: a token refused for its shape, a folder
  // page, a file and an unknown action. The headers must be the same on each of them.
  for (const std::string& target :
       std::vector<std::string>{"/s/short", "/s/" + kToken, "/s/" + kToken + "/get?p=a.txt", "/s/" + kToken + "/nope"}) {
    SCOPED_TRACE(target);
    auto a = f.serve("GET", target);
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.headers.get("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(a.headers.get("Referrer-Policy"), "same-origin");
    EXPECT_FALSE(a.headers.get("Cache-Control").empty());
    std::string csp = a.headers.get("Content-Security-Policy");
    std::smatch m;
    // The capture group holds the nonce that the script tags are compared with below, so a header
    // that does not match has to end the test here.
    ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src 'nonce-([A-Za-z0-9_-]{22})'")));
    EXPECT_NE(csp.find("default-src 'none'; style-src 'unsafe-inline'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'; base-uri 'none'"), std::string::npos);
    // Every inline script carries the answer's nonce.
    std::string body = a.body;
    // The iterator keeps a pointer to the regex, so it must be a named object that outlives the
    // loop and not a temporary.
    const std::regex script("<script([^>]*)>");
    for (std::sregex_iterator it(body.begin(), body.end(), script), end; it != end; ++it)
      EXPECT_EQ((*it)[1].str(), " nonce=\"" + m[1].str() + "\"");
  }
}

TEST(Shares, TokenShapes) {
  ShareFixture f;
  struct Case {
    size_t length;
    int status;
    bool noted;
  };
  for (Case c : {Case{19, 404, false}, Case{20, 404, true}, Case{128, 404, true}, Case{129, 404, false}}) {
    SCOPED_TRACE(c.length);
    // Each length makes a different token and so a different failure key, which lets the four
    // cases share one fixture and one client address without blocking each other.
    std::string token(c.length, 'q');
    std::string before = readFile(f.authLog);
    for (int i = 0; i < 7; ++i) {
      auto a = f.serve("GET", "/s/" + token);
      // A refused shape never reaches the window; an unknown token of a
      // good shape does from the sixth request on.
      EXPECT_EQ(a.code, c.noted && i >= 5 ? 429 : c.status) << i;
    }
    std::string after = readFile(f.authLog);
    // Seven requests of a refused shape write seven log lines. An unknown token of a good shape
    // writes five, because the 429 given to the sixth and seventh request is not logged as a
    // further failure.
    EXPECT_EQ(lines(after) - lines(before), c.noted ? 5u : 7u);
    EXPECT_NE(after.find(" auth_failed ip=192.0.2.10 reason=unknown_share\n"), std::string::npos);
  }
}

TEST(Shares, RoutesAndActions) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  f.write("docs/a.txt", "hello");
  struct Case {
    std::string method, target;
    int status;
  };
  // Without a password "unlock" is no action, "get" on a folder link needs p, and p on the page
  // itself must name a folder, so "?p=a.txt" is 404. Nine of these requests answer 404 in a row
  // and none becomes 429: a wrong path under a known token is not noted as a failure.
  const std::vector<Case> cases = {
      {"GET", "/s/" + kToken, 200},
      {"GET", "/s/" + kToken + "/", 200},
      {"HEAD", "/s/" + kToken, 200},
      {"GET", "/s/" + kToken + "/get?p=a.txt", 200},
      {"GET", "/s/" + kToken + "/get/extra?p=a.txt", 404},
      {"GET", "/s/" + kToken + "/get", 404},
      {"GET", "/s/" + kToken + "/get?p=missing", 404},
      {"GET", "/s/" + kToken + "/unlock", 404},
      {"POST", "/s/" + kToken + "/unlock", 404},
      {"PUT", "/s/" + kToken, 404},
      {"DELETE", "/s/" + kToken + "/zip", 404},
      {"GET", "/s/" + kToken + "?p=a.txt", 404},
      {"GET", "/s/" + kToken + "?p=../../docs/../nowhere", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(f.serve(c.method, c.target).code, c.status) << c.method << " " << c.target;
}

TEST(Shares, UnusableLinksAnswer410) {
  ShareFixture f;
  f.write("docs/a.txt", "x");
  f.addLink(kToken + "1", "docs").Enabled = false;
  // A default time_point is the start of the clock's epoch, so the link expired long ago.
  f.addLink(kToken + "2", "docs").ExpiresAt = std::chrono::system_clock::time_point{};
  auto& ex = f.addLink(kToken + "3", "docs");
  // The limit is reached both in the link's own numbers and in the fixture's counter, so the two
  // sources agree that no download is left.
  ex.MaxDownloads = 2;
  ex.Downloads = 2;
  f.counted[ex.ID] = 2;
  f.addLink(kToken + "4", "docs").AllowedIPs = "198.51.100.0/24";
  f.addLink(kToken + "5", "docs").AllowedIPs = "192.0.2.0/24";
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f.serve("GET", "/s/" + kToken + std::to_string(i)).code, 410) << i;
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "5").code, 200);
  // An unparsable X-Real-IP is 0.0.0.0, which the list does not hold.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "5", {{"X-Real-IP", "garbage"}}).code, 410);
  // The token was right in all of these requests, so a refusal for the link's state must not count
  // towards the limit on guessing.
  EXPECT_EQ(f.shares->failures().size(), 0u);
}

TEST(Shares, UploadLinksServeTheirPageAndPutOnly) {
  ShareFixture f;
  auto& l = f.addLink(kToken, "inbox", "upload");
  l.MaxFiles = 10;
  l.FilesCount = 3;
  l.MaxFileMB = 5;
  auto page = f.serve("GET", "/s/" + kToken);
  EXPECT_EQ(page.code, 200);
  // The page shows what is left and not what was used: 10 allowed minus 3 received gives "7 / 10".
  EXPECT_NE(page.body.find("7 / 10 files at most. 5 MB at most per file. </p>"), std::string::npos);
  EXPECT_EQ(f.serve("HEAD", "/s/" + kToken).code, 404);
  // "put" takes files by POST only; a body that is not multipart is a
  // bad request, answered before anything is reserved.
  auto put = f.serve("POST", "/s/" + kToken + "/put");
  EXPECT_EQ(put.code, 400);
  EXPECT_EQ(put.body, "{\"error\":\"bad_request\",\"success\":false}\n");
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/put").code, 404);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get").code, 404);
}

TEST(Shares, PostsFromAnotherOrigin) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  f.write("docs/a.txt", "x");
  const std::string zip = "/s/" + kToken + "/zip";
  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Each call copies the base headers, so an Origin from one request does not leak into the next.
  // An empty argument sends no Origin at all, and such a POST is accepted; only a header that is
  // present and names another host is refused.
  auto withOrigin = [&](std::string origin) {
    auto h = form;
    if (!origin.empty()) h.push_back({"Origin", origin});
    return f.serve("POST", zip, h, "f=a.txt");
  };
  auto null = withOrigin("null");
  EXPECT_EQ(null.code, 403);
  EXPECT_EQ(null.body, "forbidden\n");
  EXPECT_EQ(withOrigin("https://evil.test").code, 403);
  EXPECT_EQ(withOrigin("https://files.example.test").code, 200);
  EXPECT_EQ(withOrigin("").code, 200);
}

// --- the password gate -------------------------------------------------------

class Gate : public ::testing::Test {
 protected:
  // Both links show the same folder but have different passwords, so a cookie or a failure that
  // crosses from one to the other shows up as tied to the folder and not to the link.
  void SetUp() override {
    f.write("docs/a.txt", "hello");
    // 4 is the lowest cost bcrypt allows and keeps the hashing done before each test short.
    auto hash = bcrypt::Hash("s3cret pass", 4);
    ASSERT_TRUE(hash);
    f.addLink(kToken, "docs").PasswordHash = *hash;
    auto other = bcrypt::Hash("other", 4);
    f.addLink(kToken + "X", "docs").PasswordHash = *other;
  }
  // The body is form-encoded, so "s3cret+pass" arrives as "s3cret pass". The address goes into
  // X-Real-IP, which lets one test play several clients with separate failure counts.
  ShareFixture::Answer unlock(const std::string& body, const std::string& ip = "192.0.2.10",
                              const std::string& token = kToken) {
    return f.serve("POST", "/s/" + token + "/unlock",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Real-IP", ip}}, body);
  }
  ShareFixture f;
};

TEST_F(Gate, TheRightPasswordGivesTheCookieForThisLinkOnly) {
  EXPECT_EQ(f.serve("GET", "/s/" + kToken).code, 401);
  auto ok = unlock("password=s3cret+pass");
  ASSERT_EQ(ok.code, 303);
  EXPECT_EQ(ok.headers.get("Location"), "/s/" + kToken);
  std::string set = ok.headers.get("Set-Cookie");
  const std::string name = cookieName(f.links[kToken].link.ID);
  ASSERT_TRUE(set.starts_with(name + "=")) << set;
  EXPECT_NE(set.find("; Path=/s/" + kToken + "; Expires="), std::string::npos) << set;
  EXPECT_TRUE(set.ends_with("; Secure; HttpOnly; SameSite=Strict")) << set;
  EXPECT_EQ(set.find("Max-Age"), std::string::npos);
  EXPECT_EQ(set.find("Domain"), std::string::npos);
  // Cutting at the first semicolon drops the attributes and leaves "name=value", the part a
  // browser sends back in its Cookie header.
  const std::string cookie = set.substr(0, set.find(';'));

  EXPECT_EQ(f.serve("GET", "/s/" + kToken, {{"Cookie", cookie}}).code, 200);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=a.txt", {{"Cookie", cookie}}).body, "hello");
  // Another link's cookie opens nothing here, even under this link's name.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "X", {{"Cookie", cookie}}).code, 401);
  std::string value = cookie.substr(cookie.find('=') + 1);
  // Here the first link's value is sent under the second link's cookie name, so the name matches
  // and only the link ID inside the signature can cause the refusal.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "X", {{"Cookie", cookieName(f.links[kToken + "X"].link.ID) + "=" + value}}).code,
            401);
  // With a valid cookie, "unlock" is no action.
  EXPECT_EQ(unlock("password=s3cret+pass").code, 303);
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/unlock", {{"Cookie", cookie}}).code, 404);
  // Two hours later the cookie is no longer good.
  f.clock += 7201s;
  // 7200 s are two hours, and the last second still counts as valid, so 7201 s is the first whole
  // second at which the cookie fails.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken, {{"Cookie", cookie}}).code, 401);
  // Only wrong passwords are slowed down; the two correct ones above caused no pause.
  EXPECT_EQ(f.sleeps, 0);
}

TEST_F(Gate, WrongPasswordsAreLoggedNotedAndPaced) {
  std::string before = readFile(f.authLog);
  auto first = f.serve("GET", "/s/" + kToken);
  EXPECT_EQ(first.code, 401);
  EXPECT_EQ(first.body.find("Wrong password."), std::string::npos);
  // An empty form, a missing field, a broken escape and a body over the 1 MiB form limit all count
  // as a wrong password, with the same page, pause, log line and event. Otherwise malformed forms
  // would be attempts that cost nothing.
  const std::vector<std::string> wrongs = {
      "password=nope", "", "other=s3cret+pass", "password=%zz",
      "password=" + std::string(1048576, 'x'),  // past the form cap: unreadable
  };
  for (const std::string& body : wrongs) {
    auto a = unlock(body);
    EXPECT_EQ(a.code, 401);
    EXPECT_NE(a.body.find("Wrong password."), std::string::npos);
  }
  EXPECT_EQ(f.sleeps, 5);
  // The log is only appended to, so skipping its earlier length leaves just the lines these five
  // attempts wrote.
  std::string log = readFile(f.authLog).substr(before.size());
  EXPECT_EQ(lines(log), 5u);
  EXPECT_NE(log.find(" auth_failed ip=192.0.2.10 reason=invalid_share_password\n"), std::string::npos);
  auto events = f.events->events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Action, "login_failed");
  EXPECT_EQ(events[0].Source, "share");
  EXPECT_EQ(events[0].Path, "/docs");
  // The event carries the first eight characters of the link's ID and not the token, so reading
  // the events does not give access to the link.
  EXPECT_EQ(events[0].Login, f.links[kToken].link.ID.substr(0, 8));
  EXPECT_TRUE(events[0].Failed);
  // The sixth request of that address for that link: 429, even with the
  // right password; another address, and another link, are served.
  EXPECT_EQ(unlock("password=s3cret+pass").code, 429);
  // The block covers plain page views of this link too, not just further passwords.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken).code, 429);
  EXPECT_EQ(unlock("password=s3cret+pass", "192.0.2.11").code, 303);
  EXPECT_EQ(unlock("password=other", "192.0.2.10", kToken + "X").code, 303);
  // The password in the query is not the form.
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/unlock?password=s3cret+pass", {{"X-Real-IP", "192.0.2.12"}}).code, 401);
}

TEST_F(Gate, AnIPv6ClientCannotRotateThroughIts64) {
  // ::1 to ::5 are different addresses in one /64, so their failures add up under one key. Each
  // still gets 401, since the check before the fifth attempt has seen four. The address ::99 was
  // never used, yet is refused as the sixth.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(unlock("password=x", "2001:db8:5:6::" + std::to_string(i)).code, 401);
  EXPECT_EQ(unlock("password=s3cret+pass", "2001:db8:5:6::99").code, 429);
  EXPECT_EQ(unlock("password=s3cret+pass", "2001:db8:5:7::1").code, 303);
}

// --- downloads ---------------------------------------------------------------

TEST(Downloads, WhatIsCounted) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  f.write("docs/a.bin", std::string(1000, 'z'));
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool counted;
  };
  const std::string past = "Mon, 01 Jan 2001 00:00:00 GMT";
  // A GET counts when its answer holds byte 0 of the file. "bytes=-1000" of a 1000-byte file
  // starts at 0, and "bytes=1-,0-0" has it in its second range, while "bytes=100-" only continues
  // an earlier download. An unknown unit or a failed If-Range makes the range void, so the whole
  // file is sent with 200 and counts. HEAD, 304, 412 and 416 send no content of the file and do
  // not count.
  const std::vector<Case> cases = {
      {"plain", "GET", {}, 200, true},
      {"head", "HEAD", {}, 200, false},
      {"from zero", "GET", {{"Range", "bytes=0-"}}, 206, true},
      {"first hundred", "GET", {{"Range", "bytes=0-99"}}, 206, true},
      {"resume", "GET", {{"Range", "bytes=100-"}}, 206, false},
      {"suffix holding the file", "GET", {{"Range", "bytes=-1000"}}, 206, true},
      {"zero in a later range", "GET", {{"Range", "bytes=1-,0-0"}}, 206, true},
      {"leading zeros", "GET", {{"Range", "bytes=00-"}}, 206, true},
      {"another unit", "GET", {{"Range", "items=100-"}}, 200, true},
      {"failed If-Range", "GET", {{"Range", "bytes=100-"}, {"If-Range", past}}, 200, true},
      {"past the end", "GET", {{"Range", "bytes=5000-"}}, 416, false},
      {"not modified", "GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, false},
      {"precondition", "GET", {{"If-Unmodified-Since", past}}, 412, false},
      {"head from zero", "HEAD", {{"Range", "bytes=0-"}}, 206, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one link, so the counter and the events are compared with their values from
    // just before the request.
    uint64_t before = f.downloads(kToken);
    size_t eventsBefore = f.events->events().size();
    auto a = f.serve(c.method, "/s/" + kToken + "/get?p=a.bin", c.headers);
    EXPECT_EQ(a.code, c.status);
    EXPECT_EQ(f.downloads(kToken) - before, c.counted ? 1u : 0u);
    // The "download" event follows the counter.
    EXPECT_EQ(f.events->events().size() - eventsBefore, c.counted ? 1u : 0u);
  }
  auto events = f.events->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Action, "download");
  EXPECT_EQ(events[0].Path, "/docs/a.bin");
  EXPECT_EQ(events[0].Bytes, 1000);
}

TEST(Downloads, TheLimitHoldsUnderParallelRequests) {
  ShareFixture f;
  f.addLink(kToken, "docs").MaxDownloads = 1;
  f.write("docs/a.bin", std::string(100000, 'z'));
  std::vector<int> codes(2);
  // Each thread writes its own element of the vector and both are joined before it is read, so the
  // test itself has no data race.
  std::thread t1([&] { codes[0] = f.serve("GET", "/s/" + kToken + "/get?p=a.bin").code; });
  std::thread t2([&] { codes[1] = f.serve("GET", "/s/" + kToken + "/get?p=a.bin").code; });
  t1.join();
  t2.join();
  // Either thread may win, so the codes are sorted first. Testing the limit and raising the
  // counter have to be one step: if both requests could pass the test before either was counted,
  // both would get 200.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{200, 410}));
}

TEST(Downloads, SingleFileLinks) {
  ShareFixture f;
  f.addLink(kToken, "docs/été 2024.txt");
  f.write("docs/été 2024.txt", "bonjour");
  f.write("docs/other.txt", "not this");
  auto page = f.serve("GET", "/s/" + kToken, {{"Accept-Language", "fr-FR"}});
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(page.body.find("<strong>été 2024.txt</strong> <span class=\"muted\">(7 B)</span>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/s/" + kToken + "/get\""), std::string::npos);
  auto get = f.serve("GET", "/s/" + kToken + "/get?p=other.txt");
  // The link names one file, so p has no meaning and is ignored; the neighbour in the same folder
  // stays out of reach.
  EXPECT_EQ(get.body, "bonjour");
  // The name has characters outside ASCII, so it is sent in the extended form with each UTF-8 byte
  // percent-encoded: é becomes %C3%A9 and the blank %20.
  EXPECT_EQ(get.headers.get("Content-Disposition"), "attachment; filename*=utf-8''%C3%A9t%C3%A9%202024.txt");
  EXPECT_EQ(get.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get.headers.get("Cache-Control"), "private, no-store");
  auto events = f.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Path, "/docs/été 2024.txt");
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/zip").code, 404);
}

// A link to the whole storage once listed the trash and served trashed
// files and upload parts.
TEST(Downloads, TheSystemsOwnFilesStayHidden) {
  ShareFixture f;
  f.addLink(kToken, "");
  f.write(".pelmora-trash/id1/item", "trashed");
  f.write(".pelmora-uploads/part", "part");
  // This name shares the ".pelmora" prefix but is an ordinary file, so the hiding must not go by
  // that prefix alone.
  f.write(".pelmoraX", "shown");
  f.write("B.txt", "b");
  f.write("a.txt", "a");
  f.write("sub/c.txt", "c");
  auto page = f.serve("GET", "/s/" + kToken);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body.find(".pelmora-trash"), std::string::npos);
  EXPECT_EQ(page.body.find(".pelmora-uploads"), std::string::npos);
  EXPECT_NE(page.body.find(".pelmoraX"), std::string::npos);
  // Folders first, then files in byte order.
  size_t sub = page.body.find("data-name=\"sub\""), B = page.body.find("data-name=\"B.txt\""),
         a = page.body.find("data-name=\"a.txt\""), x = page.body.find("data-name=\".pelmoraX\"");
  // Byte order puts '.' (0x2E) before 'B' (0x42) and 'B' before 'a' (0x61); an order that ignores
  // case would place a.txt before B.txt.
  EXPECT_LT(sub, x);
  EXPECT_LT(x, B);
  EXPECT_LT(B, a);
  // The four items are sub, .pelmoraX, B.txt and a.txt. The 7 bytes are 5 + 1 + 1 from the files;
  // what lies inside sub is not added, and neither are the hidden entries.
  EXPECT_NE(page.body.find("4 items &middot; 7 B"), std::string::npos);
  // The last path becomes ".pelmora-uploads" once its ".." is resolved, so the names have to be
  // compared after the path is cleaned.
  for (std::string p : {".pelmora-trash", ".pelmora-trash/id1", "sub/../.pelmora-uploads"})
    EXPECT_EQ(f.serve("GET", "/s/" + kToken + "?p=" + p).code, 404) << p;
  for (std::string p : {".pelmora-trash/id1/item", ".pelmora-uploads/part"})
    EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=" + p).code, 404) << p;
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=.pelmoraX").body, "shown");
}

// "?p=hello.txt%00.html" served hello.txt under a name ending ".html": the
// file system ends a name at a NUL.
TEST(Downloads, ANulInAPathIsRefused) {
  ShareFixture f;
  f.addLink(kToken, "");
  f.write("hello.txt", "hello");
  f.write("sub/a.txt", "a");
  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // %00 decodes to a real NUL, which a std::string keeps but a C path would end at. In the last
  // case one bad value refuses the whole selection, although sub/a.txt alone would be fine.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/s/" + kToken + "/get?p=hello.txt%00.html", ""},
      {"GET", "/s/" + kToken + "?p=sub%00", ""},
      {"POST", "/s/" + kToken + "/zip", "f=hello.txt%00.html"},
      {"POST", "/s/" + kToken + "/zip", "f=sub/a.txt&f=%00"},
  };
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? f.serve("GET", c.target) : f.serve("POST", c.target, form, c.body);
    EXPECT_EQ(r.code, 400) << c.target << " " << c.body;
    EXPECT_EQ(r.body.find("hello"), std::string::npos) << c.target;
  }
  EXPECT_EQ(f.downloads(kToken), 0u);
}

TEST(Downloads, SubFoldersNeverLeaveTheLinksFolder) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  f.write("docs/x/in.txt", "in");
  f.write("x/out.txt", "out");
  f.write("secret.txt", "secret");
  // ".." stops at the top of the link's folder, so "../../x" means docs/x and not the x beside
  // docs. That is why the page lists in.txt and not out.txt.
  auto page = f.serve("GET", "/s/" + kToken + "?p=../../x");
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("in.txt"), std::string::npos);
  EXPECT_EQ(page.body.find("out.txt"), std::string::npos);
  // One level down: the "up" link leads to the top with an empty parent.
  EXPECT_NE(page.body.find("href=\"/s/" + kToken + "?p=\">&larr; Up</a>"), std::string::npos);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken).body.find("&larr;"), std::string::npos);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=../secret.txt").code, 404);
  // A folder swapped for a link that leads out is a missing folder.
  std::filesystem::create_symlink(f.storage / "x", f.storage / "docs" / "jump");
  std::filesystem::create_symlink("/etc", f.storage / "docs" / "etc");
  // This link leads to a folder that is still inside the storage but outside the shared one, so
  // staying within the storage is not enough to be served.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "?p=jump").code, 404);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "?p=etc").code, 404);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=etc/passwd").code, 404);
}

// The link's root checked, then opened by path: swapped for a link in
// between, it once led out of the storage.
TEST(Downloads, ARootThatLeadsOutIsMissing) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  // Here the shared folder itself is the symbolic link, not an entry below it. /etc/passwd exists,
  // so following the link would show up as a 200.
  std::filesystem::create_symlink("/etc", f.storage / "docs");
  EXPECT_EQ(f.serve("GET", "/s/" + kToken).code, 404);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=passwd").code, 404);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/zip").code, 404);
  EXPECT_EQ(f.downloads(kToken), 0u);
}

// --- the account-request path ---------------------------------------------------

// The file work of every operation asks the switch for the owner's ids.
TEST(SharePath, TheFileWorkRunsAsTheLinksOwner) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  // The UID and the GID differ, so passing them in the wrong order would fail the comparison
  // below.
  f.links[kToken].acct.UID = 2001;
  f.links[kToken].acct.GID = 2002;
  f.write("docs/a.txt", "x");
  EXPECT_EQ(f.serve("GET", "/s/" + kToken).code, 200);
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=a.txt").body, "x");
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/zip").code, 200);
  // The loop below would pass on an empty list, so at least one recorded switch is required first.
  ASSERT_FALSE(f.switches.empty());
  for (const auto& ids : f.switches) EXPECT_EQ(ids, std::make_pair(int64_t{2001}, int64_t{2002}));
}

// One part with the content "new". The "b" in the delimiters must match the boundary in
// kUploadHeaders, and the empty line ends the part's headers.
std::string uploadBody() {
  return "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"new.txt\"\r\n\r\nnew\r\n--b--\r\n";
}
const std::vector<std::pair<std::string, std::string>> kUploadHeaders = {
    {"Content-Type", "multipart/form-data; boundary=b"}, {"X-Requested-With", "pelmora-share"}};

// A failed identity switch is the daemon's fault: logged, answered 500 in
// the page's own form (the upload's JSON for "put"), and the connection
// ends with it; nothing is counted, recorded or written.
TEST(SharePath, AFailedSwitchAnswers500AndClosesTheConnection) {
  struct Case {
    std::string name, token, path, kind, method, action;
  } cases[] = {
      {"folder page", kToken + "1", "docs", "download", "GET", ""},
      {"file page", kToken + "2", "docs/a.txt", "download", "GET", ""},
      {"file", kToken + "1", "docs", "download", "GET", "/get?p=a.txt"},
      {"single file", kToken + "2", "docs/a.txt", "download", "GET", "/get"},
      {"zip", kToken + "1", "docs", "download", "GET", "/zip"},
      {"upload", kToken + "3", "inbox", "upload", "POST", "/put"},
  };
  // Each case has a fixture of its own, because runAsFails stays set and the counter, events and
  // files must be known to start empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareFixture f;
    f.write("docs/a.txt", "secret");
    std::filesystem::create_directories(f.storage / "inbox");
    f.addLink(c.token, c.path, c.kind);
    f.runAsFails = true;
    // Google Test allows one stderr capture at a time, so the capture has to be ended in the same
    // round before the next case starts another.
    testing::internal::CaptureStderr();
    auto a = c.kind == "upload" ? f.serve(c.method, "/s/" + c.token + c.action, kUploadHeaders, uploadBody())
                                : f.serve(c.method, "/s/" + c.token + c.action);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.headers.get("Connection"), "close");
    if (c.kind == "upload") {
      EXPECT_EQ(a.body, "{\"error\":\"failed\",\"success\":false}\n");
    } else {
      EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("This link is not available."), std::string::npos);
      EXPECT_EQ(a.body.find("secret"), std::string::npos);
      EXPECT_EQ(f.downloads(c.token), 0u);
    }
    EXPECT_NE(err.find("its identity could not be restored"), std::string::npos) << err;
    EXPECT_TRUE(f.events->events().empty());
    EXPECT_FALSE(std::filesystem::exists(f.storage / "inbox" / "new.txt"));
  }
}

// The link's folder swapped for a link leading out of the storage: a
// download link's folder or file is missing (404), an upload link's folder
// fails (500) without closing the connection, as the folder is no fault of
// the thread. Nothing outside is read or written.
TEST(SharePath, AFolderThatLeadsOutIsNeverEntered) {
  struct Case {
    std::string name, token, path, kind, method, action;
    int status;
  } cases[] = {
      {"folder page", kToken + "1", "docs", "download", "GET", "", 404},
      {"file in it", kToken + "1", "docs", "download", "GET", "/get?p=a.txt", 404},
      {"zip", kToken + "1", "docs", "download", "GET", "/zip", 404},
      {"file link page", kToken + "2", "docs/a.txt", "download", "GET", "", 404},
      {"file link", kToken + "2", "docs/a.txt", "download", "GET", "/get", 404},
      {"upload", kToken + "3", "docs", "upload", "POST", "/put", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareFixture f;
    const auto outside = f.root / "outside";
    std::filesystem::create_directories(outside);
    // The stream is a temporary and closes at the end of this statement, so the content is on disk
    // before any request is served.
    std::ofstream(outside / "a.txt") << "secret";
    std::filesystem::create_directory_symlink(outside, f.storage / "docs");
    f.addLink(c.token, c.path, c.kind);
    testing::internal::CaptureStderr();
    auto a = c.kind == "upload" ? f.serve(c.method, "/s/" + c.token + c.action, kUploadHeaders, uploadBody())
                                : f.serve(c.method, "/s/" + c.token + c.action);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.code, c.status);
    // The lack of this header is what separates the upload's 500 here from the one after a failed
    // identity switch, which closes the connection.
    EXPECT_FALSE(a.headers.has("Connection"));
    EXPECT_EQ(a.body.find("secret"), std::string::npos);
    EXPECT_EQ(f.downloads(c.token), 0u);
    EXPECT_TRUE(f.events->events().empty());
    EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  }
}

// --- escaping ------------------------------------------------------------------

TEST(Escaping, EveryValueIsEncodedForItsPlace) {
  ShareFixture f;
  f.addLink(kToken, "");
  // The name holds the five characters HTML gives a meaning: angle brackets, ampersand and both
  // quotes. It has no slash, since that would split it into two path elements.
  const std::string evil = "<img src=x onerror=alert(1)>&\"'";
  const std::string amp = "a&b#c%d+e f";
  f.write(evil + "/in.txt", "1");
  f.write(amp, "2");
  auto page = f.serve("GET", "/s/" + kToken);
  ASSERT_EQ(page.code, 200);
  EXPECT_EQ(page.body.find("<img"), std::string::npos);
  const std::string evilText = "&lt;img src=x onerror=alert(1)&gt;&amp;&#34;&#39;";
  // element text and attribute values
  EXPECT_NE(page.body.find(">" + evilText + "</a>"), std::string::npos);
  EXPECT_NE(page.body.find("data-name=\"" + evilText + "\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + evilText + "\""), std::string::npos);
  // URL query values
  EXPECT_NE(page.body.find("?p=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27\""), std::string::npos);
  // In a query a bare '+' means a blank, so the plus of the name must become %2B and its blank
  // %20; otherwise the link would lead to another name.
  EXPECT_NE(page.body.find("/get?p=a%26b%23c%25d%2Be%20f\""), std::string::npos);
  // The encoded links lead back to the same names.
  EXPECT_EQ(f.serve("GET", "/s/" + kToken + "/get?p=a%26b%23c%25d%2Be%20f").body, "2");
  EXPECT_NE(f.serve("GET", "/s/" + kToken + "?p=%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%26%22%27").body.find("in.txt"),
            std::string::npos);

  // A token with characters of meaning in HTML and scripts.
  PageContext ctx{.lang = "en", .token = "t\"</script><b>&x", .nonce = "n0nce"};
  std::string html = renderPage(PageDownload, ctx, DownloadData{.items = {ItemRow{.name = "f", .rel = "f"}}});
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_NE(html.find("action=\"/s/t%22%3C%2Fscript%3E%3Cb%3E%26x/zip\""), std::string::npos);
  EXPECT_NE(html.find("var D={token:\"t\\\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026x\""), std::string::npos);
  EXPECT_NE(html.find("<script nonce=\"n0nce\">"), std::string::npos);
}

// The page of a folder of 100,000 entries was about 33 MB of HTML built
// whole after its rows (five strings each) and the folder's entries were
// kept: some 80 MB of heap per view, held while the client read. Now a view holds
// the rows' names and numbers and one piece of the page; the page's bytes
// are the ones it always had (the digest was taken of the page before the
// change, with its nonce written as 22 "N").
TEST(Downloads, TheFolderPageOfAHugeFolderHoldsLittleWhileItsClientReads) {
  ShareFixture f;
  f.addLink(kToken, "docs");
  const std::filesystem::path folder = f.storage / "docs";
  std::filesystem::create_directories(folder / "sub");
  // The modification time is part of each row, so it is fixed for the page's bytes to be the same
  // on every run. The value is 2024-01-02 03:04:05 UTC.
  const struct timespec when[2] = {{1704164645, 0}, {1704164645, 0}};
  for (int i = 0; i < 100000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.txt", i);
    int fd = ::openat(AT_FDCWD, (folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::futimens(fd, when), 0);
    ::close(fd);
  }
  // The times of the folders are set after the loop, since every file created in a folder changes
  // that folder's modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "sub").c_str(), when, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), when, 0), 0);

  // The marker 'nonce- with its opening quote is 7 characters long, so the value starts at at + 7
  // and runs to the next quote. A header without the marker gives an empty string, which the
  // length checks below then catch.
  auto nonceOf = [](const http::Headers& h) {
    const std::string csp = h.get("Content-Security-Policy");
    size_t at = csp.find("'nonce-");
    return at == std::string::npos ? std::string() : csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
  };
  auto replaced = [](std::string body, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. An empty search text would match everywhere without end, hence
    // the test for it.
    for (size_t at = body.find(from); !from.empty() && at != std::string::npos; at = body.find(from, at + to.size()))
      body.replace(at, from.size(), to);
    return body;
  };

  // The page whole, as the recorder keeps it: the reference.
  auto whole = f.serve("GET", "/s/" + kToken);
  ASSERT_EQ(whole.code, 200);
  const std::string wholeNonce = nonceOf(whole.headers);
  ASSERT_EQ(wholeNonce.size(), 22u);
  // The nonce is new in each answer, so it is set to 22 "N" before hashing. Searching with the
  // leading nonce=" limits the change to the attributes.
  EXPECT_EQ(support::sha256Hex(replaced(whole.body, "nonce=\"" + wholeNonce, "nonce=\"" + std::string(22, 'N'))),
            kHugeFolderPageSHA256);
  EXPECT_EQ(whole.body.size(), kHugeFolderPageBytes);

  // The request is built by hand because serve() records the whole body in memory, which would
  // hide the memory use measured here. The values are meant to give the same page.
  http::Request r;
  r.method = "GET";
  r.target = r.rawPath = r.path = "/s/" + kToken;
  r.remoteAddr = "192.0.2.10:40000";
  r.headers.set("Host", "files.example.test");
  r.contentLength = 0;
  r.body = support::bodyFrom("");
  // The reader is created inside the measured call, so its own memory counts as well, and the
  // optional keeps it alive afterwards for the checks below.
  std::optional<support::SlowReader> w;
  auto grew = support::peakGrowth([&] {
    w.emplace();
    f.shares->ServeHTTP(*w, r);
  });
  ASSERT_EQ(w->code, 200);
  EXPECT_EQ(w->sent.get("Content-Type"), "text/html; charset=utf-8");
  const std::string nonce = nonceOf(w->sent);
  ASSERT_EQ(nonce.size(), 22u);
  EXPECT_EQ(w->bytes, whole.body.size());
  // The two views differ only in their nonces, so the reference gets this answer's nonce before
  // its digest is compared. Both nonces have 22 characters, which is why the sizes could be
  // compared directly.
  EXPECT_EQ(w->sha256(), support::sha256Hex(replaced(whole.body, "nonce=\"" + wholeNonce, "nonce=\"" + nonce)));
  // The rows themselves (a name and three numbers each) are some 5 MB of
  // it; the page built whole held 80 MB.
  support::expectStreamedWithin(*w, grew, 12u << 20, "a page");
}

// The rows a folder keeps compactly make the page its ItemRows made.
TEST(Rendering, FolderRowsMakeTheRowsTheirItemsMade) {
  PageContext ctx{.lang = "fr", .token = kToken, .nonce = "n"};
  DownloadData items{.zip = true, .count = 3, .total = "3.0 KiB"};
  DownloadData rows = items;
  items.sub = rows.sub = "a b";
  // FolderRows is given the subfolder once and derives each row's path from it, where the ItemRow
  // below stores "a b/" + name in full.
  rows.folder = FolderRows("a b");
  // The entries are out of order and hold names that need escaping, a name outside ASCII, folders,
  // an empty file and a time of 0, so that sorting, escaping and the formatting of numbers are all
  // compared.
  const std::vector<std::tuple<std::string, bool, uint64_t, int64_t>> entries = {
      {"z&.txt", false, 3072, 1704164645}, {"dir", true, 0, 0}, {"é", false, 0, 1800000000}, {"<b>", true, 0, 7}};
  for (const auto& [name, dir, bytes, mod] : entries) {
    rows.folder.add(name, dir, bytes, mod);
    items.items.push_back(ItemRow{.name = name,
                                  .dir = dir,
                                  .size = humanSize(bytes),
                                  .bytes = bytes,
                                  .rel = "a b/" + name,
                                  .mod = minuteUTC(mod),
                                  .modUnix = mod});
  }
  rows.folder.sort();
  // This repeats the order FolderRows::sort() must give: folders first, then names by unsigned
  // bytes. "<b>" and "dir" come before "z&.txt", and "é", which starts with 0xC3, comes last.
  std::sort(items.items.begin(), items.items.end(), [](const ItemRow& a, const ItemRow& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  EXPECT_EQ(minuteUTC(1704164645), "2024-01-02 03:04");
  const std::string page = renderPage(PageDownload, ctx, items);
  EXPECT_EQ(renderPage(PageDownload, ctx, rows), page);
  EXPECT_LT(page.find("data-name=\"&lt;b&gt;\""), page.find("data-name=\"dir\""));
  EXPECT_LT(page.find("data-name=\"dir\""), page.find("data-name=\"z&amp;.txt\""));
  // Written in pieces, the same bytes.
  http::ResponseRecorder w;
  writePage(w, PageDownload, ctx, rows);
  EXPECT_EQ(w.body, page);
}

TEST(Rendering, TitlesWidthsAndBodies) {
  PageContext en{.lang = "en", .token = kToken, .nonce = "n"};
  PageContext fr{.lang = "fr", .token = kToken, .nonce = "n"};
  struct Case {
    std::string_view page;
    std::string title;
    bool wide;
    bool script;
  };
  // The page name "other" is unknown and must fall back to the page for an unavailable link. Only
  // the two pages with lists or uploads are wide and carry a script; the others work without one.
  for (Case c : {Case{PageUnavailable, "This link is not available.", false, false},
                 Case{PageTooMany, "Too many attempts.", false, false}, Case{PagePassword, "Password", false, false},
                 Case{PageDownload, "Files shared with you", true, true}, Case{PageUpload, "Upload files", true, true},
                 Case{PageUploaded, "Upload files", false, false}, Case{"other", "This link is not available.", false, false}}) {
    SCOPED_TRACE(c.page);
    std::string html = renderPage(c.page, en, {});
    EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_EQ(html.find("<main class=\"card wide\">") != std::string::npos, c.wide);
    EXPECT_EQ(html.find("<script") != std::string::npos, c.script);
    EXPECT_NE(html.find("<meta name=\"robots\" content=\"noindex,nofollow\">"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing from outside
  }
  EXPECT_NE(renderPage(PageUploaded, en, {}).find("<h1>Files sent</h1>"), std::string::npos);
  std::string up = renderPage(PageUpload, fr, UploadData{});
  EXPECT_NE(up.find("<p class=\"muted\"></p>"), std::string::npos);  // no limits, empty line
  EXPECT_NE(up.find("Déposez vos fichiers ici"), std::string::npos);
  EXPECT_NE(up.find("not_scanned:\"Fichier refusé : analyse antivirus impossible\""), std::string::npos);
  // An empty code means the file was received, so only its name is shown. A known code gives its
  // own text, and an unknown one such as "weird" the general failure text, so a new code does not
  // leave an empty line.
  std::string done = renderPage(PageUploaded, fr,
                                UploadedData{.files = {{"a.txt", ""}, {"b<.txt", "infected"}, {"c.txt", "weird"}}});
  EXPECT_NE(done.find("<li>a.txt</li>"), std::string::npos);
  EXPECT_NE(done.find("<li>b&lt;.txt &mdash; Fichier refusé : virus détecté</li>"), std::string::npos);
  EXPECT_NE(done.find("<li>c.txt &mdash; Échec de l&#39;envoi</li>"), std::string::npos);
  std::string pw = renderPage(PagePassword, en, PasswordData{.wrong = true});
  EXPECT_NE(pw.find("class=\"warn\">Wrong password."), std::string::npos);
  EXPECT_NE(pw.find("action=\"/s/" + kToken + "/unlock\""), std::string::npos);
  EXPECT_NE(pw.find("name=\"password\" autocomplete=\"off\" autofocus required"), std::string::npos);
  EXPECT_NE(renderPage(PageDownload, en, DownloadData{}).find("This folder is empty."), std::string::npos);
}

// --- zip -----------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  int64_t size;
  std::string data;
};

// Reads the archive from memory with libarchive and returns its entries sorted by name. ok turns
// false when the archive does not open, or a header or an entry's data is damaged; entries read
// before that are still returned, so callers must check ok first.
std::vector<ZipEntry> readZip(const std::string& bytes, bool& ok) {
  std::vector<ZipEntry> out;
  // The names are read back in a UTF-8 locale of this thread; the daemon
  // writes them in the C locale.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  // newlocale may fail and return 0. The thread's locale is then left alone, and the same test at
  // the end skips the restoring.
  locale_t old = utf8 ? uselocale(utf8) : locale_t(0);
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  struct archive_entry* e;
  while (ok) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning: the UTF-8 name has no form in the C locale of the tests.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    ZipEntry z{name ? name : "", archive_entry_size(e), ""};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) z.data.append(buf, static_cast<size_t>(n));
    // A negative count means that the entry's data could not be read. It also ends the outer loop,
    // which runs only while ok holds.
    if (n < 0) ok = false;
    out.push_back(std::move(z));
  }
  archive_read_free(a);
  if (utf8) {
    // The old locale is put back before the new one is freed, because freeing a locale that a
    // thread still uses is undefined.
    uselocale(old);
    freelocale(utf8);
  }
  // The order of entries in the archive follows the walk through the folder, which need not be
  // alphabetical, so the tests need a fixed order to compare by index.
  std::sort(out.begin(), out.end(), [](const ZipEntry& x, const ZipEntry& y) { return x.name < y.name; });
  return out;
}

TEST(Zip, WholeFolderAndSelection) {
  ShareFixture f;
  f.addLink(kToken, "photos/2024");
  f.write("photos/2024/été.txt", "summer");
  f.write("photos/2024/sub/b.txt", "bee");
  f.write("photos/2024/sub/.pelmora-tmp-0123456789abcdef", "tmp");
  f.write("photos/2024/.pelmora-trash/1/item", "trashed");
  std::filesystem::create_directories(f.storage / "photos/2024/empty");
  auto whole = f.serve("GET", "/s/" + kToken + "/zip", {{"Range", "bytes=1-"}});
  ASSERT_EQ(whole.code, 200);
  EXPECT_FALSE(whole.aborted);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(whole.headers.get("Content-Disposition"), "attachment; filename=2024.zip");
  bool ok = false;
  auto entries = readZip(whole.body, ok);
  ASSERT_TRUE(ok);
  // Only the two ordinary files are in the archive. The temporary file, the trash and the empty
  // folder leave no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "sub/b.txt");
  EXPECT_EQ(entries[0].data, "bee");
  EXPECT_EQ(entries[1].name, "été.txt");
  EXPECT_EQ(entries[1].data, "summer");
  // No padding after the end record (22 bytes from its signature).
  size_t end = whole.body.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(whole.body.size() - end, 22u);
  // A zip counts whatever its Range header.
  EXPECT_EQ(f.downloads(kToken), 1u);

  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Hidden and missing names are skipped without failing the request. "../../sub/b.txt" stops at
  // the top of the link's folder and so means sub/b.txt, which "sub" already brought in.
  // Overlapping selections are not merged, hence the same name twice below.
  auto sel = f.serve("POST", "/s/" + kToken + "/zip", form,
                     "f=sub&f=.pelmora-trash%2F1%2Fitem&f=.pelmora-trash&f=missing&f=..%2F..%2Fsub%2Fb.txt");
  ASSERT_EQ(sel.code, 200);
  entries = readZip(sel.body, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "sub/b.txt");
  EXPECT_EQ(entries[1].name, "sub/b.txt");
  EXPECT_EQ(f.downloads(kToken), 2u);
  auto events = f.events->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Action, "download_zip");
  EXPECT_EQ(events[1].Path, "/photos/2024");
  // The event holds the length of the archive as sent, not the sum of the files in it.
  EXPECT_EQ(events[1].Bytes, static_cast<int64_t>(sel.body.size()));
}

// A tree far deeper than a path can name and a link looping back up: the
// zip ends at its depth limit, complete, with what lies above it.
TEST(Zip, ADeepTreeAndALoopingLinkEndTheZip) {
  ShareFixture f;
  f.addLink(kToken, "box");
  f.write("box/a/b/c/f.txt", "f");
  // ".." is resolved from box/a, so the link leads back to box. If it were followed, f.txt would
  // appear again as a/loop/a/b/c/f.txt and so on, which the single expected entry rules out.
  std::filesystem::create_directory_symlink("..", f.storage / "box/a/loop");
  const std::string content = "at the bottom";
  support::makeDeepTree(f.storage / "box", "deep", 20000, &content);
  // A fatal assertion inside the helper ends only the helper, so it has to be looked for here
  // before the tree is used.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  support::DescriptorPeak peak;
  auto whole = f.serve("GET", "/s/" + kToken + "/zip");
  // The limit follows from OpenLevels and not from the 20000 levels of the tree, so a walk that
  // kept one descriptor open per level would exceed it.
  EXPECT_LT(peak.stop(), 2 * fsaccess::OpenLevels + 8);
  ASSERT_EQ(whole.code, 200);
  EXPECT_FALSE(whole.aborted);
  bool ok = false;
  auto entries = readZip(whole.body, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a/b/c/f.txt");
  // The tree is deeper than a path can name, so it is taken down by the matching helper before the
  // fixture goes away.
  support::removeDeepTree(f.storage / "box", "deep");
}

TEST(Zip, BadSelectionsAnswer400) {
  ShareFixture f;
  f.addLink(kToken, "");
  f.write("a.txt", "a");
  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string many;
  // The limit of 500 applies to the values as sent: all 501 name the same file and are still too
  // many, while the 500 below are accepted.
  for (int i = 0; i < 501; ++i) many += "f=a.txt&";
  std::string five00;
  for (int i = 0; i < 500; ++i) five00 += "f=a.txt&";
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/zip", form, many).code, 400);
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/zip", form, five00).code, 200);
  // An empty value and "." name no entry, and g is not the field that is read, so nothing is
  // selected. This is an error and does not turn into a zip of the whole folder.
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/zip", form, "f=&f=.&g=a.txt").code, 400);
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/zip", form, "f=%zz").code, 400);
  EXPECT_EQ(f.serve("POST", "/s/" + kToken + "/zip", form, "f=a.txt&x=" + std::string(1048576, 'x')).code, 400);
  auto whole = f.serve("GET", "/s/" + kToken + "/zip");
  // A link to the whole storage has no folder name to use for the file, so a general one takes its
  // place.
  EXPECT_EQ(whole.headers.get("Content-Disposition"), "attachment; filename=download.zip");
  // The accepted selection and the whole zip count; the four refused requests do not.
  EXPECT_EQ(f.downloads(kToken), 2u);
}

// An error while zipping once ended the 200 normally: a complete-looking
// corrupt archive.
TEST(Zip, AFailureAbortsTheAnswer) {
  ShareFixture f;
  f.addLink(kToken, "");
  f.write("a.bin", std::string(300000, 'a'));
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = r.target = "/s/" + kToken + "/zip";
  r.remoteAddr = "192.0.2.1:1";
  http::ResponseRecorder w;
  // The writer gives up early in an archive of a 300000-byte file, after the status has gone out.
  // The 200 can no longer be changed, so breaking off the answer is the only way to tell the
  // client that the archive is incomplete.
  w.failAfter = 100;
  f.shares->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.aborted);
  auto events = f.events->events();
  // The event is recorded for the broken-off zip as well.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "download_zip");
}

TEST(Limiters, TheLinksOwnRateIsSharedAndFollowsChanges) {
  ShareFixture f;
  auto& l = f.addLink(kToken, "");
  LoadedLink loaded{l, {}};
  // A link without a rate gets no limiter, and asking for one leaves nothing behind in the table.
  EXPECT_TRUE(f.shares->limiters(loaded, "down").empty());
  EXPECT_EQ(f.shares->linkRateCount(), 0u);
  loaded.link.MaxKbps = 800;
  auto a = f.shares->limiters(loaded, "down");
  auto b = f.shares->limiters(loaded, "up");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Both directions get the same limiter object, so uploads and downloads of a link draw on one
  // shared rate and not on one each.
  EXPECT_EQ(a[0], b[0]);
  loaded.link.MaxKbps = 1600;
  // A changed rate keeps the object and adds no second one, so transfers that already hold the
  // limiter go on sharing it with new ones.
  EXPECT_EQ(f.shares->limiters(loaded, "down")[0], a[0]);
  EXPECT_EQ(f.shares->linkRateCount(), 1u);
}

}  // namespace
}  // namespace pelmora::gateway::sharepage
