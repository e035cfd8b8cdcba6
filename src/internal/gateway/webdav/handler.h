// The WebDAV protocol handler: class 1 and 2 (properties, collections, copy,
// move, locks) over the access's Space and one lock table.
//
// Every name is resolved by the Space, beneath the access's folder, and a
// write on a read-only access is refused there. What the handler builds on
// top (copying a tree, say) goes through the same Space and the files it
// opens, so it stays inside the same confinement; writing through a
// temporary file is the Space's own Write.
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
// needs the lock's token in the If header (else 423). A method answers its
// success itself and returns a failure as a value of DavError, which one
// function writes (plain text: the status's reason). Files are served with
// nosniff and a sandboxing Content-Security-Policy, since they share the
// host's origin.
//
// Walks: PROPFIND holds the folders it walks by descriptors and keeps, for
// each level it has open, the names of the folders left to enter there,
// never their paths, so what it holds does not grow with the width times
// the depth of a tree. With Depth infinity it first takes one of the
// account's places (WalkSlots), and is 503 with Retry-After when none came
// in time. An entry whose path is longer than a path may be (MaxPath) is
// neither listed nor copied: a COPY whose source holds one, or would need
// one at the destination, is refused (403) before it makes or removes
// anything (its source is measured by descriptors first), and a copy that
// fails part way removes what it made.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/fsaccess/file.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/webdav/if_header.h"
#include "internal/gateway/webdav/lock.h"
#include "internal/gateway/webdav/walk_slots.h"
#include "internal/gateway/webdav/xml.h"

namespace pelmora::gateway::webdav {

// The most of a request body read as XML (PROPFIND, PROPPATCH, LOCK).
inline constexpr size_t MaxXMLBody = 1 << 20;
// The longest path ("/" and the names below the access's folder) a request
// reaches: the kernel takes names of up to 4,095 bytes, and a Space's names
// are these paths without their leading "/".
inline constexpr size_t MaxPath = 4096;

// WebDAV's one error table: every failure a method answers.
enum class DavError {
  BadRequest,            // 400: a header, body or name that cannot be read
  Forbidden,             // 403: read-only, refused by the kernel, leading out, or the system's own names
  NotFound,              // 404
  MethodNotAllowed,      // 405: the method does not apply to what is at the path
  UnknownMethod,         // 405 with Allow: a method this server does not serve
  Conflict,              // 409: no folder to hold the name; a lock that is not the path's
  PreconditionFailed,    // 412
  TooLarge,              // 413: an XML body past MaxXMLBody
  UnsupportedMediaType,  // 415: MKCOL with a body
  Locked,                // 423: a lock whose token was not sent
  Internal,              // 500 (logged)
  BadGateway,            // 502: a destination on another server
  TooManyLocks,          // 503
  WalksBusy,             // 503 with Retry-After: the account's walks of whole trees are all running
  InsufficientStorage,   // 507: quota exceeded or disk full
};

// What a method did: nothing when it answered, else the failure to answer.
using Outcome = std::optional<DavError>;

int statusOf(DavError e);

// The failure answer: Content-Type text/plain, the status and its reason
// with a newline; nothing when w has answered already.
void writeError(http::ResponseWriter& w, DavError e);

// A failure of the file system as the table has it: read-only, leading out
// or permission Forbidden, missing NotFound, a path through a file
// Conflict, something in the way MethodNotAllowed, no space
// InsufficientStorage; anything unexpected is Internal after the line
// "webdav: <failure>".
DavError errorOf(const Error& e);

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
  // walks: the places of the account's walks of whole trees (null: no
  // bound), account: whose they are.
  Handler(const fsaccess::Space& space, LockTable& locks, WalkSlots* walks = nullptr, std::string account = {})
      : space_(space), locks_(locks), walks_(walks), account_(std::move(account)) {}

  void serve(http::ResponseWriter& w, http::Request& r);

 private:
  Outcome run(http::ResponseWriter& w, http::Request& r);

  struct Ctx {
    http::ResponseWriter& w;
    http::Request& r;
    std::string path;
    std::optional<IfHeader> ifHeader;
    std::set<std::string> tokens;
  };

  Outcome options(Ctx& c);
  Outcome get(Ctx& c);
  Outcome del(Ctx& c);
  Outcome put(Ctx& c);
  Outcome mkcol(Ctx& c);
  Outcome copyMove(Ctx& c, bool move);
  Outcome lock(Ctx& c);
  Outcome unlock(Ctx& c);
  Outcome propfind(Ctx& c);
  Outcome proppatch(Ctx& c);

  // Nothing when one list of the If header holds; PreconditionFailed when
  // none does.
  Outcome checkIf(Ctx& c);
  bool listHolds(const IfList& l, const std::string& requestPath, const std::string& host);
  // PreconditionFailed when If-Match or If-None-Match fails for the
  // request's resource.
  Outcome checkPreconditions(Ctx& c);
  // Locked when a lock whose token was not submitted protects the change.
  Outcome checkLocks(const Ctx& c, const Change& change);
  // The copy's first failure; nothing when all of it was written.
  Outcome copyEntries(const std::string& src, const std::string& dst);
  // Whether every entry a copy of the folder src to dst reads and writes
  // has a path within MaxPath at both ends.
  Result<bool> copyFits(const std::string& src, const std::string& dst);
  Outcome copyFile(const std::string& src, const fsaccess::FileInfo& info, const std::string& dst);

  std::string responseXML(const std::string& path, const fsaccess::FileInfo& fi, int mode,
                          const std::vector<Name>& names);
  std::optional<std::string> liveProp(const Name& n, const std::string& path, const fsaccess::FileInfo& fi);
  std::string contentType(const std::string& path, const fsaccess::FileInfo& fi);
  std::string lockDiscovery(const std::string& path);
  std::string activeLock(const Lock& l);

  const fsaccess::Space& space_;
  LockTable& locks_;
  WalkSlots* walks_;
  std::string account_;
};

}  // namespace pelmora::gateway::webdav
