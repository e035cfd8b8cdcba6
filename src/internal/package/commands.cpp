/*
 * Creates, deletes, lists and updates packages, the named sets of limits that accounts point to.
 * The public functions that take input check it first and open the database only afterwards, so a
 * malformed request fails without a connection. db::withDB then hands a handle to the matching
 * "With" function, which runs the SQL and builds the Report. No transaction is opened here, so the
 * order of statements matters: Create undoes its insert by hand when the protocol rows fail, and
 * Update saves its values before it syncs quotas. Failed queries are passed through
 * db::queryFailed, which keeps them apart from refusals such as a missing package.
 */
#include "internal/package/commands.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/package/protocols.h"

namespace pelmora::package {

namespace {

// Declared ahead because each public function stands above the worker that it calls; the unnamed
// namespace is reopened further down for the definitions.
Result<Report> createWith(db::Handle& h, const CreateRequest& req, const ProtocolLimits& protocols);
Result<Report> deleteWith(db::Handle& h, std::string_view name);
Result<Report> listWith(db::Handle& h);
Result<Report> updateWith(db::Handle& h, const UpdateRequest& req, const std::optional<ProtocolLimits>& protocols,
                          quota::Quota& q);

Error limitsNotPositive() {
  return AppError{"validation_error", "invalid_package_limit",
                  "--disk-mb and --max-accesses must be greater than 0"};
}

// The columns are INT UNSIGNED: a larger value would only fail (or, in
// update, fail half-way) at the server.
Status withinColumns(std::initializer_list<uint64_t> limits) {
  // The limit itself passes: 4294967295 is accepted and 4294967296 is refused.
  for (uint64_t v : limits)
    if (v > kMaxLimit)
      return fail("validation_error", "invalid_package_limit", "limits must be at most 4294967295");
  return ok();
}

Error notFound(std::string_view name) {
  return AppError{"not_found", "package_not_found", "no package named " + text::quote(name)};
}

// The protocols as items; a failure to read them leaves the list empty
// (the package itself was read or written fine).
json::Value protocolsOf(db::Handle& h, std::string_view id) {
  // Callers cannot tell an unreadable list from an empty one, as both give an empty array. Both
  // branches build a json::Value so that the conditional has a single type.
  auto items = loadPackageProtocols(h, id);
  return items ? json::Value(std::move(*items)) : json::Value(json::Array{});
}

}  // namespace

bool validPackageName(std::string_view name) {
  // One leading character plus up to 63 more gives the 64 allowed. The pattern is static, so it is
  // compiled on the first call and reused.
  static const RE2 packageNameRe("^[a-z0-9][a-z0-9_-]{0,63}$");
  return RE2::FullMatch(name, packageNameRe);
}

Result<Report> Create(const CreateRequest& req, const Opener& open) {
  if (!validPackageName(req.name))
    return fail("validation_error", "invalid_package_name",
                "package name must be 1-64 characters of a-z, 0-9, _ or -");
  // Only these two must be above zero; shares and speeds may be 0, and 0 is the default for both
  // speeds.
  if (req.diskMB == 0 || req.maxAccesses == 0) return fail(limitsNotPositive());
  if (auto st = withinColumns({req.diskMB, req.maxAccesses, req.maxShares, req.downKbps, req.upKbps}); !st)
    return fail(std::move(st.error()));
  auto protocols = parseProtocolSpec(req.protocols);
  if (!protocols) return fail(std::move(protocols.error()));
  return db::withDB(open, [&](db::Handle& h) { return createWith(h, req, *protocols); });
}

namespace {

Result<Report> createWith(db::Handle& h, const CreateRequest& req, const ProtocolLimits& protocols) {
  // The id is made here and not by the server, so the protocol rows and the report can use it
  // without reading the new row back.
  const std::string id = db::NewID();
  auto ins = h.exec(
      "INSERT INTO packages (id, name, disk_mb, max_accesses, max_shares, down_kbps, up_kbps) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {id, req.name, req.diskMB, req.maxAccesses, req.maxShares, req.downKbps, req.upKbps});
  // No lookup comes before the insert: a taken name shows up as the insert's own error, which
  // asDuplicate is given together with the text for that case.
  if (!ins)
    return fail(db::asDuplicate(ins.error(), "package_already_exists",
                                "package " + text::quote(req.name) + " already exists"));

  if (auto st = setPackageProtocols(h, id, protocols); !st) {
    // A package without its protocol rows would allow nothing: take it back.
    (void)h.exec("DELETE FROM packages WHERE id = ?", {id});
    // The caller gets the error of the protocol write; the outcome of the clean-up delete is
    // dropped.
    return fail(db::queryFailed(st.error()));
  }

  // The limits are echoed from the request, while the protocols are read back from the database.
  json::Fields item{{"id", id},
                    {"name", req.name},
                    {"disk_mb", req.diskMB},
                    {"max_accesses", req.maxAccesses},
                    {"max_shares", req.maxShares},
                    {"down_kbps", req.downKbps},
                    {"up_kbps", req.upKbps},
                    {"protocols", protocolsOf(h, id)}};
  return Report{.items = {std::move(item)}, .text = "package " + text::quote(req.name) + " created"};
}

}  // namespace

Result<Report> Delete(std::string_view name, const Opener& open) {
  // Only an empty name is refused here. A name that breaks the naming rule simply matches no row
  // and ends as package_not_found.
  if (name.empty()) return fail("validation_error", "package_name_required", "--name is required");
  return db::withDB(open, [&](db::Handle& h) { return deleteWith(h, name); });
}

namespace {

// One query answers two questions. An unknown name gives no row, while an existing package gives
// one row with its account count, 0 included. With three accounts the row holds 3 and the delete
// is refused as a conflict.
Result<Report> deleteWith(db::Handle& h, std::string_view name) {
  auto rows = h.query(
      "SELECT (SELECT COUNT(*) FROM accounts a WHERE a.package_id = p.id) FROM packages p WHERE p.name = ?",
      {std::string(name)});
  // Only a missing row is "no package": an outage must not read as one.
  if (!rows) return fail(db::queryFailed(rows.error()));
  if (rows->rows.empty()) return fail(notFound(name));
  auto users = rows->rows.front().u64(0);
  if (!users) return fail(db::queryFailed(users.error()));
  if (*users > 0)
    return fail("conflict", "package_in_use",
                "package " + text::quote(name) + " is used by " + std::to_string(*users) + " account(s)");

  if (auto del = h.exec("DELETE FROM packages WHERE name = ?", {std::string(name)}); !del)
    return fail(db::queryFailed(del.error()));
  return Report{.items = {json::Fields{{"name", std::string(name)}}},
                .text = "package " + text::quote(name) + " deleted"};
}

}  // namespace

Result<Report> List(const Opener& open) {
  return db::withDB(open, [&](db::Handle& h) { return listWith(h); });
}

namespace {

Result<Report> listWith(db::Handle& h) {
  auto rows = h.query(
      "SELECT p.id, p.name, p.disk_mb, p.max_accesses, p.max_shares, p.down_kbps, p.up_kbps, p.created_at, "
      "p.updated_at,\n"
      "  (SELECT COUNT(*) FROM accounts a WHERE a.package_id = p.id)\n"
      "FROM packages p ORDER BY p.name");
  if (!rows) return fail(db::queryFailed(rows.error()));

  Report r;
  for (const db::Row& row : rows->rows) {
    std::array<uint64_t, 6> n{};  // disk_mb, max_accesses, max_shares, down_kbps, up_kbps, accounts
    // cols[i] is the SELECT position that fills n[i]. Positions 7 and 8 are the timestamps, so the
    // account count is read from 9 into n[5]. Adding or moving a selected column means changing
    // these numbers and the str() positions below.
    constexpr std::array<size_t, 6> cols = {2, 3, 4, 5, 6, 9};
    for (size_t i = 0; i < cols.size(); i++) {
      auto v = row.u64(cols[i]);
      // One unreadable number fails the whole listing instead of leaving the package out.
      if (!v) return fail(db::queryFailed(v.error()));
      n[i] = *v;
    }
    const std::string id = row.str(0);
    r.items.push_back(json::Fields{{"id", id},
                                   {"name", row.str(1)},
                                   {"disk_mb", n[0]},
                                   {"max_accesses", n[1]},
                                   {"max_shares", n[2]},
                                   {"down_kbps", n[3]},
                                   {"up_kbps", n[4]},
                                   {"protocols", protocolsOf(h, id)},
                                   {"accounts", n[5]},
                                   {"created_at", row.str(7)},
                                   {"updated_at", row.str(8)}});
  }
  // With no packages the command still succeeds, with no items and "0 package(s)".
  r.text = std::to_string(r.items.size()) + " package(s)";
  return r;
}

}  // namespace

Result<Report> Update(const UpdateRequest& req, const Opener& open, quota::Quota& q) {
  if (req.name.empty()) return fail("validation_error", "package_name_required", "--name is required");
  // These test whether a value was given, not what it is: max shares of 0 or an empty protocols
  // text counts as something to update.
  if (!req.diskMB && !req.maxAccesses && !req.protocols && !req.maxShares && !req.downKbps && !req.upKbps)
    return fail("validation_error", "nothing_to_update", "give --disk-mb, --max-accesses and/or --protocols");
  if ((req.diskMB && *req.diskMB == 0) || (req.maxAccesses && *req.maxAccesses == 0))
    return fail(limitsNotPositive());
  // A limit that was not given stands in as 0, which always passes this upper bound. It cannot be
  // mistaken for a given zero, since that was checked just above.
  if (auto st = withinColumns({req.diskMB.value_or(0), req.maxAccesses.value_or(0), req.maxShares.value_or(0),
                               req.downKbps.value_or(0), req.upKbps.value_or(0)});
      !st)
    return fail(std::move(st.error()));
  // Left unset, this tells updateWith to leave the protocol rows alone, which differs from an
  // empty text that was given and is parsed like any other.
  std::optional<ProtocolLimits> protocols;
  if (req.protocols) {
    auto p = parseProtocolSpec(*req.protocols);
    if (!p) return fail(std::move(p.error()));
    protocols = std::move(*p);
  }
  return db::withDB(open, [&](db::Handle& h) { return updateWith(h, req, protocols, q); });
}

namespace {

Result<Report> updateWith(db::Handle& h, const UpdateRequest& req, const std::optional<ProtocolLimits>& protocols, quota::Quota& q) {
  auto rows = h.query("SELECT id, disk_mb, max_accesses FROM packages WHERE name = ?", {req.name});
  if (!rows) return fail(db::queryFailed(rows.error()));
  if (rows->rows.empty()) return fail(notFound(req.name));
  const db::Row& row = rows->rows.front();
  const std::string id = row.str(0);
  auto storedDisk = row.u64(1);
  auto storedAccesses = row.u64(2);
  if (!storedDisk) return fail(db::queryFailed(storedDisk.error()));
  if (!storedAccesses) return fail(db::queryFailed(storedAccesses.error()));
  // Limits not given keep their stored value, so one statement can write both columns. With 10240
  // and 10 stored and only max accesses given as 20, it writes 10240 and 20.
  const uint64_t diskMB = req.diskMB.value_or(*storedDisk);
  const uint64_t maxAccesses = req.maxAccesses.value_or(*storedAccesses);

  // Each statement stands on its own: a later failure leaves the earlier
  // ones applied, and the message says which failed.
  if (auto r = h.exec("UPDATE packages SET disk_mb = ?, max_accesses = ? WHERE id = ?",
                          {diskMB, maxAccesses, id});
      !r)
    return fail(db::queryFailed(r.error()));

  // Column names come from this table only, never from input.
  struct Speed {
    // Refers to the optional inside req, which outlives the loop, so nothing is copied.
    const std::optional<uint64_t>& value;
    const char* sql;
  };
  const Speed speeds[] = {{req.downKbps, "UPDATE packages SET down_kbps = ? WHERE id = ?"},
                          {req.upKbps, "UPDATE packages SET up_kbps = ? WHERE id = ?"}};
  for (const Speed& s : speeds) {
    // Skips only speeds that were not given; a given 0 is written.
    if (!s.value) continue;
    if (auto r = h.exec(s.sql, {*s.value, id}); !r) return fail(db::queryFailed(r.error()));
  }
  if (req.maxShares) {
    if (auto r = h.exec("UPDATE packages SET max_shares = ? WHERE id = ?", {*req.maxShares, id}); !r)
      return fail(db::queryFailed(r.error()));
  }
  if (protocols) {
    if (auto st = setPackageProtocols(h, id, *protocols); !st) return fail(db::queryFailed(st.error()));
  }

  // Read after the writes, so the report shows the protocols now stored, whether or not this
  // update changed them.
  json::Value protocolItems = protocolsOf(h, id);

  // Applied whether or not the disk limit changed, so a package update also
  // repairs limits that drifted on the file system.
  bool enforced = true;
  // The call passes the package name and not diskMB, so it has to come after the UPDATE that
  // stores the new limit.
  quota::SyncOutcome sync = quota::syncQuotas(h, req.name, q);
  if (!sync.status) {
    // Only ErrUnavailable is tolerated. Any other error fails the command although the rows are
    // already changed; running the same update again writes the same values and retries the sync.
    if (!sync.status.error().is(quota::ErrUnavailable))
      return fail("system_error", "quota_sync_failed",
                  "the package was saved but its limits could not be applied: " + sync.status.error().message());
    enforced = false;
  }

  // Changed shares and speeds are saved but not echoed; the item carries only the disk and access
  // limits, the protocols and whether quotas were enforced.
  json::Fields item{{"id", id},
                    {"name", req.name},
                    {"disk_mb", diskMB},
                    {"max_accesses", maxAccesses},
                    {"quota_enforced", enforced},
                    {"protocols", std::move(protocolItems)}};
  return Report{.items = {std::move(item)}, .text = "package " + text::quote(req.name) + " updated"};
}

}  // namespace

}  // namespace pelmora::package
