/*
 * Each command runs one access operation on the handle that db::withDB supplies and turns the
 * outcome into a Report of items plus a one-line message. An operation's error is moved on as it
 * is, so a failed command yields no partial Report. Create and ResetPassword also put the new
 * password in the message, while Delete builds its item from the login because the operation
 * returns only a status.
 */
#include "internal/access/commands.h"

#include <utility>
#include <vector>

#include "core/text/go.h"

namespace pelmora::access {

namespace {

// The key must be present and hold a string, since the result of find is dereferenced without a
// check.
std::string field(const json::Fields& item, const char* key) { return item.find(key)->as<std::string>(); }

}  // namespace

Result<Report> Create(const AccessSpec& spec, const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto item = createAccess(h, spec, env);
    if (!item) return fail(std::move(item.error()));
    // The message is built before the item is moved into the Report; afterwards its fields could
    // no longer be read.
    std::string text = "access " + text::quote(field(*item, "name")) +
                       " created (password shown once): " + field(*item, "password");
    return Report{.items = {json::Value(std::move(*item))}, .text = std::move(text)};
  });
}

Result<Report> Delete(std::string_view login, const Owner& owner, const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (auto st = deleteAccessNamed(h, login, owner, env); !st) return fail(std::move(st.error()));
    return Report{.items = {json::Fields{{"name", std::string(login)}}},
                  .text = "access " + text::quote(login) + " deleted"};
  });
}

Result<Report> List(std::string_view username, const db::Opener& open) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto items = listAccesses(h, username);
    if (!items) return fail(std::move(items.error()));
    std::vector<json::Value> values(items->begin(), items->end());
    // Counted before the vector is moved away; no accesses gives "0 access(es)" and an empty item
    // list, not an error.
    std::string text = std::to_string(values.size()) + " access(es)";
    return Report{.items = std::move(values), .text = std::move(text)};
  });
}

Result<Report> ResetPassword(std::string_view login, const Owner& owner, const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto item = resetAccessSecret(h, login, owner, env);
    if (!item) return fail(std::move(item.error()));
    // Read the password here, while the item still owns its fields.
    std::string text = "new password for " + text::quote(login) + " (shown once): " + field(*item, "password");
    return Report{.items = {json::Value(std::move(*item))}, .text = std::move(text)};
  });
}

Result<Report> Update(std::string_view login, const Owner& owner, std::optional<bool> readOnly,
                      std::string_view state, const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto item = updateAccess(h, login, owner, readOnly, state, env);
    if (!item) return fail(std::move(item.error()));
    // The message uses the login, not the item, so moving the item in the same expression is
    // harmless.
    return Report{.items = {json::Value(std::move(*item))}, .text = "access " + text::quote(login) + " updated"};
  });
}

}  // namespace pelmora::access
