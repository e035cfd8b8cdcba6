// Random secrets the system hands out (passwords, tokens, keys) and the
// digest under which long random tokens are stored and looked up.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.h"

namespace pelmora::secret {

// The 62 characters of every generated secret, in index order.
inline constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Fills the buffer with bytes from a secure random source.
using RandomSource = std::function<Status(std::span<unsigned char>)>;

// The process's secure random source (OpenSSL's RAND_bytes).
Status SecureRandom(std::span<unsigned char> buf);

// n characters of kAlphabet, each equally likely; n <= 0 gives "".
Result<std::string> GenerateAlphanumeric(int n);
Result<std::string> GenerateAlphanumeric(int n, const RandomSource& random);

// 23 to 27 characters of kAlphabet.
Result<std::string> GeneratePassword();
Result<std::string> GeneratePassword(const RandomSource& random);

// SHA-256 of the text's bytes as 64 lowercase hexadecimal characters.
std::string Hash(std::string_view text);

// SHA-256 and MD5 fetched from OpenSSL's default provider once, for every
// digest of the process: one started with EVP_sha256() or EVP_md5() looks
// the implementation up again each time (locks and a table search, more
// than hashing a password costs).
const EVP_MD* SHA256Digest();
const EVP_MD* MD5Digest();

}  // namespace pelmora::secret
