// Reading and editing one inbox: what the `notification` commands (and the
// customer space through them) do once their flags are checked.
//
// Every statement is restricted to the inbox's panel and username, so an id
// of another inbox answers exactly like a missing one. Failures are AppErrors
// with the commands' own codes and keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/value.h"
#include "internal/db/db.h"

namespace pelmora::notify {

struct Inbox {
  std::string panel;     // "admin" or "user"
  std::string username;  // operator or account
};

// What a command prints: its items and the text line.
struct InboxResult {
  std::vector<json::Value> items;
  std::string text;
};

// Checks the inbox flags in order: panel ("invalid_panel"), username
// ("username_required").
Status CheckInbox(const Inbox& inbox);
// Checks a notification id ("id_required").
Status CheckID(std::string_view id);

// Drops read notifications older than 30 days (of every inbox), then lists
// the 200 newest of this one, newest first; with unreadOnly only unread ones.
Result<InboxResult> ListInbox(db::Handle& db, const Inbox& inbox, bool unreadOnly);
// The number of unread notifications: one item {"unread": n}.
Result<InboxResult> CountUnread(db::Handle& db, const Inbox& inbox);
// Marks one notification read: {"changed": n}; "notification_not_found" when
// the inbox has no such id.
Result<InboxResult> MarkRead(db::Handle& db, const Inbox& inbox, std::string_view id);
// Marks every unread notification read: {"changed": n}, 0 is a success.
Result<InboxResult> MarkAllRead(db::Handle& db, const Inbox& inbox);
// Deletes one notification: {"changed": n}; "notification_not_found" when the
// inbox has no such id.
Result<InboxResult> DeleteNotification(db::Handle& db, const Inbox& inbox, std::string_view id);

// The stored parameters as an object (nested objects keep byte order, numbers
// as the JSON decoder reads them); nullopt when the text is not a JSON object.
std::optional<json::Fields> decodeParams(std::string_view text);

}  // namespace pelmora::notify
