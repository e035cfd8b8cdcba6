// What each verb of the control dialogue needs before its handler runs: a
// login, PROT P, its argument as a path of the access, an open passive
// listener, the REST offset. The server keeps one table from verb to these
// needs and its handler; the checks below judge the needs in the order the
// dialogue answers them:
//
//   1. entryRefusal: a verb the server lacks (530 before the login, 502
//      after), a login the verb needs (530), PROT P (522);
//   2. the argument as a path: one that names a system entry or holds a NUL
//      answers 550 "No such file or directory";
//   3. dataRefusal: a transfer without a passive listener (425).
#pragma once

#include <optional>
#include <string_view>

#include "internal/gateway/ftp/reply.h"

namespace pelmora::gateway::ftp {

enum class Arg {
  Text,          // as sent
  Path,          // a path of the access, resolved against the current folder
  OptionalPath,  // as Path; none names the current folder
  ListPath,      // as OptionalPath, after the listing flags ("-la") a client puts first
};

struct Needs {
  bool login = true;
  bool protP = false;
  Arg arg = Arg::Text;
  bool data = false;
  // Takes the REST offset and clears it, also when the command is refused.
  bool rest = false;
};

// The needs of an upper-case verb; nothing for a verb the server lacks.
const Needs* needsOf(std::string_view verb);

std::optional<Reply> entryRefusal(const Needs* n, bool loggedIn, bool protP);
std::optional<Reply> dataRefusal(const Needs& n, bool dataReady);

}  // namespace pelmora::gateway::ftp
