// The `firewall` commands: the known ports and the allow/deny list
// (internal/firewall).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/firewall/commands.h"

namespace pelmora::cmd {

namespace {

// Connects the `firewall` command words to the functions of internal/firewall. Flag values land in
// the file-level variables below; a run function passes them on with the database opener and gives
// the returned report to PrintReport under a kind name: "firewallIp", "firewallPort" or
// "firewall". No rule is decided here, so the refusals promised in the help texts have to come
// from the called commands.
firewall::IPAddRequest ipAddFlags;
std::string ipRemoveID;
firewall::PortSetRequest portSetFlags;

// Common start of both --currentIp usages; each registration appends its own condition. One
// operand has to become a std::string there, since two character pointers cannot be joined with +.
constexpr const char* kCurrentIPUsage = "the requester's own IP \u2014 ";

// Takes the whole Result, so a failure and a report go the same way through PrintReport.
Status printIP(Result<Report> r) { return PrintReport("firewallIp", std::move(r)); }
Status printPort(Result<Report> r) { return PrintReport("firewallPort", std::move(r)); }

// installedDB is passed as a function, not called here: the command decides when to open the
// database, and a failure to open surfaces inside it.
Status runIPAdd(Command&, const Args&) { return printIP(firewall::IPAddCommand(ipAddFlags, installedDB)); }
Status runIPList(Command&, const Args&) { return printIP(firewall::IPListCommand(installedDB)); }
Status runIPRemove(Command&, const Args&) { return printIP(firewall::IPRemoveCommand(ipRemoveID, installedDB)); }
Status runPortList(Command&, const Args&) { return printPort(firewall::PortListCommand(installedDB)); }
Status runPortSet(Command&, const Args&) { return printPort(firewall::PortSetCommand(portSetFlags, installedDB)); }
Status runSync(Command&, const Args&) { return PrintReport("firewall", firewall::SyncCommand(installedDB)); }

// The flags keep the addresses of the variables they fill, which is why those live at namespace
// scope and not inside this lambda.
const Registrar reg([](Tree& t) {
  Command& g = t.group("firewall");

  Command& add = g.add({.use = "ipAdd",
                        .short_help = "Add a permanent allow/deny rule for one IP or CIDR block \u2014 refuses to deny "
                                      "--currentIp itself, no override",
                        .run = runIPAdd});
  add.flags().str(&ipAddFlags.ip, "ip", "", "IP address or CIDR block");
  add.flags().str(&ipAddFlags.action, "action", "", "\"allow\" or \"deny\"");
  add.flags().str(&ipAddFlags.note, "note", "", "optional label, e.g. \"office\"");
  add.flags().str(&ipAddFlags.currentIp, "currentIp", "",
                  std::string(kCurrentIPUsage) + "required to deny it, refused otherwise");

  g.add({.use = "ipList", .short_help = "List the allow/deny rules", .run = runIPList});

  Command& rm = g.add({.use = "ipRemove", .short_help = "Remove an allow/deny rule by id", .run = runIPRemove});
  rm.flags().str(&ipRemoveID, "id", "", "rule id");

  g.add({.use = "portList", .short_help = "List the known ports and whether each is open", .run = runPortList});

  Command& set = g.add({.use = "portSet",
                        .short_help = "Open or close one known port \u2014 refuses to close ssh/admin unless "
                                      "--currentIp is allow-listed, no override",
                        .run = runPortSet});
  set.flags().str(&portSetFlags.name, "name", "", "known port name, see `firewall portList`");
  // The default is true, so `portSet` with only a name asks to open the port; closing it takes an
  // explicit false.
  set.flags().boolean(&portSetFlags.enabled, "enabled", true, "true to open the port, false to close it");
  set.flags().str(&portSetFlags.currentIp, "currentIp", "",
                  std::string(kCurrentIPUsage) + "required to close ssh/admin");

  g.add({.use = "sync",
         .short_help = "Regenerate and reload the live nftables ruleset from the current database state",
         .run = runSync});
});

}  // namespace

}  // namespace pelmora::cmd
