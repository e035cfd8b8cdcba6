/*
 * Turns a refusal into the HTTP answer a client sees. Handlers hand back a Fail, restFsError makes
 * one out of a failed file-system step, and dispatch passes it to writeFail, which adds the
 * headers it calls for and sends the status, code and message found by textOf. No state is kept
 * here. A handler that returns a Fail must not have answered yet, because writeFail writes a whole
 * answer of its own.
 */
#include "internal/gateway/rest/errors.h"

#include <cerrno>

#include "core/json/value.h"
#include "internal/fsaccess/errors.h"
#include "internal/gateway/http/write_json.h"

namespace pelmora::gateway::rest {

// The views in the result point at string literals, so they stay valid after the return. Several
// values share a code and differ in message or status: a client that branches on "exists" meets it
// with 409 and with 412.
FailText textOf(Fail f) {
  switch (f) {
    case Fail::MissingBearer:
      return {401, "unauthorized", "send the token as: Authorization: Bearer <token>"};
    case Fail::InvalidToken:
      return {401, "unauthorized", "invalid token"};
    case Fail::RateLimited:
      // The 600 is plain text, not built from RequestsPerMinute: change both together.
      return {429, "rate_limited", "at most 600 requests per minute per token"};
    case Fail::VaultLocked:
      return {423, "vault_locked", "the encrypted storage of this account is locked"};
    case Fail::UnknownRoute:
      return {404, "not_found", "unknown route, see /v1/openapi.json"};
    case Fail::PathNotAllowed:
      return {400, "invalid_path", "this path is not allowed"};
    case Fail::FolderUnavailable:
      return {503, "unavailable", "the folder of this access is unavailable"};
    case Fail::Internal:
      return {500, "internal_error", "internal error"};
    case Fail::Busy:
      return {503, "busy", "too many uploads sent as base64 are being held: try again later, or send the file with PUT"};
    case Fail::HashBusy:
      return {503, "busy", "too many hashes of this access are running: try again later"};
    case Fail::AccountBusy:
      return {503, "busy", "too many requests of this account are running at once: try again later"};
    case Fail::ReadOnly:
      return {403, "read_only", "this access is read-only"};
    case Fail::NotFound:
      return {404, "not_found", "no such file or folder"};
    case Fail::NotEmpty:
      return {409, "not_empty", "the folder is not empty (recursive=true removes it with its content)"};
    case Fail::AlreadyExists:
      return {409, "exists", "something with this name already exists"};
    case Fail::WrongType:
      return {409, "wrong_type", "a file was expected where there is a folder, or the reverse"};
    case Fail::NoSpace:
      return {507, "no_space", "the storage of this account is full"};
    case Fail::Forbidden:
      return {403, "forbidden", "not allowed"};
    case Fail::NameTooLong:
      return {400, "name_too_long", "a name in the path is too long"};
    case Fail::MethodNotAllowed:
      return {405, "method_not_allowed", "method not allowed"};
    case Fail::InvalidAction:
      return {400, "invalid_action", "\"action\" must be upload, mkdir, move, copy or delete"};
    case Fail::JSONTooLarge:
      return {413, "payload_too_large", "the JSON body is too large: send big files with PUT"};
    case Fail::InvalidJSON:
      return {400, "invalid_json", "the body is not valid JSON"};
    case Fail::FileNeeded:
      return {400, "invalid_path", "give the path of the file"};
    case Fail::IsFolder:
      return {409, "wrong_type", "this path is a folder"};
    case Fail::FileExists:
      // 412 rather than 409, since this comes from an upload's conditions: overwrite=false or
      // If-None-Match: * met an existing file.
      return {412, "exists", "this file already exists and overwriting was not asked for"};
    case Fail::ETagMismatch:
      return {412, "etag_mismatch", "the file changed since you read it"};
    case Fail::Base64TooLarge:
      return {413, "payload_too_large", "a file sent as base64 is limited to 32 MB: send it with PUT"};
    case Fail::InvalidBase64:
      return {400, "invalid_base64", "content_base64 is not valid base64"};
    case Fail::MissingDestination:
      return {400, "missing_destination", "\"to\" is required"};
    case Fail::DestinationNotAllowed:
      return {400, "invalid_path", "\"to\" is not an allowed path"};
    case Fail::MoveRoot:
      return {400, "invalid_path", "the folder of the access itself cannot be moved"};
    case Fail::MoveIntoItself:
      return {400, "invalid_path", "a folder cannot be moved into itself"};
    case Fail::CopyIntoItself:
      return {400, "invalid_path", "a folder cannot be copied into itself"};
    case Fail::DestinationExists:
      return {409, "exists", "the destination exists (overwrite=true replaces a file)"};
    case Fail::TooManyEntries:
      // Also the answer to a tree nested deeper than MaxCopyDepth, as copyTree stops with the same
      // error for both limits. The number repeats MaxCopyEntries by hand.
      return {413, "too_many_entries", "a copy is limited to 10000 entries"};
    case Fail::DeleteRoot:
      return {400, "invalid_path", "the folder of the access itself cannot be deleted"};
    case Fail::RangeNotSatisfiable: return {416, "range_not_satisfiable", "the requested range is not within the file"};
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new Fail has no case.
  return {500, "internal_error", "internal error"};
}

// The headers are set before writeJSON sends the answer. Others already set on w are left alone,
// such as the "Connection: close" readJSON puts there for a body cut short.
void writeFail(http::ResponseWriter& w, Fail f) {
  switch (f) {
    case Fail::MissingBearer:
    case Fail::InvalidToken:
      w.header().set("WWW-Authenticate", "Bearer realm=\"pelmora\"");
      break;
    case Fail::RateLimited:
      // In seconds: one full minute, the span the limit is counted over.
      w.header().set("Retry-After", "60");
      break;
    case Fail::Busy:
    case Fail::HashBusy:
    case Fail::AccountBusy: w.header().set("Retry-After", "30"); break;
    case Fail::MethodNotAllowed:
      // Mirrors the methods dispatch accepts; one added there belongs here too.
      w.header().set("Allow", "GET, HEAD, PUT, POST, PATCH, DELETE");
      break;
    default:
      break;
  }
  const FailText t = textOf(f);
  http::writeJSON(w, t.status,
                  json::Fields{{"success", false},
                               {"error", json::Fields{{"code", t.code}, {"message", t.message}}}});
}

// The two fsaccess errors are matched before the errno is looked at. Callers with a closer answer
// for a taken name test isExist first: an upload that must not replace gives FileExists, a move or
// copy DestinationExists.
Fail restFsError(const Error& e) {
  if (e.is(fsaccess::ErrReadOnly)) return Fail::ReadOnly;
  // A link leading out of the access is not listed: past it, as for a
  // missing entry, there is nothing.
  if (e.is(fsaccess::ErrEscapes)) return Fail::NotFound;
  switch (fsaccess::errnoOf(e)) {
    case ENOENT:
      return Fail::NotFound;
    case ENOTEMPTY:
      return Fail::NotEmpty;
    case EEXIST:
      return Fail::AlreadyExists;
    // Both directions of one mistake: a file used as a folder, or a folder used as a file.
    case ENOTDIR:
    case EISDIR:
      return Fail::WrongType;
    case ENOSPC:
    case EDQUOT:
      return Fail::NoSpace;
    case EACCES:
    case EPERM:
      return Fail::Forbidden;
    case ENAMETOOLONG:
      return Fail::NameTooLong;
    default:
      break;
  }
  // The client gets only "internal error", so the cause is logged here. An EIO, for example, ends
  // up as this line and a 500.
  http::logLine("rest: " + e.message());
  return Fail::Internal;
}

}  // namespace pelmora::gateway::rest
