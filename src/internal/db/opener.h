// How command logic gets its database: an opener it calls when it needs one
// (db::Open in the executable, the test server's in tests), and withDB, the
// one way a command opens, uses and closes it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::db {

using Opener = std::function<Result<Handle>()>;

// Opens the database with `open`, runs fn with the handle and closes it
// whatever fn returned; fn's answer (a Status or a Result) is the answer.
// Only the failure of opening is withDB's own: "db_error" / connectKey
// ("db_connect_failed" unless the command has a key of its own) / the
// opener's text.
template <class F>
auto withDB(const Opener& open, F&& fn, std::string_view connectKey = "db_connect_failed")
    -> std::invoke_result_t<F, Handle&> {
  auto h = open();
  if (!h) return fail("db_error", std::string(connectKey), h.error().message());
  auto answer = std::forward<F>(fn)(*h);
  h->close();
  return answer;
}

}  // namespace pelmora::db
