// Customer-space session tokens: the account name and an expiry under an
// HMAC-SHA256 of a key derived from the installation secret key. Nothing is
// stored; any process that can read the secret key mints and checks them.
//
//   v1.<username, base64url>.<expiry, Unix seconds>.<MAC, base64url>
//
// Pending tokens ("p1") bridge a correct password and a correct second-factor
// code; neither kind ever verifies as the other.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::session {

inline constexpr Sentinel ErrInvalid{"invalid session token"};
inline constexpr Sentinel ErrExpired{"expired session token"};

inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::minutes(20);
inline constexpr std::chrono::seconds kPendingLifetime = std::chrono::minutes(5);

// The 32-byte session key (raw bytes) from the installation secret key.
std::string Key(std::string_view secretKey);

std::string Mint(std::string_view key, std::string_view username, std::chrono::system_clock::time_point now);
// The username, or ErrInvalid / ErrExpired.
Result<std::string> Verify(std::string_view key, std::string_view token, std::chrono::system_clock::time_point now);

std::string MintPending(std::string_view key, std::string_view username, std::chrono::system_clock::time_point now);
Result<std::string> VerifyPending(std::string_view key, std::string_view token,
                                  std::chrono::system_clock::time_point now);

}  // namespace pelmora::session
