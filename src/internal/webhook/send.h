// The two ways a delivery leaves the machine: an HTTP call (libcurl) and the
// relay conversation (our own SMTP client over OpenSSL). Both connect only
// through the guard of checks.h, and neither waits for ever.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"

namespace pelmora::webhook {

// A destination as an attempt sends it; header values already opened.
struct Target {
  std::string url{};
  std::string method{"POST"};
  std::string h1Key{}, h1Val{}, h2Key{}, h2Val{};
  std::string mail{};
};

// What one attempt gives: the HTTP status (0 when there was no answer or
// for e-mail) and the failure, if any. A non-2xx answer has both.
struct Outcome {
  int status = 0;
  std::optional<Error> err{};
  bool ok() const { return !err; }
};

// The trusted roots of every TLS connection the delivery makes.
inline constexpr const char* kTrustedRoots = "/etc/ssl/certs/ca-certificates.crt";

// One call on a fresh connection: 10 s to connect, 10 s for the whole
// exchange, no proxy, no redirects, HTTP/1.1, TLS 1.2 or later. Only the
// status line and headers are read: a slow or endless body can't turn an
// answer into a time-out. Failures: the ValidURL texts, "building the
// request: %w", "request failed: %w", "unexpected status %d".
Outcome sendHTTP(const Target& t, std::string_view event, const json::Fields& params);

// The relay conversation's inputs (the Part's sendMail arguments).
struct Mail {
  std::string host{};
  int port = 0;
  std::string enc{};  // "none", "starttls" or "tls"
  std::string user{}, pass{};
  std::string from{}, to{};
  std::string msg{};  // the whole message
};

// Connects through the guard (10 s), then holds the whole conversation to
// 30 s: TLS at once for "tls", EHLO localhost (HELO when refused), STARTTLS
// for "starttls", AUTH PLAIN when a user is given, MAIL (with BODY=8BITMIME
// and SMTPUTF8 when offered), RCPT, DATA, QUIT. A refusal is returned as
// the server's last reply line.
Status sendMail(const Mail& m);

// The replaceable relay conversation (deliver.h): sendMail unless a test
// hands in another.
using SendMailFunc = std::function<Status(const Mail&)>;

}  // namespace pelmora::webhook
