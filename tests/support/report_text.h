// What a command module answered, as text a test compares: the failure as
// "code/key/msg" (or "ok"), and one field of a result item.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"

namespace pelmora::testsupport {

template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "ok";
  const auto& app = r.error().app();
  return app ? app->code + "/" + app->key + "/" + app->msg : "plain/" + r.error().message();
}

// A text field as it stands, a boolean as "true"/"false", anything else in
// its compact JSON form; "<missing>" when item i has no such key.
inline std::string field(const Report& r, std::size_t i, std::string_view key) {
  const ::pelmora::json::Value* v = r.items.at(i).as<::pelmora::json::Fields>().find(key);
  if (!v) return "<missing>";
  if (v->is<bool>()) return v->as<bool>() ? "true" : "false";
  if (v->is<std::string>()) return v->as<std::string>();
  return ::pelmora::json::Compact(*v);
}

}  // namespace pelmora::testsupport
