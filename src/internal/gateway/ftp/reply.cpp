/*
 * Turns file-layer errors into control-connection replies in two steps, error to Refusal and
 * Refusal to text, so a caller can act on the value in between, as Control::failed does when it
 * logs Unexpected.
 */
#include "internal/gateway/ftp/reply.h"

#include <cerrno>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/request.h"

namespace pelmora::gateway::ftp {

Refusal refusalOf(const Error& e) {
  if (fsaccess::isNotExist(e)) return Refusal::NotFound;
  // Goes before the permission test, so an error matching both is still answered as read-only.
  if (e.is(fsaccess::ErrReadOnly)) return Refusal::ReadOnly;
  if (fsaccess::isPermission(e) || e.is(fsaccess::ErrNotRegular)) return Refusal::Permission;
  if (fsaccess::isExist(e)) return Refusal::Exists;
  if (fsaccess::isNoSpace(e)) return Refusal::NoSpace;
  const int err = fsaccess::errnoOf(e);
  if (err == ENOTEMPTY) return Refusal::NotEmpty;
  // CWD onto a plain file raises ENOTDIR and ends here, as a 550.
  if (err == ENOTDIR || err == EISDIR) return Refusal::WrongType;
  return Refusal::Unexpected;
}

Reply replyOf(Refusal r) {
  switch (r) {
    case Refusal::NotFound:
      return {550, "No such file or directory"};
    case Refusal::ReadOnly:
      return {550, "This access is read-only"};
    case Refusal::Permission:
      return {550, "Permission denied"};
    case Refusal::Exists:
      return {550, "File exists"};
    case Refusal::NoSpace:
      return {552, "Disk quota exceeded"};
    case Refusal::NotEmpty:
      return {550, "Directory not empty"};
    case Refusal::WrongType:
      return {550, "Not a suitable file type"};
    case Refusal::Unexpected:
      return {550, "Request failed"};
  }
  // Reached only by a value outside the enumerators.
  return {550, "Request failed"};
}

Reply transferReply(const Error* e) {
  if (e == nullptr) return {226, "Transfer complete"};
  if (fsaccess::isNoSpace(*e)) return {552, "Disk quota exceeded"};
  if (e->is(fsaccess::ErrReadOnly)) return {550, "This access is read-only"};
  // Broken sends and receives end here, as does a permission failure during the transfer.
  return {451, "Transfer aborted"};
}

}  // namespace pelmora::gateway::ftp
