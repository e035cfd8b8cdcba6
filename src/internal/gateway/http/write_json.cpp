/*
 * Builds the whole text before touching the response, then sets both headers ahead of the status
 * and writes the body last.
 */
#include "internal/gateway/http/write_json.h"

namespace pelmora::gateway::http {

void writeJSONHeader(ResponseWriter& w, int status) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
}

void writeJSON(ResponseWriter& w, int status, const json::Value& v) {
  std::string text = json::Compact(v, json::Html::Escape);
  text.push_back('\n');
  writeJSONHeader(w, status);
  (void)w.writeString(text);
}

}  // namespace pelmora::gateway::http
