// A multipart/form-data body read as a stream of parts.
//
// Nothing is held whole: the reader keeps one buffer of the body, hands each
// part's head over as parsed fields and its body as a stream the caller
// pulls in pieces, and looks for the next delimiter as the bytes pass.
// A part's body ends only at a delimiter: a body that ends without one is a
// read failure (ErrMultipartTruncated), so a broken transfer is never taken
// for a whole file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// The longest boundary RFC 2046 allows.
inline constexpr size_t MaxBoundaryBytes = 70;
// The largest head of one part, its closing blank line included.
inline constexpr size_t MaxPartHeadBytes = 16384;
// The most readFullSpan gives at once: the pieces link uploads are
// written in (why this size: see sharepage's upload).
inline constexpr size_t MaxFullSpanBytes = 192 * 1024;

// The Content-Type is not multipart/form-data with a usable boundary.
inline constexpr Sentinel ErrNotMultipart{"request is not multipart/form-data"};
// A part's head passed MaxPartHeadBytes.
inline constexpr Sentinel ErrPartHeadTooLarge{"multipart part head too large"};
// The body ended inside a part, or before the first delimiter.
inline constexpr Sentinel ErrMultipartTruncated{"multipart body ended early"};
// A delimiter line or a head line that does not parse.
inline constexpr Sentinel ErrMultipartMalformed{"malformed multipart body"};

// The boundary of a "multipart/form-data; boundary=..." type (the
// parameter quoted or not, the type in any case): 1 to 70 bytes, else
// ErrNotMultipart.
Result<std::string> formBoundary(std::string_view contentType);

// The head of one part.
struct Part {
  Headers headers;
  // The Content-Disposition parameters "name" and "filename" ("filename*"
  // in RFC 5987 form, UTF-8, wins over "filename"); fileName is absent when
  // the head has none or the disposition does not parse, and an empty one
  // counts as none, as browsers send it for an empty file field.
  std::string name;
  std::optional<std::string> fileName;
};

class MultipartReader {
 public:
  MultipartReader(BodyReader body, std::string boundary);

  // The next part's head, skipping what is left of the current part's
  // body. Nothing after the final delimiter. Failures: the body's read
  // error, ErrMultipartTruncated, ErrPartHeadTooLarge, ErrMultipartMalformed;
  // after a failure every call fails the same way.
  Result<std::optional<Part>> next();

  // The current part's body: up to buf.size() bytes, 0 at its end (and
  // before the first part). A body cut off before its delimiter gives
  // ErrMultipartTruncated as an io error (std::errc::io_error), the
  // source's own error otherwise.
  IoResult read(std::span<char> buf);

  // What read gives, without the copy: up to max bytes of the current
  // part's body as they lie in the reader's own buffer (as much as one
  // read of the source brought in, so a writer can hand them on whole).
  // The bytes stay valid until the next call on the reader.
  struct Span {
    std::span<const char> data;
    std::error_code ec;
  };
  Span readSpan(size_t max);

  // What readSpan gives, after reading on until n bytes of the current
  // part's body are there (n at most MaxFullSpanBytes): n bytes, fewer only
  // at the part's end or when the source fails or ends. A writer asking for
  // pieces of one size writes at offsets that are multiples of it, however
  // the socket cut the body.
  Span readFullSpan(size_t n);

  // The failure that ended the stream, if any.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  enum class State { Preamble, Body, Between, Done, Failed };

  // Reads more of the source into the buffer, keeping [pos_, end_);
  // false at the source's end (eof_ set) or on its error (failure_ set).
  bool fill();
  // Finds the delimiter from scan_ on; sets delim_ when found.
  void scan();
  // After the delimiter's bytes: "--" ends the body, else padding and CR LF.
  Status afterDelimiter();
  Result<Part> readHead();
  void failWith(Error e);

  BodyReader body_;
  std::string delim_;  // "\r\n--" + boundary
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t scan_ = 0;            // no delimiter starts before this
  size_t found_ = SIZE_MAX;    // where the delimiter starts, when known
  bool eof_ = false;
  State state_ = State::Preamble;
  std::optional<Error> failure_;
  std::error_code sourceEc_;
};

// The parameters of a header value such as Content-Disposition
// ("form-data; name=\"a\"; filename=\"b\""): the leading token lowered,
// then each name lowered with its value unquoted (backslash escapes
// honoured). Nothing when the value does not parse.
struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* get(std::string_view name) const;
};
std::optional<HeaderParams> parseHeaderParams(std::string_view v);

}  // namespace pelmora::gateway::http
