// The request target of HTTP/1.1's request line and of HTTP/2's ":path",
// split the one way both servers use.
#pragma once

#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// Fills r.path, r.rawPath and r.rawQuery from r.target: the origin form
// ("/a%20b?x=1"), the absolute form ("https://host/a?x=1", whose authority
// is dropped) and "*". False for a target that is no path or whose path does
// not percent-decode.
bool parseTarget(Request& r);

}  // namespace pelmora::gateway::http
