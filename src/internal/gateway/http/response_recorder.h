// A ResponseWriter that keeps the answer in memory: the status, the headers
// as they were when the status was written, and the body. For handler
// tests and for rendering an answer without a connection.
#pragma once

#include <functional>
#include <string>

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

class ResponseRecorder : public ResponseWriter {
 public:
  // The recorded answer.
  int code = 0;
  Headers sent;
  std::string body;
  // Set to make every write fail after this many body bytes.
  size_t failAfter = static_cast<size_t>(-1);
  bool head = false;  // discard the body as a HEAD answer does
  // The handler gave the answer up (abort).
  bool aborted = false;
  // What clientGone answers; empty: never gone.
  std::function<bool()> gone{};

  Headers& header() override { return hdr_; }
  void writeHeader(int status) override {
    if (code != 0) return;
    code = status;
    sent = hdr_;
  }
  IoResult write(std::span<const char> data) override {
    if (aborted) return {0, std::make_error_code(std::errc::connection_aborted)};
    if (code == 0) writeHeader(200);
    if (head) return {data.size(), {}};
    if (body.size() + data.size() > failAfter) {
      size_t n = failAfter - body.size();
      body.append(data.data(), n);
      return {n, std::make_error_code(std::errc::broken_pipe)};
    }
    body.append(data.data(), data.size());
    return {data.size(), {}};
  }
  std::error_code flush() override {
    if (code == 0) writeHeader(200);
    return {};
  }
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  int status() const override { return code; }
  void abort() override { aborted = true; }
  bool clientGone() override { return gone && gone(); }

 private:
  Headers hdr_;
};

}  // namespace pelmora::gateway::http
