// What a gateway handler sees of one HTTP request and how it answers.
//
// A handler is called on the connection's own thread with the request's
// head parsed and its body not yet read. It pulls the body through
// Request::read (in pieces, as it needs it) and writes the answer through a
// ResponseWriter: headers first, then the body in as many writes as it likes.
// Nothing is held in memory whole: a file is sent chunk by chunk and an
// upload is read chunk by chunk, straight from and to the connection.
//
// Wrappers (bandwidth metering, status recording) replace Request::body or
// implement ResponseWriter around the connection's writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text/ascii.h"
#include "internal/gateway/io_result.h"

namespace pelmora::gateway::http {

using IoResult = gateway::IoResult;

// Header fields in the order they came or were set. Names compare without
// regard to case and keep the spelling they were given.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, or "" when it is absent.
  std::string get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Header names compare without regard to ASCII case.
using text::equalFold;

// A Content-Length value: digits only, at most 18 of them; nothing otherwise.
std::optional<int64_t> parseContentLength(std::string_view s);

// The request's body: reads up to buf.size() bytes. The end of the body is a
// result of 0 bytes without an error.
using BodyReader = std::function<IoResult(std::span<char> buf)>;

struct Request {
  std::string method;     // as sent: "GET", "PROPFIND", ...
  std::string target;     // the request target as sent: "/a%20b?x=1"
  std::string path;       // the target's path, percent-decoded ("/a b")
  std::string rawPath;    // the target's path as sent ("/a%20b")
  std::string rawQuery;   // after "?", undecoded ("x=1"), "" when none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  // The peer as "host:port" with the host in canonical form: IPv4 dotted
  // (also for an IPv4 client on a dual-stack listener), IPv6 in brackets.
  std::string remoteAddr;
  bool tls = false;
  // The announced body length; -1 when the body is chunked or has no
  // length, 0 when there is none.
  int64_t contentLength = 0;
  BodyReader body;

  // Reads from the body (nothing left: 0 bytes, no error).
  IoResult read(std::span<char> buf) {
    if (!body) return {};
    return body(buf);
  }
  std::string header(std::string_view name) const { return headers.get(name); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes after the status is written have no
  // effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers (200 when the body is written first).
  // Only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Body bytes. On a HEAD request they are counted but not sent. An error
  // means the connection is gone: stop writing.
  virtual IoResult write(std::span<const char> data) = 0;
  IoResult writeString(std::string_view s) { return write(std::span<const char>(s.data(), s.size())); }
  // Pushes what is buffered to the client now.
  virtual std::error_code flush() = 0;
  // Puts a deadline on the rest of the request body's reading (the time a
  // client is given to finish sending what a handler no longer wants).
  virtual void setReadDeadline(std::chrono::steady_clock::time_point at) = 0;
  // The status written so far (0 before writeHeader).
  virtual int status() const = 0;
  // Whether the client is gone (its connection closed, its stream reset),
  // for long work that would otherwise go on for nobody; false when the
  // writer can't tell.
  virtual bool clientGone() { return false; }
  // Ends the answer as broken: what is buffered goes out, the end of the
  // body (the final chunk) never does, and the connection closes, so the
  // client sees a cut transfer rather than a complete-looking one. Writes
  // after it fail.
  virtual void abort() = 0;
  // Body bytes taken from an open regular file: length bytes from offset,
  // moved by the kernel (sendfile) where the connection is plain HTTP/1.1,
  // without a copy through this process, or read straight into an HTTP/2
  // stream's answer queue. A writer that can't (HTTP/1.1 over TLS, a
  // recorder) answers operation_not_supported having sent nothing, and
  // the caller writes the bytes itself; a length of 0 only asks. Fewer bytes
  // than asked without an error: the file ended early.
  virtual IoResult writeFile(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) {
    return {0, std::make_error_code(std::errc::operation_not_supported)};
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The connection's address split: "1.2.3.4:80" gives ("1.2.3.4", "80"),
// "[::1]:80" gives ("::1", "80"); a text without a port gives (text, "").
struct HostPort {
  std::string host;
  std::string port;
};
HostPort splitHostPort(std::string_view addr);
// The host of the connection's address ("1.2.3.4:80" gives "1.2.3.4",
// "[::1]:80" gives "::1"); a text without a port, whole.
std::string hostOf(std::string_view addr);

// Decodes %XX escapes; nothing for a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

// One line on standard error with the date and time in front
// ("2024/05/01 13:45:10 webdav: ...").
void logLine(std::string_view line);

// Whether n is a token (RFC 9110 5.6.2), the only form a field name may
// take on the way out: anything else could split or forge a header.
bool validFieldName(std::string_view n);
// Whether an answer of this status may carry a body (not 1xx, 204, 304).
constexpr bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The reason phrase of a status ("Not Found"); "" for an unknown one.
std::string_view statusText(int status);

// An HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::chrono::system_clock::time_point t);
// Parses the preferred form and the two obsolete ones (RFC 850 and the C
// asctime form); whole seconds.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace pelmora::gateway::http
