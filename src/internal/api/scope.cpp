/*
 * Decides what a token's scope may contain and what it grants. parseAPIScope splits the text and
 * checks the entries through validEntry against apiAllowed, while scopeAllows compares a request
 * with ready entries and does not look at the allow-list. Entries therefore have to be parsed
 * before scopeAllows is asked.
 */
#include "internal/api/scope.h"

#include <algorithm>

#include "core/text/ascii.h"

namespace pelmora::api {

namespace {

const AllowedCommand* findCommand(std::string_view command) {
  auto it =
      std::find_if(apiAllowed.begin(), apiAllowed.end(), [&](const AllowedCommand& c) { return c.command == command; });
  return it == apiAllowed.end() ? nullptr : &*it;
}

bool validEntry(std::string_view entry) {
  // The split is at the first dot, so account.create.x asks for the action create.x, which no
  // command has.
  const auto dot = entry.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view action = entry.substr(dot + 1);
  return findCommand(entry.substr(0, dot)) && (action == "*" || allowedAction(entry.substr(0, dot), action));
}

}  // namespace

bool allowedAction(std::string_view command, std::string_view action) {
  const AllowedCommand* c = findCommand(command);
  return c && std::find(c->actions.begin(), c->actions.end(), action) != c->actions.end();
}

Result<std::vector<std::string>> parseAPIScope(std::string_view scope) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // With <=, an empty text or one ending in a comma gives a last empty piece; end + 1 then passes
  // the size and ends the loop.
  while (start <= scope.size()) {
    std::size_t end = scope.find(',', start);
    if (end == std::string_view::npos) end = scope.size();
    const std::string_view entry = text::trimASCII(scope.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (!validEntry(entry))
      return fail("validation_error", "invalid_scope", "unknown scope entry \"" + std::string(entry) + "\"");
    entries.emplace_back(entry);
  }
  if (entries.empty())
    return fail("validation_error", "scope_required",
                "--scope is required: a token without an explicit scope is never created");
  return entries;
}

bool scopeAllows(const std::vector<std::string>& entries, std::string_view command, std::string_view action) {
  // The dot keeps packag and e.* from matching package.*: the text built is packag.e.*.
  const std::string exact = std::string(command) + "." + std::string(action);
  const std::string every = std::string(command) + ".*";
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e == exact || e == every; });
}

}  // namespace pelmora::api
