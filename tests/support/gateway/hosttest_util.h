// Shared pieces of the HTTP server's host tests: a throwaway certificate
// pair, a server on a loopback port running on its own thread, real clients
// (curl, openssl s_client) and a raw socket for what no client does on
// purpose (slow or broken requests).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/http/server.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::gateway::http::hosttest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pelmora-http-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A self-signed P-256 pair with the given common name.
inline bool makePair(const fs::path& cert, const fs::path& key, const std::string& cn) {
  auto r = support::runProcess("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2",
                                           "-subj", "/CN=" + cn});
  if (r.status != 0) ADD_FAILURE() << "openssl req: " << r.err;
  return r.status == 0;
}

// A server on 127.0.0.1 (or the given address) served by a thread of its own.
class RunningServer {
 public:
  RunningServer(Handler handler, Settings settings = {}, std::shared_ptr<asio::ssl::context> tls = nullptr,
                std::string address = "127.0.0.1:0") {
    auto s = Server::Listen(address, std::move(handler), std::move(settings), std::move(tls));
    if (!s) {
      ADD_FAILURE() << "listen: " << s.error().message();
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([this] { result_ = server_->Run(); });
  }
  ~RunningServer() { stop(); }

  bool ok() const { return server_ != nullptr; }
  uint16_t port() const { return server_ ? server_->port() : 0; }
  Server& server() { return *server_; }
  std::string url(const std::string& path = "/", bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Stops and waits for Run to return; how long that took.
  std::chrono::milliseconds stop() {
    auto t0 = std::chrono::steady_clock::now();
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  // Waits for Run to return without asking it to stop.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const Status& result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status result_;
};

inline support::ProcessResult curl(std::vector<std::string> args) {
  std::vector<std::string> all = {"--silent", "--show-error", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  return support::runProcess("curl", all);
}

// A plain TCP client for the cases no real client produces on purpose.
class RawClient {
 public:
  // from: the loopback address the client connects from (127.0.0.2 is a
  // client other than 127.0.0.1); the kernel's choice when empty.
  explicit RawClient(uint16_t port, const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from.c_str(), &b.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `until` passes; whether it closed.
  bool readUntilClosed(std::string& out, std::chrono::milliseconds until) {
    auto end = std::chrono::steady_clock::now() + until;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until text appears (or the time passes); whether it did.
  bool readUntil(std::string& out, const std::string& text, std::chrono::milliseconds until) {
    auto end = std::chrono::steady_clock::now() + until;
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace pelmora::gateway::http::hosttest
