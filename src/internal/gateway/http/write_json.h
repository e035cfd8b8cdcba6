// The gateway's one JSON answer: the file explorer, its trash, the link
// uploads and the REST API all answer through it.
#pragma once

#include "core/json/value.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::http {

// Sets "Content-Type: application/json" and "Cache-Control: no-store",
// writes the status, then v in compact form ("<", ">" and "&" as \u003c,
// \u003e, \u0026; Fields keys in byte order) and one line feed.
void writeJSON(ResponseWriter& w, int status, const json::Value& v);

// The same header and status, for an answer whose JSON is written as it is
// produced.
void writeJSONHeader(ResponseWriter& w, int status);

}  // namespace pelmora::gateway::http
