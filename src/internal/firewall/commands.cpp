/*
 * Puts a command layer over the firewall operations: a request is checked for empty fields, the
 * database is opened, one operation runs, and its result becomes a Report or an AppError. Failures
 * of the changing operations go through a table that pairs known failure values with a code and
 * key, while the listing and sync commands give their failures one fixed code and key. The
 * operations judge whether a value is valid, so these functions look only for missing ones.
 */
#include "internal/firewall/commands.h"

#include <string_view>

#include "core/json/value.h"
#include "core/text/go.h"

namespace pelmora::firewall {

namespace {

struct Resolution {
  const Sentinel* failure;
  const char* code;
  const char* key;
};

// The first row that matches decides.
constexpr Resolution kResolutions[] = {
    {&ErrPortNotFound, "not_found", "port_not_found"},
    {&ErrWouldLockOut, "validation_error", "firewall_would_lock_out_self"},
    {&ErrIPAlreadyExists, "validation_error", "firewall_ip_already_exists"},
    {&ErrIPOverlaps, "validation_error", "firewall_ip_overlaps"},
    {&ErrIPRuleNotFound, "not_found", "firewall_ip_not_found"},
    {&ErrInvalidIPOrCIDR, "validation_error", "invalid_ip"},
    {&ErrInvalidIPAction, "validation_error", "invalid_action"},
};

// The same failure with the code and key the command gives it.
Error as(const Error& err, const char* code, const char* key) { return AppError{code, key, err.message()}; }

}  // namespace

// A database, lock or loader failure matches no row and falls through to the last line, so the
// command still answers with a code and key as well as the failure's own message.
AppError firewallResolveError(const Error& err) {
  for (const Resolution& r : kResolutions)
    if (err.is(*r.failure)) return AppError{r.code, r.key, err.message()};
  return AppError{"system_error", "firewall_operation_failed", err.message()};
}

// Both checks run before the opener is called, so a missing flag is reported even when the
// database is down. A present but wrong value, such as "Allow", passes here and comes back from
// AddIP as invalid_action.
Result<Report> IPAddCommand(const IPAddRequest& req, const db::Opener& open, const Host& host) {
  if (req.ip.empty()) return fail("validation_error", "ip_required", "--ip is required");
  if (req.action.empty())
    return fail("validation_error", "action_required", "--action is required (\"allow\" or \"deny\")");
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto id = AddIP(h, req.ip, req.action, req.note, req.currentIp, host);
    if (!id) return fail(firewallResolveError(id.error()));
    return Report{
        .items = {json::Fields{{"id", *id}, {"ip", req.ip}, {"action", req.action}, {"note", req.note}}},
        .text = req.ip + ": " + req.action};
  });
}

Result<Report> IPListCommand(const db::Opener& open) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto rules = ListIPs(h);
    if (!rules) return fail(as(rules.error(), "db_error", "db_query_failed"));
    Report r;
    for (const IPRule& rule : *rules)
      r.items.push_back(json::Fields{{"id", rule.ID},
                                     {"ip", rule.IP},
                                     {"action", rule.Action},
                                     {"note", rule.Note},
                                     {"created_at", rule.CreatedAt}});
    r.text = std::to_string(rules->size()) + " rule(s)";
    return r;
  });
}

Result<Report> IPRemoveCommand(const std::string& id, const db::Opener& open, const Host& host) {
  if (id.empty()) return fail("validation_error", "id_required", "--id is required");
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    // An error here does not always mean the rule is still stored: when only the load fails,
    // RemoveIP has already deleted the row.
    if (auto done = RemoveIP(h, id, host); !done) return fail(firewallResolveError(done.error()));
    return Report{.items = {json::Fields{{"id", id}}}, .text = "rule removed"};
  });
}

Result<Report> PortListCommand(const db::Opener& open) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto ports = ListPorts(h);
    if (!ports) return fail(as(ports.error(), "db_error", "db_query_failed"));
    Report r;
    for (const PortState& p : *ports)
      r.items.push_back(json::Fields{{"name", p.Port.Name},
                                     {"port_start", p.Port.PortStart},
                                     {"port_end", p.Port.PortEnd},
                                     {"protocol", p.Port.Protocol},
                                     {"enabled", p.Enabled}});
    r.text = std::to_string(ports->size()) + " port(s)";
    return r;
  });
}

Result<Report> PortSetCommand(const PortSetRequest& req, const db::Opener& open, const Host& host) {
  if (req.name.empty())
    return fail("validation_error", "name_required", "--name is required (see `firewall portList`)");
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    // The request's enabled field starts as true, so a request that gives only a name opens that
    // port.
    if (auto done = SetPort(h, req.name, req.enabled, req.currentIp, host); !done)
      return fail(firewallResolveError(done.error()));
    return Report{.items = {json::Fields{{"name", req.name}, {"enabled", req.enabled}}},
                  .text = "port " + text::quote(req.name) + " " + (req.enabled ? "open" : "closed")};
  });
}

Result<Report> SyncCommand(const db::Opener& open, const Host& host) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (auto done = Sync(h, host); !done) return fail(as(done.error(), "system_error", "firewall_sync_failed"));
    return Report{.items = {json::Fields{{"synced", true}}}, .text = "ruleset synced"};
  });
}

}  // namespace pelmora::firewall
