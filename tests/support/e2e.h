// Helpers of the end-to-end tests that drive the built binary's commands
// against the installed system: JSON runs, the one item of an envelope, and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "support/clients/python.h"
#include "support/require.h"

namespace pelmora::support {

// The envelope of `pelmora args... --output=json`, expecting exit status
// want; a null document when the output is not JSON.
nlohmann::json runJSON(const std::vector<std::string>& args, int want = 0);

// The one item of a success's results[resource], or null.
nlohmann::json item(const nlohmann::json& doc, const std::string& resource);

// The error key of a failure envelope, "<success>" for a success.
std::string keyOf(const nlohmann::json& doc);

// A new access's login and the password the command showed once.
struct AccessLogin {
  std::string login;
  std::string password;
};

// `access create` for the account with name and protocol and any further
// flags; empty fields (and a test failure) when the command fails.
AccessLogin createAccess(const std::string& username, const std::string& name, const std::string& protocol,
                         const std::vector<std::string>& extra = {});

// Why a test that runs as root against the installed system cannot run
// here (no pelmora.conf, not root, the installed database does not answer),
// or "" when it can; then db is the installed database's handle.
std::string installedSystemMissing(db::Handle& db);

// In SetUp: opens the installed database into db, or skips the test (fails
// it in CI) when the installed system cannot be used.
#define PELMORA_REQUIRE_INSTALLED_SYSTEM(db) \
  PELMORA_REQUIRE_NOTHING_MISSING(::pelmora::support::installedSystemMissing(db))

std::string slurp(const std::filesystem::path& p);
// Writes data to p, making its parent folders.
void spit(const std::filesystem::path& p, const std::string& data);

}  // namespace pelmora::support
