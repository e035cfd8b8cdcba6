// The root of the tree: its persistent flags, the check that runs before
// every command, the top-level groups of the whole system and `version`.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/output.h"

namespace pelmora::cmd {

// Declared outside the unnamed namespace, unlike shellCommandLine, so the portal commands' own
// files can read it. The parser writes it through the pointer bound in the Tree constructor.
std::string portalAccountFlag;

namespace {

// Target of the shell's --command flag. refuseShell does not read it; the flag has to exist so
// that `-c` parses and the caller gets the refusal instead of a usage error.
std::string shellCommandLine;

// Runs as the root's pre_run. The comparison is exact: "JSON", "json " and an empty value are all
// refused. It reads the variable the flag is bound to, not its arguments, so the flags must have
// been parsed first.
Status checkOutput(Command&, const Args&) {
  if (outputFormat == "text" || outputFormat == "json") return ok();
  return fail("validation_error", "invalid_output_format", "--output must be \"text\" or \"json\"");
}

Status runVersion(Command&, const Args&) {
  PrintSuccess("version", {json::Fields{{"version", std::string(Version)}}},
               "pelmora version " + std::string(Version));
  return ok();
}

// Until the login shell is wired in, every SSH command line is refused the
// way the shell refuses one it does not allow.
Status refuseShell(Command&, const Args&) {
  return fail("permission_denied", "ssh_command_not_allowed",
              "this account only allows file transfer (sftp, scp, rsync)");
}

// One row of the table below. The pointers refer to string literals, so rows can be constexpr and
// stay valid for the whole run.
struct Group {
  const char* name;
  const char* help;
  bool hidden;
};

// Every top-level group of the system; each group's own files hang their
// commands under it.
constexpr Group groups[] = {
    {"access", "Manage the accesses of an account (a protocol on a folder, with its own login)", false},
    {"account", "Manage storage accounts (one Linux user each)", false},
    {"activity", "What happens in the accounts: connections and file actions (kept 90 days)", false},
    {"antivirus", "ClamAV scanning of the files customers receive (optional)", false},
    {"api", "Entry point of the HTTP API", true},
    {"apiToken", "Manage the tokens of the HTTP API (administrator only)", false},
    {"backup", "Back up pelmora's own database", false},
    {"broker", "The service that runs the web apps' commands (started by systemd)", true},
    {"datetime", "The server's date, time, time zone and NTP synchronisation", false},
    {"db", "Database maintenance", false},
    {"debug",
     "Diagnostics to send to the support \u2014 admin panel and root shell only, never exposed over the API",
     false},
    {"firewall", "Manage the server firewall: product ports and the IP allow/deny list", false},
    {"gateway", "The protocol gateway (started by systemd)", true},
    {"ipban", "Reactive bans (fail2ban): banned addresses and each jail's thresholds", false},
    {"log", "Read the panel and server logs", false},
    {"loginHistory", "Successful panel logins of the last 15 days, and ending a session", false},
    {"motd", "The server's message of the day (the SSH login banner)", false},
    {"notification", "The notification inbox of an operator", false},
    {"package", "Manage packages (quotas assigned to accounts)", false},
    {"panelCron", "Manage the panel's scheduled tasks (one cron.d file regenerated from the database)", false},
    {"portal", "Actions of the customer space, scoped to one account", true},
    {"quota", "Disk quotas of the accounts", false},
    {"rootAccess",
     "How root reaches this machine over SSH: root's authorized_keys, root's password, password login "
     "\u2014 admin panel only, never exposed over the API",
     false},
    {"samba", "Samba share maintenance", true},
    {"server", "Server information and the domain the panels are served at", false},
    {"share", "Public download and upload links of the accounts", false},
    {"smtp", "The SMTP relay used to send e-mail notifications", false},
    {"sshKey", "Manage the SSH public keys of an account", false},
    {"tls", "The server's own TLS certificate", true},
    {"trash", "The trash of the file explorer", false},
    {"update", "Check for and apply updates from the release service", false},
    {"user", "Manage the operators of the admin space", false},
    {"vault", "Encrypted storage of an account (gocryptfs)", false},
    {"webhook", "Where notification events are sent: HTTP endpoints and e-mail addresses", false},
};

}  // namespace

// Delegates to the constructor taking a CommandSpec, so the root command exists before the body
// hangs flags and groups on it. The flags are bound to variables at namespace scope: two trees in
// one process write to the same ones.
Tree::Tree()
    : Tree(CommandSpec{.use = "pelmora",
                       .short_help = "pelmora is the single binary that drives the pelmora panel",
                       .pre_run = checkOutput,
                       .version = std::string(Version)}) {
  Command& r = root();
  r.persistentFlags().str(&outputFormat, "output", "text", "output format: \"text\" or \"json\"");
  r.persistentFlags().str(&actorFlag, "actor", "", "who triggers the command (set by the broker)").hidden = true;
  r.persistentFlags()
      .str(&clientIPFlag, "client-ip", "", "address of the visitor behind the command (set by the broker)")
      .hidden = true;

  // No row has a run handler, so these commands only hold others. Of the commands added in this
  // constructor, only `shell` and `version` can run by themselves.
  for (const Group& g : groups) r.add({.use = g.name, .short_help = g.help, .hidden = g.hidden});

  // Comes after the loop because it looks up the group the loop has just added. The flag is
  // persistent, so it is accepted by the commands under `portal`, wherever they are registered.
  group("portal").persistentFlags().str(&portalAccountFlag, "account", "", "the account the action is for");

  // Added apart from the table because it needs a handler and a flag of its own, which a Group row
  // cannot carry.
  Command& shell = r.add({.use = "shell",
                          .short_help = "Restricted login shell of storage accounts (used by sshd, not for direct use)",
                          .hidden = true,
                          .run = refuseShell});
  // The short form matters most: sshd starts a login shell as `<shell> -c "<command line>"` when
  // the client asks for a command.
  shell.flags().str(&shellCommandLine, "command", "", "command line sent by the SSH client").shorthand = 'c';

  r.add({.use = "version", .short_help = "Print the pelmora binary version", .run = runVersion});
}

// Keeps the caller's entries first and in their order, then appends the system folders they lack.
// "/opt/x::/usr/bin" gives "/opt/x:/usr/bin" followed by the five others; an empty path gives the
// six system folders alone.
std::string withSystemPath(std::string_view path) {
  std::vector<std::string> kept;
  size_t start = 0;
  // With `<=`, a trailing colon leads to one last turn where start equals the size. find then
  // returns npos, end becomes start, and nothing is added; the next start is past the end, so the
  // loop stops.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty entries are dropped because in a PATH they mean the current directory. Duplicates of
    // the caller's are kept.
    if (end > start) kept.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  // Frozen before the list grows: the search below needs only the caller's entries, since the
  // system folders do not repeat among themselves.
  const size_t own = kept.size();
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    bool present = false;
    // Compares plain text, so "/usr/bin/" does not count as "/usr/bin" and the latter is still
    // appended.
    for (size_t i = 0; i < own; ++i) present = present || kept[i] == dir;
    if (!present) kept.emplace_back(dir);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ':';
    out += kept[i];
  }
  return out;
}

}  // namespace pelmora::cmd
