// What the `rootAccess` commands do, apart from binding flags and printing.
// None opens the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "core/rootaccess/rootaccess.h"
#include "core/secret/secret.h"

namespace pelmora::rootaccess {

// The items, members in the order of the fields.
json::Record statusItem(const Status& s);
json::Record keyItem(const Key& k);
json::Record identityItem(const Identity& id);

// "1", "t", "T", "TRUE", "true", "True" and their false twins; nothing else.
std::optional<bool> parseBoolWord(std::string_view word);

Result<Report> StatusReport(const Layout& l = {});
Result<Report> KeyListReport(const Layout& l = {});
Result<Report> KeyAddReport(const std::string& key, const Layout& l = {});
Result<Report> KeyDeleteReport(const std::string& fingerprint, const Layout& l = {});
// A new generated password for root, shown only in the report.
Result<Report> SetPasswordReport(const Layout& l = {}, const secret::RandomSource& random = secret::SecureRandom);
// enabled is the flag's text.
Result<Report> SetPasswordLoginReport(const std::string& enabled, bool acknowledgeUntested, const Layout& l = {});
Result<Report> IdentityReport(const Layout& l = {});
Result<Report> GenerateReport(const Layout& l = {});

}  // namespace pelmora::rootaccess
