// The WebDAV protocol handler: class 1 and 2 (properties, collections, copy,
// move, locks) over a FileSystem and one lock table.
//
// The request's URL path is the path inside the access's folder (there is no
// prefix to strip). Properties are the live ones the file system gives
// (resourcetype, displayname, getcontentlength, getlastmodified,
// getcontenttype, getetag, supportedlock, lockdiscovery); there is no store
// for dead properties, so PROPPATCH refuses every property it is asked to
// set or remove (403 for each, in a 207 answer).
//
// Conditions: the If header, If-Match and If-None-Match are evaluated for
// every method but OPTIONS (a false one is 412; on GET and HEAD a matching
// If-None-Match is 304, as for any download); a change to a locked resource
// needs the lock's token in the If header (else 423). Answers to failures
// are plain text. Files are served with nosniff and a sandboxing
// Content-Security-Policy, since they share the host's origin.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/webdav/fs.h"
#include "internal/gateway/webdav/if_header.h"
#include "internal/gateway/webdav/lock.h"
#include "internal/gateway/webdav/xml.h"

namespace pelmora::gateway::webdav {

// The most of a request body read as XML (PROPFIND, PROPPATCH, LOCK).
inline constexpr size_t MaxXMLBody = 1 << 20;

// The status answering a failure of the file system (one table for the
// whole protocol): read-only or permission 403, missing 404, a path through
// a file 409, no space 507, anything unexpected 500.
int statusOf(const Error& e);

// "/" + path cleaned ("." and empty segments dropped, ".." never climbing
// above the top), without a trailing slash; nothing for a path holding NUL.
std::optional<std::string> cleanPath(std::string_view path);
// The path percent-encoded for an href, with a trailing slash for a
// collection.
std::string hrefOf(std::string_view path, bool collection);
// The ETag of a file: its modification time in nanoseconds and its size, in
// hexadecimal, quoted.
std::string etagOf(const fsaccess::FileInfo& fi);

class Handler {
 public:
  Handler(FileSystem& fs, LockTable& locks) : fs_(fs), locks_(locks) {}

  void serve(http::ResponseWriter& w, http::Request& r);

 private:
  struct Ctx {
    http::ResponseWriter& w;
    http::Request& r;
    std::string path;
    std::optional<IfHeader> ifHeader;
    std::set<std::string> tokens;
  };

  int options(Ctx& c);
  int get(Ctx& c);
  int del(Ctx& c);
  int put(Ctx& c);
  int mkcol(Ctx& c);
  int copyMove(Ctx& c, bool move);
  int lock(Ctx& c);
  int unlock(Ctx& c);
  int propfind(Ctx& c);
  int proppatch(Ctx& c);

  // 0 when every list's conditions can be checked and one holds; 412 when
  // none holds.
  int checkIf(Ctx& c);
  bool listHolds(const IfList& l, const std::string& requestPath, const std::string& host);
  // 412 when If-Match or If-None-Match fails for the request's resource.
  int checkPreconditions(Ctx& c);
  // 423 when a lock whose token was not submitted protects the change.
  int checkLocks(const Ctx& c, const Change& change);
  int copyTree(const std::string& src, const fsaccess::FileInfo& info, const std::string& dst, bool infinite);
  int copyFile(const std::string& src, const fsaccess::FileInfo& info, const std::string& dst);

  std::string responseXML(const std::string& path, const fsaccess::FileInfo& fi, int mode,
                          const std::vector<Name>& names);
  std::optional<std::string> liveProp(const Name& n, const std::string& path, const fsaccess::FileInfo& fi);
  std::string contentType(const std::string& path, const fsaccess::FileInfo& fi);
  std::string lockDiscovery(const std::string& path);
  std::string activeLock(const Lock& l);

  FileSystem& fs_;
  LockTable& locks_;
};

}  // namespace pelmora::gateway::webdav
