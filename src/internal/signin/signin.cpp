/*
 * Checks second-factor codes against a user or account row, and supplies the name, code and hash
 * helpers that sign-in needs. checkTOTPOf picks the statements for the table, reads the row, opens
 * its secret and verifies the code, then runs either the accepting or the counting update. The
 * first read is just a snapshot: what decides between simultaneous checks is the condition inside
 * each update and the number of rows it reports as affected.
 */
#include "internal/signin/signin.h"

#include <mutex>
#include <optional>

#include "core/bcrypt/bcrypt.h"
#include "internal/db/row.h"
#include "internal/linuxuser/names.h"
#include "internal/secretbox/secretbox.h"

namespace pelmora::signin {

namespace {

// 19 characters; no generated password has punctuation, so it can never
// be one.
constexpr std::string_view kDummyPassword = "!nobody-signs-in-19";

// The columns of `read` are used by position in checkTOTPOf: 0 the stored name, 1 the sealed
// secret, 2 the lock flag, 3 the last accepted step. Changing their order means changing those
// indexes too.
struct TableSQL {
  std::string_view name;
  std::string_view read, accept, count, lockedNow;
};

// One set of statements per table: the table name is never outside input.
// clang-format off
#define PELMORA_TOTP_SQL(T)                                                                                        \
  TableSQL {                                                                                                       \
    T,                                                                                                             \
        "SELECT username, totp, (totp_locked_until IS NOT NULL AND totp_locked_until > NOW()), totp_last_step "   \
        "FROM " T " WHERE username = ? AND state = 'enable'",                                                      \
        "UPDATE " T " SET totp_failures = 0, totp_locked_until = NULL, totp_last_step = ? "                        \
        "WHERE username = ? AND state = 'enable' AND totp IS NOT NULL AND totp_last_step < ? "                     \
        "AND (totp_locked_until IS NULL OR totp_locked_until <= NOW())",                                           \
        /* MariaDB assigns left to right, each later assignment seeing the earlier ones: the lock is set   \
           first, from the count as it was, and only then is the count changed. */                                 \
        "UPDATE " T " SET totp_locked_until = IF(totp_failures + 1 >= 5, NOW() + INTERVAL 15 MINUTE, "             \
        "totp_locked_until), totp_failures = IF(totp_failures + 1 >= 5, 0, totp_failures + 1) "                    \
        "WHERE username = ? AND state = 'enable' AND totp IS NOT NULL "                                            \
        "AND (totp_locked_until IS NULL OR totp_locked_until <= NOW())",                                           \
        "SELECT (totp_locked_until IS NOT NULL AND totp_locked_until > NOW()) FROM " T " WHERE username = ?"      \
  }

const TableSQL kTables[] = {PELMORA_TOTP_SQL("users"), PELMORA_TOTP_SQL("accounts")};
#undef PELMORA_TOTP_SQL
// clang-format on

static_assert(MaxCodeFailures == 5 && CodeLockMinutes == 15, "the statements above spell these out");

// The name rule of the table: a name that breaks it finds no row (the
// columns' collation would match it to another name).
bool findable(std::string_view table, std::string_view username) {
  return table == "users" ? validOperatorName(username) : linuxuser::findableName(username);
}

// One answer for an unknown name, a disabled row, a row without a second factor and a wrong code,
// so the reply does not tell them apart.
AppError invalidCode() { return {"unauthorized", "invalid_code", "invalid code"}; }
AppError tooMany() { return {"unauthorized", "too_many_attempts", "too many wrong codes, try again later"}; }

}  // namespace

// Works on bytes: an accented letter in UTF-8 consists of bytes outside these ranges and is
// refused, and the limit of 64 counts bytes.
bool validOperatorName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool sixDigitCode(std::string_view code) {
  if (code.size() != totp::Digits) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

const std::string& dummyHash() {
  static std::once_flag once;
  static std::string hash;
  // Threads that arrive during the first call wait here until the hash is ready, so none reads the
  // string while it is being written.
  std::call_once(once, [] {
    auto h = bcrypt::Hash(kDummyPassword, bcrypt::DefaultCost);
    if (h) hash = std::move(*h);
  });
  return hash;
}

Result<std::string> SealSecret(const config::Key& key, std::string_view secret) {
  return secretbox::SealText(key, secret);
}

std::string OpenSecret(const config::Key& key, std::string_view stored) { return secretbox::OpenText(key, stored); }

Result<std::string> checkTOTPOf(db::Handle& h, std::string_view table, std::string_view username, std::string_view code,
                                const KeySource& secretKey, const WallClock& now) {
  // The caller's table name is compared with the fixed ones and does not itself enter a statement.
  const TableSQL* sql = nullptr;
  for (const auto& t : kTables)
    if (t.name == table) sql = &t;
  if (!sql) return fail("checkTOTPOf: unknown table");
  if (!findable(table, username)) return fail(invalidCode());

  auto row = db::queryRow(h, sql->read, {std::string(username)});
  if (!row) return fail("db_error", "query_failed", row.error().message());
  // No row also covers a disabled one, as the read asks for state 'enable'. These cases return
  // before anything is counted.
  if (!*row || (*row)->isNull(1)) return fail(invalidCode());
  // From here on the name as stored is used, both in the updates and in the answer: a sign-in as
  // "SEALED" yields "sealed".
  const std::string stored = (*row)->str(0);
  if ((*row)->str(2) == "1") return fail(tooMany());
  auto lastStep = (*row)->i64(3);
  if (!lastStep) return fail("db_error", "query_failed", lastStep.error().message());

  // Fetched before any write, so an unavailable key is reported as a system error and does not
  // cost the user an attempt.
  auto key = secretKey();
  if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());
  // Column 1 can be dereferenced because a NULL secret has already returned above.
  const totp::Match m = totp::VerifyStep(OpenSecret(*key, *(*row)->cols[1]), code, now);

  // A matching code must also be newer than the last one accepted: after step 100, a code for step
  // 100 or 99 is counted as wrong, while 101 goes on.
  if (m.ok && m.step > *lastStep) {
    // The step is passed twice, once to be stored and once for the "totp_last_step < ?" condition.
    auto accepted = h.exec(sql->accept, {m.step, stored, m.step});
    if (!accepted) return fail("db_error", "update_failed", accepted.error().message());
    // One affected row means this call took the step. The condition makes the stored step rise, so
    // a matched row is also a changed one.
    if (accepted->affected == 1) return stored;
    // Another check took this step first, or the row locked meanwhile:
    // counted like any other refused code.
  }
  auto counted = h.exec(sql->count, {stored});
  if (!counted) return fail("db_error", "update_failed", counted.error().message());
  // Nothing was counted, so the row was locked, disabled or stripped of its second factor after
  // the first read. Reading the lock again tells the first case from the others.
  if (counted->affected == 0) {
    auto locked = db::queryRow(h, sql->lockedNow, {stored});
    if (locked && *locked && (*locked)->str(0) == "1") return fail(tooMany());
  }
  // The fifth wrong code, which sets the lock, still gets this answer; "too many" starts with the
  // next attempt.
  return fail(invalidCode());
}

}  // namespace pelmora::signin
