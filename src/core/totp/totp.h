// Time-based one-time codes for the second sign-in factor: six-digit
// HMAC-SHA-1 codes over 30-second steps counted from the Unix epoch, the
// form every authenticator app understands. The component makes secrets,
// writes the URI an app reads from a QR code and checks a code against the
// current step and one step either side. It reports the step that matched so
// that callers can accept each code only once; storing secrets and counting
// failures is theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/secret/secret.h"

namespace pelmora::totp {

// The system clock, the time a check is made at unless a test hands in a
// fixed one.
std::chrono::system_clock::time_point SystemNow();

inline constexpr int64_t StepSeconds = 30;
inline constexpr size_t Digits = 6;

// A new secret: 20 random bytes in base32 (RFC 4648 alphabet, no padding),
// 32 characters. Fails only when the random source does.
Result<std::string> GenerateSecret(const secret::RandomSource& random = secret::SecureRandom);

// The "otpauth://totp/" URI for an authenticator app, labelled
// "<issuer>:<label>".
std::string ProvisioningURI(std::string_view secret, std::string_view label, std::string_view issuer);

struct Match {
  int64_t step = 0;  // the step the code matched, 0 when none did
  bool ok = false;
};

// Whether the code is valid now for the secret: the current step, then the
// previous, then the next. Never fails: an undecodable secret, a code of the
// wrong length or a wrong code simply match nothing.
Match VerifyStep(std::string_view secret, std::string_view code, const WallClock& now = SystemNow);
bool Verify(std::string_view secret, std::string_view code, const WallClock& now = SystemNow);

// The building blocks of the check, open to this component's tests.
// The key bytes of a secret: outer white space and every inner space
// dropped, letters upper-cased, then base32 without padding (line breaks
// inside are skipped; "=" or any other stray character fails).
Result<std::string> decodeSecret(std::string_view secret);
// The six-digit code of the secret for one counter value.
Result<std::string> code(std::string_view secret, int64_t counter);

}  // namespace pelmora::totp
