// The link pages on a loopback port of their own (plain HTTP through
// http::Serve), over a ShareFixture or any handler, for the real clients.
#pragma once

#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/gateway/http/server.h"
#include "support/gateway/sharepage_fixture.h"

namespace pelmora::testsupport {

class ShareServer {
 public:
  explicit ShareServer(ShareFixture& f) : ShareServer(*f.shares) {}
  explicit ShareServer(gateway::sharepage::Shares& shares) {
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    thread_ = std::jthread([&shares, &bound, this](std::stop_token stop) {
      gateway::http::ServeOptions o;
      o.settings.name = "share-test";
      o.onListening = [&bound](uint16_t p) { bound.set_value(p); };
      result_ = gateway::http::Serve(
          stop, "127.0.0.1:0",
          [&shares](gateway::http::ResponseWriter& w, gateway::http::Request& r) { shares.ServeHTTP(w, r); }, o);
      if (!result_) {
        try {
          bound.set_value(0);
        } catch (...) {
        }
      }
    });
    port_ = port.get();
  }
  ~ShareServer() {
    thread_.request_stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  uint16_t port_ = 0;
  Status result_;
  std::jthread thread_;
};

}  // namespace pelmora::testsupport
