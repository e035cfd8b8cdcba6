// The `debug` commands: the diagnostic report for support
// (internal/debugreport).
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "core/rootaccess/rootaccess.h"
#include "internal/debugreport/commands.h"
#include "internal/quota/quota.h"
#include "internal/sysinfo/hostname.h"

namespace pelmora::cmd {

namespace {

// Adds `debug report` to the command tree and, when it runs, gathers what the report needs.
// runReport fills a Sources with callbacks for the database, the quota, root's SSH settings and
// the host name, then hands it to DebugReport together with the flag values; PrintReport outputs
// the result. The three variables below link the two halves: the flags registered at the end write
// them, runReport reads them.
bool rawFlag = false;
int64_t linesFlag = 40;
std::string fileFlag;

Status runReport(Command&, const Args&) {
  debugreport::Sources src;
  src.open = installedDB;
  src.quotaStatus = [] {
    quota::Quota q;
    return q.Status();
  };
  // Copies the status field by field into the report's own struct, so a new field reaches the
  // report only once it is copied here too. A failed lookup becomes this source's error.
  src.rootStatus = []() -> Result<debugreport::RootSSH> {
    auto st = rootaccess::GetStatus();
    if (!st) return fail(st.error());
    return debugreport::RootSSH{.permitRootLogin = st->PermitRootLogin,
                                .passwordAuth = st->PasswordAuth,
                                .passwordLoginEnabled = st->PasswordLoginEnabled,
                                .keyCount = st->KeyCount,
                                .usedKeyCount = st->UsedKeyCount};
  };
  src.panelHostname = [] { return sysinfo::currentPanelHostname(); };
  // Written by `update apply`; until an update ran, the report says so.
  src.paths.updateLog = src.paths.installRoot + "/logs/update.log";
  src.version = std::string(Version);
  return PrintReport("debug", debugreport::DebugReport({.raw = rawFlag, .lines = linesFlag, .file = fileFlag}, src));
}

const Registrar reg([](Tree& t) {
  Command& c = t.group("debug").add(
      {.use = "report",
       .short_help = "Collect everything useful to understand a problem on this server as a text to copy; secrets "
                     "are removed and domains, users, e-mails and IP addresses replaced by aliases",
       .run = runReport});
  c.flags().boolean(&rawFlag, "raw", false,
                    "keep domains, users, e-mails and IP addresses as they are (secrets are removed anyway)");
  // Registering a flag writes its default into the variable, so this 40 replaces the initializer
  // above.
  c.flags().i64(&linesFlag, "lines", 40, "log lines kept per source (5 to 500)");
  c.flags().str(&fileFlag, "file", "", "also write the report to this file (mode 0600)");
});

}  // namespace

}  // namespace pelmora::cmd
