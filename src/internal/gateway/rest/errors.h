// REST's one error table: every refusal the API answers, with its status,
// code and message, and the one function that writes it.
//
// A failure answer is exactly {"success": false, "error": {"code", "message"}}.
// Handlers return a Fail; restFsError maps a failed file-system step onto
// the table by its errno.
#pragma once

#include <string_view>

#include "core/error.h"
#include "internal/gateway/http/message.h"

namespace pelmora::gateway::rest {

inline constexpr int RequestsPerMinute = 600;
inline constexpr int MaxCopyEntries = 10000;
inline constexpr int MaxCopyDepth = 32;

enum class Fail {
  // The request front.
  MissingBearer,
  InvalidToken,
  RateLimited,
  VaultLocked,
  UnknownRoute,
  PathNotAllowed,
  FolderUnavailable,
  Internal,
  // The JSON uploads' memory is taken.
  Busy,
  // The access's hashes that may run at once are running.
  HashBusy,
  // The account holds its share of the listener's threads.
  AccountBusy,
  // Failed file-system steps (restFsError).
  ReadOnly,
  NotFound,
  NotEmpty,
  AlreadyExists,
  WrongType,
  NoSpace,
  Forbidden,
  NameTooLong,
  // The file operations.
  MethodNotAllowed,
  InvalidAction,
  JSONTooLarge,
  InvalidJSON,
  FileNeeded,
  IsFolder,
  FileExists,
  ETagMismatch,
  Base64TooLarge,
  InvalidBase64,
  MissingDestination,
  DestinationNotAllowed,
  MoveRoot,
  MoveIntoItself,
  CopyIntoItself,
  DestinationExists,
  TooManyEntries,
  DeleteRoot,
  // A download's Range that no byte of the file satisfies.
  RangeNotSatisfiable,
};

struct FailText {
  int status;
  std::string_view code;
  std::string_view message;
};

FailText textOf(Fail f);

// Writes the failure answer (and the headers some failures carry:
// WWW-Authenticate, Retry-After, Allow).
void writeFail(http::ResponseWriter& w, Fail f);

// The table's answer to a failed file-system step; anything it does not
// name is Internal after the line "rest: <failure>".
Fail restFsError(const Error& e);

}  // namespace pelmora::gateway::rest
