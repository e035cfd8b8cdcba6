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
  // Runs op on the link's folder (the folder holding it when a download
  // link names a file), read-only, under the account's identity, the folder
  // opened beneath the storage. ran tells whether op was reached.
  Status withSpace(const std::function<Status(const fsaccess::Space&)>& op, bool& ran);
  // Runs op on the upload link's folder, read-write, under the account's
  // identity, the folder opened beneath the storage.
  Status withUploadSpace(const std::function<Status(const fsaccess::Space&)>& op);
  // The file's name when the link's path names a file.
  std::optional<std::string> rootIsFile();
  // "/" + the link's path joined with rel.
  std::string storagePath(std::string_view rel) const;
  // The first value of the query parameter name ("" when absent).
  std::string queryParam(std::string_view name) const;
};

// The identity switch of the handler (the seam, else gateway::RunAs).
identity::RunAsFunc runAsOf(const Shares& s);

void passwordGate(ShareCtx& c, std::string_view action);
void downloadPage(ShareCtx& c);
void downloadFile(ShareCtx& c);
void downloadZip(ShareCtx& c);
void uploadPage(ShareCtx& c);
void upload(ShareCtx& c);

}  // namespace pelmora::gateway::sharepage
