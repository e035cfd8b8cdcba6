// What an operator may enter for a destination, and where the system may
// connect to deliver it.
//
// Every outgoing connection of a webhook call or of the relay conversation
// goes through the guard: an address that is Blocked is refused before
// anything is sent, after the host name was resolved, so a name that
// resolves to the machine itself is caught as well as a literal address.
// There is no setting that lets an internal destination through.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/netutil/ip.h"

namespace pelmora::webhook {

// Loopback, unspecified, link-local, multicast, 10.8.0.0/24 and
// fd42:42:42::/64 (an IPv4-mapped address counts as its IPv4 address).
// Private networks outside those two are allowed.
bool Blocked(const netutil::IP& ip);

// The guard's verdict on one socket address: nothing when the connection
// may go ahead, else "connections to %s are not allowed" (a family other
// than IPv4 and IPv6 is refused too).
std::optional<std::string> guardAddress(const struct sockaddr* sa, socklen_t len);

// Failure texts are the operator's: "the URL is too long", "the URL must be
// http:// or https:// with a host and no credentials", "this address cannot
// be called from the panel". A host name is not resolved here.
Status ValidURL(std::string_view url);

// An empty name is valid whatever the value (the pair sets no header).
// "invalid header name", "invalid header value".
Status ValidHeader(std::string_view name, std::string_view value);

// One bare RFC 5322 address under 256 bytes, no CR or LF:
// else "invalid e-mail address".
Status ValidEmail(std::string_view addr);

// A URL as Go's url.Parse splits it, as far as delivery needs it.
struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // present when hasUser
  bool hasUser = false;
  std::string host;      // the host part with its port, brackets kept
  std::string hostname;  // without port and brackets
  std::string path;      // everything from the first "/" up to "?" or "#"
  std::string query;     // raw, without "?"
  bool hasQuery = false;
};

// Only absolute http-like URLs ("scheme://authority..."); nothing when the
// text is not one (control characters and spaces included).
std::optional<URLParts> parseURL(std::string_view url);

}  // namespace pelmora::webhook
