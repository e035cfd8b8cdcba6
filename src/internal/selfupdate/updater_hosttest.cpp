// The updater's HTTP client against a server of the test's own on
// loopback: IPv6 first, then IPv4; the download limit; redirects. And
// against release hosts in a network namespace with IPv6 and IPv4
// addresses, each host reachable over one family only.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "internal/selfupdate/updater.h"
#include "support/clients/python.h"
#include "support/gateway/hosttest_util.h"
#include "support/host/netns.h"
#include "support/require.h"

namespace pelmora::update {
namespace {

namespace http = gateway::http;
using http::hosttest::RunningServer;

// "/size/N" answers N bytes; "/to/size/N" redirects there; else 404.
http::Handler releaseFiles() {
  return [](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/size/")) {
      w.writeString(std::string(std::stoul(r.path.substr(6)), 'z'));
      return;
    }
    if (r.path.starts_with("/to/")) {
      w.header().set("Location", r.path.substr(3));
      w.writeHeader(302);
      return;
    }
    w.writeHeader(404);
  };
}

TEST(UpdaterHTTP, TheLimitIsReadExactlyAndIPv4FollowsAFailedIPv6) {
  RunningServer srv(releaseFiles());
  ASSERT_TRUE(srv.ok());
  const selfupdate::Fetch fetch = httpFetch();
  const auto t = std::chrono::milliseconds(selfupdate::InstallLimit);
  // an IPv4 literal can't be reached over IPv6: the second attempt answers
  auto exact = selfupdate::download(fetch, srv.url("/size/4096"), t, 4096);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 4096u);
  auto over = selfupdate::download(fetch, srv.url("/size/4097"), t, 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), srv.url("/size/4097") + " is larger than 0 MB: refusing to read it");
  auto redirected = selfupdate::download(fetch, srv.url("/to/size/10"), t, 4096);
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(*redirected, std::string(10, 'z'));
  auto missing = selfupdate::download(fetch, srv.url("/nothing"), t, 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), srv.url("/nothing") + " returned HTTP 404");
}

TEST(UpdaterHTTP, AServiceThatIsNotThere) {
  selfupdate::Updater u = selfupdate::New("pelmora", "https://127.0.0.1:1");
  u.fetch = httpFetch();
  auto got = u.CheckLatest();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("could not reach https://127.0.0.1:1/api/release/pelmora/latest: "))
      << got.error().message();
}

// One family per host: B's [2001:db8:5::2]:8080 and 192.0.2.2:8080 are two
// servers, each bound to its own address. "/to/<URL>" redirects there, and
// any other path answers "served over <family>".
constexpr const char* kFamilyServer = R"(import http.server, socket, sys
addr, ready = sys.argv[1], sys.argv[2]
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
class Server(http.server.HTTPServer):
    address_family = family
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/to/"):
            self.send_response(302)
            self.send_header("Location", self.path[4:])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = ("served over " + ("IPv6" if family == socket.AF_INET6 else "IPv4")).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = Server((addr, 8080), Handler)
open(ready, "w").close()
srv.serve_forever()
)";

// A redirect to a host of the other family is connected to afresh: the
// family the first connection took does not stick to the next.
TEST(UpdaterHTTP, EveryConnectionOfARedirectPicksItsFamily) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
  PELMORA_REQUIRE(std::filesystem::exists(testsupport::kPython), "Debian's python3 is missing");
  support::NetnsPair net;
  ASSERT_EQ(net.error(), "");
  for (const auto& [side, addr] : {std::pair{'a', "2001:db8:5::1"}, {'b', "2001:db8:5::2"}}) {
    const std::string cmd =
        "ip -6 addr add " + std::string(addr) + "/64 dev $(ls /sys/class/net | grep '^vw" + side + "') nodad";
    auto r = side == 'a' ? net.runInA({"sh", "-c", cmd}) : net.runInB({"sh", "-c", cmd});
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
  }
  const std::filesystem::path script = net.dir() / "family-server.py";
  std::ofstream(script) << kFamilyServer;
  for (const char* addr : {"2001:db8:5::2", support::kAddrB}) {
    const std::string ready = (net.dir() / (std::string(addr) + ".ready")).string();
    net.startInB(addr, {testsupport::kPython, script.string(), addr, ready});
    ASSERT_TRUE(net.waitFor(ready)) << net.log(addr);
  }
  const std::string v6 = "http://[2001:db8:5::2]:8080", v4 = std::string("http://") + support::kAddrB + ":8080";
  struct Case {
    const char* what;
    std::string url;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"an IPv6 host", v6 + "/f", "served over IPv6"},
      {"an IPv4 host", v4 + "/f", "served over IPv4"},
      {"an IPv6 host sending the client to an IPv4 one", v6 + "/to/" + v4 + "/f", "served over IPv4"},
      {"an IPv4 host sending the client to an IPv6 one", v4 + "/to/" + v6 + "/f", "served over IPv6"},
      {"there and back", v6 + "/to/" + v4 + "/to/" + v6 + "/f", "served over IPv6"},
  };
  const selfupdate::Fetch fetch = httpFetch();
  support::ThreadInNetns in(net.pathA());
  ASSERT_TRUE(in.ok());
  for (const Case& c : cases) {
    auto got = selfupdate::download(fetch, c.url, std::chrono::seconds(20), 4096);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.body) << c.what;
  }
}

}  // namespace
}  // namespace pelmora::update
