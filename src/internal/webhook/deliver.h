// Sending the queue that notify::FanoutWebhooks fills.
//
// `DeliverPending` is one run of the scheduled task: under the named lock
// "pelmora-webhook-deliver" (taken without waiting, so a second run in the
// same minute does nothing), it reads up to 50 due rows, oldest first, and
// attempts each once. A failed attempt is retried after 1 min, 5 min, 30 min,
// 2 h and 6 h; the sixth failure makes the row "failed". Settled rows older
// than 30 days are purged at the start of each run.
//
// Only the database can fail a run; what happened to an attempt is recorded
// in its row.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/webhook/send.h"

namespace pelmora::webhook {

inline constexpr const char* kDeliverLock = "pelmora-webhook-deliver";
inline constexpr int kBatch = 50;

// The delay after a failed attempt, indexed by the attempts made before it.
inline constexpr std::array<std::chrono::seconds, 5> kBackoff = {
    std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(30), std::chrono::hours(2),
    std::chrono::hours(6)};

// What a run uses from outside; an empty member is the real one.
struct Deps {
  // "now" for the next due time (tests move it instead of waiting).
  WallClock clock{};
  SendMailFunc sendMail{};
  std::function<Result<config::Key>()> secretKey{};
  std::function<Outcome(const Target&, std::string_view, const json::Fields&)> sendHTTP{};
  // The named lock is server-wide: test suites that share one server, each
  // with its own database, take one of their own (kDeliverLock when empty).
  std::string lockName{};
};

// A due row as a run reads it.
struct Delivery {
  std::string id, webhookID, channel, eventType, payload;
  int64_t attempts = 0;
};

struct RunResult {
  int delivered = 0;  // succeeded in this run
  int failed = 0;     // became "failed" in this run
  std::optional<Error> err{};
};

RunResult DeliverPending(db::Handle& db, const Deps& deps = {});

// One attempt of a row: reads the destination as it stands now (a disabled
// webhook's queued rows still go out), then calls or mails it.
Outcome attempt(db::Handle& db, const Delivery& d, const Deps& deps = {});

// The e-mail channel: the relay row, the recipient and sender checked, the
// message composed and handed to deps.sendMail.
Status sendEmail(db::Handle& db, std::string_view to, std::string_view event, const json::Fields& params,
                 const Deps& deps = {});

}  // namespace pelmora::webhook
