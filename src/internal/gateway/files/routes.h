// The explorer's routes, run as the account inside its Space once
// Files::ServeHTTP has authenticated the request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/activity/event.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/request.h"

namespace pelmora::gateway::files {

// One authenticated request.
struct Ctx {
  http::ResponseWriter& w;  // metered
  http::Request& r;         // its body metered
  const fsaccess::Space& space;
  // Its Login is "explorer" or "admin-explorer".
  const Session& sess;
  const AccountRequests& requests;
  std::string ip;
  Meter& meter;
  std::chrono::system_clock::time_point now{};

  // Queues the account's event (source "panel").
  void record(std::string_view action, std::string path, int64_t bytes = 0) const;
};

// Runs the route ("list", "trash/restore", ...) for the request's method;
// anything else answers 404 "not_found".
void serveRoute(Ctx& c, std::string_view route);

// The routes, one function each.
void list(Ctx& c);
void download(Ctx& c);
void upload(Ctx& c);
void mkdir(Ctx& c);
void del(Ctx& c);
void rename(Ctx& c);
void trashList(Ctx& c);
void trashRestore(Ctx& c);
void trashDelete(Ctx& c);
void trashEmpty(Ctx& c);

}  // namespace pelmora::gateway::files
