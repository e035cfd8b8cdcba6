// bcrypt password hashes, through libxcrypt.
//
// Every password the system keeps (panel and operator passwords, FTP and
// WebDAV secrets, share-link passwords) is stored as a bcrypt hash. New
// hashes are "$2b$"; "$2a$" and "$2y$" hashes written by other tools verify
// too.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::bcrypt {

// The cost every stored password uses.
inline constexpr int DefaultCost = 10;

// bcrypt reads at most this many bytes of a password; callers that must not
// silently ignore the rest refuse longer ones first.
inline constexpr size_t MaxPasswordBytes = 72;

// A "$2b$" hash of the password with a fresh random salt. Fails for a cost
// outside 4..31, a password holding a NUL byte (bcrypt would stop reading
// there) or a password longer than MaxPasswordBytes.
Result<std::string> Hash(std::string_view password, int cost = DefaultCost);

// Whether the password matches a "$2a$", "$2b$" or "$2y$" hash. Any other
// text, including a hash of another scheme, never matches. The comparison of
// the computed and stored hashes takes the same time wherever they differ.
bool Verify(std::string_view hash, std::string_view password);

}  // namespace pelmora::bcrypt
