// Seals secrets that must be replayed later (so cannot be kept as a hash)
// under the installation secret key: AES-GCM with a fresh 12-byte nonce in
// front of the ciphertext and its 16-byte tag, no associated data.
//
// Keys and sealed values are strings of raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::secretbox {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// A sealed value is this much longer than its secret.
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// The 32 key bytes from their hexadecimal text (either case).
Result<std::string> ParseKey(std::string_view hex);

// nonce || ciphertext || tag. The key must be 16, 24 or 32 bytes long.
Result<std::string> Seal(std::string_view key, std::string_view secret);
Result<std::string> Open(std::string_view key, std::string_view sealed);

// Sealed text: the sealed value in standard base64 with padding, for text
// columns.
Result<std::string> SealText(std::string_view key, std::string_view secret);
// Never fails: a stored text that does not decode or does not open under the
// key was written before sealing, and is the secret itself.
std::string OpenText(std::string_view key, std::string_view stored);

}  // namespace pelmora::secretbox
