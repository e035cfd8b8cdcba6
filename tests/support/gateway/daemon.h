// End-to-end helpers around the gateway daemon: the built binary's
// `gateway serve` started in the background and stopped by its process id,
// a background client process, and curl as an HTTP client whose answers are
// split into status, headers and body.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::support {

// A program running in the background with its output going to files.
class Background {
 public:
  // Starts program (looked up on PATH without a "/") with args; extra
  // environment entries "NAME=value" are added to the inherited ones.
  static std::unique_ptr<Background> spawn(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, std::string* why);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (reaps it when it has ended).
  bool running();
  // Sends sig (once) and waits up to wait for the end. The exit status, or
  // nothing when it did not end in time or died of a signal.
  std::optional<int> stop(int sig, std::chrono::milliseconds wait);
  // Waits for the end without sending anything.
  std::optional<int> wait(std::chrono::milliseconds wait);
  std::string out() const;
  std::string err() const;

 private:
  Background() = default;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string dir_;
};

// Whether something accepts connections on 127.0.0.1:port.
bool portAnswers(uint16_t port);

// `gateway serve` of the built binary, started and waited for until port
// answers (up to 20 s). Nothing, with why set, when it ended or never
// answered.
std::unique_ptr<Background> startGateway(uint16_t port, std::string* why);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string curlErr;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string user;      // with password: Basic credentials, given on standard input
  std::string password;
  std::vector<std::string> headers{};  // "Name: value"
  std::string uploadFile{};            // PUT's body (-T)
  std::string dataFile{};              // another method's body (--data-binary @file)
  std::vector<std::string> extra{};    // more curl arguments
};

// The answer in curl -i's output: the last head's status and headers (after
// any interim 1xx heads) and the body.
HttpReply parseCurlReply(std::string_view output);

// One request through curl (-k: the installed certificate is self-signed).
HttpReply curl(const HttpCall& call);

}  // namespace pelmora::support
