// Outgoing HTTP calls (libcurl), for every component that calls out: the
// webhook deliveries, the release service. Each call is one request on a
// fresh connection, with bounded waits and no proxy (the environment's
// included); what differs between callers are the options: which addresses
// may be connected to, whether redirects are followed, whether the body is
// read.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/netutil/dial.h"

namespace pelmora::httpclient {

// The trusted roots of every TLS connection made.
inline constexpr const char* kTrustedRoots = "/etc/ssl/certs/ca-certificates.crt";

// The verdict on one address before it is connected to: nothing when the
// connection may go ahead, else why not (shown to the operator).
using AddressGuard = std::function<std::optional<std::string>(const struct sockaddr*, socklen_t)>;

// Any: whichever address the name resolves to. PreferIPv6: every
// connection, each redirect's included, is made by netutil::dialPreferIPv6
// (IPv6 within its short limit, then IPv4).
enum class Dial { Any, PreferIPv6 };

struct Options {
  // Asked for every address, redirects' included, before connecting;
  // empty: every address may be connected to.
  AddressGuard guard{};
  // Redirects followed (0: the first answer is the answer, whatever it is),
  // each on a connection of its own; the header lines of the request go
  // only to the origin of its URL.
  long maxRedirects = 0;
  // The schemes allowed, for the URL given and for every redirect.
  std::string protocols = "http,https";
  std::chrono::milliseconds connectTimeout{10000};
  // The whole exchange, redirects included.
  std::chrono::milliseconds totalTimeout{10000};
  std::string userAgent{};
  // The most of the final answer's body kept; 0 reads only up to the end of
  // its headers, so a slow or endless body can't turn an answer into a
  // time-out. A longer body is a failure.
  size_t maxBody = 0;
  // How each connection picks its address family.
  Dial dial = Dial::Any;
};

// A body over Options::maxBody (the call's failure is marked with it).
inline constexpr Sentinel ErrBodyTooLong{"the answer's body is too long"};

struct Request {
  // "GET", or "POST" with the body.
  std::string method = "GET";
  std::string url;
  // Whole header lines ("Name: value"; "Name;" sends it empty, "Name:"
  // takes away one the client would send).
  std::vector<std::string> headers{};
  std::string body{};
};

struct Response {
  int status = 0;
  std::string body{};
};

// One call, HTTP/1.1, TLS 1.2 or later with the peer verified. Failures:
// "building the request: <why>" (a URL or option the client refuses) and
// "request failed: <why>" (no answer: the guard's refusal, a time-out, a
// connection or TLS failure, a body over maxBody). Any status is an
// answer. A call that made no connection at all is also marked
// netutil::ErrNotConnected, one whose body was too long ErrBodyTooLong.
Result<Response> Perform(const Request& req, const Options& opt);

}  // namespace pelmora::httpclient
