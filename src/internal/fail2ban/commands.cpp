/*
 * Checks the input of each ipban command, carries it out through a fail2ban Client built over the
 * host's runner, and turns the outcome into JSON items with one line of text. Input checks that
 * need no outside help come first, then the question whether the jail exists, then any change.
 * List and thresholds share one path: a jail name, or an empty one for every jail, becomes a list
 * that is walked in order. Threshold overrides also go through the database, and the row is
 * written before the override file is synced and the jail updated.
 */
#include "internal/fail2ban/commands.h"

#include "core/json/value.h"
#include "core/netutil/ip.h"
#include "core/text/go.h"
#include "internal/db/db.h"
#include "internal/firewall/firewall.h"

namespace pelmora::fail2ban {

namespace {

std::unexpected<Error> jailNotFound(const std::string& jail) {
  return fail("not_found", "jail_not_found", text::quote(jail) + " is not a known fail2ban jail");
}

std::unexpected<Error> invalidIP(const std::string& ip) {
  return fail("validation_error", "invalid_ip", text::quote(ip) + " is not a valid IP address or CIDR block");
}

// A timed ban gets its end and the seconds left, a permanent one neither. When the end of a timed
// ban is not known, the item says only that it is not permanent.
json::Fields addressItem(const BannedIP& b, const Host& host) {
  json::Fields f{{"ip", b.IP}, {"permanent", b.Permanent}};
  if (!b.Permanent && b.UnbanAt) {
    using namespace std::chrono;
    f.set("unban_at", text::rfc3339Local(*b.UnbanAt));
    // The cast drops fractions toward zero, so 1799.1 seconds left are shown as 1799. An end
    // already past gives a negative count, which the next line turns into 0.
    const long long left = duration_cast<seconds>(*b.UnbanAt - host.now()).count();
    f.set("remaining_seconds", left > 0 ? left : 0LL);
  }
  if (host.countries) geoip::addCountry(f, b.IP, *host.countries);
  return f;
}

json::Fields thresholdsItem(const std::string& jail, const Thresholds& t) {
  return json::Fields{{"jail", jail},
                      {"maxretry", t.MaxRetry},
                      {"findtime_seconds", t.FindTime},
                      {"bantime_seconds", t.BanTime}};
}

// The thresholds given, each checked against its bounds; the first one out
// of range names the failure.
Status checkBounds(const ConfigureRequest& req) {
  // The value is a reference into the request, so the table must not outlive it.
  struct Bound {
    const char* flag;
    const std::optional<long long>& value;
    long long ceiling;
  };
  // The order here decides which failure is reported when several values are out of range:
  // maxretry, then findtime, then bantime.
  const Bound bounds[] = {{"maxretry", req.maxretry, kMaxRetryCeiling},
                          {"findtime", req.findtime, kSecondsCeiling},
                          {"bantime", req.bantime, kSecondsCeiling}};
  for (const Bound& b : bounds)
    if (b.value && (*b.value < 1 || *b.value > b.ceiling))
      return fail("validation_error", "invalid_value",
                  std::string("--") + b.flag + " must be between 1 and " + std::to_string(b.ceiling));
  return ok();
}

// An absent threshold is stored as SQL NULL, which writeOverride reads back as absent. That keeps
// "not overridden" apart from every number.
db::Param nullable(const std::optional<long long>& v) { return v ? db::Param(int64_t{*v}) : db::Param(nullptr); }

// Stores the present thresholds over the jail's row (made when missing).
Status writeOverride(db::Handle& h, const ConfigureRequest& req) {
  // The stored row is read first so that a request for one threshold keeps the others. With
  // maxretry 5 stored and only findtime 300 given, the row ends up as 5, 300 and NULL.
  auto rows = h.query("SELECT id, maxretry, findtime, bantime FROM ipban_overrides WHERE jail = ?", {req.jail});
  if (!rows) return fail("db_error", "query_failed", rows.error().message());
  Override o{.Jail = req.jail};
  // Stays empty when the jail has no row, which later picks INSERT over UPDATE.
  std::string id;
  if (!rows->rows.empty()) {
    const db::Row& r = rows->rows.front();
    id = r.str(0);
    // Must keep the column order of the SELECT. Column 0 is the id, so field i is read from column
    // i + 1.
    std::optional<long long>* fields[] = {&o.MaxRetry, &o.FindTime, &o.BanTime};
    for (size_t i = 0; i < 3; i++) {
      if (r.isNull(i + 1)) continue;
      auto v = r.i64(i + 1);
      if (!v) return fail("db_error", "query_failed", v.error().message());
      *fields[i] = *v;
    }
  }
  // Given values win over stored ones, and those not given leave the stored value in place.
  if (req.maxretry) o.MaxRetry = req.maxretry;
  if (req.findtime) o.FindTime = req.findtime;
  if (req.bantime) o.BanTime = req.bantime;
  // Both statements write all three columns, so they must be given the merged values and not the
  // request's own.
  Result<db::ExecResult> done =
      id.empty() ? h.exec("INSERT INTO ipban_overrides (id, jail, maxretry, findtime, bantime) VALUES (?, ?, ?, ?, ?)",
                          {db::NewID(), req.jail, nullable(o.MaxRetry), nullable(o.FindTime), nullable(o.BanTime)})
                 : h.exec("UPDATE ipban_overrides SET maxretry = ?, findtime = ?, bantime = ? WHERE id = ?",
                          {nullable(o.MaxRetry), nullable(o.FindTime), nullable(o.BanTime), id});
  if (!done) return fail("db_error", "write_failed", done.error().message());
  return ok();
}

}  // namespace

bool ipbanCovers(std::string_view target, std::string_view requester) {
  auto canonical = firewall::CanonicalRule(target);
  if (!canonical || requester.empty()) return false;
  auto block = firewall::parseRule(*canonical);
  return block && firewall::coversAddress(*block, requester);
}

// Unlike ipbanCovers, this expects text already in canonical form. Text that does not parse gives
// false.
bool holdsLoopback(std::string_view canonical) {
  auto block = firewall::parseRule(canonical);
  if (!block) return false;
  // A block kept as mapped IPv6 (::ffff:0:0/96 and wider) names IPv4's
  // loopback too.
  for (const char* loopback : {"127.0.0.1/32", "::1/128", "::ffff:127.0.0.1/128"})
    if (block->Contains(netutil::ParseNetwork(loopback, netutil::Mapped::Keep)->addr)) return true;
  return false;
}

// An empty name needs the full list, so a failed query is a system error. A named jail is only
// tested with IsJail, so when fail2ban is stopped the answer is "not found".
Result<std::vector<std::string>> ipbanJails(Client& client, const std::string& jail) {
  if (jail.empty()) {
    auto jails = client.Jails();
    if (!jails) return fail("system_error", "jails_query_failed", jails.error().message());
    return *jails;
  }
  if (!client.IsJail(jail)) return jailNotFound(jail);
  return std::vector<std::string>{jail};
}

Result<Report> BanCommand(const BanRequest& req, const Host& host) {
  auto ip = firewall::CanonicalRule(req.ip);
  if (!ip) return invalidIP(req.ip);
  if (holdsLoopback(*ip)) return fail("validation_error", "invalid_ip", "the loopback address cannot be banned");
  if (req.jail.empty()) return fail("validation_error", "jail_required", "--jail is required (see `ipban list`)");
  Client client(*host.run);
  if (!client.IsJail(req.jail)) return jailNotFound(req.jail);
  // Has to stay ahead of BanIP: once the ban is in force, the requester may no longer be able to
  // lift it.
  if (ipbanCovers(*ip, req.currentIp))
    return fail("permission_denied", "would_lock_out", "this ban would cut off your own address");
  if (auto done = client.BanIP(req.jail, *ip); !done)
    return fail("system_error", "ban_failed", done.error().message());
  return Report{.items = {json::Fields{{"ip", *ip}, {"jail", req.jail}}},
                .text = *ip + " banned in jail " + text::quote(req.jail)};
}

// No jail is asked for or checked. The canonical spelling matters here because BanCommand bans
// under that same spelling.
Result<Report> UnbanCommand(const std::string& ipFlag, const Host& host) {
  auto ip = firewall::CanonicalRule(ipFlag);
  if (!ip) return invalidIP(ipFlag);
  if (auto done = Client(*host.run).UnbanIP(*ip); !done)
    return fail("system_error", "unban_failed", done.error().message());
  return Report{.items = {json::Fields{{"ip", *ip}}}, .text = *ip + " unbanned"};
}

Result<Report> ListCommand(const std::string& jail, const Host& host) {
  Client client(*host.run);
  auto jails = ipbanJails(client, jail);
  if (!jails) return fail(jails.error());
  Report r;
  // One jail that cannot be read fails the whole command, so a partial list is never returned. A
  // jail without bans still gets an item, with an empty array.
  for (const std::string& j : *jails) {
    auto banned = client.BannedIPs(j);
    if (!banned) return fail("system_error", "banned_ips_query_failed", banned.error().message());
    json::Array addresses;
    for (const BannedIP& b : *banned) addresses.push_back(addressItem(b, host));
    r.items.push_back(json::Fields{{"jail", j}, {"banned_ips", std::move(addresses)}});
  }
  r.text = std::to_string(jails->size()) + " jail(s)";
  return r;
}

Result<Report> ThresholdsCommand(const std::string& jail, const Host& host) {
  Client client(*host.run);
  auto jails = ipbanJails(client, jail);
  if (!jails) return fail(jails.error());
  Report r;
  for (const std::string& j : *jails) {
    // These are the values fail2ban reports now, not the stored overrides, so they can lie outside
    // the bounds of ConfigureCommand, such as a bantime of -1.
    auto t = client.GetThresholds(j);
    if (!t) return fail("system_error", "thresholds_query_failed", t.error().message());
    r.items.push_back(thresholdsItem(j, *t));
  }
  r.text = std::to_string(jails->size()) + " jail(s)";
  return r;
}

// Reset and thresholds exclude each other, and one of the two must be given. All of this is
// settled before the database is opened, so a refused request changes nothing.
Result<Report> ConfigureCommand(const ConfigureRequest& req, const db::Opener& open, const Host& host) {
  if (req.jail.empty())
    return fail("validation_error", "jail_required", "--jail is required (see `ipban thresholds`)");
  Client client(*host.run);
  if (!client.IsJail(req.jail)) return jailNotFound(req.jail);
  // Tests presence, not value: a maxretry of 0 counts as given and is then refused by checkBounds.
  const bool anyThreshold = req.maxretry || req.findtime || req.bantime;
  if (req.reset && anyThreshold)
    return fail("validation_error", "reset_exclusive", "--reset cannot be combined with the thresholds");
  if (!req.reset && !anyThreshold)
    return fail("validation_error", "no_change", "give at least one of --maxretry, --findtime, --bantime, or --reset");
  if (auto bounded = checkBounds(req); !bounded) return fail(bounded.error());

  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (req.reset) {
      // Deleting a jail that has no row is no error in SQL, so a repeated reset still goes on to
      // the sync and the apply step.
      if (auto done = h.exec("DELETE FROM ipban_overrides WHERE jail = ?", {req.jail}); !done)
        return fail("db_error", "delete_failed", done.error().message());
    } else if (auto done = writeOverride(h, req); !done) {
      return fail(done.error());
    }
    // Has to follow the change of the row, since the sync is handed the database and not the
    // request.
    if (auto done = Sync(h, host.overridesPath); !done)
      return fail("system_error", "sync_failed", done.error().message());
    // Is given only the jail's name, not the new numbers, so it has to come after the row and the
    // override file are up to date.
    if (auto done = client.ApplyOverride(req.jail); !done)
      return fail("system_error", "apply_failed", done.error().message());
    // The report is read back from fail2ban instead of being copied from the request, so it also
    // shows the thresholds the request left out.
    auto t = client.GetThresholds(req.jail);
    if (!t) return fail("system_error", "thresholds_query_failed", t.error().message());
    return Report{.items = {thresholdsItem(req.jail, *t)},
                  .text = "jail " + text::quote(req.jail) + ": maxretry=" + std::to_string(t->MaxRetry) +
                          " findtime=" + std::to_string(t->FindTime) + "s bantime=" + std::to_string(t->BanTime) +
                          "s"};
  });
}

}  // namespace pelmora::fail2ban
