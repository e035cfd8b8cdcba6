// What the `loginHistory` commands do: the panels' record of successful
// sign-ins (15 days), the warning of a sign-in from a new country, and the
// ending of a signed-in session by removing its PHP session file.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/db/opener.h"
#include "internal/geoip/geoip.h"

namespace pelmora::loginhistory {

// The session folder of each panel; tests hand in their own.
using SessionDirs = std::map<std::string, std::string>;
SessionDirs InstalledSessionDirs();

struct Deps {
  db::Opener open;
  geoip::Tables& countries;
  SessionDirs sessionDirs = InstalledSessionDirs();
};

// ^[A-Za-z0-9,-]{16,128}$: a PHP session id, safe as part of a file name.
bool validSessionID(std::string_view id);

inline constexpr int RetentionDays = 15;
inline constexpr int ListLimit = 500;

Result<Report> ListReport(const Deps& d, const std::string& panel, const std::string& username,
                          const std::string& currentSessionID);
Result<Report> RecordReport(const Deps& d, const std::string& panel, const std::string& username,
                            const std::string& ip, const std::string& userAgent, const std::string& sessionID);
// Repeatable: the file is removed each time, the entry marked and the
// operators told only the first time.
Result<Report> RevokeReport(const Deps& d, const std::string& id);
Result<Report> DeleteReport(const Deps& d, const std::string& id);

}  // namespace pelmora::loginhistory
