// FTP's one table from a failure to its reply on the control connection.
//
// Handlers hand a failure of the file layer to refusalOf and answer with
// replyOf of the value: every case is one enum value, and the switch in
// replyOf makes the compiler name a value nobody mapped.
#pragma once

#include <string>

#include "core/error.h"

namespace pelmora::gateway::ftp {

struct Reply {
  int code = 0;
  std::string text;
};

// The file-operation refusals, tested in this order.
enum class Refusal {
  NotFound,     // 550 "No such file or directory" (also reserved paths)
  ReadOnly,     // 550 "This access is read-only"
  Permission,   // 550 "Permission denied"
  Exists,       // 550 "File exists"
  NoSpace,      // 552 "Disk quota exceeded" (EDQUOT, ENOSPC)
  NotEmpty,     // 550 "Directory not empty"
  WrongType,    // 550 "Not a suitable file type" (ENOTDIR, EISDIR)
  Unexpected,   // 550 "Request failed", after a log line
};

Refusal refusalOf(const Error& e);
Reply replyOf(Refusal r);

// How a transfer that ran its data connection ends (226 for none).
Reply transferReply(const Error* e);

}  // namespace pelmora::gateway::ftp
