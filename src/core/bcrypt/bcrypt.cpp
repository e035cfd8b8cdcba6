#include "core/bcrypt/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace pelmora::bcrypt {

namespace {

bool bcryptPrefix(std::string_view hash) {
  return hash.size() >= 4 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

// crypt_r of the password under the settings (a salt or a whole hash); the
// empty text when libxcrypt refuses. crypt_data is large: kept on the heap.
std::string cryptWith(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = ::crypt_r(password.c_str(), setting, data.get());
  // libxcrypt answers a failure with a text beginning with "*".
  if (out == nullptr || out[0] == '*') return "";
  std::string res(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return res;
}

}  // namespace

Result<std::string> Hash(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return fail("bcrypt: cost " + std::to_string(cost) + " is outside 4..31");
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: the password holds a NUL byte");
  if (password.size() > MaxPasswordBytes)
    return fail("bcrypt: the password is longer than " + std::to_string(MaxPasswordBytes) + " bytes");

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A NULL random source lets libxcrypt draw the salt from the kernel.
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr)
    return fail(std::string("bcrypt: making a salt: ") + std::strerror(errno));
  std::string hash = cryptWith(std::string(password), salt);
  if (hash.empty()) return fail("bcrypt: hashing failed");
  return hash;
}

bool Verify(std::string_view hash, std::string_view password) {
  if (!bcryptPrefix(hash) || hash.find('\0') != std::string_view::npos) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string stored(hash);
  const std::string computed = cryptWith(std::string(password), stored.c_str());
  if (computed.size() != stored.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace pelmora::bcrypt
