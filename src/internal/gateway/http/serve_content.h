// Serving a file's content over HTTP, shared by every protocol that hands
// files out (the file explorer, REST, S3, WebDAV and the link pages).
//
// One routine answers HEAD, single and multiple byte ranges (206, with
// multipart/byteranges for several), unsatisfiable ranges (416 with
// "bytes */size"), and the conditional headers against the ETag and the
// modification time (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range: 304 and 412 as the standard says). The
// content is read in chunks from a positional reader, never whole.
//
// What differs between callers is in ContentOptions: whether there is an
// ETag, whether the modification time is sent, the Content-Disposition form,
// the cache header. The presets below give each caller's exact headers.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

struct Content {
  uint64_t size = 0;
  // The time of last change; the epoch (or earlier) when unknown, which
  // sends no Last-Modified and disables the date conditions.
  std::chrono::system_clock::time_point modTime{};
  // Reads up to buf.size() bytes at offset; 0 bytes without an error only at
  // the end of the content.
  std::function<IoResult(uint64_t offset, std::span<char> buf)> readAt;
  // The open regular file readAt reads, as it is on the disk; -1 when the
  // content is anything else. A writer that can take the bytes from the
  // file itself (ResponseWriter::writeFile) is given it instead of reads.
  int fd = -1;
};

// An open file's content (pread; the descriptor stays the caller's and must
// outlive the serving). Size and time come from st; a regular file's
// descriptor is kept as the content's fd.
Content fileContent(int fd, const struct stat& st);

enum class Disposition {
  None,
  // attachment; filename*=UTF-8''<name percent-encoded as a URL path
  // segment>: the same form whatever the name.
  ExtendedUTF8,
  // attachment with the filename parameter in the standard media-type form:
  // bare when it is a token, quoted otherwise, the RFC 2231 extended form
  // (filename*=utf-8''...) when it holds bytes outside printable ASCII.
  MediaType,
};

struct ContentOptions {
  // The file's name, for the Content-Disposition and the type guess.
  std::string name;
  // "" guesses from the name's extension, then from the first bytes.
  std::string contentType;
  // The complete ETag value, quotes included ("\"abc\"" or "W/\"abc\"");
  // none sends no ETag and makes every ETag condition see none.
  std::optional<std::string> etag;
  // Send Last-Modified and honour the date conditions.
  bool lastModified = true;
  Disposition disposition = Disposition::None;
  // Cache-Control value; "" sends none.
  std::string cacheControl;
};

// The file explorer's downloads: the extended name form always, no ETag,
// Last-Modified, "Cache-Control: no-store".
ContentOptions explorerDownload(std::string name);
// REST downloads: the standard name form, the file's ETag, Last-Modified.
ContentOptions restDownload(std::string name, std::string etag);
// The link pages' downloads: the standard name form, no ETag,
// Last-Modified, "Cache-Control: private, no-store".
ContentOptions linkDownload(std::string name);

struct ServeResult {
  int status = 0;
  uint64_t bytes = 0;  // body bytes handed to the writer
  std::error_code ec;  // a read or write failure while sending
};

// What one conditional header says of a resource: absent, holds, fails.
enum class Condition { None, True, False };

// If-Match and If-None-Match of r against a resource, through the same walk
// of the tag list serveContent makes, for the callers that evaluate them
// before a change (PUT, DELETE, ...). etag is the resource's complete ETag
// ("" when it has none); exists is false when there is no resource at all:
// then If-Match fails whatever it lists ("*" included) and If-None-Match
// holds.
Condition ifMatchCondition(const Request& r, std::string_view etag, bool exists);
Condition ifNoneMatchCondition(const Request& r, std::string_view etag, bool exists);

// One byte range of a planned answer.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The answer serveContent will give, decided before anything is written:
// a caller that must act on it first (a download counter that counts only
// answers holding the content's first byte) plans, decides, then sends.
struct ContentPlan {
  // 200, 206 (ranges), 304, 412, 416 (unsatisfiable or invalid range) or
  // 500 (the content could not be read to guess its type).
  int status = 0;
  uint64_t size = 0;      // the content's
  uint64_t sendSize = 0;  // the body's (200, 206)
  std::vector<ByteRange> ranges;  // 206 only
  std::string boundary;           // several ranges
  std::string contentType;
  std::string etag;
  std::chrono::system_clock::time_point modTime{};
  std::string errorText;  // 416, 500
  bool unsatisfied = false;  // 416 because no range overlapped
  std::error_code ec;        // 500
  // The answer carries byte 0 of the content: a 200, or a 206 one of whose
  // ranges starts at 0, whatever the Range header's spelling.
  bool carriesFirstByte() const;
};

// The plan for r. preset: the headers the caller set already (an ETag, a
// Content-Type, as serveContent sees them on its writer).
ContentPlan planContent(const Headers& preset, const Request& r, const ContentOptions& opt, const Content& content);

// Writes the planned answer (headers, then the body unless HEAD).
ServeResult sendContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content,
                        const ContentPlan& plan);

// Answers r with the content (plan, then send). The caller may set more
// headers on w before.
ServeResult serveContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content);
// The same, but a range that cannot be served (416) is answered by
// refuseRange in the caller's own error form, after Content-Range
// "bytes */<size>" is set when no range overlapped the content.
ServeResult serveContent(ResponseWriter& w, const Request& r, const ContentOptions& opt, const Content& content,
                         const std::function<void()>& refuseRange);

// The standard media-type formatting: "attachment; filename=a.txt",
// "attachment; filename=\"a b.txt\"", "attachment; filename*=utf-8''%C3%A9".
// Parameters are written in the given order; "" when type or a parameter
// name is not a token.
std::string formatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params);

// The Content-Disposition value for a download of name in the given form
// ("" for Disposition::None).
std::string contentDisposition(Disposition form, std::string_view name);

// The media type for a file name's extension ("" when unknown): a built-in
// table, then /etc/mime.types; text types carry "; charset=utf-8".
std::string typeByExtension(std::string_view name);
// The media type sniffed from the first bytes of a content (at most 512
// are looked at); "application/octet-stream" when nothing fits.
std::string detectContentType(std::span<const char> head);

}  // namespace pelmora::gateway::http
