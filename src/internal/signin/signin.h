// The sign-in checks that the admin space and the customer space share: the
// hash an unknown name's password is compared against, the form of a code,
// the stored form of a second-factor secret, and the code check with its
// lock-out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/totp/totp.h"
#include "internal/config/config.h"
#include "internal/db/db.h"

namespace pelmora::signin {

// The bcrypt hash (cost 10) of a fixed text that is nobody's password,
// computed once per process on the first call. A sign-in check compares an
// unknown name's password against it, so that it takes as long as a known
// name's. Empty when hashing failed; nothing ever matches an empty hash.
const std::string& dummyHash();

// Operator names as `user create` accepts them: 1 to 64 of A-Z a-z 0-9 . _ -
// The other commands find no operator for a name that breaks it: the
// column's collation ignores accents and trailing blanks, so such a name
// would find another operator's row ("t4b-äcc" that of "t4b-acc"); case is
// compared as the collation compares it.
bool validOperatorName(std::string_view name);

// ^[0-9]{6}$: the form of a second-factor code, checked before the database.
bool sixDigitCode(std::string_view code);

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

}  // namespace pelmora::signin
