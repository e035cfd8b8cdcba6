// Signing in to the customer space: the panel password, then the second
// factor where the account has one, and the renewal of a session. Tokens are
// minted for the name as stored, whatever case the caller typed.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/portal/deps.h"

namespace pelmora::portal {

// The password check. An unknown name, a wrong password and a disabled
// account are refused alike ("invalid_credentials"), each after one bcrypt
// comparison; only a refused existing account gets a "login_failed" row.
Result<Report> Login(const Deps& d, const std::string& account, const std::string& password);

// The pending token of Login and a six-digit code give a session token.
// Every fault of the pending token or of the code's form reads "invalid code"
// and comes before the database; the code check and its lock-out are
// signin::checkTOTPOf's.
Result<Report> TotpLogin(const Deps& d, const std::string& account, const std::string& pending,
                         const std::string& code);

// A fresh session token for an enabled account (the broker checked the
// current one).
Result<Report> Refresh(const Deps& d, const std::string& account);

}  // namespace pelmora::portal
