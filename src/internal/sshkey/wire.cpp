/*
 * Reads and writes the length-prefixed fields of SSH keys. Reader keeps a view of the unread rest;
 * mpint builds on string, and string on u32, each putting the rest back on refusal. The views
 * returned point into the caller's buffer, which must outlive them.
 */
#include "internal/sshkey/wire.h"

namespace pelmora::sshkey::wire {

std::optional<uint32_t> Reader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  uint32_t v = 0;
  // The cast stops a signed char from spreading its sign bit; bytes 00 00 01 02 give 258.
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::string_view> Reader::string() {
  std::string_view saved = rest_;
  auto n = u32();
  if (!n || *n > rest_.size()) {
    // Gives back the four length bytes already taken.
    rest_ = saved;
    return std::nullopt;
  }
  std::string_view s = rest_.substr(0, *n);
  rest_.remove_prefix(*n);
  return s;
}

std::optional<std::string_view> Reader::mpint() {
  std::string_view saved = rest_;
  auto s = string();
  if (!s) return std::nullopt;
  if (!s->empty() && (static_cast<unsigned char>((*s)[0]) & 0x80)) {
    rest_ = saved;
    return std::nullopt;
  }
  std::string_view m = *s;
  while (!m.empty() && m[0] == '\0') m.remove_prefix(1);
  return m;
}

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void putMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  // Without the pad a high first bit would read as negative: 80 is written as length 2, then 00
  // 80.
  const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80);
  putU32(out, static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out.push_back('\0');
  out.append(magnitude);
}

size_t bitLength(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  if (magnitude.empty()) return 0;
  unsigned top = static_cast<unsigned char>(magnitude[0]);
  // For 01 00 this is 8, and the loop adds 1 for the top byte, giving 9.
  size_t bits = (magnitude.size() - 1) * 8;
  while (top) {
    bits++;
    top >>= 1;
  }
  return bits;
}

}  // namespace pelmora::sshkey::wire
