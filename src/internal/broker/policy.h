// The one policy over the commands the web panels send: given the panel
// space a request came in on and the request, either the arguments to run
// (with the actor and the visitor's address to attribute them to) or a
// refusal. The broker applies it to every request; the scheduled tasks apply
// it to every stored task command as if the admin panel had sent it, so a
// task can never do more than an operator in the panel.
//
// The policy judges only the shape of a command line: which groups and
// actions a space may name, and that everything else is a "--flag=value".
// The commands check their flags' values themselves. A bare "--" is refused
// like any stray word: the command line parser would take it as the end of
// the flags, and the flags the broker appends after the request's arguments
// (--actor, --client-ip, --output) would become ignored words.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmora::broker {

// One request as a panel sends it on its socket (JSON keys "args", "stdin",
// "ip", "actor", "session"; absent keys leave their field empty).
struct Request {
  std::vector<std::string> Args{};
  std::string Stdin{};
  std::string IP{};
  std::string Actor{};
  std::string Session{};
};

// What the policy grants: the arguments to run (always the request's own,
// unchanged), the actor, and the visitor's address (empty when the request's
// was not a valid address).
struct Decision {
  std::vector<std::string> Args{};
  std::string Actor{};
  std::string IP{};
};

// A refusal: a machine-readable key and the human message. Its answer always
// carries the code "permission_denied".
struct Refusal {
  std::string Key{};
  std::string Msg{};
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Judged = std::expected<T, Refusal>;

// The customer-space session check: a token in, the account it names out.
// An empty function refuses every action that needs a session.
using SessionCheck = std::function<Result<std::string>(std::string_view token)>;

// The first words the admin panel may run. Every other group of the command
// tree (portal, api, broker, gateway, shell, db, samba, tls) is closed to it.
inline constexpr std::array<std::string_view, 28> AdminGroups = {
    "user",     "account", "package",   "access",   "sshKey", "version",      "firewall",
    "quota",    "vault",   "panelCron", "backup",   "apiToken", "loginHistory", "share",
    "antivirus", "activity", "trash",   "notification", "webhook", "smtp",     "ipban",
    "server",   "log",     "datetime",  "motd",     "update", "debug",        "rootAccess",
};

// Judges a request that came in on the space `app` ("admin", "user" or
// "api"); the first rule that fails decides. The request's Stdin is not
// looked at.
Judged<Decision> Authorize(std::string_view app, const Request& request, const SessionCheck& verifySession = {});

// The value of the single "--account=" argument among the third and later
// arguments, or the refusal "invalid_request" / "exactly one valid --account
// is required" (none, several, or one that is no account name).
Judged<std::string> accountFlag(const std::vector<std::string>& args);

// The visitor's address as the policy passes it on: the text unchanged when
// it is an IPv4 or IPv6 address, the latter optionally with a zone of 1 to 15
// of [A-Za-z0-9_.-]; otherwise empty. A zone is outside text that reaches
// the commands' records, so only a plain interface name is let through.
std::string clientAddress(std::string_view ip);

// The flags only the broker and the HTTP API set on a child's command line;
// the broker refuses a request that carries one.
inline constexpr std::array<std::string_view, 3> ChildFlags = {"--actor", "--client-ip", "--output"};

// The command line a granted request runs: its arguments, then
// "--actor=<actor>", "--client-ip=<ip>" and "--output=json". They come
// last, so they win over the same flag among the arguments (a flag given
// twice keeps its last value), and the answer is always the JSON envelope.
std::vector<std::string> ChildArgs(std::vector<std::string> args, std::string_view actor, std::string_view ip);

// The answer the broker sends for a refusal: the failure envelope's members
// with "errors" first, "<", ">" and "&" escaped, and a final line feed.
std::string Refused(const Refusal& r);
// The same for a failure that is not a refusal: the key "broker_error" and
// the failure's text.
std::string Refused(const Error& e);

}  // namespace pelmora::broker
