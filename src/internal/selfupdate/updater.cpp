/*
 * Fits the general updater to this installation: it gives it an HTTP fetch, the release service,
 * the trusted keys and a step to run before installing. Empty settings are replaced by built-in
 * values, and a missing step by a database dump.
 */
#include "internal/selfupdate/updater.h"

#include <chrono>
#include <utility>

#include "internal/dbbackup/dbbackup.h"
#include "internal/httpclient/client.h"

namespace pelmora::update {

selfupdate::Fetch httpFetch() {
  return
      [](const std::string& url, std::chrono::milliseconds limit, std::size_t maxBody) -> Result<selfupdate::Fetched> {
        // One limit for the whole request, redirects and IPv4 attempts included.
        const httpclient::Options opt{.maxRedirects = 10,
                                      .protocols = "http,https",
                                      .connectTimeout = limit,
                                      .totalTimeout = limit,
                                      .userAgent = std::string(Product) + "-updater",
                                      .maxBody = maxBody,
                                      .dial = httpclient::Dial::PreferIPv6};
        auto got = httpclient::Perform({.url = url}, opt);
        if (!got) {
          // The updater knows only its own error kind for an oversized body, so the client's is
          // translated with its message kept; other errors pass unchanged.
          if (got.error().is(httpclient::ErrBodyTooLong))
            return fail(Error(got.error().message(), selfupdate::ErrBodyTooLarge));
          return fail(std::move(got.error()));
        }
        // The status is not judged here: a 404 is a successful fetch, and the caller decides.
        return selfupdate::Fetched{.status = got->status, .body = std::move(got->body)};
      };
}

selfupdate::Updater newUpdater(const config::Release& settings, std::function<Status()> preUpdate) {
  selfupdate::Updater u = selfupdate::New(Product, settings.URL.empty() ? DefaultReleaseURL : settings.URL);
  u.PublicKeys = selfupdate::trustedKeys(settings.PublicKeys.empty() ? BuiltinPublicKeys : settings.PublicKeys);
  u.fetch = httpFetch();
  if (!preUpdate) {
    preUpdate = [] {
      // Store and time are taken when the step runs, not when the updater is built.
      dbbackup::Store store;
      auto made = store.Create(std::chrono::system_clock::now());
      if (!made) return Status(std::unexpected(std::move(made.error())));
      return ok();
    };
  }
  u.PreUpdate = std::move(preUpdate);
  return u;
}

}  // namespace pelmora::update
