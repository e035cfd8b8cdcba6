/*
 * Paces transfers by reserving their bytes on a virtual clock and sleeping until they are due. A
 * table keyed by username hands out the limiters and refreshes their rates from the package. The
 * metered reader and writer run each slice through those limiters and add the bytes moved to a
 * counter.
 */
#include "internal/gateway/bandwidth.h"

#include <limits>
#include <thread>

#include "core/text/go.h"

namespace pelmora::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto refreshEvery = 30s;
constexpr auto pruneAfter = 1h;
constexpr size_t pruneAbove = 5000;
constexpr auto minBurst = 100ms;

// Seconds as a duration, truncated to whole nanoseconds (and kept in range
// for absurd byte counts at a tiny rate).
std::chrono::nanoseconds seconds(double s) {
  const double ns = s * 1e9;
  // Converting a double beyond the int64 range is undefined, so long times stop at half that
  // range, about 146 years.
  if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max()) / 2)
    return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() / 2);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

std::chrono::steady_clock::time_point Pacing::Now() const { return now ? now() : std::chrono::steady_clock::now(); }

void Pacing::Sleep(std::chrono::nanoseconds d) const {
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

void Limiter::SetKbps(uint64_t kbps) {
  std::lock_guard lock(mu_);
  // 64 kbps gives 8000 bytes per second.
  rate_ = static_cast<double>(kbps) * 1000 / 8;
  // Drops what was reserved at the old rate; a transfer already asleep still finishes its sleep.
  next_.reset();
}

std::chrono::nanoseconds Limiter::reserve(int64_t n) {
  if (n <= 0) return std::chrono::nanoseconds(0);
  std::lock_guard lock(mu_);
  if (rate_ <= 0) return std::chrono::nanoseconds(0);
  const auto now = pacing_.Now();
  // At 8000 B/s a slice takes 2.048 s and sets the burst. At 1,000,000 B/s it takes only 16.384
  // ms, so 100 ms wins and 100,000 bytes pass at once.
  const auto burst = std::max<std::chrono::nanoseconds>(seconds(double(SliceBytes) / rate_), minBurst);
  // The distance next_ lies behind now is the credit left. At 8000 B/s after idling, 16384 bytes
  // bring next_ up to now and wait 0; a further 8000 put it 1 s ahead.
  if (!next_ || *next_ < now - burst) next_ = now - burst;
  *next_ += seconds(static_cast<double>(n) / rate_);
  return *next_ - now;
}

void Limiter::Wait(int64_t n) {
  const auto d = reserve(n);
  if (d > std::chrono::nanoseconds(0)) pacing_.Sleep(d);
}

void pace(const Limiters& limiters, int64_t n) {
  // The sleeps follow one another, so time spent waiting on one limiter also passes for the next.
  for (const auto& l : limiters)
    if (l) l->Wait(n);
}

Limiters limitersOf(const std::shared_ptr<Limiter>& l) {
  if (!l) return {};
  return {l};
}

Result<PackageLimits> readPackageLimits(db::Handle& db, const std::string& username) {
  // For an unknown username the subquery is NULL, which equals no id, so a missing account and a
  // missing package both give no rows.
  auto rows = db.query(
      "SELECT p.down_kbps, p.up_kbps FROM packages p "
      "WHERE p.id = (SELECT a.package_id FROM accounts a WHERE a.username = ?)",
      {username});
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail("no package limits for account " + text::quote(username));
  auto down = rows->rows[0].u64(0);
  if (!down) return fail(down.error());
  auto up = rows->rows[0].u64(1);
  if (!up) return fail(up.error());
  return PackageLimits{.downKbps = *down, .upKbps = *up};
}

std::optional<PackageLimits> packageLimitsOf(const db::Row& row, size_t down) {
  if (row.isNull(down) || row.isNull(down + 1)) return std::nullopt;
  auto d = row.u64(down);
  auto u = row.u64(down + 1);
  if (!d || !u) return std::nullopt;
  return PackageLimits{.downKbps = *d, .upKbps = *u};
}

Bandwidth::Entry& Bandwidth::entryLocked(std::string_view username) {
  auto [it, made] = accounts_.try_emplace(std::string(username));
  Entry& e = it->second;
  // Limiters are made once per entry and later only get new rates, so running transfers follow a
  // package change.
  if (made) {
    e.down = std::make_shared<Limiter>(o_.clock);
    e.up = std::make_shared<Limiter>(o_.clock);
  }
  return e;
}

void Bandwidth::applyLocked(Entry& e, const PackageLimits& limits, std::chrono::steady_clock::time_point now) {
  // Setting an unchanged rate would hand out a fresh burst at each refresh.
  if (limits.downKbps != e.downKbps) {
    e.down->SetKbps(limits.downKbps);
    e.downKbps = limits.downKbps;
  }
  if (limits.upKbps != e.upKbps) {
    e.up->SetKbps(limits.upKbps);
    e.upKbps = limits.upKbps;
  }
  // Must come before the pruning, which dereferences loaded.
  e.loaded = now;
  if (accounts_.size() > pruneAbove) {
    // The entry just refreshed is never among them; erasing others keeps
    // the reference to it valid.
    std::erase_if(accounts_, [&](const auto& kv) { return now - *kv.second.loaded > pruneAfter; });
  }
}

Limits Bandwidth::For(std::string_view username) {
  if (!o_.readLimits && !o_.db.valid()) return {};
  std::lock_guard lock(mu_);
  const auto now = o_.clock.Now();
  Entry& e = entryLocked(username);
  if (!e.loaded || now - *e.loaded > refreshEvery) {
    const std::string name(username);
    // Runs with mu_ held, so readLimits must not call back into this table.
    auto limits = o_.readLimits ? o_.readLimits(name) : readPackageLimits(o_.db, name);
    // A failed read keeps the rates known so far (none for a new entry).
    applyLocked(e, limits ? *limits : PackageLimits{.downKbps = e.downKbps, .upKbps = e.upKbps}, now);
  }
  // The entry keeps a limiter whose rate is 0, so a limit set again later uses the same object.
  return Limits{.down = e.downKbps ? e.down : nullptr, .up = e.upKbps ? e.up : nullptr};
}

void Bandwidth::Learn(std::string_view username, const PackageLimits& limits) {
  if (!o_.readLimits && !o_.db.valid()) return;
  std::lock_guard lock(mu_);
  applyLocked(entryLocked(username), limits, o_.clock.Now());
}

size_t Bandwidth::size() {
  std::lock_guard lock(mu_);
  return accounts_.size();
}

Limits limitsFor(Bandwidth* bw, std::string_view username) {
  if (!bw) return {};
  return bw->For(username);
}

IoResult MeteredReader::Read(std::span<char> buf) {
  const bool paced = !limiters_.empty();
  if (paced && buf.size() > SliceBytes) buf = buf.first(SliceBytes);
  IoResult res = r_(buf);
  // The size is known only after the read, so the wait comes afterwards and delays the next read.
  if (paced) pace(limiters_, static_cast<int64_t>(res.n));
  if (n_) n_->fetch_add(res.n, std::memory_order_relaxed);
  return res;
}

IoResult MeteredWriter::Write(std::span<const char> data) {
  // A sink that wrote less than it was given and says nothing; the bytes it
  // did write are counted.
  auto writeAll = [&](std::span<const char> part) -> IoResult {
    IoResult res = w_(part);
    // Keeps a sink that reports too much from inflating the counter and the total.
    if (res.n > part.size()) res.n = part.size();
    if (n_) n_->fetch_add(res.n, std::memory_order_relaxed);
    if (!res.ec && res.n < part.size()) res.ec = std::make_error_code(std::errc::io_error);
    return res;
  };
  if (limiters_.empty()) return writeAll(data);

  size_t total = 0;
  while (!data.empty()) {
    // 40000 bytes go out as 16384, 16384 and 7232.
    const auto slice = data.first(std::min(data.size(), SliceBytes));
    pace(limiters_, static_cast<int64_t>(slice.size()));
    IoResult res = writeAll(slice);
    total += res.n;
    if (res.ec) return IoResult{.n = total, .ec = res.ec};
    // Without an error the whole slice was written, so its full size can be skipped.
    data = data.subspan(slice.size());
  }
  return IoResult{.n = total, .ec = {}};
}

}  // namespace pelmora::gateway
