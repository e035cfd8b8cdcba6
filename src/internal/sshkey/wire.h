// The SSH wire encoding (RFC 4251, section 5) as keys use it: big-endian
// uint32, length-prefixed strings and mpints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::sshkey::wire {

// Reads fields off the front of a buffer; a short or malformed field leaves
// nothing read and gives nullopt.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  std::optional<uint32_t> u32();
  std::optional<std::string_view> string();
  // A non-negative mpint: its magnitude without leading zero bytes (empty for
  // zero). A negative value (first byte's high bit set) is refused.
  std::optional<std::string_view> mpint();

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void putU32(std::string& out, uint32_t v);
void putString(std::string& out, std::string_view s);
// The canonical encoding of a non-negative integer given as its big-endian
// magnitude: leading zeros dropped, one zero byte added when the high bit of
// the first byte is set.
void putMpint(std::string& out, std::string_view magnitude);

// Number of significant bits of a big-endian magnitude without leading zeros.
size_t bitLength(std::string_view magnitude);

}  // namespace pelmora::sshkey::wire
