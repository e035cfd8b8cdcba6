/*
 * Turns the log reader's results into reports and its errors into keyed application errors. Search
 * and tail both resolve the source name first, then check their own arguments, and only then let
 * the reader start a command. Each report carries the same answer twice, as text to print and as
 * fields.
 */
#include "internal/logs/commands.h"

#include <utility>

#include "core/json/value.h"
#include "core/text/go.h"

namespace pelmora::logs {

namespace {

// Only ErrUnknown becomes not_found; other errors, such as an unreadable logs folder, are reported
// as list_failed so they don't pass for a mistyped name.
Result<Source> resolveLog(const Reader& r, const std::string& name) {
  if (name.empty()) return fail("validation_error", "source_required", "--source is required (see `log list`)");
  auto s = r.Find(name);
  if (s) return s;
  if (s.error().is(ErrUnknown)) return fail("not_found", "log_not_found", "no log source named " + text::quote(name));
  return fail("system_error", "list_failed", s.error().message());
}

// Puts newlines between lines only, so there is none at the end and an empty list gives an empty
// string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<Report> ListReport(const Reader& r) {
  auto all = r.List();
  if (!all) return fail("system_error", "list_failed", all.error().message());
  Report rep;
  for (const auto& s : *all)
    rep.items.push_back(json::Fields{{"name", s.Name},
                                     {"kind", s.journal() ? "journal" : "file"},
                                     {"size_bytes", s.Size},
                                     {"modified_at", s.Modified}});
  rep.text = std::to_string(all->size()) + " log(s)";
  return rep;
}

Result<Report> SearchReport(const Reader& r, const std::string& source, const std::string& query, int64_t limit) {
  auto s = resolveLog(r, source);
  if (!s) return fail(std::move(s.error()));
  if (query.empty() || query.size() > 200)
    return fail("validation_error", "query_required", "--query is required (up to 200 characters)");
  // Checked while still 64 bits wide, so the later cast to int cannot change the value.
  if (limit < 1 || limit > 1000)
    return fail("validation_error", "invalid_limit", "--limit must be between 1 and 1000");
  auto lines = r.Search(*s, query, static_cast<int>(limit));
  if (!lines) return fail("system_error", "search_failed", lines.error().message());
  Report rep;
  // The count keeps its newline even without matches: "0 match(es)\n".
  rep.text = std::to_string(lines->size()) + " match(es)\n" + joinLines(*lines);
  rep.items.push_back(json::Fields{{"name", s->Name}, {"query", query}, {"matches", json::Value(*lines)}});
  return rep;
}

// A bad source is reported before a bad line count when both are wrong.
Result<Report> TailReport(const Reader& r, const std::string& source, int64_t lines) {
  auto s = resolveLog(r, source);
  if (!s) return fail(std::move(s.error()));
  if (lines < 1 || lines > 2000)
    return fail("validation_error", "invalid_lines", "--lines must be between 1 and 2000");
  auto got = r.Tail(*s, static_cast<int>(lines));
  if (!got) return fail("system_error", "tail_failed", got.error().message());
  Report rep;
  rep.text = joinLines(*got);
  rep.items.push_back(json::Fields{{"name", s->Name}, {"lines", json::Value(*got)}});
  return rep;
}

}  // namespace pelmora::logs
