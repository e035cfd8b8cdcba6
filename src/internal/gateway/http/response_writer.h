// The HTTP/1.1 answer to one request, written straight to the connection.
//
// Framing, decided when the header goes out (at the first write past the
// buffer, a flush, or the handler's end):
// - A body of at most OutBuffer bytes that is complete when the handler ends
//   goes out with its header in one piece and gets a Content-Length.
// - A longer body of unknown length is chunked for HTTP/1.1; for HTTP/1.0
//   it ends with the connection.
// - A Content-Length the handler set is kept: bytes past it are refused
//   (value_too_large), and a body short of it closes the connection, since
//   the client can no longer tell where the next answer begins.
// - HEAD sends no body but counts it: an answer finished before its header
//   went out gets the Content-Length of what was written.
// - 1xx, 204 and 304 have no body; 204 and 1xx lose a Content-Length.
// - The connection closes after the answer when the request did not keep it
//   alive, the handler set "Connection: close", or the server is stopping;
//   an HTTP/1.0 client that asked to keep it is told "keep-alive".
// Every answer gets a Date. A field whose name is not a token is dropped;
// CR and LF in values become spaces, so no field can smuggle in another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// Body bytes held back so that a small answer goes out in one piece with its
// header and gets a Content-Length.
inline constexpr size_t OutBuffer = 16384;

// What the writer needs of its connection.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends the pieces in order and in full; an error means the connection is
  // gone.
  virtual std::error_code send(std::span<const std::string_view> pieces) = 0;
  // The server is stopping: answers from now on close their connection.
  virtual bool stopping() const = 0;
  // The request's body will never be read (its client waits for a 100
  // Continue that was not sent): the connection closes after this answer,
  // and the answer must say so, or a client reuses the connection.
  virtual bool abandonsBody() const { return false; }
  // See ResponseWriter::setReadDeadline.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point at) = 0;
  // See ResponseWriter::clientGone.
  virtual bool clientGone() { return false; }
  // Sends the pieces, then length bytes of the regular file fd from offset
  // through the kernel (sendfile), the file's part under one stall
  // deadline; answers the file bytes sent (fewer without an error: the file
  // ended). With nothing to send it only tells whether it can. A wire that
  // can't (TLS; the default) answers operation_not_supported and sends
  // nothing. A file that can't be spliced answers the same after the pieces
  // went.
  virtual IoResult sendFile(std::span<const std::string_view> /*pieces*/, int /*fd*/, uint64_t /*offset*/,
                            size_t /*length*/) {
    return {0, std::make_error_code(std::errc::operation_not_supported)};
  }
};

// Wire::sendFile's file part on a plain socket: sendfile until length bytes
// went or the file ended, waiting (in slices, watching cut) while the
// client's window is full; std::errc::timed_out past the deadline,
// operation_canceled once cut() holds, operation_not_supported when the
// file can't be spliced (nothing sent then). Makes the socket non-blocking.
IoResult sendFileTo(int sock, int fd, uint64_t offset, size_t length, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& cut);

class Http1Writer final : public ResponseWriter {
 public:
  // keepAlive: what the request asked for (HTTP/1.1 without "close", or
  // HTTP/1.0 with "keep-alive").
  Http1Writer(Wire& wire, const Request& req, bool keepAlive)
      : wire_(wire), req_(req), head_(req.method == "HEAD"), keep_(keepAlive) {}

  Headers& header() override { return hdr_; }
  // Interim answers (1xx) are ignored: the connection sends 100 Continue
  // itself when the body is first read. A status outside 100-999 is 500.
  void writeHeader(int status) override;
  IoResult write(std::span<const char> data) override;
  std::error_code flush() override;
  void setReadDeadline(std::chrono::steady_clock::time_point at) override { wire_.setReadDeadline(at); }
  int status() const override { return status_; }
  bool clientGone() override { return failed_ || wire_.clientGone(); }
  // What is buffered goes out (chunked when no length was set, so the
  // missing final chunk shows), then the connection closes.
  void abort() override;
  // Through Wire::sendFile, for a body framed by its Content-Length (the
  // header and what is buffered go first); bytes past that length are
  // refused as write refuses them.
  IoResult writeFile(int fd, uint64_t offset, uint64_t length) override;

  // After the handler: the rest of the header and body, the chunked end.
  void finish();
  // For a handler that failed: a plain 500 when nothing was sent yet; the
  // connection closes either way.
  void internalError();

  // The header has gone out.
  bool committed() const { return committed_; }
  // A write to the connection failed: it is gone.
  bool failed() const { return failed_; }
  // The connection may carry the next request.
  bool keepAlive() const { return keep_ && !failed_; }

 private:
  int64_t declaredLength();
  std::string buildHeader(bool final);
  bool sendOut(std::span<const char> extra, bool final);

  Wire& wire_;
  const Request& req_;
  const bool head_;
  bool keep_;
  Headers hdr_;
  Headers sent_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool lengthKnown_ = false;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  std::string pending_;
  bool failed_ = false;
  std::error_code err_;
};

}  // namespace pelmora::gateway::http
