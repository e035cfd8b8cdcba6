// The unlock cookie of a password-protected link.
//
//   name   pelmora_share_<first 8 characters of the link id>
//   value  <expiry, Unix seconds>.<hex HMAC-SHA256 of "share:<id>:<expiry>">
//
// The signature binds the link's id and the expiry only, under the
// customer-space session key, so a new installation key ends every cookie
// while a changed link password does not end the ones already given.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::gateway::sharepage {

inline constexpr std::chrono::seconds UnlockLifetime{7200};

std::string cookieName(std::string_view linkId);

// The cookie value for the link and expiry.
std::string sign(std::string_view key, std::string_view linkId, int64_t expiry);

// Whether value is a good unlock cookie of the link at now (an expiry equal
// to the current second still passes). The signature is compared in
// constant time.
bool cookieValueValid(std::string_view key, std::string_view linkId, std::string_view value,
                      std::chrono::system_clock::time_point now);

// The Set-Cookie value: Path /s/<token>, Expires, Secure, HttpOnly,
// SameSite=Strict.
std::string unlockCookie(std::string_view key, std::string_view linkId, std::string_view token,
                         std::chrono::system_clock::time_point now);

}  // namespace pelmora::gateway::sharepage
