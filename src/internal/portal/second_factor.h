// An account's second factor as its owner manages it from the customer
// space, and its removal by an operator (`account totpReset`). The stored
// form of the secret and the code check with its lock-out are the shared
// sign-in checks' (internal/signin/signin.h), on the table `accounts`.
#pragma once

#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/portal/deps.h"

namespace pelmora::portal {

// A new secret and its provisioning URI; nothing is stored.
Result<Report> TotpStart(const Deps& d, const std::string& account);
// Stores the secret once the code proves the app holds it, only while the
// account has none. The confirming code is not marked as used.
Result<Report> TotpEnable(const Deps& d, const std::string& account, const std::string& secret,
                          const std::string& code);
// Removes the second factor given an accepted code; a refused code counts
// toward the lock-out.
Result<Report> TotpDisable(const Deps& d, const std::string& account, const std::string& code);
Result<Report> TotpStatus(const Deps& d, const std::string& account);
// The operator's removal: no code; clears every counter, a lock included;
// answers with the name as stored.
Result<Report> TotpReset(const Deps& d, const std::string& username);

}  // namespace pelmora::portal
