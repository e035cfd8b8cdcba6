// Accounts rows for the vault's database tests, on the real schema.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "internal/db/db.h"

namespace pelmora::support::vault {

// Applies the schema migrations compiled into the executable.
Status migrate(db::Handle& h);

// Inserts a package (once) and an account row; gives the account's id.
Result<std::string> insertAccount(db::Handle& h, const std::string& username, uint32_t uid, bool encrypted = false);

// The account's `encrypted` column, or a failure.
Result<bool> encryptedFlag(db::Handle& h, const std::string& username);
Status setEncryptedFlag(db::Handle& h, const std::string& username, bool on);

}  // namespace pelmora::support::vault
