// The `trash` commands: the file explorer's trash (internal/gateway/trash).
#include <cstdint>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/trash/commands.h"

namespace pelmora::cmd {

namespace {

// Each parse resets this before reading --days, so the handler sees 30 or the number given.
uint64_t daysFlag = 30;

Status runPurge(Command&, const Args&) {
  return PrintReport("trash", trash::Purge(daysFlag, installedDB));
}

// The queued function needs a top-level "trash" already in the tree, since group() stops the
// program on an unknown name.
const Registrar reg([](Tree& t) {
  Command& purge = t.group("trash").add(
      {.use = "purge",
       .short_help = "Delete for good what has been in the accounts' trash for more than --days days",
       .run = runPurge});
  purge.flags().u64(&daysFlag, "days", 30, "keep the trash this long");
});

}  // namespace

}  // namespace pelmora::cmd
