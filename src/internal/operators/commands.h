// What the `user` commands do, apart from binding flags, reading standard
// input and printing: the operators of the admin space (rows of `users`),
// their passwords and their second factor.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/report.h"
#include "core/secret/secret.h"
#include "core/totp/totp.h"
#include "internal/db/opener.h"
#include "internal/operators/signin.h"

namespace pelmora::operators {

// What the commands reach outside themselves; tests hand in their own.
struct Deps {
  db::Opener open;
  secret::RandomSource random = secret::SecureRandom;
  KeySource secretKey = db::SecretKey;
  totp::Clock now = totp::SystemNow;
};

// Operator names as `user create` accepts them: 1 to 64 of A-Z a-z 0-9 . _ -
// The other commands find no operator for a name that breaks it: the
// column's collation ignores accents and trailing blanks, so such a name
// would find another operator's row ("t4b-äcc" that of "t4b-acc"); case is
// compared as the collation compares it.
bool validOperatorName(std::string_view name);

Result<Report> CreateReport(const Deps& d, const std::string& username, const std::string& email);
// Refuses to delete the last operator, also when two deletes run at once.
Result<Report> DeleteReport(const Deps& d, const std::string& username);
Result<Report> ListReport(const Deps& d);
Result<Report> ResetPasswordReport(const Deps& d, const std::string& username);
// The admin panel's password check. Every refusal reads the same, and costs
// one bcrypt comparison whatever the reason.
Result<Report> VerifyReport(const Deps& d, const std::string& username, const std::string& password);

Result<Report> TotpGenerateReport(const Deps& d, const std::string& username);
Result<Report> TotpEnableReport(const Deps& d, const std::string& username, const std::string& secret,
                                const std::string& code);
Result<Report> TotpVerifyReport(const Deps& d, const std::string& username, const std::string& code);
Result<Report> TotpDisableReport(const Deps& d, const std::string& username, const std::string& code);

}  // namespace pelmora::operators
