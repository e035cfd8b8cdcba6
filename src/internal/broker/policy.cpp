#include "internal/broker/policy.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/json/value.h"
#include "core/netutil/ip.h"
#include "core/text/go.h"
#include "core/text/utf8.h"
#include "internal/linuxuser/names.h"

namespace pelmora::broker {

namespace {

constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 4096;
constexpr std::size_t kMaxActorBytes = 60;
constexpr std::size_t kMaxZoneBytes = 15;

// The only backup commands the admin panel may run (second and third words);
// restoring a database stays a root shell's.
constexpr std::array<std::string_view, 11> adminBackup = {
    "database create", "database list",  "database delete", "database export",
    "settings get",    "settings set",   "remote configure", "remote show",
    "remote sync",     "remote delete",  "storage sync",
};

// Pairs of an open group refused to the admin panel: the command that serves
// sshd its keys.
constexpr std::array<std::string_view, 1> adminForbidden = {"sshKey authorized"};

// Customer-space actions that come before any session exists.
constexpr std::array<std::string_view, 3> sessionlessActions = {"login", "totpLogin", "impersonate"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

// An action word: a letter, then at most 40 letters, digits or hyphens.
bool isWord(std::string_view s) {
  if (s.empty() || s.size() > 41 || !isAsciiLetter(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; });
}

bool isZone(std::string_view s) {
  if (s.empty() || s.size() > kMaxZoneBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAsciiAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool hasControl(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

Refusal invalid(std::string msg) { return {"invalid_request", std::move(msg)}; }
Refusal notPermitted(std::string msg) { return {"command_not_permitted", std::move(msg)}; }

// Rule 2, argument by argument.
std::optional<Refusal> checkArgument(const std::vector<std::string>& args, std::size_t i) {
  const std::string& a = args[i];
  if (a.size() > kMaxArgBytes || hasControl(a)) return invalid("an argument is too long or holds a control character");
  if (i == 0) {
    if (a.empty() || a.front() == '-') return invalid("the first argument must be a command");
    return std::nullopt;
  }
  const bool wordAllowed = i == 1 || (i == 2 && args[0] == "backup");
  const bool flag = a.size() > 2 && a.starts_with("--");
  if (!flag && !(wordAllowed && isWord(a))) return invalid("arguments must be --flag=value");
  for (std::string_view f : ChildFlags)
    if (a == f || (a.starts_with(f) && a.size() > f.size() && a[f.size()] == '='))
      return invalid(std::string(f) + " is set by the broker");
  return std::nullopt;
}

// The operator's name the admin panel sends as "admin:<name>": every
// character outside [A-Za-z0-9_.@-] (a multi-byte character or an invalid
// byte alike) becomes one "_", then at most 60 bytes are kept.
std::string adminActor(std::string_view actor) {
  constexpr std::string_view prefix = "admin:";
  if (!actor.starts_with(prefix) || actor.size() == prefix.size()) return "admin:unknown";
  std::string_view rest = actor.substr(prefix.size());
  std::string name;
  while (!rest.empty() && name.size() < kMaxActorBytes) {
    text::Rune r = text::decodeRune(rest);
    char c = rest.front();
    bool allowed = r.size == 1 && r.r != text::RuneError && (isAsciiAlnum(c) || c == '_' || c == '.' || c == '@' || c == '-');
    name += allowed ? c : '_';
    rest.remove_prefix(r.size);
  }
  return "admin:" + name;
}

Judged<Decision> authorizeUser(const Request& req, const SessionCheck& verifySession) {
  const auto& args = req.Args;
  if (args[0] != "portal" || args.size() < 2 || !isWord(args[1]))
    return std::unexpected(notPermitted("the customer space may only run portal actions"));
  auto account = accountFlag(args);
  if (!account) return std::unexpected(account.error());
  if (!among(sessionlessActions, args[1])) {
    Result<std::string> named = verifySession ? verifySession(req.Session) : fail("no session check");
    if (!named || *named != *account)
      return std::unexpected(Refusal{"invalid_session", "this action needs a valid session for the account it names"});
  }
  return Decision{.Args = args, .Actor = "account:" + *account, .IP = clientAddress(req.IP)};
}

Judged<Decision> authorizeAdmin(const Request& req) {
  const auto& args = req.Args;
  if (!among(AdminGroups, args[0]))
    return std::unexpected(notPermitted("the admin panel may not run " + text::quote(args[0])));
  if (args[0] == "backup" && (args.size() < 3 || !among(adminBackup, args[1] + " " + args[2])))
    return std::unexpected(notPermitted("this backup command is not allowed from the panel"));
  if (args.size() >= 2 && among(adminForbidden, args[0] + " " + args[1]))
    return std::unexpected(notPermitted("this command is not allowed from the panel"));
  return Decision{.Args = args, .Actor = adminActor(req.Actor), .IP = clientAddress(req.IP)};
}

}  // namespace

std::vector<std::string> ChildArgs(std::vector<std::string> args, std::string_view actor, std::string_view ip) {
  args.push_back("--actor=" + std::string(actor));
  args.push_back("--client-ip=" + std::string(ip));
  args.push_back("--output=json");
  return args;
}

std::string clientAddress(std::string_view ip) {
  std::string_view addr = ip;
  if (auto pct = ip.find('%'); pct != std::string_view::npos) {
    // A zone belongs to an IPv6 address only.
    addr = ip.substr(0, pct);
    if (addr.find(':') == std::string_view::npos || !isZone(ip.substr(pct + 1))) return "";
  }
  return netutil::ParseIP(addr) ? std::string(ip) : "";
}

Judged<std::string> accountFlag(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "--account=";
  std::optional<std::string> found;
  std::size_t count = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (!args[i].starts_with(prefix)) continue;
    ++count;
    found = args[i].substr(prefix.size());
  }
  if (count != 1 || !linuxuser::validUsername(*found))
    return std::unexpected(invalid("exactly one valid --account is required"));
  return *found;
}

Judged<Decision> Authorize(std::string_view app, const Request& request, const SessionCheck& verifySession) {
  const auto& args = request.Args;
  if (args.empty() || args.size() > kMaxArgs)
    return std::unexpected(invalid("a command and at most 64 arguments are required"));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto refused = checkArgument(args, i)) return std::unexpected(*refused);

  if (app == "api") {
    if (args.size() != 2 || args[0] != "api" || args[1] != "exec")
      return std::unexpected(notPermitted("the API may only run api exec"));
    return Decision{.Args = args, .Actor = "api:unverified", .IP = clientAddress(request.IP)};
  }
  if (app == "user") return authorizeUser(request, verifySession);
  if (app == "admin") return authorizeAdmin(request);
  return std::unexpected(notPermitted("unknown app"));
}

std::string Refused(const Refusal& r) {
  json::Record errors{{"code", "permission_denied"}, {"key", r.Key}, {"msg", r.Msg}};
  json::Record answer{{"errors", std::move(errors)}, {"success", false}};
  return json::Indented(answer, json::Html::Escape) + "\n";
}

std::string Refused(const Error& e) { return Refused(Refusal{"broker_error", e.message()}); }

}  // namespace pelmora::broker
