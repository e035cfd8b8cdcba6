// A request body in the urlencoded form of HTML forms
// ("password=a%20b&f=x&f=y"), read with a cap.
//
// Only a body declared "application/x-www-form-urlencoded" is read as a
// form; any other type gives an empty form, as a browser's form of another
// kind holds no such fields. The body is read whole but never past the cap:
// one byte more makes the form unreadable, so a client cannot make the
// gateway hold an upload's worth of memory for a password.
#pragma once

#include <cstddef>

#include "core/error.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/query.h"

namespace pelmora::gateway::http {

// The largest form body read (the explorer's body limit).
inline constexpr size_t MaxFormBytes = 1048576;

// The body was longer than the cap.
inline constexpr Sentinel ErrFormTooLarge{"form body too large"};
// A pair held a "%" without two hex digits after it.
inline constexpr Sentinel ErrFormMalformed{"malformed form body"};

// The form fields of r's body (the pairs of Query, decoded with "+" as a
// space). Failures: ErrFormTooLarge, ErrFormMalformed, or the body's read
// error.
Result<Query> ReadForm(Request& r, size_t limit = MaxFormBytes);

// Whether the request declares an urlencoded body (parameters and letter
// case aside).
bool isFormBody(const Request& r);

}  // namespace pelmora::gateway::http
