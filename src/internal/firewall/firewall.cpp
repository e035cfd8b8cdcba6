/*
 * Stores firewall changes as database rows and rebuilds the whole nftables ruleset from them. A
 * change validates its input, takes the command lock, writes its row and calls syncLocked, which
 * reads both tables back, renders the text, loads it and then puts the file in place. Guards run
 * before the write, so a refused request leaves rows, file and kernel as they were. Rules are
 * compared as parsed blocks but stored as canonical text, which the renderer copies straight into
 * the nft sets.
 */
#include "internal/firewall/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>

#include "core/fd.h"
#include "core/file.h"
#include "core/runner/runner.h"

namespace pelmora::firewall {

namespace {

using netutil::Mapped;
using netutil::Network;

constexpr const char* kTable = "pelmora";

// nft loads a ruleset of this size in well under a second; a command that
// waits longer than this for another one is facing a stuck process, and
// says so rather than hanging the panel.
constexpr auto kLockWait = std::chrono::seconds(60);
constexpr auto kLoadTimeout = std::chrono::seconds(60);

// The exclusive lock of one command, held while it lives.
class CommandLock {
 public:
  // Waiting out the limit and failing to lock at all are reported differently: the first names
  // another command, the second carries the errno. The "60s" in the message is plain text, so it
  // must change together with kLockWait.
  static Result<CommandLock> take(const std::string& path) {
    auto fd = lockFile(path, LockWait::upTo(kLockWait));
    if (!fd && fd.error().step == LockFailure::Step::Held)
      return fail("firewall lock " + path + ": still held by another command after 60s");
    if (!fd) return fail(errnoError("firewall lock " + path, fd.error().err));
    return CommandLock(std::move(*fd));
  }

 private:
  explicit CommandLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// The match is exact and case-sensitive, so "SSH" finds nothing. The pointer refers to the
// constant inventory and stays valid after the call.
const KnownPort* findKnownPort(std::string_view name) {
  for (const KnownPort& p : KnownPorts)
    if (p.Name == name) return &p;
  return nullptr;
}

bool isCritical(std::string_view name) {
  return std::find(std::begin(criticalPortNames), std::end(criticalPortNames), name) != std::end(criticalPortNames);
}

// Looks at the first 12 bytes of the address and not at the prefix length, so the caller has to
// test the length itself, as ruleString does.
bool isMappedBlock(const Network& n) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !n.addr.is4() && std::equal(std::begin(kMapped), std::end(kMapped), n.addr.bytes().begin());
}

bool overlaps(const Network& a, const Network& b) {
  if (a.addr.is4() != b.addr.is4()) return false;
  // Two blocks overlap exactly when the shorter one holds the other's network.
  return a.prefix <= b.prefix ? a.Contains(b.addr) : b.Contains(a.addr);
}

// The interval flag is what lets a set hold CIDR blocks as well as single addresses. Without
// auto-merge, nft refuses overlapping intervals in one set, which is why AddIP rejects overlaps
// within one action. An empty list still yields the set, because the chain refers to all four by
// name.
void writeAddrSet(std::string& b, std::string_view name, std::string_view type,
                  const std::vector<std::string_view>& elements) {
  b += "  set ";
  b += name;
  b += " {\n    type ";
  b += type;
  b += "\n    flags interval\n";
  if (!elements.empty()) {
    b += "    elements = { ";
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i) b += ", ";
      b += elements[i];
    }
    b += " }\n";
  }
  b += "  }\n";
}

std::string portText(const KnownPort& p) {
  if (p.PortEnd == p.PortStart) return std::to_string(p.PortStart);
  return std::to_string(p.PortStart) + "-" + std::to_string(p.PortEnd);
}

// The caller must hold the CommandLock and must have written its change already, since the rows
// read here are the sole source of the new ruleset.
Status syncLocked(db::Handle& conn, const Host& host) {
  auto ports = ListPorts(conn);
  if (!ports) return fail(ports.error());
  auto ips = ListIPs(conn);
  if (!ips) return fail(ips.error());
  const std::string text = renderRuleset(*ports, *ips);

  // Tried beside the final file and put in its place only once the kernel
  // took it, so the file at boot is always one that loads.
  auto staged = stageFile(host.rulesetPath, text, {.newMode = 0600});
  if (!staged) return fail("writing " + host.rulesetPath + ": " + staged.error().message);
  // A refused load returns before commit, so the file at rulesetPath stays the one loaded before.
  if (auto loaded = host.load(staged->tempPath(), host.rulesetPath); !loaded) return loaded;
  if (auto put = staged->commit(); !put) return fail("writing " + host.rulesetPath + ": " + put.error().message);
  return ok();
}

}  // namespace

Status LoadRuleset(const std::string& file, const std::string& shownAs) {
  const std::string program = "nft -f " + shownAs;
  auto out = runner::system().run({.argv = {"nft", "-f", file}, .timeout = kLoadTimeout});
  if (!out) return fail(program + ": " + out.error().message() + ": ");
  if (runner::succeeded(*out)) return ok();
  // nft names the file it read in each error ("<file>:3:1-5: Error: ..."):
  // the staged temporary is gone once this returns, so its errors name the
  // ruleset's own path.
  runner::Output shown = *out;
  // The search resumes after the inserted path, so a final path that contained the temporary one
  // could not be replaced again and again.
  if (file != shownAs)
    for (std::string* text : {&shown.out, &shown.err})
      for (std::size_t at = 0; (at = text->find(file, at)) != std::string::npos; at += shownAs.size())
        text->replace(at, file.size(), shownAs);
  return fail(runner::describeFailure(program, shown));
}

std::optional<Network> parseRule(std::string_view s) {
  // The parsers take no zone ("%eth0") in either form, so a zoned text is
  // refused here without a check of its own.
  if (s.find('/') != std::string_view::npos) return netutil::ParseNetwork(s, Mapped::Keep);
  auto ip = netutil::ParseIP(s);
  if (!ip) return std::nullopt;
  return Network{*ip, ip->bits()};
}

std::string ruleString(const Network& n) {
  // A kept-mapped host block keeps its length: written bare it would read
  // back as the IPv4 address, and the guards would then count an IPv4
  // client as allow-listed by an IPv6 rule the kernel never matches to it.
  if (n.prefix == n.addr.bits() && !isMappedBlock(n)) return n.addr.String();
  return n.String();
}

std::optional<std::string> CanonicalRule(std::string_view s) {
  auto n = parseRule(s);
  if (!n) return std::nullopt;
  return ruleString(*n);
}

// An empty or unparsable address gives false, and the two guards read that in opposite ways: AddIP
// lets the deny through, while SetPort refuses to close a critical port.
bool coversAddress(const Network& rule, std::string_view address) {
  auto ip = netutil::ParseIP(address);
  return ip && rule.Contains(*ip);
}

std::string renderRuleset(const std::vector<PortState>& ports, const std::vector<IPRule>& ips) {
  std::vector<std::string_view> allow4, allow6, deny4, deny6;
  for (const IPRule& r : ips) {
    // A colon occurs in every IPv6 text and in no IPv4 one, so the stored text picks the set
    // without being parsed. The vectors hold views into ips, which outlives them.
    const bool v6 = r.IP.find(':') != std::string::npos;
    if (r.Action == "allow")
      (v6 ? allow6 : allow4).push_back(r.IP);
    else if (r.Action == "deny")
      (v6 ? deny6 : deny4).push_back(r.IP);
  }
  std::string b;
  // Declaring the table first makes the delete succeed even when the kernel has no such table yet.
  // nft applies the file as one transaction, so the old rules give way to the new without a gap.
  b += std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\ntable inet " + kTable + " {\n";
  writeAddrSet(b, "allow4", "ipv4_addr", allow4);
  writeAddrSet(b, "allow6", "ipv6_addr", allow6);
  writeAddrSet(b, "deny4", "ipv4_addr", deny4);
  writeAddrSet(b, "deny6", "ipv6_addr", deny6);
  for (const char* line : {"  chain input {", "    type filter hook input priority filter; policy accept;",
                           "    iif \"lo\" accept", "    ip saddr @deny4 drop", "    ip6 saddr @deny6 drop",
                           "    ip saddr @allow4 accept", "    ip6 saddr @allow6 accept"}) {
    b += line;
    b += '\n';
  }
  for (const PortState& p : ports) {
    // The chain's policy is accept, so an open port needs no rule.
    if (p.Enabled) continue;
    b += "    ";
    b += p.Port.Protocol;
    b += " dport " + portText(p.Port) + " drop\n";
  }
  b += "  }\n}\n";
  return b;
}

Result<std::vector<PortState>> ListPorts(db::Handle& conn) {
  auto rows = conn.query("SELECT name, enabled FROM firewall_ports");
  if (!rows) return fail(rows.error());
  std::map<std::string, bool, std::less<>> stored;
  for (const db::Row& row : rows->rows) {
    auto v = row.i64(1);
    if (!v) return fail(v.error());
    stored[row.str(0)] = *v != 0;
  }
  std::vector<PortState> out;
  for (const KnownPort& p : KnownPorts) {
    // A port without a row counts as open, and a row whose name is not in the inventory is
    // ignored.
    auto it = stored.find(p.Name);
    out.push_back({.Port = p, .Enabled = it == stored.end() || it->second});
  }
  return out;
}

Result<std::vector<IPRule>> ListIPs(db::Handle& conn) {
  auto rows = conn.query("SELECT id, ip, action, note, created_at FROM firewall_ips ORDER BY created_at DESC, ip ASC");
  if (!rows) return fail(rows.error());
  std::vector<IPRule> out;
  out.reserve(rows->rows.size());
  for (const db::Row& row : rows->rows)
    out.push_back(
        {.ID = row.str(0), .IP = row.str(1), .Action = row.str(2), .Note = row.str(3), .CreatedAt = row.str(4)});
  return out;
}

Result<bool> isAllowListed(db::Handle& conn, std::string_view ip) {
  if (!netutil::ParseIP(ip)) return false;
  auto rows = conn.query("SELECT ip FROM firewall_ips WHERE action = 'allow'");
  if (!rows) return fail(rows.error());
  for (const db::Row& row : rows->rows) {
    auto rule = parseRule(row.str(0));
    if (rule && coversAddress(*rule, ip)) return true;
  }
  return false;
}

Status SetPort(db::Handle& conn, std::string_view name, bool enabled, std::string_view currentIP, const Host& host) {
  const KnownPort* port = findKnownPort(name);
  if (port == nullptr) return fail(Error(ErrPortNotFound));
  auto lock = CommandLock::take(host.lockPath);
  if (!lock) return fail(lock.error());
  // Checked under the lock, so no RemoveIP can delete the allow rule between this check and the
  // load.
  if (!enabled && isCritical(port->Name)) {
    auto listed = isAllowListed(conn, currentIP);
    if (!listed) return fail(listed.error());
    if (!*listed) return fail(Error(ErrWouldLockOut));
  }
  // The fresh id is used only for a first insert; on a duplicate key just enabled changes and the
  // row keeps its id.
  auto up = conn.exec(
      "INSERT INTO firewall_ports (id, name, enabled) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE enabled = VALUES(enabled)",
      {db::NewID(), std::string(port->Name), int64_t{enabled ? 1 : 0}});
  if (!up) return fail(up.error());
  return syncLocked(conn, host);
}

Result<std::string> AddIP(db::Handle& conn, std::string_view ip, std::string_view action, std::string_view note,
                          std::string_view currentIP, const Host& host) {
  if (action != "allow" && action != "deny") return fail(Error(ErrInvalidIPAction));
  auto block = parseRule(ip);
  if (!block) return fail(Error(ErrInvalidIPOrCIDR));
  // This guard needs no stored rows, so it can refuse before waiting for the lock.
  if (action == "deny" && coversAddress(*block, currentIP)) return fail(Error(ErrWouldLockOut));

  auto lock = CommandLock::take(host.lockPath);
  if (!lock) return fail(lock.error());
  auto existing = ListIPs(conn);
  if (!existing) return fail(existing.error());
  for (const IPRule& r : *existing) {
    if (r.Action != action) continue;
    auto other = parseRule(r.IP);
    // An equal block is let past on purpose, so that the insert reports it as a duplicate rather
    // than as an overlap.
    if (other && overlaps(*block, *other) && !(*other == *block)) return fail(Error(ErrIPOverlaps));
  }

  const std::string id = db::NewID();
  const std::string text = ruleString(*block);
  auto ins =
      conn.exec("INSERT INTO firewall_ips (id, ip, action, note) VALUES (?, ?, ?, ?)",
                {id, text, std::string(action), note.empty() ? db::Param(nullptr) : db::Param(std::string(note))});
  if (!ins) {
    // The same text under the other action also ends here, as the loop above skips rules of a
    // different action.
    if (db::IsDuplicate(ins.error())) return fail(Error(ErrIPAlreadyExists));
    return fail(ins.error());
  }
  // Without a successful load the caller gets no id, so the row is taken out again and the load's
  // error is returned.
  if (auto synced = syncLocked(conn, host); !synced) {
    (void)conn.exec("DELETE FROM firewall_ips WHERE id = ?", {id});
    return fail(synced.error());
  }
  return id;
}

Status RemoveIP(db::Handle& conn, std::string_view id, const Host& host) {
  auto lock = CommandLock::take(host.lockPath);
  if (!lock) return fail(lock.error());
  auto del = conn.exec("DELETE FROM firewall_ips WHERE id = ?", {std::string(id)});
  if (!del) return fail(del.error());
  // Returns before syncLocked, so an unknown id causes no load.
  if (del->affected == 0) return fail(Error(ErrIPRuleNotFound));
  return syncLocked(conn, host);
}

Status Sync(db::Handle& conn, const Host& host) {
  auto lock = CommandLock::take(host.lockPath);
  if (!lock) return fail(lock.error());
  return syncLocked(conn, host);
}

}  // namespace pelmora::firewall
