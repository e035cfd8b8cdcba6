// An operator's one-time look into a customer space: `account impersonate`
// hands out a ticket that lives one minute and opens the account once,
// through `portal impersonate`, without its password or second factor. Only
// the ticket's SHA-256 digest is stored. Both steps are written to
// autologin.log and to the account's history, naming the operator.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/report.h"
#include "internal/portal/deps.h"

namespace pelmora::portal {

inline constexpr std::string_view AutologinLogName = "autologin.log";
inline constexpr int TicketSeconds = 60;
inline constexpr int TicketChars = 40;

// A value made safe for one field of an audit line: every blank, control
// character (code 32 or below) and DEL becomes "_"; then at most 80 bytes,
// never ending inside a character.
std::string auditField(std::string_view value);

// The audit line "<local RFC 3339 time> <event> key=value ...\n" of the
// pairs (read two at a time; a key without a value is dropped).
std::string autologinLine(std::chrono::system_clock::time_point at, std::string_view event,
                          const std::vector<std::string>& pairs);
// Appends that line for now to <logsDir>/autologin.log (made 0640); a file
// that cannot be opened loses the line, and the command goes on.
void autologinAudit(const std::string& logsDir, std::string_view event, const std::vector<std::string>& pairs);

// The operator a command acts for: --actor without "admin:", "shell" when
// there is none.
std::string operatorName(std::string_view actor);

// Issues a ticket for the enabled account; answers the name as stored.
Result<Report> Impersonate(const Deps& d, const std::string& username);

// Consumes the ticket for the account (one statement checks and marks it,
// so of any number of racing uses one succeeds) and answers a session token.
// Every refusal reads alike: unknown, used, expired, another account's, or a
// disabled account.
Result<Report> UseTicket(const Deps& d, const std::string& account, const std::string& ticket);

}  // namespace pelmora::portal
