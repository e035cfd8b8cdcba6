// The system's own updater: the general one (core/selfupdate) for the
// product word "pelmora", its release service and trusted keys from
// pelmora.conf (built-in values when absent), the one HTTP client, and a
// database dump as the safety step before anything is installed.
#pragma once

#include <functional>

#include "core/error.h"
#include "core/selfupdate/selfupdate.h"
#include "internal/config/config.h"

namespace pelmora::update {

inline constexpr const char* Product = "pelmora";
// The release service and its signing key, unless RELEASE_URL and
// RELEASE_PUBLIC_KEYS of pelmora.conf name others.
inline constexpr const char* DefaultReleaseURL = "https://releases.tarnvale.com";
inline constexpr const char* BuiltinPublicKeys = "rAigItKauhk3jv7X9M8x4/TihixqzSqXsypL5mJT4V0=";

// GETs through the one HTTP client: no proxy, the system's trusted roots,
// up to 10 redirects (http and https only), every address allowed, IPv6
// tried first (netutil::dialPreferIPv6), the body capped as it arrives.
selfupdate::Fetch httpFetch();

// The updater of this installation. An empty preUpdate is a database dump
// (dbbackup's Create, now) into the backup folder.
selfupdate::Updater newUpdater(const config::Release& settings = config::LoadRelease(),
                               std::function<Status()> preUpdate = {});

}  // namespace pelmora::update
