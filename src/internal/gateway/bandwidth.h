// Per-account bandwidth limits, shared by every protocol of the gateway.
//
// An account's package sets a download and an upload rate in kilobits per
// second (0 = unlimited). All transfers of one account, whatever protocol or
// connection carries them, wait on the same two Limiters, so they share one
// budget per direction. A Limiter paces bytes on a virtual clock: each
// transfer reserves its bytes under the limiter's lock and sleeps outside
// it. The metered reader and writer pass a transfer through the limiters in
// slices of at most 16 KiB and count its bytes for the activity history.
//
// Lock order: the Bandwidth lock, then a Limiter's (a package change resets
// a limiter while the table is locked). No lock is held while a transfer
// sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "internal/db/db.h"
#include "internal/gateway/io_result.h"

namespace pelmora::gateway {

// Time and sleeping as pacing sees them; empty members mean the steady clock
// and a real sleep. Tests hand in a clock they move themselves.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  std::chrono::steady_clock::time_point Now() const;
  void Sleep(std::chrono::nanoseconds d) const;
};

// The most a paced transfer moves between two waits.
inline constexpr size_t SliceBytes = 16384;

class Limiter {
 public:
  Limiter() = default;
  explicit Limiter(Pacing pacing) : pacing_(std::move(pacing)) {}

  // Sets the rate to kbps × 1000 / 8 bytes per second (0 = no limit) and
  // starts a fresh burst at the next Wait.
  void SetKbps(uint64_t kbps);

  // Blocks as long as n bytes take at the rate. After idle time
  // max(16 KiB, 100 ms worth of the rate) pass at once; unused time beyond
  // that is forgotten. n <= 0 or no rate returns at once.
  void Wait(int64_t n);

  // What Wait does without the sleep: reserves n bytes and returns how long
  // the caller has to wait for them (0 or less: none).
  std::chrono::nanoseconds reserve(int64_t n);

 private:
  Pacing pacing_;
  std::mutex mu_;
  double rate_ = 0;  // bytes per second
  // The virtual moment everything paced so far is due; nothing after
  // SetKbps (a fresh burst).
  std::optional<std::chrono::steady_clock::time_point> next_;
};

// The limiters of a transfer: none or one per direction (a list so a caller
// can add another layer, such as a link's own speed).
using Limiters = std::vector<std::shared_ptr<Limiter>>;

// Waits on each present limiter, in order, for n bytes.
void pace(const Limiters& limiters, int64_t n);

// One account's limiters; each is missing (null) when its limit is 0.
struct Limits {
  std::shared_ptr<Limiter> down;
  std::shared_ptr<Limiter> up;
};

// An account's package rates.
struct PackageLimits {
  uint64_t downKbps = 0;
  uint64_t upKbps = 0;
};

// The down_kbps and up_kbps of the package of the account with this
// username; a failure when there is no such account.
Result<PackageLimits> readPackageLimits(db::Handle& db, const std::string& username);

// The rates in columns down and down + 1 of a row that joined the package
// (p.down_kbps, p.up_kbps); nothing when the package is gone or a column
// holds no number.
std::optional<PackageLimits> packageLimitsOf(const db::Row& row, size_t down);

struct BandwidthOptions {
  db::Handle db{};
  // How the package rates are read; empty reads them from db.
  std::function<Result<PackageLimits>(const std::string& username)> readLimits{};
  // The clock of the table and of the limiters it makes.
  Pacing clock{};
};

// The per-account table. The daemon makes one and shares it for its
// lifetime.
class Bandwidth {
 public:
  Bandwidth() = default;
  explicit Bandwidth(BandwidthOptions o) : o_(std::move(o)) {}

  // The account's download and upload limiters. The package is read again
  // when more than 30 seconds have passed since the last read; a read that
  // fails keeps the limits known so far. A rate that changed resets only its
  // own limiter's pacing. Neither limiter when the table has no database.
  Limits For(std::string_view username);

  // The account's package rates as a caller has just read them (the login
  // store reads them with the access row, in the same statement): applied
  // as For applies a read of its own, and For reads the package again only
  // 30 seconds after the last of these.
  void Learn(std::string_view username, const PackageLimits& limits);

  // Entries in the table (tests).
  size_t size();

 private:
  struct Entry {
    std::shared_ptr<Limiter> down, up;
    uint64_t downKbps = 0, upKbps = 0;
    std::optional<std::chrono::steady_clock::time_point> loaded;
  };

  // The entry of username, made when missing (mu_ held).
  Entry& entryLocked(std::string_view username);
  // Rates read at now (mu_ held); keeps the table within its bound.
  void applyLocked(Entry& e, const PackageLimits& limits, std::chrono::steady_clock::time_point now);

  BandwidthOptions o_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> accounts_;
};

// For of a table that may be missing (the link pages of a test, a handler
// built without one): no limiters then.
Limits limitsFor(Bandwidth* bw, std::string_view username);

// The byte counters of one HTTP request or transfer. A request's body and
// its response may be moved by different threads.
struct Meter {
  std::atomic<uint64_t> in{0};   // bytes received from the client
  std::atomic<uint64_t> out{0};  // bytes sent to the client
};


// Reads up to buf.size() bytes into buf. End of data is a result of 0 bytes
// (with or without an error, as the source reports it).
using Source = std::function<IoResult(std::span<char> buf)>;
// Writes all of data or reports an error.
using Sink = std::function<IoResult(std::span<const char> data)>;

// Bytes coming from the client (paced by the upload limiter).
class MeteredReader {
 public:
  MeteredReader(Source r, Limiters limiters, std::atomic<uint64_t>* counter)
      : r_(std::move(r)), limiters_(std::move(limiters)), n_(counter) {}

  // With a limiter reads at most SliceBytes, then waits for what was read;
  // adds the count to the counter. The source's error is passed unchanged.
  IoResult Read(std::span<char> buf);

 private:
  Source r_;
  Limiters limiters_;
  std::atomic<uint64_t>* n_;
};

// Bytes going to the client (paced by the download limiter).
class MeteredWriter {
 public:
  MeteredWriter(Sink w, Limiters limiters, std::atomic<uint64_t>* counter)
      : w_(std::move(w)), limiters_(std::move(limiters)), n_(counter) {}

  // Without limiters one write of everything; with them, slices of at most
  // SliceBytes, each waited for before it is written. Stops at the first
  // error with the bytes written so far. A sink that reports fewer bytes
  // without an error gives std::errc::io_error.
  IoResult Write(std::span<const char> data);

 private:
  Sink w_;
  Limiters limiters_;
  std::atomic<uint64_t>* n_;
};

// The list with the limiter when it is present.
Limiters limitersOf(const std::shared_ptr<Limiter>& l);

}  // namespace pelmora::gateway
