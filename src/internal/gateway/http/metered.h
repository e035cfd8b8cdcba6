// An HTTP request's body and answer through the account's metering: the
// gateway's MeteredReader and MeteredWriter, paced by the account's limiters
// and counted for the history.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// The answer as the client receives it: body bytes go through a
// MeteredWriter over inner; everything else is inner's.
class MeteredResponse : public ResponseWriter {
 public:
  MeteredResponse(ResponseWriter& inner, Limiters down, std::atomic<uint64_t>* counter);

  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  IoResult write(std::span<const char> data) override { return out_.Write(data); }
  std::error_code flush() override { return inner_.flush(); }
  void setReadDeadline(std::chrono::steady_clock::time_point at) override { inner_.setReadDeadline(at); }
  int status() const override { return inner_.status(); }
  void abort() override { inner_.abort(); }
  bool clientGone() override { return inner_.clientGone(); }
  // inner's, paced and counted as write is (slices of SliceBytes, each
  // waited for before it goes, when there is a limiter).
  IoResult writeFile(int fd, uint64_t offset, uint64_t length) override;

 private:
  ResponseWriter& inner_;
  Limiters down_;
  std::atomic<uint64_t>* counter_;
  MeteredWriter out_;
};

// Replaces r's body by a MeteredReader of it; a request without a body
// keeps none.
void meterBody(Request& r, Limiters up, std::atomic<uint64_t>* counter);

}  // namespace pelmora::gateway::http
