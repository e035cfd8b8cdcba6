// The texts a delivery sends or records: the GET query, the POST body, the
// e-mail message with its SMTP data form, and the failure text a row keeps.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"

namespace pelmora::webhook {

// A queued payload {"event", "params"} as read back; numbers are doubles
// (json::Float), so they are written as the queue's sender would.
struct Payload {
  std::string event;
  json::Fields params;
};
Result<Payload> decodePayload(std::string_view text);

// A parameter's text in a query or an e-mail line: a text unchanged, true or
// false, a number in Go's %v form (1048576 is 1.048576e+06).
std::string paramText(const json::Value& v);

// application/x-www-form-urlencoded: letters, digits and -_.~ unchanged,
// space as "+", every other byte %XX in upper case.
std::string formEscape(std::string_view s);

// The query of a GET call: the URL's own parameters, "event" set to the
// event, each parameter set (replacing one of the same name), every pair
// encoded and sorted by name.
std::string getQuery(std::string_view rawQuery, std::string_view event, const json::Fields& params);

// The POST body: {"event": ..., "params": ...}, compact, keys in byte order.
std::string postBody(std::string_view event, const json::Fields& params);

// A header name with its first letter and every letter after "-" upper
// case, the others lower case.
std::string canonicalHeader(std::string_view name);

// The message: the fixed header block, then "Event:" and one line per
// parameter. Nothing read back from the database can add a header line:
// control characters of the event and of names become spaces, and a value's
// CR and LF too.
std::string composeMessage(std::string_view to, std::string_view from, std::string_view event,
                           const json::Fields& params);

// The DATA section of a message: every line end (CR LF, a bare LF or CR) as
// CR LF, a line starting with "." doubled, ended by the final ".".
std::string smtpData(std::string_view message);

// A failure text as a row keeps it: invalid UTF-8 as U+FFFD and control
// characters as spaces (the strict database refuses the first, and either
// would garble a listing), then cut to 500 bytes without splitting a
// character.
std::string storedError(std::string_view text);

}  // namespace pelmora::webhook
