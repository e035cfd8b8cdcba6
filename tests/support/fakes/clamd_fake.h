// A stand-in for clamd on a unix socket: reads one INSTREAM exchange per
// connection, records the command and every chunk length it was sent, and
// answers what the test told it. For the wire-level cases a real clamd
// cannot be made to show (exact chunking, a daemon that never answers).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::support {

struct FakeClamdOptions {
  // Sent (then the connection closed) once the zero-length chunk arrived.
  std::string answer = std::string("stream: OK\0", 11);
  // When set: once this many payload bytes arrived, send answer at once and
  // close without reading the rest (as clamd does past StreamMaxLength).
  int64_t cutAfter = -1;
  // Never answer: hold the connection until the client gives up.
  bool stall = false;
  // When set, the answer for a whole stream is answerFor(its payload).
  std::function<std::string(const std::string& payload)> answerFor{};
  // Called with the connection's number (1 for the first) as it is
  // accepted, before anything is read: lets a test change the disk while a
  // walk is between two files.
  std::function<void(int)> onConnection{};
};

class FakeClamd {
 public:
  // Listens on socketPath (removed first if it is there).
  FakeClamd(std::string socketPath, FakeClamdOptions opts = {});
  ~FakeClamd();
  FakeClamd(const FakeClamd&) = delete;
  FakeClamd& operator=(const FakeClamd&) = delete;

  const std::string& path() const { return path_; }
  // The command of the last connection ("zINSTREAM" plus its NUL).
  std::string command() const;
  // The chunk lengths of the last connection, the final 0 included.
  std::vector<uint32_t> chunks() const;
  // The payload bytes of the last connection.
  std::string payload() const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  FakeClamdOptions opts_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string command_;
  std::vector<uint32_t> chunks_;
  std::string payload_;
  std::thread thread_;
};

}  // namespace pelmora::support
