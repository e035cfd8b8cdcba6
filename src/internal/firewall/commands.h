// What the `firewall` commands do, apart from binding flags and printing:
// each checks its flags, opens the database through the given opener, runs
// one firewall operation and returns the result items with their message,
// or the command's failure (an AppError).
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/db/opener.h"
#include "internal/firewall/firewall.h"

namespace pelmora::firewall {

// The envelope's error for a failure of AddIP, RemoveIP or SetPort: each
// failure value its own code and key, anything else (database, file,
// loader) system_error / "firewall_operation_failed"; the message is the
// failure's own text.
AppError firewallResolveError(const Error& err);

struct IPAddRequest {
  std::string ip{};
  std::string action{};
  std::string note{};
  std::string currentIp{};
};

struct PortSetRequest {
  std::string name{};
  bool enabled = true;
  std::string currentIp{};
};

Result<Report> IPAddCommand(const IPAddRequest& req, const db::Opener& open, const Host& host = {});
Result<Report> IPListCommand(const db::Opener& open);
Result<Report> IPRemoveCommand(const std::string& id, const db::Opener& open, const Host& host = {});
Result<Report> PortListCommand(const db::Opener& open);
Result<Report> PortSetCommand(const PortSetRequest& req, const db::Opener& open, const Host& host = {});
Result<Report> SyncCommand(const db::Opener& open, const Host& host = {});

}  // namespace pelmora::firewall
