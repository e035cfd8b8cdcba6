#include "internal/gateway/http/multipart.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/text/ascii.h"

namespace pelmora::gateway::http {

namespace {

// Large enough that one read of the source usually fills it with many
// pieces of a fast client, small enough to stay in the cache; a full span
// fits with the look-ahead for the delimiter behind it.
constexpr size_t kBuffer = MaxFullSpanBytes + 4096;
static_assert(kBuffer - MaxFullSpanBytes > MaxBoundaryBytes + 5);
// Blanks a sender may put after a boundary before its line end.
constexpr size_t kMaxPadding = 1024;

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimSpaceLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  return s;
}

// A token at the front of s (empty when none); s moves past it.
std::string_view takeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view t = s.substr(0, i);
  s.remove_prefix(i);
  return t;
}

// A token or quoted string; nothing when neither parses. A backslash that
// escapes no special character stays as it is: some senders put a Windows
// path in a file name unescaped.
std::optional<std::string> takeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view t = takeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 5987 ext-value: charset'language'percent-encoded. Only UTF-8 (and
// its ASCII subset) is taken.
std::optional<std::string> decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = text::lowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Error truncated() { return Error(ErrMultipartTruncated); }

// Where d first begins in [p, p + n), or nullptr: what memmem answers, in
// fewer steps. Every byte of an upload passes this search (memmem was the
// largest cost a link upload paid beyond a plain PUT), so with AVX2 it
// takes 64 places at a time, finds those whose byte is d's first and whose
// byte d.size() - 1 further on is d's last, and compares only those whole.
// The delimiter's first byte is a CR and its last one of the boundary, so
// in random bytes about one place in 65,536 is compared, in CR LF text a
// small share of the lines. Without AVX2, and for the last places, memmem.
// Needs d.size() >= 2.
#if defined(__x86_64__)
// A mask of the candidates from p + i on, in bit order: the first that
// holds is the first place.
const char* checkCandidates(const char* p, size_t i, uint64_t mask, std::string_view d) {
  while (mask != 0) {
    const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
    if (std::memcmp(p + at + 1, d.data() + 1, d.size() - 2) == 0) return p + at;
    mask &= mask - 1;
  }
  return nullptr;
}

// 64 places a step, as two halves tested together: one branch a step.
__attribute__((target("avx2"))) const char* findAVX2(const char* p, size_t n, std::string_view d, size_t& i) {
  const size_t k = d.size();
  const __m256i first = _mm256_set1_epi8(d.front());
  const __m256i last = _mm256_set1_epi8(d.back());
  for (; i + k - 1 + 64 <= n; i += 64) {
    const char* q = p + i;
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k - 1));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 + k - 1));
    const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, last));
    const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, last));
    const __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    const uint64_t mask = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(m0))} |
                          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(m1))} << 32;
    if (const char* hit = checkCandidates(p, i, mask, d)) return hit;
  }
  return nullptr;
}
#endif

const char* findDelimiter(const char* p, size_t n, std::string_view d) {
  size_t i = 0;  // no match begins before p + i
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2"))
    if (const char* hit = findAVX2(p, n, d, i)) return hit;
#endif
  // The last places, too few for a whole step (without AVX2, all of them).
  return static_cast<const char*>(::memmem(p + i, n - i, d.data(), d.size()));
}

}  // namespace

const std::string* HeaderParams::get(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

std::optional<HeaderParams> parseHeaderParams(std::string_view v) {
  HeaderParams out;
  size_t semi = v.find(';');
  out.value = text::lowerASCII(trimBlank(v.substr(0, semi)));
  if (out.value.empty()) return std::nullopt;
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    v = trimSpaceLeft(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    v = trimSpaceLeft(v);
    if (v.empty()) break;  // a trailing ";"
    std::string key = text::lowerASCII(takeToken(v));
    if (key.empty()) return std::nullopt;
    v = trimSpaceLeft(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    v = trimSpaceLeft(v);
    auto value = takeValue(v);
    if (!value) return std::nullopt;
    if (out.get(key)) return std::nullopt;  // a repeated name is ambiguous
    out.params.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

Result<std::string> formBoundary(std::string_view contentType) {
  auto p = parseHeaderParams(contentType);
  if (!p || p->value != "multipart/form-data") return fail(Error(ErrNotMultipart));
  const std::string* b = p->get("boundary");
  if (!b || b->empty() || b->size() > MaxBoundaryBytes) return fail(Error(ErrNotMultipart));
  for (char c : *b)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(Error(ErrNotMultipart));
  return *b;
}

MultipartReader::MultipartReader(BodyReader body, std::string boundary)
    : body_(std::move(body)), delim_("\r\n--" + boundary), buf_(kBuffer) {
  // A body usually opens with its first delimiter and no line end before
  // it: a line end put in front lets one search find both forms.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

void MultipartReader::failWith(Error e) {
  if (!failure_) failure_ = std::move(e);
  state_ = State::Failed;
}

bool MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    if (found_ != SIZE_MAX) found_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return false;
  IoResult r = body_ ? body_(std::span<char>(buf_.data() + end_, buf_.size() - end_)) : IoResult{};
  if (r.ec) {
    sourceEc_ = r.ec;
    eof_ = true;
  } else if (r.n == 0) {
    eof_ = true;
  }
  end_ += r.n;
  return r.n > 0;
}

void MultipartReader::scan() {
  if (found_ != SIZE_MAX) return;
  size_t from = std::max(scan_, pos_);
  while (end_ - from >= delim_.size()) {
    const char* hit = findDelimiter(buf_.data() + from, end_ - from, delim_);
    if (!hit) break;
    size_t at = static_cast<size_t>(hit - buf_.data());
    if (at + delim_.size() == end_) {
      // Whether it delimits shows in the byte after it: wait for it.
      scan_ = at;
      return;
    }
    // A boundary followed by anything but "--", blanks or a line end is
    // a longer word that begins like it: body bytes.
    char c = buf_[at + delim_.size()];
    if (c == '-' || c == ' ' || c == '\t' || c == '\r') {
      found_ = at;
      scan_ = at;
      return;
    }
    from = at + 1;
  }
  // A delimiter may still begin in the last delim_.size() - 1 bytes.
  size_t keep = delim_.size() - 1;
  scan_ = std::max(from, end_ > keep ? end_ - keep : 0);
}

IoResult MultipartReader::read(std::span<char> out) {
  Span got = readSpan(out.size());
  if (!got.data.empty()) std::memcpy(out.data(), got.data.data(), got.data.size());
  return {got.data.size(), got.ec};
}

MultipartReader::Span MultipartReader::readSpan(size_t max) {
  if (state_ == State::Failed) return {{}, std::make_error_code(std::errc::io_error)};
  if (state_ != State::Body || max == 0) return {};
  while (true) {
    scan();
    size_t avail = (found_ != SIZE_MAX ? found_ : scan_) - pos_;
    if (avail > 0) {
      size_t k = std::min(avail, max);
      std::span<const char> out(buf_.data() + pos_, k);
      pos_ += k;
      return {out, {}};
    }
    if (found_ != SIZE_MAX) {
      pos_ = found_ + delim_.size();
      found_ = SIZE_MAX;
      scan_ = pos_;
      state_ = State::Between;
      return {};
    }
    if (!fill() && eof_) {
      if (sourceEc_) {
        failWith(Error("read multipart body: " + sourceEc_.message()));
        return {{}, sourceEc_};
      }
      // What is left can no longer be a delimiter: the body was cut off.
      failWith(truncated());
      return {{}, std::make_error_code(std::errc::io_error)};
    }
  }
}

MultipartReader::Span MultipartReader::readFullSpan(size_t n) {
  n = std::min(n, MaxFullSpanBytes);
  if (state_ != State::Body || n == 0) return readSpan(n);
  while (true) {
    scan();
    const size_t avail = (found_ != SIZE_MAX ? found_ : scan_) - pos_;
    if (avail >= n || found_ != SIZE_MAX) break;
    // The source's end or failure: readSpan hands out what is there, then
    // answers for it.
    if (!fill()) break;
  }
  return readSpan(n);
}

Status MultipartReader::afterDelimiter() {
  auto need = [&](size_t n) {
    while (end_ - pos_ < n)
      if (!fill()) return false;
    return true;
  };
  if (!need(2)) return fail(sourceEc_ ? Error("read multipart body: " + sourceEc_.message()) : truncated());
  if (buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
    pos_ += 2;
    state_ = State::Done;
    return {};
  }
  size_t pad = 0;
  while (true) {
    if (!need(1)) return fail(sourceEc_ ? Error("read multipart body: " + sourceEc_.message()) : truncated());
    char c = buf_[pos_];
    if (c != ' ' && c != '\t') break;
    ++pos_;
    if (++pad > kMaxPadding) return fail(Error(ErrMultipartMalformed));
  }
  if (!need(2)) return fail(sourceEc_ ? Error("read multipart body: " + sourceEc_.message()) : truncated());
  if (buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n') return fail(Error(ErrMultipartMalformed));
  pos_ += 2;
  return {};
}

Result<Part> MultipartReader::readHead() {
  size_t headEnd = SIZE_MAX;  // the start of the blank line's CR LF
  size_t searched = pos_;
  while (true) {
    if (end_ - pos_ >= 2 && buf_[pos_] == '\r' && buf_[pos_ + 1] == '\n') {
      headEnd = pos_;
      break;
    }
    if (end_ - pos_ >= 4) {
      size_t from = std::max(searched, pos_);
      const void* hit = ::memmem(buf_.data() + from, end_ - from, "\r\n\r\n", 4);
      if (hit) {
        headEnd = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data()) + 2;
        break;
      }
      searched = end_ - 3;
    }
    if (end_ - pos_ >= MaxPartHeadBytes) return fail(Error(ErrPartHeadTooLarge));
    size_t before = pos_;
    if (!fill()) {
      if (sourceEc_) return fail("read multipart body: " + sourceEc_.message());
      return fail(truncated());
    }
    searched -= std::min(searched, before);
  }
  if (headEnd + 2 - pos_ > MaxPartHeadBytes) return fail(Error(ErrPartHeadTooLarge));

  Part part;
  std::string_view head(buf_.data() + pos_, headEnd - pos_);
  std::string lastName, lastValue;
  bool have = false;
  auto flush = [&] {
    if (have) part.headers.add(lastName, lastValue);
    have = false;
  };
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the field before it.
      if (!have) return fail(Error(ErrMultipartMalformed));
      lastValue += " ";
      lastValue += trimBlank(line);
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(Error(ErrMultipartMalformed));
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return fail(Error(ErrMultipartMalformed));
    lastName = std::string(name);
    lastValue = std::string(trimBlank(line.substr(colon + 1)));
    have = true;
  }
  flush();
  pos_ = headEnd + 2;
  scan_ = pos_;
  found_ = SIZE_MAX;

  if (auto cd = parseHeaderParams(part.headers.get("Content-Disposition"))) {
    if (const std::string* n = cd->get("name")) part.name = *n;
    std::optional<std::string> file;
    if (const std::string* ext = cd->get("filename*")) file = decodeExtValue(*ext);
    if (!file)
      if (const std::string* f = cd->get("filename")) file = *f;
    if (file && !file->empty()) part.fileName = std::move(file);
  }
  return part;
}

Result<std::optional<Part>> MultipartReader::next() {
  switch (state_) {
    case State::Failed:
      return fail(*failure_);
    case State::Done:
      return std::optional<Part>();
    case State::Preamble:
      while (true) {
        scan();
        if (found_ != SIZE_MAX) {
          pos_ = found_ + delim_.size();
          found_ = SIZE_MAX;
          scan_ = pos_;
          break;
        }
        pos_ = scan_;  // nothing before here is a delimiter: drop it
        if (!fill() && eof_) {
          failWith(sourceEc_ ? Error("read multipart body: " + sourceEc_.message()) : truncated());
          return fail(*failure_);
        }
      }
      break;
    case State::Body:
      // The rest of the body is only passed over: nothing to copy out.
      while (true) {
        Span r = readSpan(SIZE_MAX);
        if (state_ == State::Failed) return fail(*failure_);
        if (r.data.empty()) break;
      }
      break;
    case State::Between:
      break;
  }
  if (Status s = afterDelimiter(); !s) {
    failWith(s.error());
    return fail(*failure_);
  }
  if (state_ == State::Done) return std::optional<Part>();
  auto part = readHead();
  if (!part) {
    failWith(part.error());
    return fail(*failure_);
  }
  state_ = State::Body;
  return std::optional<Part>(std::move(*part));
}

}  // namespace pelmora::gateway::http
