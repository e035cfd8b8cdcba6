// Notifications: the operators' inboxes (panel "admin"), one account's inbox
// (panel "user") and the webhook queue fed by admin notifications.
//
// A raise may carry a de-duplication key with a window: while a notification
// of the same type and key was created within the window, raising it again
// does nothing. The raisers ignore what these functions return, so a
// notification that cannot be stored never fails the command that raised it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json/value.h"
#include "internal/db/db.h"

namespace pelmora::notify {

// The admin notification types, in their fixed order: the vocabulary that
// webhooks subscribe to. The account inbox types ("my_quota_exceeded",
// "my_quota_near", "share_upload", "share_infected") are deliberately absent:
// they never reach webhooks.
inline constexpr std::array<std::string_view, 8> AllTypes = {
    "quota_exceeded",    "quota_near",      "backup_failed",    "totp_disabled",
    "login_new_country", "session_revoked", "update_available", "update_failed",
};

// The parameters of a raise: named texts or integers. Stored and queued as
// json::Compact of this set (keys in byte order, Go's escaping).
using Params = json::Fields;

// Where "now" comes from; an empty clock is the system clock. Windows are
// measured against it, so tests move it instead of sleeping.

// Raises one admin notification per enabled operator, then queues the
// webhook deliveries of the type (FanoutWebhooks). An empty link is stored
// as NULL; `within` is used only with a key.
Status FireAdmins(db::Handle& db, std::string_view notifType, std::string_view severity, Params params,
                  std::string_view link, std::string_view dedupeKey, std::chrono::seconds within,
                  const WallClock& clock = {});

// The same for the inbox of one account; queues nothing for webhooks.
Status FireAccount(db::Handle& db, std::string_view username, std::string_view notifType, std::string_view severity,
                   Params params, std::string_view link, std::string_view dedupeKey, std::chrono::seconds within,
                   const WallClock& clock = {});

// Queues one delivery per channel ("http" then "email") of every enabled
// webhook subscribed to the type.
Status FanoutWebhooks(db::Handle& db, std::string_view notifType, const Params& params);

// Whether a notification of this type and key, in any inbox, was created
// within the window.
Result<bool> alreadyFired(db::Handle& db, std::string_view notifType, std::string_view key, std::chrono::seconds within,
                          const WallClock& clock = {});

// The LIKE pattern that finds a stored "key" parameter equal to `key`:
// %"key":<key as a JSON string>% with \, % and _ of the encoded key escaped.
std::string dedupePattern(std::string_view key);

// `s` with every \, % and _ preceded by a backslash (LIKE's default escape).
std::string likeEscape(std::string_view s);

// A time as the database's DATETIME text in UTC: "YYYY-MM-DD HH:MM:SS".
std::string utcText(std::chrono::system_clock::time_point t);

}  // namespace pelmora::notify
