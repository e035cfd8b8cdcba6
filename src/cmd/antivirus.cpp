// The `antivirus` commands: clamd's status and a scan of the storages
// (internal/antivirus).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/output.h"
#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/commands.h"

namespace pelmora::cmd {

namespace {

// Reports on the clamd daemon and scans stored files through it, both over the socket named by
// antivirus::Socket. The scan command's account flag lands in scanAccount during parsing, before
// runScan reads it, and both results print under the same key.
std::string scanAccount;

Status print(Result<Report> r) { return PrintReport("antivirus", std::move(r)); }

Status runStatus(Command&, const Args&) { return print(antivirus::StatusReport(std::string(antivirus::Socket))); }
// An omitted account flag leaves the field empty, which stands for a scan of all the accounts
// rather than an error.
Status runScan(Command&, const Args&) {
  return print(antivirus::ScanReport({.socket = std::string(antivirus::Socket), .account = scanAccount}));
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("antivirus");
  g.add({.use = "status",
         .short_help = "Whether the antivirus daemon is running (then every file received through a drop link is "
                       "scanned)",
         .run = runStatus});
  Command& scan = g.add({.use = "scan",
                         .short_help = "Scan the files of one account (or of all of them) now and list the infected "
                                       "ones; nothing is deleted",
                         .run = runScan});
  scan.flags().str(&scanAccount, "account", "", "only this account");
});

}  // namespace

}  // namespace pelmora::cmd
