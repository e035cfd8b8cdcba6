// The API's vocabulary: the fixed list of commands and actions a token can
// ever reach (`apiAllowed`), and the scope grammar a token is created with
// and checked against. Nothing on the list makes an operator or a token, so
// no token can widen what tokens may do.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmora::api {

struct AllowedCommand {
  std::string_view command;
  std::span<const std::string_view> actions;
};

namespace detail {
inline constexpr std::array<std::string_view, 6> accountActions = {"create",        "list",       "delete",
                                                                   "resetPassword", "setPackage", "setEmail"};
inline constexpr std::array<std::string_view, 4> packageActions = {"create", "list", "update", "delete"};
inline constexpr std::array<std::string_view, 5> accessActions = {"create", "list", "update", "delete",
                                                                  "resetPassword"};
inline constexpr std::array<std::string_view, 3> sshKeyActions = {"create", "list", "delete"};
inline constexpr std::array<std::string_view, 1> quotaActions = {"usage"};
}  // namespace detail

// The allow-list in its own order (the order `apiToken scopes` does not use:
// it sorts by command name).
inline constexpr std::array<AllowedCommand, 5> apiAllowed = {{
    {"account", detail::accountActions},
    {"package", detail::packageActions},
    {"access", detail::accessActions},
    {"sshKey", detail::sshKeyActions},
    {"quota", detail::quotaActions},
}};

// Is the action one the allow-list gives the command? A command off the
// list has no action.
bool allowedAction(std::string_view command, std::string_view action);

// The entries of a scope text: split at ",", each trimmed of white space,
// empty ones skipped, duplicates kept, in their order. Each must be
// "<command>.<action>" or "<command>.*" of the allow-list, else
// "validation_error" / "invalid_scope" / "unknown scope entry \"<entry>\"";
// no entry at all is "validation_error" / "scope_required".
Result<std::vector<std::string>> parseAPIScope(std::string_view scope);

// Does one of the entries let the token run command.action?
bool scopeAllows(const std::vector<std::string>& entries, std::string_view command, std::string_view action);

}  // namespace pelmora::api
