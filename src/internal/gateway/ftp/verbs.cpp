#include "internal/gateway/ftp/verbs.h"

namespace pelmora::gateway::ftp {

std::optional<Reply> entryRefusal(const Needs* n, bool loggedIn, bool protP) {
  // Before the login a verb the server lacks is answered as one that
  // needs it.
  if (!loggedIn && (!n || n->login)) return Reply{530, "Please log in with USER and PASS"};
  if (!n) return Reply{502, "Command not implemented"};
  if (n->protP && !protP) return Reply{522, "Send PROT P before opening a data connection"};
  return std::nullopt;
}

std::optional<Reply> dataRefusal(const Needs& n, bool dataReady) {
  if (n.data && !dataReady) return Reply{425, "Use PASV or EPSV first"};
  return std::nullopt;
}

}  // namespace pelmora::gateway::ftp
