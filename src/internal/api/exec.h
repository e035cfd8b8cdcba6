// `api exec`: the HTTP API front's one command. The broker admits only it
// from the API's socket (as "api:unverified"); it does the real checking:
// one request on standard input, its command and action on the allow-list,
// its arguments flags only, the token known, unexpired and scoped for the
// command. Then the command runs as a child attributed to the token
// ("api:<name>"), and the child's envelope is passed on byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/db/opener.h"

namespace pelmora::api {

// The request of the API front (JSON keys "token", "command", "action",
// "args", "remote_ip"; absent keys leave their field empty, others are
// ignored).
struct Request {
  std::string Token{};
  std::string Command{};
  std::string Action{};
  std::vector<std::string> Args{};
  std::string RemoteIP{};
};

inline constexpr std::size_t MaxRequestBytes = 65'536;
inline constexpr std::size_t MaxArgs = 20;
inline constexpr std::size_t MaxArgBytes = 1024;

// Runs the command line (without the executable's name) as a child of this
// process; what it printed on standard output.
using ChildRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

// The real runner: the executable this process runs (as the kernel names
// it), standard input from the null device, standard error discarded, the
// whole standard output, this process's environment, no time limit of its
// own. A child the broker's limit orphans finishes by itself.
Result<std::string> runSelf(const std::vector<std::string>& args);

struct ExecDeps {
  db::Opener open;
  ChildRunner run = runSelf;
};

// The token's name when it may run command.action; each refusal is an
// "unauthorized" AppError, a failed look-up "db_error" / "query_failed".
// An accepted use sets last_used_at to the server's time (a failure of that
// is ignored); a refused one leaves the row as it was.
Result<std::string> authorizeAPIToken(db::Handle& h, std::string_view token, std::string_view command,
                                      std::string_view action);

// The child's arguments: the command, the action, the request's flags, then
// "--actor=api:<name>", "--client-ip=<address>" (empty unless remoteIP is an
// address, a zone at most of [A-Za-z0-9_.-]{1,15}) and "--output=json".
std::vector<std::string> childArgs(const Request& req, std::string_view tokenName);

// The whole command: `input` is what was read from standard input (at most
// one byte more than MaxRequestBytes, or the read's failure). The answer is
// the child's output to write unchanged; a failure is api exec's own.
Result<std::string> Exec(const ExecDeps& d, const Result<std::string>& input);

}  // namespace pelmora::api
