// The JSON body of POST and PATCH, read by a scanner of our own.
//
// A base64 upload's body is tens of megabytes of one string value. The
// library reader keeps every token it reads twice more (its text and its
// value) beside the body, so an upload would hold four copies; this scanner
// decodes the one value straight out of the body and keeps nothing else, so
// a request holds the body and that value, and the value alone once the
// body is dropped. It checks the whole of the first JSON value (RFC 8259),
// reads only the top object's own keys and ignores what follows the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::gateway::rest {

// The JSON body of POST and PATCH. Absent is not false: each operation has
// its own default.
struct Body {
  std::string action;
  std::string content;  // content_base64
  std::string to;
  std::optional<bool> overwrite;
  std::optional<bool> recursive;
  std::optional<bool> parents;
};

// The body of text: an empty (or blank) text or null is an empty Body;
// nothing when the first value is not valid JSON, is neither an object nor
// null, or gives a known key a value of another type than its own (null
// leaves a key absent). A later duplicate key wins.
std::optional<Body> parseBody(std::string_view text);

}  // namespace pelmora::gateway::rest
