// The `ipban` commands: the reactive bans of fail2ban and each jail's
// thresholds (internal/fail2ban).
#include <optional>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/fail2ban/commands.h"

namespace pelmora::cmd {

namespace {

// Connects the `ipban` command words to the functions of internal/fail2ban. The flags registered
// at the end fill the variables below; a run function passes them on together with host() and
// prints the returned report under the kind "ipban". Only `configure` does more: it has to know
// which thresholds were given on the command line, and it also hands over the database opener.
fail2ban::BanRequest banFlags;
std::string unbanIP;
std::string listJail;
std::string thresholdsJail;
std::string configureJail;
int64_t maxretryFlag = 0, findtimeFlag = 0, bantimeFlag = 0;
bool resetFlag = false;

Status print(Result<Report> r) { return PrintReport("ipban", std::move(r)); }

// The country tables are built on the first call and shared by later ones. They are static because
// the returned Host carries only a pointer to them, which a local object would leave dangling.
fail2ban::Host host() {
  static geoip::Tables countries{std::string(geoip::DataDir)};
  return fail2ban::Host{.countries = &countries};
}

Status runBan(Command&, const Args&) { return print(fail2ban::BanCommand(banFlags, host())); }
Status runUnban(Command&, const Args&) { return print(fail2ban::UnbanCommand(unbanIP, host())); }
Status runList(Command&, const Args&) { return print(fail2ban::ListCommand(listJail, host())); }
Status runThresholds(Command&, const Args&) { return print(fail2ban::ThresholdsCommand(thresholdsJail, host())); }

Status runConfigure(Command& c, const Args&) {
  // The variable alone cannot tell an omitted flag from a given 0, as both read 0, so the flag's
  // changed state decides. With `--maxretry 5` alone, maxretry is 5 and the other two are nullopt;
  // with `--maxretry 0` the 0 is passed on.
  auto given = [&](const char* name, int64_t value) {
    return c.changed(name) ? std::optional<long long>(value) : std::nullopt;
  };
  const fail2ban::ConfigureRequest req{.jail = configureJail,
                                       .maxretry = given("maxretry", maxretryFlag),
                                       .findtime = given("findtime", findtimeFlag),
                                       .bantime = given("bantime", bantimeFlag),
                                       .reset = resetFlag};
  // --reset travels with the thresholds in one request; what holds when both are given is up to
  // ConfigureCommand.
  return print(fail2ban::ConfigureCommand(req, installedDB, host()));
}

// Shared by `list` and `thresholds`, the two commands whose --jail only narrows the output.
constexpr const char* kEveryJail = "only this jail (default: every jail)";

// Each command with a --jail flag has its own variable. Registering writes the default into the
// target, and two flags on one variable would overwrite each other's.
const Registrar reg([](Tree& t) {
  Command& g = t.group("ipban");

  Command& ban = g.add({.use = "ban",
                        .short_help = "Ban an address in one jail now \u2014 refused if it would cut off --currentIp, "
                                      "the person asking",
                        .run = runBan});
  ban.flags().str(&banFlags.ip, "ip", "", "address or CIDR block to ban");
  ban.flags().str(&banFlags.jail, "jail", "", "jail to ban it in");
  ban.flags().str(&banFlags.currentIp, "currentIp", "",
                  "the requester's own address \u2014 a ban covering it is refused");

  Command& unban = g.add({.use = "unban", .short_help = "Lift the ban on an address in every jail", .run = runUnban});
  unban.flags().str(&unbanIP, "ip", "", "address or CIDR block to unban");

  Command& list =
      g.add({.use = "list", .short_help = "List the currently banned addresses, jail by jail", .run = runList});
  list.flags().str(&listJail, "jail", "", kEveryJail);

  Command& thresholds = g.add({.use = "thresholds",
                               .short_help = "Each jail's live trigger settings, read from the running fail2ban",
                               .run = runThresholds});
  thresholds.flags().str(&thresholdsJail, "jail", "", kEveryJail);

  Command& configure =
      g.add({.use = "configure",
             .short_help = "Override a jail's maxretry/findtime/bantime (applied at once and kept across restarts), "
                           "or --reset it to the installer's default",
             .run = runConfigure});
  configure.flags().str(&configureJail, "jail", "", "jail to configure");
  // The names of these three flags are repeated in runConfigure, which asks by name whether each
  // was given; rename them in both places.
  configure.flags().i64(&maxretryFlag, "maxretry", 0, "failures before a ban");
  configure.flags().i64(&findtimeFlag, "findtime", 0, "window in which the failures count, in seconds");
  configure.flags().i64(&bantimeFlag, "bantime", 0, "length of a ban, in seconds");
  configure.flags().boolean(&resetFlag, "reset", false, "drop the overrides: back to the installer's defaults");
});

}  // namespace

}  // namespace pelmora::cmd
