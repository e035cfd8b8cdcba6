#include "internal/package/protocols.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/go.h"

namespace pelmora::package {

namespace {

Error invalid(std::string msg) { return AppError{"validation_error", "invalid_protocols", std::move(msg)}; }

// Position in the display order; names outside it come after all that are.
size_t displayRank(std::string_view name) {
  auto it = std::find(packageProtocolOrder.begin(), packageProtocolOrder.end(), name);
  return static_cast<size_t>(it - packageProtocolOrder.begin());
}

}  // namespace

bool knownProtocol(std::string_view name) {
  return std::find(packageProtocolOrder.begin(), packageProtocolOrder.end(), name) !=
         packageProtocolOrder.end();
}

Result<ProtocolLimits> parseProtocolSpec(std::string_view spec) {
  ProtocolLimits out;
  if (text::trimSpace(spec).empty()) {
    for (std::string_view p : packageProtocolOrder) out.emplace(std::string(p), 0);
    return out;
  }

  size_t start = 0;
  for (;;) {
    const size_t comma = spec.find(',', start);
    const std::string_view raw =
        spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);

    const std::string piece = text::trimSpace(raw);
    const size_t colon = piece.find(':');
    const std::string name = piece.substr(0, colon);
    if (!knownProtocol(name)) return fail(invalid("unknown protocol " + text::quote(name) + " in --protocols"));

    uint32_t limit = 0;
    if (colon != std::string::npos) {
      auto n = text::parseUnsigned<uint32_t>(std::string_view(piece).substr(colon + 1));
      if (!n) return fail(invalid(text::quote(raw) + ": the limit must be a number"));
      limit = *n;
    }
    if (!out.emplace(name, limit).second)
      return fail(invalid("protocol " + text::quote(name) + " is given twice"));

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

Status replaceProtocols(db::Handle& db, std::string_view packageID, const ProtocolLimits& protocols) {
  auto conn = db.conn();
  if (!conn) return fail(std::move(conn.error()));
  // Under the default isolation the DELETE of a package that has no rows
  // yet locks the gap its rows go into, and two packages created at once
  // then wait for each other's gap. Read-committed takes no gap locks, and
  // the rows of one package are all this transaction replaces.
  if (auto r = conn->exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !r) return fail(std::move(r.error()));
  if (auto st = conn->begin(); !st) return st;

  auto undo = [&](Error e) -> Status {
    (void)conn->rollback();
    return fail(std::move(e));
  };
  const std::string id(packageID);
  if (auto r = conn->exec("DELETE FROM package_protocols WHERE package_id = ?", {id}); !r)
    return undo(std::move(r.error()));
  for (const auto& [protocol, limit] : protocols) {
    auto r = conn->exec("INSERT INTO package_protocols (package_id, protocol, max_accesses) VALUES (?, ?, ?)",
                        {id, protocol, uint64_t{limit}});
    if (!r) return undo(std::move(r.error()));
  }
  if (auto st = conn->commit(); !st) return undo(std::move(st.error()));
  return ok();
}

// The server's answer when it chose this transaction as a deadlock's victim.
constexpr int kDeadlock = 1213;
constexpr int kAttempts = 5;

}  // namespace

// A transaction the server chose as a deadlock's victim was rolled back
// whole, so it is simply run again.
Status setPackageProtocols(db::Handle& db, std::string_view packageID, const ProtocolLimits& protocols) {
  for (int attempt = 1;; ++attempt) {
    Status st = replaceProtocols(db, packageID, protocols);
    if (st || st.error().dbErrno() != kDeadlock || attempt == kAttempts) return st;
  }
}

Result<json::Array> loadPackageProtocols(db::Handle& db, std::string_view packageID) {
  auto rows = db.query("SELECT protocol, max_accesses FROM package_protocols WHERE package_id = ?",
                       {std::string(packageID)});
  if (!rows) return fail(std::move(rows.error()));

  std::map<std::string, uint64_t> byName;
  for (const db::Row& row : rows->rows) {
    auto limit = row.u64(1);
    if (!limit) return fail(std::move(limit.error()));
    byName[row.str(0)] = *limit;
  }
  std::vector<std::pair<std::string, uint64_t>> sorted(byName.begin(), byName.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return displayRank(a.first) < displayRank(b.first);
  });

  json::Array items;
  items.reserve(sorted.size());
  for (auto& [protocol, limit] : sorted)
    items.emplace_back(json::Fields{{"protocol", protocol}, {"max_accesses", limit}});
  return items;
}

}  // namespace pelmora::package
