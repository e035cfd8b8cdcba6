#include "internal/selfupdate/updater.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/netutil/dial.h"
#include "internal/dbbackup/dbbackup.h"
#include "internal/httpclient/client.h"

namespace pelmora::update {

selfupdate::Fetch httpFetch() {
  return [](const std::string& url, std::chrono::milliseconds limit,
            std::size_t maxBody) -> Result<selfupdate::Fetched> {
    // One limit for the whole request: an IPv4 attempt gets what the IPv6
    // one left of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = netutil::dialPreferIPv6([&](const netutil::DialAttempt& a) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds(1));
      httpclient::Options opt{.maxRedirects = 10,
                              .protocols = "http,https",
                              .connectTimeout = std::min(a.connectLimit.value_or(left), left),
                              .totalTimeout = left,
                              .userAgent = std::string(Product) + "-updater",
                              .maxBody = maxBody,
                              .family = a.family};
      return httpclient::Perform({.url = url}, opt);
    });
    if (!got) {
      if (got.error().is(httpclient::ErrBodyTooLong))
        return fail(Error(got.error().message(), selfupdate::ErrBodyTooLarge));
      return fail(std::move(got.error()));
    }
    return selfupdate::Fetched{.status = got->status, .body = std::move(got->body)};
  };
}

selfupdate::Updater newUpdater(const config::Release& settings, std::function<Status()> preUpdate) {
  selfupdate::Updater u = selfupdate::New(Product, settings.URL.empty() ? DefaultReleaseURL : settings.URL);
  u.PublicKeys = selfupdate::trustedKeys(settings.PublicKeys.empty() ? BuiltinPublicKeys : settings.PublicKeys);
  u.fetch = httpFetch();
  if (!preUpdate) {
    preUpdate = [] {
      dbbackup::Store store;
      auto made = store.Create(dbbackup::Clock::now());
      if (!made) return Status(std::unexpected(std::move(made.error())));
      return ok();
    };
  }
  u.PreUpdate = std::move(preUpdate);
  return u;
}

}  // namespace pelmora::update
