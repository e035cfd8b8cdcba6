// The four operations behind the share commands (the operator's `share`
// group and the customer space's `portal share*` actions): creating,
// listing, changing and deleting links. Each returns the result items or the
// command-level failure; printing is the command files' work.
//
// The account filter of listShares, updateShare and deleteShare is a
// username; the empty filter means every account. A link of another account
// than the filter's answers exactly like a missing one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json/value.h"
#include "core/report.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"
#include "internal/share/link.h"

namespace pelmora::share {

// Bounds of a new link (an update has one bound for every limit).
inline constexpr size_t MaxLabelBytes = 100;
inline constexpr size_t MaxPasswordBytes = 72;
inline constexpr size_t MaxPathChars = 1024;  // the path column's width
inline constexpr uint64_t MaxCreateDownloads = 10'000'000;
inline constexpr uint64_t MaxCreateFiles = 1'000'000;
inline constexpr uint64_t MaxCreateMB = 100'000'000;
inline constexpr uint64_t MaxUpdateLimit = 100'000'000;
inline constexpr uint64_t MaxKbps = 4'294'967'295;  // the max_kbps column (INT UNSIGNED)
inline constexpr int PasswordCost = 10;

// A link to create.
struct ShareSpec {
  std::string Account{};  // the owner's username
  std::string Kind{};
  std::string Path{};
  std::string Label{};
  std::string Password{};  // plain, from standard input; empty: none given
  bool GeneratePassword = false;
  std::string IPs{};  // as typed
  std::optional<std::chrono::system_clock::time_point> ExpiresAt{};
  uint64_t MaxDownloads = 0;
  uint64_t MaxFiles = 0;
  uint64_t MaxFileMB = 0;
  uint64_t MaxTotalMB = 0;
  uint64_t MaxKbps = 0;
};

// Changes to one link; an optional field is present when its flag was given,
// even with an empty or zero value.
struct ShareChanges {
  std::optional<std::string> Label{};
  std::optional<std::string> IPs{};
  std::optional<std::chrono::system_clock::time_point> ExpiresAt{};
  bool ClearExpiry = false;
  std::optional<uint64_t> MaxDownloads{};
  std::optional<uint64_t> MaxFiles{};
  std::optional<uint64_t> MaxFileMB{};
  std::optional<uint64_t> MaxTotalMB{};
  std::optional<uint64_t> MaxKbps{};
  std::string State{};     // empty: unchanged
  std::string Password{};  // empty: none given
  bool GeneratePassword = false;
  bool ClearPassword = false;
  bool ResetCounters = false;
};

// The owner's Linux user as creation needs it.
struct SystemUser {
  gid_t gid = 0;
};

// What the operations take from the host; every field has the installed
// system's behaviour by default (see DefaultEnv), tests replace them.
struct Env {
  std::string homeRoot = "/home";
  std::function<Result<config::Key>()> secretKey{};
  // Whether the account's vault is mounted (asked only for encrypted accounts).
  std::function<bool(const std::string& username)> vaultMounted{};
  std::function<Result<SystemUser>(const std::string& username)> lookupUser{};
  WallClock now{};
};

// The installed system's Env: /home, the settings file's key, the vault's
// mount check, the host's user database and clock.
Env HostEnv();

// The bounds of a new link: label (at most 100 bytes of UTF-8), limits,
// password length.
Status validateShareNumbers(const ShareSpec& spec);

Result<json::Fields> createShare(db::Handle& h, const ShareSpec& spec, const Env& env);
Result<std::vector<json::Fields>> listShares(db::Handle& h, const std::string& accountFilter, const Env& env);
Result<json::Fields> updateShare(db::Handle& h, const std::string& id, const std::string& accountFilter,
                                 const ShareChanges& changes, const Env& env);
Status deleteShare(db::Handle& h, const std::string& id, const std::string& accountFilter);

// The operations as the commands print them, each on the database `open`
// gives. The operator's list has one text line per link (id, username, kind
// and path, tab-separated); the customer space's says "links".
Result<Report> List(const std::string& accountFilter, Audience who, const db::Opener& open, const Env& env);
Result<Report> Create(const ShareSpec& spec, const db::Opener& open, const Env& env);
Result<Report> Update(const std::string& id, const std::string& accountFilter, const ShareChanges& changes,
                      const db::Opener& open, const Env& env);
Result<Report> Delete(const std::string& id, const std::string& accountFilter, const db::Opener& open);

}  // namespace pelmora::share
