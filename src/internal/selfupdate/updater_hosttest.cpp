// The updater's HTTP client against a server of the test's own on
// loopback: IPv6 first, then IPv4; the download limit; redirects.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/selfupdate/updater.h"
#include "support/gateway/hosttest_util.h"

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

}  // namespace
}  // namespace pelmora::update
