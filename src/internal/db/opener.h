// How command logic gets its database: an opener it calls when it needs one
// (tests hand in the test server's), and a guard that closes it again.
#pragma once

#include <functional>
#include <utility>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::db {

using Opener = std::function<Result<Handle>()>;

// An open database that is closed when the command is done with it.
class OpenDB {
 public:
  explicit OpenDB(Handle h) : h_(std::move(h)) {}
  OpenDB(const OpenDB&) = delete;
  OpenDB& operator=(const OpenDB&) = delete;
  ~OpenDB() { h_.close(); }
  Handle& operator*() { return h_; }

 private:
  Handle h_;
};

// Calls the opener; a failure is the command's "db_error" / "db_connect_failed".
inline Result<Handle> openDB(const Opener& open) {
  auto h = open();
  if (!h) return fail("db_error", "db_connect_failed", h.error().message());
  return h;
}

}  // namespace pelmora::db
