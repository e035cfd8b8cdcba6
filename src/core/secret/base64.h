// Base64 in the two forms our secrets travel in (RFC 4648): the standard
// alphabet with padding (sealed text in text columns) and the URL alphabet
// without padding (session tokens). Decoding is strict: characters outside
// the alphabet, misplaced or missing padding and non-zero leftover bits fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::secret {

std::string EncodeStdBase64(std::string_view data);
std::optional<std::string> DecodeStdBase64(std::string_view text);

std::string EncodeRawURLBase64(std::string_view data);
std::optional<std::string> DecodeRawURLBase64(std::string_view text);

}  // namespace pelmora::secret
