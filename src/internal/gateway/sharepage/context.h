// The state of one request of the link pages and the operations the router
// dispatches to. Private to sharepage.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/sharepage/render.h"
#include "internal/gateway/sharepage/shares.h"

namespace pelmora::gateway::sharepage {

// The link's owner as the account-request path sees it: the events' Login is
// the first 8 characters of the link's id; folder (inside the storage) and
// readOnly make the Space its file work runs in.
Session ownerOf(const LoadedLink& l, const std::string& folder = "", bool readOnly = true);

struct ShareCtx {
  Shares& s;
  http::ResponseWriter& w;
  http::Request& r;
  std::string lang;
  std::string token;
  std::string ip;
  std::string nonce;
  LoadedLink link{};

  // Writes the whole HTML answer.
  void page(int status, std::string_view name, const PageData& data = {});
  // One activity event of the link pages (nothing without a recorder or a
  // username). path begins with "/" and is relative to the storage.
  void log(std::string_view action, const std::string& path, uint64_t bytes, bool failed);
  // Runs work on the link's folder (the folder holding it when a download
  // link names a file), read-only, and ends it through the account-request
  // path (AccountRequests::serveInSpace) as the link's owner. A folder that
  // cannot be opened is answered by unavailable (empty: not at all). A
  // failed identity switch is logged ("share: <step> <path>: <failure>")
  // and, unless an answer began, answered with the "unavailable" page,
  // status 500, closing the connection (the thread may be retired). The
  // caller goes on while nothing is answered (w.status() == 0).
  void inSpace(std::string_view step, const std::function<void(const fsaccess::Space&)>& work,
               const std::function<void()>& unavailable = {});
  // The file's name when the link's path names a file; nothing when it names
  // a folder or cannot be looked up (missing, leading out). A failed identity
  // switch is answered as inSpace answers it.
  std::optional<std::string> rootIsFile(std::string_view step);
  // "/" + the link's path joined with rel.
  std::string storagePath(std::string_view rel) const;
  // The first value of the query parameter name ("" when absent).
  std::string queryParam(std::string_view name) const;
};

void passwordGate(ShareCtx& c, std::string_view action);
void downloadPage(ShareCtx& c);
void downloadFile(ShareCtx& c);
void downloadZip(ShareCtx& c);
void uploadPage(ShareCtx& c);
void upload(ShareCtx& c);

}  // namespace pelmora::gateway::sharepage
