// The sign-in checks that the admin space and the customer space share: the
// hash an unknown name's password is compared against, the stored form of a
// second-factor secret, and the code check with its lock-out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/totp/totp.h"
#include "internal/config/config.h"
#include "internal/db/db.h"

namespace pelmora::operators {

// The bcrypt hash (cost 10) of a fixed text that is nobody's password,
// computed once per process on the first call. A sign-in check compares an
// unknown name's password against it, so that it takes as long as a known
// name's. Empty when hashing failed; nothing ever matches an empty hash.
const std::string& dummyHash();

// Where the installation secret key comes from (db::SecretKey on the
// installed system).
using KeySource = std::function<Result<config::Key>()>;

// A second-factor secret as stored in a `totp` column: sealed under the
// installation key, in standard base64 (80 characters for a 32-character
// secret), and its reading back. A stored text that does not open is a
// secret written before secrets were sealed, and is the secret itself.
Result<std::string> SealSecret(const config::Key& key, std::string_view secret);
std::string OpenSecret(const config::Key& key, std::string_view stored);

// Wrong codes in a row that lock the row, and for how long.
inline constexpr int MaxCodeFailures = 5;
inline constexpr int CodeLockMinutes = 15;

// Checks a six-digit code (callers check its form) for the enabled row of
// `table` ("users" or "accounts", fixed by the caller) named username, and
// answers the name as stored. An accepted code is accepted once: accepting
// is one statement that changes the row only while it is unlocked and the
// code's step is newer than the last accepted one, so of many checks of one
// code at the same moment exactly one succeeds. Every other outcome is
// counted by one statement under the same lock condition; the fifth wrong
// code in a row locks the row for 15 minutes on the database's clock, and
// while it is locked every code is refused uncounted.
Result<std::string> checkTOTPOf(db::Handle& h, std::string_view table, std::string_view username, std::string_view code,
                                const KeySource& secretKey = db::SecretKey, const WallClock& now = totp::SystemNow);

}  // namespace pelmora::operators
