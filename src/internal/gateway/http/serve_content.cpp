/*
 * Answers a request for stored content, honouring conditional headers, byte ranges and If-Range.
 * planContent decides without writing anything: it puts the status, type, ranges and body length
 * into a ContentPlan. sendContent then turns that plan into header fields and bytes, handing them
 * to the writer's writeFile or reading them through Content::readAt. A plan must be sent with the
 * request, options and content it was made from, because its lengths and boundary are used again
 * there. serveContent joins the two steps, and one overload lets the caller write its own 416.
 */
#include "internal/gateway/http/serve_content.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/text/ascii.h"
#include "core/text/throttled_log.h"

namespace pelmora::gateway::http {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Pieces of a file moved per read and write (and per writeFile, so each
// stall deadline covers as much as one write's).
constexpr size_t kChunk = 256 * 1024;
// Bodies below this go through the buffer: a small answer then leaves in
// one piece with its header.
constexpr uint64_t kFileSendMin = 64 * 1024;

// strchr also finds the string's terminating zero, so c == 0 has to be ruled out separately.
bool isTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }

// Printable ASCII without space and specials; bytes from 0x7f up fail, so a UTF-8 name is not a
// token.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// The result points into the caller's string, which must outlive it.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// --- conditional requests -------------------------------------------------

using Cond = Condition;

// One entity tag at the start of s: W/"x" or "x"; the rest after it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // Both views point into the caller's string, and two empty ones mean that no valid tag was
  // found. For W/"a", "b" the tag is W/"a" and the rest is , "b".
  s = trimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // At least two bytes are needed for the quotes, so "" is a valid tag. The subtraction can't
  // wrap, since start is 2 only when "W/" is there.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Space, control characters and DEL are not allowed inside a tag; the quote, 0x22, is left out
    // because it ends the tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// The leading quote rules out weak tags: W/"a" does not match strongly even against itself.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// Ignores the weak mark on either side, so W/"a" matches "a".
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The epoch or anything earlier stands for "no time known"; it switches off the date conditions
// and the Last-Modified field.
bool zeroTime(SysTime t) { return t <= SysTime{}; }

// HTTP dates have whole seconds. Without rounding down, content changed at 10.5 s would look newer
// than its own Last-Modified of 10 s, and a client's copy would not count as current.
SysTime toSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Walks a header's comma-separated list of entity tags: true at a "*" or at
// the first tag that matches; a malformed entry ends the list.
template <class Match>
bool listMatches(std::string_view s, Match&& matches) {
  while (true) {
    s = trimOWS(s);
    if (s.empty()) return false;
    // Commas are skipped one by one, so empty entries in the list do no harm.
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    // Accepted without asking matches, so a caller has to settle first whether the content exists.
    if (s.front() == '*') return true;
    auto [tag, rest] = scanETag(s);
    if (tag.empty()) return false;
    if (matches(tag)) return true;
    s = rest;
  }
}

// The content is at hand here, so it exists.
Cond ifMatch(const Request& r, std::string_view etag) { return ifMatchCondition(r, etag, true); }

Cond ifNoneMatch(const Request& r, std::string_view etag) { return ifNoneMatchCondition(r, etag, true); }

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// An absent header, an unknown time and an unreadable date all give None, as if the condition had
// not been sent. Equal seconds count as unmodified.
Cond ifUnmodifiedSince(const Request& r, SysTime mod) {
  std::string v = r.header("If-Unmodified-Since");
  if (v.empty() || zeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(v);
  if (!t) return Cond::None;
  return toSeconds(mod) <= *t ? Cond::True : Cond::False;
}

// False means "not modified since" and leads to a 304. Other methods than GET and HEAD ignore the
// header.
Cond ifModifiedSince(const Request& r, SysTime mod) {
  if (!getOrHead(r)) return Cond::None;
  std::string v = r.header("If-Modified-Since");
  if (v.empty() || zeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(v);
  if (!t) return Cond::None;
  return toSeconds(mod) <= *t ? Cond::False : Cond::True;
}

// True or None keeps the range; False makes planContent serve the whole content. In doubt, as with
// an unreadable date or an unknown time, the answer is False, because joining parts of two
// versions would corrupt the client's copy.
Cond ifRange(const Request& r, std::string_view etag, SysTime mod) {
  if (!getOrHead(r)) return Cond::None;
  std::string v = r.header("If-Range");
  if (v.empty()) return Cond::None;
  auto [tag, rest] = scanETag(v);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  if (zeroTime(mod)) return Cond::False;
  auto t = parseHttpDate(v);
  if (!t) return Cond::False;
  // The date must be equal, not merely later: it serves as a name for one version.
  return toSeconds(mod) == *t ? Cond::True : Cond::False;
}

// A 304 has no body, so the fields describing one go. With an ETag present the date adds nothing.
// The fields must be removed before writeHeader.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("ETag")) h.del("Last-Modified");
  w.writeHeader(304);
}

// --- ranges ---------------------------------------------------------------

struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
  // The end is inclusive: start 0 and length 100 of 500 give "bytes 0-99/500". The length must be
  // at least 1, or the end would fall before the start; parseRange makes no shorter range.
  std::string contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

std::optional<uint64_t> parseDecimal(std::string_view s) {
  // Nineteen digits at most reach 9999999999999999999, which still fits in 64 bits, so the sum
  // below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The ranges of a "bytes=" header against size. A header of another unit is
// not understood and so ignored (the whole content is served).
RangeError parseRange(std::string_view s, uint64_t size, std::vector<Range>& out) {
  // An empty out together with None means the whole content. With size 1000, "bytes=0-99,-50"
  // gives start 0 length 100 and start 950 length 50.
  out.clear();
  if (s.empty()) return RangeError::None;
  if (!s.starts_with("bytes=")) {
    size_t eq = s.find('=');
    if (eq != std::string_view::npos && eq > 0 && isToken(s.substr(0, eq))) return RangeError::None;
    return RangeError::Invalid;
  }
  s.remove_prefix(6);
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    // Empty entries between commas are passed over.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = parseDecimal(last);
        if (!n) return RangeError::Invalid;
        // The last 0 bytes, or a suffix of empty content, name nothing that could be sent.
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it: "-5000" of 1000 bytes starts at 0.
          uint64_t len = std::min(*n, size);
          r.start = size - len;
          r.length = len;
          out.push_back(r);
        }
      } else {
        auto a = parseDecimal(first);
        if (!a) return RangeError::Invalid;
        // A start at or past the end overlaps nothing. That is remembered, not returned, since
        // another range in the list may still be served.
        if (*a >= size) {
          noOverlap = true;
        } else {
          r.start = *a;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto b = parseDecimal(last);
            if (!b || r.start > *b) return RangeError::Invalid;
            // An end past the content is cut to its last byte: "900-2000" of 1000 becomes 900 to
            // 999, with length 100.
            uint64_t end = std::min(*b, size - 1);
            r.length = end - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Ranges that overlap nothing count as a failure only when no other range was found.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// Thirty bytes become 60 hex digits, within the 70 characters a multipart boundary may have. Its
// length is long enough that the content is very unlikely to contain it.
std::string randomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(std::rand());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The line break before a boundary belongs to the boundary, so the first part goes without it.
// planContent measures this text and sendContent writes it, so equal arguments must give equal
// text.
std::string partHeader(bool firstPart, const std::string& boundary, const Range& r, uint64_t size,
                       const std::string& ctype) {
  std::string out = firstPart ? "" : "\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Range: " + r.contentRange(size) + "\r\n";
  out += "Content-Type: " + ctype + "\r\n\r\n";
  return out;
}

// Must run before the status is written, since it rewrites the fields. The old Content-Length goes
// because the text has a length of its own.
void serveError(ResponseWriter& w, int status, std::string_view msg) {
  Headers& h = w.header();
  // The answer is a short text, not the file: drop what described the file.
  for (const char* name : {"Content-Length", "Content-Encoding", "ETag", "Last-Modified", "Content-Disposition"})
    h.del(name);
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.writeString(std::string(msg) + "\n");
}

// The client sees only a cut answer once the status line is gone, so the
// cause must reach the log.
std::error_code readFailed(uint64_t offset, std::error_code ec) {
  text::LogThrottled("download read failed", "download: reading at byte " + std::to_string(offset) + ": " +
                                                 (ec ? ec.message() : "the file ended early"));
  // An empty ec means that the content ended before its stated size; it becomes io_error so that
  // the caller sees a failure.
  return ec ? ec : std::make_error_code(std::errc::io_error);
}

// The buffer a copy reads into, size bytes long, made at its first use (a
// body the kernel sends needs none). A small body's is this thread's own,
// kept between answers: a few KiB is past what the allocator caches per
// thread, and costs more to allocate for every small answer than to keep.
struct CopyBuffer {
  static constexpr size_t kReused = 16384;
  size_t size;
  std::unique_ptr<char[]> own;
  // Small buffers on one thread share the same memory, so the bytes must be written out before
  // another answer on that thread reads into it. The size is fixed for one body, so its pointer
  // stays the same between calls.
  char* get() {
    // Left uninitialised: the read fills what is written.
    if (size <= kReused) {
      // Grown to the largest small body the thread has sent.
      thread_local std::unique_ptr<char[]> small;
      thread_local size_t smallSize = 0;
      if (smallSize < size) {
        small.reset(new char[size]);
        smallSize = size;
      }
      return small.get();
    }
    if (!own) own.reset(new char[size]);
    return own.get();
  }
};

// Sends length bytes of the content from offset: through the writer's
// writeFile while viaFile holds (it stops holding when the writer can't),
// else read into buf and written.
std::error_code copyRange(ResponseWriter& w, const Content& c, uint64_t offset, uint64_t length, CopyBuffer& buf,
                          bool& viaFile, uint64_t& sent) {
  // offset moves forward as length shrinks, so their sum stays the end of the range. sent counts
  // what the writer took, including the part taken by a call that then fails.
  while (length > 0) {
    if (viaFile) {
      const uint64_t want = std::min<uint64_t>(kChunk, length);
      IoResult fr = w.writeFile(c.fd, offset, want);
      // Refused before any byte went out, so the same bytes are tried again by reading. viaFile
      // belongs to the caller, so later ranges skip the attempt too.
      if (fr.ec == std::errc::operation_not_supported && fr.n == 0) {
        viaFile = false;
        continue;
      }
      sent += fr.n;
      if (fr.ec) return fr.ec;
      // Fewer bytes without an error means the file has ended early; the promised length can't be
      // met any more.
      if (fr.n < want) return readFailed(offset + fr.n, {});
      offset += fr.n;
      length -= fr.n;
      continue;
    }
    char* const data = buf.get();
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size, length));
    IoResult r = c.readAt(offset, std::span<char>(data, want));
    // No bytes means either the end or an error; r.ec tells readFailed which.
    if (r.n == 0) return readFailed(offset, r.ec);
    IoResult wr = w.write(std::span<const char>(data, r.n));
    sent += wr.n;
    if (wr.ec) return wr.ec;
    // Going on after a short write would leave a gap in the body, so it ends the copy even without
    // an error code.
    if (wr.n != r.n) return std::make_error_code(std::errc::io_error);
    offset += r.n;
    length -= r.n;
  }
  return {};
}

// --- media types ----------------------------------------------------------

const std::unordered_map<std::string, std::string>& extensionTable() {
  // Built on the first call and read-only afterwards; the language makes this initialisation
  // happen once even with several threads.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // If the file is missing, the first getline fails and the built-in list stands alone.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::vector<std::string> fields;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // A type without an extension gives nothing to look up.
      if (fields.size() < 2) continue;
      std::string type = fields[0];
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
      // emplace keeps an existing entry, so the built-in types win over the file, and an earlier
      // line wins over a later one. "text/plain txt LOG" adds .txt and .log, both with the
      // charset.
      for (size_t k = 1; k < fields.size(); ++k) t.emplace("." + text::lowerASCII(fields[k]), type);
    }
    return t;
  }();
  return table;
}

// The length comes from the view, so a signature with a zero byte in it has to be passed as an sv
// literal; a plain literal would end at the zero.
bool hasPrefix(std::span<const unsigned char> b, std::string_view sig) {
  if (b.size() < sig.size()) return false;
  return std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

// sig compared under mask at the start of b.
bool masked(std::span<const unsigned char> b, std::string_view sig, std::string_view mask) {
  // mask needs as many bytes as sig. Where mask is 0, sig must be 0 too, because the masked byte
  // is compared with it.
  if (b.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i)
    if ((b[i] & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(sig[i])) return false;
  return true;
}

bool htmlTag(std::span<const unsigned char> b, std::string_view tag) {
  // Case-insensitive tag followed by a space or ">".
  if (b.size() < tag.size() + 1) return false;
  // tag must be in capitals. The mask 0xDF clears the bit that sets small letters apart, so 'h'
  // (0x68) becomes 'H' (0x48); signs such as '<' and '!' are compared as they are.
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = b[i];
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  // Asking for an end to the name keeps "<B" from matching "<BODY", so the order of the tags in
  // the list does not matter.
  unsigned char next = b[tag.size()];
  return next == ' ' || next == '>';
}

// Reads the first box: a big-endian size, "ftyp", then names of four bytes each, one of which has
// to begin with "mp4". The whole box must lie within b.
bool isMP4(std::span<const unsigned char> b) {
  if (b.size() < 12) return false;
  uint32_t boxSize = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  if (boxSize % 4 != 0 || b.size() < boxSize) return false;
  if (std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    // Bytes 12 to 15 hold a version number, not a name. For a box of 24 bytes the names at 8, 16
    // and 20 are compared.
    if (st == 12) continue;
    if (std::memcmp(b.data() + st, "mp4", 3) == 0) return true;
  }
  return false;
}

}  // namespace

Condition ifMatchCondition(const Request& r, std::string_view etag, bool exists) {
  std::string im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  // Decided before the list is read, so that even "*" fails when there is nothing to match.
  if (!exists) return Cond::False;
  return listMatches(im, [&](std::string_view tag) { return strongMatch(tag, etag); }) ? Cond::True : Cond::False;
}

Condition ifNoneMatchCondition(const Request& r, std::string_view etag, bool exists) {
  std::string inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  // The reverse of If-Match: with nothing there, the condition holds, even for "*".
  if (!exists) return Cond::True;
  // Content without a tag matches no listed tag, though "*" still matches it.
  return listMatches(inm, [&](std::string_view tag) { return !etag.empty() && weakMatch(tag, etag); }) ? Cond::False
                                                                                                       : Cond::True;
}

// Borrows fd without owning it: the caller must keep it open until the content has been sent,
// since readAt uses it at every call.
Content fileContent(int fd, const struct stat& st) {
  Content c;
  c.size = static_cast<uint64_t>(st.st_size);
  c.modTime = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A regular file alone offers its descriptor for writeFile; other kinds are read through readAt.
  if (S_ISREG(st.st_mode)) c.fd = fd;
  c.readAt = [fd](uint64_t offset, std::span<char> buf) -> IoResult {
    while (true) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return {static_cast<size_t>(n), {}};
      // An interrupted read is repeated, so a signal does not look like a failure. A count of 0
      // without an error means the end of the file.
      if (errno == EINTR) continue;
      return {0, std::error_code(errno, std::generic_category())};
    }
  };
  return c;
}

// Without an etag of its own, planContent falls back on an ETag field already set on the writer.
ContentOptions explorerDownload(std::string name) {
  return ContentOptions{.name = std::move(name),
                        .contentType = "application/octet-stream",
                        .etag = std::nullopt,
                        .lastModified = true,
                        .disposition = Disposition::ExtendedUTF8,
                        .cacheControl = "no-store"};
}

ContentOptions restDownload(std::string name, std::string etag) {
  return ContentOptions{.name = std::move(name),
                        .contentType = "application/octet-stream",
                        .etag = std::move(etag),
                        .lastModified = true,
                        .disposition = Disposition::MediaType,
                        .cacheControl = ""};
}

ContentOptions linkDownload(std::string name) {
  return ContentOptions{.name = std::move(name),
                        .contentType = "application/octet-stream",
                        .etag = std::nullopt,
                        .lastModified = true,
                        .disposition = Disposition::MediaType,
                        .cacheControl = "private, no-store"};
}

// Returns an empty string when the type or a parameter's name is not valid. Otherwise each value
// takes the plainest form that can carry it: bare, quoted or percent-encoded.
std::string formatMediaType(std::string_view type, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!isToken(type)) return "";
    out = text::lowerASCII(type);
  } else {
    if (!isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) return "";
    out = text::lowerASCII(type);
  }
  for (const auto& [attr, value] : params) {
    out += "; ";
    if (!isToken(attr)) return "";
    out += text::lowerASCII(attr);
    bool needEnc = false;
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c > '~') needEnc = true;
    // Control characters other than tab, and bytes beyond ASCII, can't stand in a quoted string.
    // The name "é.txt" in UTF-8 becomes filename*=utf-8''%C3%A9.txt.
    if (needEnc) {
      // RFC 2231: charset, empty language, then the octets with everything
      // but attribute characters percent-encoded.
      out += "*=utf-8''";
      static constexpr char hex[] = "0123456789ABCDEF";
      for (unsigned char c : value) {
        if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
      }
      continue;
    }
    out += '=';
    // A token needs no quotes: filename=report.txt. With a space in it, "a b.txt" is quoted.
    if (isToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      // Inside quotes these two characters would end the string or escape the next one, so a
      // backslash goes before them.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string contentDisposition(Disposition form, std::string_view name) {
  switch (form) {
    case Disposition::None:
      return "";
    case Disposition::ExtendedUTF8: {
      std::string out = "attachment; filename*=UTF-8''";
      static constexpr char hex[] = "0123456789ABCDEF";
      for (unsigned char c : name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("-_.~$&+:=@", c) != nullptr;
        // strchr finds the terminating zero as well, so a zero byte is sent to the encoding branch
        // by hand. "a b.txt" becomes a%20b.txt.
        if (keep && c != 0) {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      return out;
    }
    case Disposition::MediaType:
      return formatMediaType("attachment", {{"filename", std::string(name)}});
  }
  return "";
}

std::string typeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // Cut to the last path element first, so that a dot in a directory's name is not taken for an
  // extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const auto& table = extensionTable();
  // The last dot counts and case does not: "archive.tar.GZ" is looked up as ".gz".
  auto it = table.find(text::lowerASCII(name.substr(dot)));
  return it == table.end() ? "" : it->second;
}

std::string detectContentType(std::span<const char> head) {
  // Looks at no more than 512 bytes, the amount planContent reads for it.
  std::span<const unsigned char> b(reinterpret_cast<const unsigned char*>(head.data()),
                                   std::min<size_t>(head.size(), 512));
  // Markup may follow white space.
  size_t ws = 0;
  while (ws < b.size() && (b[ws] == '\t' || b[ws] == '\n' || b[ws] == '\f' || b[ws] == '\r' || b[ws] == ' ')) ++ws;
  // Markup is looked for after the white space, while the binary signatures below are tested on b,
  // from the very first byte.
  auto text = b.subspan(ws);
  static constexpr std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                               "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtml)
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
  if (hasPrefix(b, "%PDF-")) return "application/pdf";
  if (hasPrefix(b, "%!PS-Adobe-")) return "application/postscript";
  if (hasPrefix(b, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (hasPrefix(b, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (hasPrefix(b, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  using namespace std::string_view_literals;
  // The sv literals keep the zero bytes, which an ordinary string literal would be cut at.
  if (hasPrefix(b, "\x00\x00\x01\x00"sv) || hasPrefix(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (hasPrefix(b, "BM")) return "image/bmp";
  if (hasPrefix(b, "GIF87a") || hasPrefix(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold a size that differs from file to file, so the mask leaves them out.
  if (masked(b, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (hasPrefix(b, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (hasPrefix(b, "\xFF\xD8\xFF")) return "image/jpeg";
  // The literal is split because a hex escape takes in as many hex digits as follow: "\x00A" would
  // be read as one character. "AVI " below is split for the same reason.
  if (masked(b, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/aiff";
  if (hasPrefix(b, "ID3")) return "audio/mpeg";
  if (hasPrefix(b, "OggS\x00"sv)) return "application/ogg";
  if (hasPrefix(b, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(b, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "video/avi";
  if (masked(b, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv))
    return "audio/wave";
  if (isMP4(b)) return "video/mp4";
  if (hasPrefix(b, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (hasPrefix(b, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (hasPrefix(b, "OTTO")) return "font/otf";
  if (hasPrefix(b, "ttcf")) return "font/collection";
  if (hasPrefix(b, "wOFF")) return "font/woff";
  if (hasPrefix(b, "wOF2")) return "font/woff2";
  if (hasPrefix(b, "\x1F\x8B\x08")) return "application/x-gzip";
  if (hasPrefix(b, "PK\x03\x04")) return "application/zip";
  if (hasPrefix(b, "Rar!\x1A\x07\x00"sv) || hasPrefix(b, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (hasPrefix(b, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  // With no signature found, a control character other than tab, line feed, form feed, carriage
  // return or escape means binary data. Empty content has none and counts as plain text.
  for (unsigned char c : b)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Reads the preset fields without changing them; reading the content happens only when no type is
// known otherwise. A result with status 304, 412, 416 or 500 is returned early, before sendSize is
// worked out.
ContentPlan planContent(const Headers& preset, const Request& r, const ContentOptions& opt, const Content& content) {
  ContentPlan plan;
  plan.size = content.size;
  plan.etag = opt.etag ? *opt.etag : preset.get("ETag");
  // Without lastModified the time is zero, which makes the date conditions give None and keeps
  // sendContent from setting Last-Modified.
  plan.modTime = opt.lastModified ? content.modTime : SysTime{};
  const std::string& etag = plan.etag;
  const SysTime mod = plan.modTime;

  // The conditions, in the order the standard evaluates them.
  Cond c = ifMatch(r, etag);
  // The date is asked only when there is no If-Match; a tag is the more exact test and overrides
  // it.
  if (c == Cond::None) c = ifUnmodifiedSince(r, mod);
  if (c == Cond::False) {
    plan.status = 412;
    return plan;
  }
  switch (ifNoneMatch(r, etag)) {
    case Cond::False:
      // A reader already has the content and is told so; for another method the match means that
      // it must not go ahead.
      plan.status = getOrHead(r) ? 304 : 412;
      return plan;
    case Cond::None:
      // Reached only without If-None-Match, so a date can't overrule a tag that has changed.
      if (ifModifiedSince(r, mod) == Cond::False) {
        plan.status = 304;
        return plan;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = r.header("Range");
  // With the header cleared, parseRange finds no ranges and the whole content is served with a
  // 200.
  if (!rangeHeader.empty() && ifRange(r, etag, mod) == Cond::False) rangeHeader.clear();

  std::string ctype = opt.contentType;
  if (ctype.empty()) ctype = preset.get("Content-Type");
  if (ctype.empty()) ctype = typeByExtension(opt.name);
  if (ctype.empty()) {
    std::vector<char> head(std::min<uint64_t>(512, content.size));
    size_t got = 0;
    // readAt may return fewer bytes than asked for, so it is called until the sample is full or
    // the content ends.
    while (got < head.size()) {
      IoResult rr = content.readAt(got, std::span<char>(head.data() + got, head.size() - got));
      if (rr.n == 0) {
        // The status line has not gone out yet, so a read error can still become a proper 500.
        if (rr.ec) {
          plan.status = 500;
          plan.errorText = "cannot read the content";
          plan.ec = rr.ec;
          return plan;
        }
        break;
      }
      got += rr.n;
    }
    ctype = detectContentType(std::span<const char>(head.data(), got));
  }
  plan.contentType = ctype;

  const uint64_t size = content.size;
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::NoOverlap:
      plan.status = 416;
      plan.errorText = "invalid range: failed to overlap";
      plan.unsatisfied = true;
      return plan;
    case RangeError::Invalid:
      plan.status = 416;
      plan.errorText = "invalid range";
      return plan;
    case RangeError::None:
      break;
  }
  // For size 100, "0-79,50-99" adds up to 80 + 50 = 130, more than 100, so the ranges are dropped
  // and the answer is a 200.
  uint64_t sum = 0;
  for (const Range& rg : ranges) sum += rg.length;
  // More bytes asked for than the whole: a confused client or an attempt at
  // amplification; the whole content is cheaper.
  if (sum > size) ranges.clear();

  plan.status = 200;
  plan.sendSize = size;
  for (const Range& rg : ranges) plan.ranges.push_back({rg.start, rg.length});
  // One range is sent bare, described by Content-Range; several need the multipart form.
  if (ranges.size() == 1) {
    plan.status = 206;
    plan.sendSize = ranges[0].length;
  } else if (ranges.size() > 1) {
    plan.status = 206;
    plan.boundary = randomBoundary();
    // Adds up the parts' headers, their bytes and the closing boundary. sendContent states the sum
    // as Content-Length, so it must match what is written there to the byte.
    plan.sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i)
      plan.sendSize += partHeader(i == 0, plan.boundary, ranges[i], size, ctype).size() + ranges[i].length;
    plan.sendSize += ("\r\n--" + plan.boundary + "--\r\n").size();
  }
  return plan;
}

// True for a whole answer, even of empty content, and for a partial one with a range starting at
// 0; a later part of a download and the answers without content give false.
bool ContentPlan::carriesFirstByte() const {
  if (status == 200) return true;
  if (status != 206) return false;
  for (const ByteRange& rg : ranges)
    if (rg.start == 0) return true;
  return false;
}

ServeResult sendContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content,
                        const ContentPlan& plan) {
  ServeResult res;
  res.status = plan.status;
  Headers& h = w.header();
  // The fields have to be set before writeHeader, after which changes have no effect.
  if (opt.disposition != Disposition::None) h.set("Content-Disposition", contentDisposition(opt.disposition, opt.name));
  if (!opt.cacheControl.empty()) h.set("Cache-Control", opt.cacheControl);
  if (opt.etag) h.set("ETag", *opt.etag);
  if (!zeroTime(plan.modTime)) h.set("Last-Modified", httpDate(plan.modTime));

  switch (plan.status) {
    case 412:
      w.writeHeader(412);
      return res;
    case 304:
      writeNotModified(w);
      return res;
    case 500:
      serveError(w, 500, plan.errorText);
      res.ec = plan.ec;
      return res;
    case 416:
      // Tells the client the real size so that it can ask again with a range that fits; a
      // malformed header does not get this.
      if (plan.unsatisfied) h.set("Content-Range", "bytes */" + std::to_string(plan.size));
      h.set("Content-Type", plan.contentType);
      serveError(w, 416, plan.errorText);
      return res;
    default:
      break;
  }

  const uint64_t size = plan.size;
  std::vector<Range> ranges;
  for (const ByteRange& rg : plan.ranges) ranges.push_back(Range{rg.start, rg.length});
  h.set("Content-Type", plan.contentType);
  if (ranges.size() == 1) {
    h.set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    h.set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
  }
  h.set("Accept-Ranges", "bytes");
  // With a Content-Encoding set, sendSize need not be the length of what is sent, so no length is
  // promised.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(plan.sendSize));
  w.writeHeader(plan.status);
  // The client has the same fields a GET would give, including the length, and no body follows.
  if (r.method == "HEAD") return res;

  // No larger than the body needs, and at least 1 even for an empty body.
  CopyBuffer buf{static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(plan.sendSize, 1))), nullptr};
  // The call for 0 bytes asks the writer whether it can send files at all. Bodies below
  // kFileSendMin skip the question and are read into the buffer.
  bool viaFile = content.fd >= 0 && plan.sendSize >= kFileSendMin && !w.writeFile(content.fd, 0, 0).ec;
  if (ranges.empty()) {
    res.ec = copyRange(w, content, 0, size, buf, viaFile, res.bytes);
  } else if (ranges.size() == 1) {
    res.ec = copyRange(w, content, ranges[0].start, ranges[0].length, buf, viaFile, res.bytes);
  } else {
    for (size_t i = 0; i < ranges.size() && !res.ec; ++i) {
      // Built from the same values as in planContent, so its length is the one already counted.
      std::string ph = partHeader(i == 0, plan.boundary, ranges[i], size, plan.contentType);
      IoResult wr = w.writeString(ph);
      // For several ranges, bytes includes the parts' headers and the closing boundary, not just
      // content.
      res.bytes += wr.n;
      if (wr.ec) {
        res.ec = wr.ec;
        break;
      }
      res.ec = copyRange(w, content, ranges[i].start, ranges[i].length, buf, viaFile, res.bytes);
    }
    if (!res.ec) {
      IoResult wr = w.writeString("\r\n--" + plan.boundary + "--\r\n");
      res.bytes += wr.n;
      res.ec = wr.ec;
    }
  }
  return res;
}

ServeResult serveContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content) {
  // The plan is complete before sendContent starts, so it is made from the fields as the caller
  // set them.
  return sendContent(w, r, opt, content, planContent(w.header(), r, opt, content));
}

// For a range that can't be served, refuseRange must write the status and body itself. Apart from
// a Content-Range when nothing overlapped, no field is set for it, and the result says 416
// whatever it writes.
ServeResult serveContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content,
                         const std::function<void()>& refuseRange) {
  const ContentPlan plan = planContent(w.header(), r, opt, content);
  if (plan.status != 416) return sendContent(w, r, opt, content, plan);
  if (plan.unsatisfied) w.header().set("Content-Range", "bytes */" + std::to_string(plan.size));
  refuseRange();
  ServeResult res;
  res.status = 416;
  return res;
}

}  // namespace pelmora::gateway::http
