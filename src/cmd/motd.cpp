// The `motd` commands: the server's message of the day (/etc/motd).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/file.h"
#include "internal/motd/commands.h"

namespace pelmora::cmd {

namespace {

const std::string motdPath = "/etc/motd";

std::string textFlag;

// Gives motd::Set a plain function to read with. Passing the function instead of the text leaves
// it to Set whether standard input is read and up to what size.
Result<std::string> readStdin(std::size_t n) { return readStdinUpTo(n); }

Status runGet(Command&, const Args&) { return PrintReport("motd", motd::Get(motdPath)); }

Status runSet(Command& c, const Args&) {
  std::optional<std::string> text;
  // changed tells an omitted flag from an empty one, which the value alone cannot, since both
  // leave textFlag empty. With `--text=` the optional holds an empty string; without the flag it
  // stays empty and Set gets no text from the command line.
  if (c.changed("text")) text = textFlag;
  return PrintReport("motd", motd::Set(motdPath, text, readStdin));
}

Status runReset(Command&, const Args&) { return PrintReport("motd", motd::Reset(motdPath)); }

const Registrar reg([](Tree& t) {
  Command& g = t.group("motd");
  g.add({.use = "get", .short_help = "Print the server's current message of the day", .run = runGet});
  Command& set = g.add({.use = "set",
                        .short_help = "Replace the message of the day: --text for one line, or the text on stdin "
                                      "(an empty text clears it)",
                        .run = runSet});
  // The empty default is not taken as a text: runSet looks at whether the flag was given.
  set.flags().str(&textFlag, "text", "", "single-line text (omit to read the text from stdin)");
  g.add({.use = "reset",
         .short_help = "Restore the default banner: the product name in ASCII art and its description",
         .run = runReset});
});

}  // namespace

}  // namespace pelmora::cmd
