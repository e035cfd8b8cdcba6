// The protocols a package allows, each with an optional number of accesses
// of its own per account: the `--protocols` text and the package's rows in
// package_protocols (a protocol without a row is not allowed).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"
#include "internal/db/db.h"

namespace pelmora::package {

// How protocols are shown; it differs from the order of the column's values.
inline constexpr std::array<std::string_view, 8> packageProtocolOrder = {
    "sftp", "scp", "rsync", "ftp", "smb", "webdav", "s3", "rest",
};

// Protocol name → accesses of it per account (0: no limit of its own, the
// package's total still applies).
using ProtocolLimits = std::map<std::string, uint32_t, std::less<>>;

// Is this one of the eight protocol names (lowercase, exactly)?
bool knownProtocol(std::string_view name);

// Reads the `--protocols` text: comma-separated entries, each a protocol
// name optionally followed by ":" and its limit, e.g. "sftp,ftp:3,webdav".
// Empty or blank text allows every protocol with limit 0. Failures are
// "validation_error" / "invalid_protocols" for the first bad entry.
Result<ProtocolLimits> parseProtocolSpec(std::string_view spec);

// Replaces the package's protocol rows in one transaction; any failure rolls
// it back and is returned as it came (not as an AppError).
Status setPackageProtocols(db::Handle& db, std::string_view packageID, const ProtocolLimits& protocols);

// The package's protocols as items {"protocol", "max_accesses"} in display
// order.
Result<json::Array> loadPackageProtocols(db::Handle& db, std::string_view packageID);

}  // namespace pelmora::package
