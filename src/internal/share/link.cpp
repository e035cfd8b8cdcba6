/*
 * Decides whether a share link can still serve, brings the text around a link (paths, allow-lists,
 * upload names) into one stored form, and makes and digests its token. ParseIPs and IPAllowed are
 * two halves of one format: the first writes the comma-joined list that the second splits again
 * for each visitor. CleanPath likewise produces the relative path that HasReservedSegment expects,
 * so cleaning comes before that check.
 */
#include "internal/share/link.h"

#include <vector>

#include "core/netutil/ip.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/utf8.h"
#include "internal/fsaccess/reserved.h"
#include "internal/fsaccess/space.h"

namespace pelmora::share {

namespace {

// A longer extension is not worth keeping whole at the cost of the name.
constexpr size_t kMaxKeptExtension = 20;

bool isFieldSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<std::string> canonicalEntry(std::string_view field) {
  if (field.find('/') != std::string_view::npos) {
    auto net = netutil::ParseNetwork(field);
    if (!net) return std::nullopt;
    return net->String();
  }
  return netutil::Canonical(field);
}

}  // namespace

Link::Usability Link::Usable(std::chrono::system_clock::time_point now) const {
  if (!Enabled) return {false, "disabled"};
  // An expiry equal to `now` already counts as expired.
  if (ExpiresAt && *ExpiresAt <= now) return {false, "expired"};
  if (Kind == "download" && MaxDownloads > 0 && Downloads >= MaxDownloads) return {false, "exhausted"};
  // The file count and the byte total are separate limits, and 0 switches either one off. The
  // division guards the multiplication: without it a huge MaxTotalMB would wrap to a small product
  // and end the link early.
  if (Kind == "upload") {
    if (MaxFiles > 0 && FilesCount >= MaxFiles) return {false, "exhausted"};
    // A limit past what 64 bits of bytes can count is never reached.
    if (MaxTotalMB > 0 && MaxTotalMB <= UINT64_MAX / MiB && BytesTotal >= MaxTotalMB * MiB)
      return {false, "exhausted"};
  }
  return {true, ""};
}

std::string CleanPath(std::string_view p) {
  std::string clean = fsaccess::cleanName(p);
  // The cleaned root arrives as "."; links store it as the empty string.
  return clean == "." ? std::string() : clean;
}

bool HasReservedSegment(std::string_view path) { return fsaccess::reservedPath(path); }

Result<std::string> ParseIPs(std::string_view typed) {
  std::vector<std::string> entries;
  size_t i = 0;
  while (i < typed.size()) {
    while (i < typed.size() && isFieldSeparator(typed[i])) ++i;
    size_t j = i;
    while (j < typed.size() && !isFieldSeparator(typed[j])) ++j;
    // After trailing separators i and j both stand at the end, so no empty entry is added.
    if (j > i) {
      const std::string_view field = typed.substr(i, j - i);
      auto entry = canonicalEntry(field);
      if (!entry) return fail(text::quote(field) + " is not an IP address or a network");
      entries.push_back(std::move(*entry));
    }
    i = j;
  }
  // Duplicates count towards the limit, as nothing removes them.
  if (entries.size() > MaxAllowedIPs) return fail(std::string("at most 50 addresses or networks"));
  std::string out;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k) out += ',';
    out += entries[k];
  }
  return out;
}

bool IPAllowed(std::string_view stored, std::string_view ip) {
  // This comes before the visitor's address is parsed, so without a list even an unreadable
  // address passes.
  if (text::trimSpace(stored).empty()) return true;
  // ParseIP takes a mapped address in its IPv4 form.
  auto addr = netutil::ParseIP(text::trimSpace(ip));
  if (!addr) return false;
  size_t i = 0;
  // The "<=" lets an empty piece after a final comma be visited and skipped; i then becomes size +
  // 1 and the loop ends.
  while (i <= stored.size()) {
    size_t j = stored.find(',', i);
    if (j == std::string_view::npos) j = stored.size();
    const std::string entry = text::trimSpace(stored.substr(i, j - i));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      auto net = netutil::ParseNetwork(entry);
      // An entry that does not parse matches nobody, so a list made up of such entries refuses
      // everyone.
      if (net && net->Contains(*addr)) return true;
    } else if (auto one = netutil::ParseIP(entry); one && *one == *addr) {
      return true;
    }
  }
  return false;
}

// The order of the steps matters. Control characters go before the dot check, so that ".", 0x01,
// "." is caught as "..". The length is measured after decoding, because one invalid byte grows to
// the three bytes of U+FFFD. The reserved prefix is tested last, since dropping characters or
// trimming can bring it to the front.
std::string SafeName(std::string_view raw) {
  // 1. The last element, "\" counting as "/".
  std::string last(raw);
  for (char& c : last)
    if (c == '\\') c = '/';
  if (size_t slash = last.rfind('/'); slash != std::string::npos) last.erase(0, slash + 1);

  // 2. No control characters; invalid bytes become U+FFFD.
  std::string kept;
  std::string_view rest = last;
  while (!rest.empty()) {
    const text::Rune r = text::decodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.r < 32 || r.r == 127) continue;
    text::appendRune(kept, r.r);
  }

  // 3., 4.
  std::string name = text::trimSpace(kept);
  if (name.empty() || name == "." || name == "..") return std::string(FallbackName);

  // 5. Cut on a character boundary, keeping a short extension whole.
  if (name.size() > MaxNameBytes) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    // The limit includes the dot. A name over 200 bytes whose one dot comes first is all
    // "extension", hence too long to keep, and is cut plainly.
    if (!ext.empty() && ext.size() <= kMaxKeptExtension) {
      name = text::cutUtf8(name, MaxNameBytes - ext.size()) + ext;
    } else {
      name = text::cutUtf8(name, MaxNameBytes);
    }
  }

  // 6. Names of this prefix belong to the system.
  if (fsaccess::reservedName(name)) name = "_" + name;
  return name;
}

Result<std::string> NewToken() { return secret::GenerateAlphanumeric(TokenLength); }

std::string TokenHash(std::string_view token) { return secret::Hash(token); }

}  // namespace pelmora::share
