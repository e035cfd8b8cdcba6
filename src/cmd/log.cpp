// The `log` commands: the panel's and the host's logs (internal/logs).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "core/runner/runner.h"
#include "internal/logs/commands.h"

namespace pelmora::cmd {

namespace {

// The flag parser writes into these variables through the pointers bound in reg, and the handlers
// read them when they run. They sit at namespace scope because the pointers outlive the
// registration lambda.
std::string searchSource, searchQuery, tailSource;
int64_t searchLimit = 100, tailLines = 100;

// Each handler calls this for its own reader over logs::Dir, so no reader is kept between
// commands.
logs::Reader reader() { return logs::Reader(std::string(logs::Dir), runner::system()); }

// A failed report prints nothing here: its error is returned, so a handler can pass this status
// straight on.
Status print(Result<Report> r) { return PrintReport("log", std::move(r)); }

Status runList(Command&, const Args&) { return print(logs::ListReport(reader())); }
Status runSearch(Command&, const Args&) {
  return print(logs::SearchReport(reader(), searchSource, searchQuery, searchLimit));
}
Status runTail(Command&, const Args&) { return print(logs::TailReport(reader(), tailSource, tailLines)); }

const Registrar reg([](Tree& t) {
  Command& g = t.group("log");
  g.add({.use = "list", .short_help = "List the log sources with their size and last change", .run = runList});
  Command& search = g.add({.use = "search",
                           .short_help = "Search a log source for a plain-text string; the most recent matches are "
                                         "returned",
                           .run = runSearch});
  search.flags().str(&searchSource, "source", "", "log name (see `log list`)");
  search.flags().str(&searchQuery, "query", "", "plain text to look for");
  // The range is part of the help text; runSearch hands the number to logs::SearchReport as
  // parsed.
  search.flags().i64(&searchLimit, "limit", 100, "most recent matches to return (1-1000)");
  Command& tail = g.add({.use = "tail", .short_help = "Show the last lines of a log source", .run = runTail});
  tail.flags().str(&tailSource, "source", "", "log name (see `log list`)");
  tail.flags().i64(&tailLines, "lines", 100, "number of lines (1-2000)");
});

}  // namespace

}  // namespace pelmora::cmd
