/*
 * Sends values through writeJSON into a recorder and compares the status, the headers and the
 * exact bytes of the body, line feed included.
 */
#include "internal/gateway/http/write_json.h"

#include <gtest/gtest.h>

#include "internal/gateway/http/response_recorder.h"

namespace pelmora::gateway::http {
namespace {

TEST(WriteJSON, HeadersStatusAndBytes) {
  ResponseRecorder w;
  writeJSON(w, 409,
            json::Fields{{"success", false},
                         {"error", json::Fields{{"message", "a <b> & c"}, {"code", "exists"}}},
                         {"name", "\xff"}});
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"exists\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"},"
            "\"name\":\"\\ufffd\",\"success\":false}\n");
}

TEST(WriteJSON, RecordKeepsItsOrder) {
  ResponseRecorder w;
  writeJSON(w, 200, json::Record{{"name", "x"}, {"size", 3}, {"error", nullptr}});
  EXPECT_EQ(w.body, "{\"name\":\"x\",\"size\":3,\"error\":null}\n");
}

}  // namespace
}  // namespace pelmora::gateway::http
