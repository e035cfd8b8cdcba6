// The file explorer's wire format: its one table of failures, its JSON
// answers, and the readers of its request inputs (query paths, JSON bodies).
// The explorer's routes and its trash routes answer through these, so a
// code means the same thing on every route (the REST API keeps a table of
// its own).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json/value.h"
#include "internal/gateway/files/paths.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::files {

// The most of a JSON body read.
inline constexpr size_t MaxBody = 1 << 20;

// Every failure the explorer answers.
enum class Code {
  Unauthorized,         // 401: no session, a bad token, an account not served
  CSRF,                 // 403: a change without X-Requested-With
  Locked,               // 423: the encrypted storage is not mounted
  StorageUnavailable,   // 503: the storage folder cannot be opened
  BadPath,              // 400
  BadRequest,           // 400: a body that does not decode, a bad list
  NotADirectory,        // 400
  Incomplete,           // 400: an upload body cut short
  IntoItself,           // 400
  NotFound,             // 404
  Exists,               // 409
  Quota,                // 507: quota exceeded or disk full
  Forbidden,            // 403: the kernel refuses, or the storage is read-only
  RangeNotSatisfiable,  // 416: a download's Range outside the file
  Internal,             // 500 (logged)
};

struct Answer {
  int status;
  std::string_view code;
};
Answer answerOf(Code c);

// {"error": code, "success": false} with the code's status.
void failWithCode(http::ResponseWriter& w, Code c);

// The code of a file-system failure: not found (also past a link that
// leads out), exists, quota, forbidden, not a folder (a path below a file),
// a bad path (a name too long), or internal.
Code codeOf(const Error& e);
// Answers a file-system failure; an internal one is logged ("files: ...").
void failWith(http::ResponseWriter& w, const Error& e);

// The cleaned path of query parameter `name`, or nothing after answering 400
// "bad_path" (also when the parameter is absent).
std::optional<std::string> pathParam(http::ResponseWriter& w, const http::Request& r, std::string_view name);

// The first JSON value of the body (at most MaxBody bytes; what follows the
// value is ignored), or nothing after answering 400 "bad_request".
std::optional<nlohmann::json> body(http::ResponseWriter& w, http::Request& r);

// A text field of a decoded body: "" when absent or null, nothing when of
// another type.
std::optional<std::string> textField(const nlohmann::json& j, const char* key);
// A list of texts: empty when absent or null, nothing when not a list of
// texts.
std::optional<std::vector<std::string>> textList(const nlohmann::json& j, const char* key);

}  // namespace pelmora::gateway::files
