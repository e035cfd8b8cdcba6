// The server's host firewall: a fixed inventory of the product's TCP ports,
// each open or closed, and one list of allow and deny rules for addresses
// and CIDR blocks. The database is the only state; every change is stored
// first, then the whole nftables ruleset is rendered from the rows and
// loaded, so the kernel's table always follows the database.
//
// The ruleset owns the one table "inet pelmora" and never touches another.
// Its file, RulesetPath, always holds the last ruleset the kernel took: a
// new one is written beside it, loaded from there, and renamed over it only
// once the load succeeded. A torn or empty file would bring the host up at
// boot without its firewall while the boot unit reports success.
//
// Every operation that reads the tables and loads holds one exclusive lock
// (Host::lockPath) from the first read to the end of the load, so that a
// synchronisation that read its rows before another command's change can't
// load last, and two overlapping rules can't both pass the overlap check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/netutil/ip.h"
#include "internal/db/db.h"

namespace pelmora::firewall {

struct KnownPort {
  std::string_view Name;
  int PortStart = 0;
  int PortEnd = 0;
  std::string_view Protocol;
};

// The inventory; its order is the order of every listing and of the drop
// rules. The database holds no port numbers, so changing one needs no
// migration.
inline constexpr KnownPort KnownPorts[] = {
    {"ssh", 22, 22, "tcp"},       {"http", 80, 80, "tcp"},       {"admin", 2031, 2031, "tcp"},
    {"user", 2083, 2083, "tcp"},  {"api", 2304, 2304, "tcp"},    {"smb", 445, 445, "tcp"},
    {"webdav", 2078, 2078, "tcp"}, {"s3", 2080, 2080, "tcp"},     {"rest", 2084, 2084, "tcp"},
    {"ftp", 21, 21, "tcp"},       {"ftp-data", 2100, 2139, "tcp"},
};

// The ports whose closing could lock the requester out of the server.
inline constexpr std::string_view criticalPortNames[] = {"ssh", "admin"};

struct PortState {
  KnownPort Port;
  bool Enabled = true;  // open
};

struct IPRule {
  std::string ID;
  std::string IP;  // canonical text
  std::string Action;
  std::string Note;       // empty when none is stored
  std::string CreatedAt;  // "YYYY-MM-DD HH:MM:SS"
};

inline constexpr Sentinel ErrPortNotFound{"unknown port name"};
inline constexpr Sentinel ErrIPAlreadyExists{"this IP address already has a rule"};
inline constexpr Sentinel ErrIPOverlaps{"this address range overlaps an existing rule with the same action"};
inline constexpr Sentinel ErrIPRuleNotFound{"no rule with that id"};
inline constexpr Sentinel ErrWouldLockOut{
    "this change would block your own current connection — add your IP to the allow list first"};
inline constexpr Sentinel ErrInvalidIPOrCIDR{"must be a valid IP address or CIDR block"};
inline constexpr Sentinel ErrInvalidIPAction{"action must be \"allow\" or \"deny\""};

inline constexpr const char* RulesetPath = "/etc/nftables-pelmora.conf";
// Outside /etc: a lock file there would be one more file of the host's
// configuration, and /run is emptied at boot.
inline constexpr const char* LockPath = "/run/pelmora-firewall.lock";

// Loads a ruleset file into the kernel. `file` is the file to load (the new
// ruleset beside the final one); `shownAs` is the path failures name, the
// final one, which is what an operator knows.
using Loader = std::function<Status(const std::string& file, const std::string& shownAs)>;

// `nft -f <file>` through the system runner; failure "nft -f <shownAs>:
// <cause>: <trimmed output>", with shownAs in the output wherever nft
// named file.
Status LoadRuleset(const std::string& file, const std::string& shownAs);

// Where the firewall keeps its files and how it loads them; tests hand in
// their own folder (and, for failures the kernel can't be made to give, a
// loader of their own).
struct Host {
  std::string rulesetPath = RulesetPath;
  std::string lockPath = LockPath;
  Loader load = LoadRuleset;
};

// A rule's block: parsed with mapped addresses kept, so that
// ::ffff:192.0.2.0/120 stays the IPv6 block it names.
std::optional<netutil::Network> parseRule(std::string_view s);
// The canonical text of a block: the bare address for a full-length block,
// else "network/length". A full-length mapped block keeps its "/128", so
// that its text reads back as the IPv6 block and not as an IPv4 address.
std::string ruleString(const netutil::Network& n);
// Both together: the canonical text of an address or block, or nothing.
std::optional<std::string> CanonicalRule(std::string_view s);
// Does the rule's block hold the address? The address must be bare (a
// mapped one counts as its IPv4 address); a zone, a block or any other text
// is held by nothing, and families never mix.
bool coversAddress(const netutil::Network& rule, std::string_view address);

// The ruleset text for these ports and rules (rules newest first).
std::string renderRuleset(const std::vector<PortState>& ports, const std::vector<IPRule>& ips);

Result<std::vector<PortState>> ListPorts(db::Handle& conn);
Result<std::vector<IPRule>> ListIPs(db::Handle& conn);
// Is the address covered by an allow rule? False for a text that is no
// address.
Result<bool> isAllowListed(db::Handle& conn, std::string_view ip);

// Opens (enabled) or closes one known port and synchronises. Closing ssh or
// admin needs currentIP to be allow-listed. When the load fails the stored
// change stays, for the next synchronisation to apply.
Status SetPort(db::Handle& conn, std::string_view name, bool enabled, std::string_view currentIP,
               const Host& host = {});
// Stores one rule and synchronises; answers its id. A deny covering
// currentIP is refused. When the load fails the row is removed again.
Result<std::string> AddIP(db::Handle& conn, std::string_view ip, std::string_view action, std::string_view note,
                          std::string_view currentIP, const Host& host = {});
// Deletes one rule and synchronises; the row stays deleted when the load
// fails.
Status RemoveIP(db::Handle& conn, std::string_view id, const Host& host = {});
// Renders, writes and loads the ruleset from the rows as they stand.
Status Sync(db::Handle& conn, const Host& host = {});

}  // namespace pelmora::firewall
