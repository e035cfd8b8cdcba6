// The login store: how a password-based protocol of the gateway turns a
// login and a password into an authenticated Session.
//
// One Store per protocol ("webdav", "s3", "ftp"), shared by every connection
// of that protocol; a store finds only the accesses of its own protocol.
// Failed logins append one line to the authentication log. An unknown login
// is compared against a dummy hash, so a miss costs one bcrypt comparison
// like a wrong password.
//
// A verified password is remembered for 120 seconds (WebDAV clients send
// their credentials with every request), keyed on the login as stored and
// proved by the password's SHA-256 digest against the hash it was checked
// with; since every login reads the current row, a new password makes the
// old one fail at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "internal/db/batch.h"
#include "internal/db/db.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/user_cache.h"
#include "internal/linuxuser/passwd.h"
#include "internal/linuxuser/storage.h"

namespace pelmora::gateway {

// What load gives for a login that exists.
struct Loaded {
  Session session;
  // accesses.secret_hash; nothing for NULL.
  std::optional<std::string> hash;
  // accesses.secret_enc, the raw sealed bytes; nothing for NULL.
  std::optional<std::string> secretEnc;
  // Both the access and its account are "enable".
  bool enabled = false;
  // The rates of the account's package, read in the same statement as the
  // access; nothing when the package row is missing.
  std::optional<PackageLimits> limits;
};

// Computes the dummy hash now (it is made once per process, on first use
// otherwise): the daemon calls this at start, before any store is used.
Status PrepareDummyHash();

struct StoreOptions {
  db::Handle db{};
  // The accesses.protocol value this store serves.
  std::string protocol{};
  // Path of the authentication log; empty writes no lines.
  std::string authLog{};
  // Called with (account username, login, remote address) after a failed
  // login whose access exists.
  std::function<void(const std::string&, const std::string&, const std::string&)> onFail{};
  // Parent of the account homes.
  std::string homeRoot = std::string(linuxuser::DefaultHomeRoot);
  // Replaceable host parts; left empty, the host's user database, the
  // steady clock and bcrypt::Verify.
  std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)> lookupUser{};
  std::function<std::chrono::steady_clock::time_point()> now{};
  std::function<bool(std::string_view hash, std::string_view password)> verifyHash{};
  // The file of the user database, as UserCache takes it.
  std::string userFile{};
  // The daemon's bandwidth table: every load hands it the package rates it
  // read, so a request needs no statement of its own for them. Left empty,
  // nothing is handed over.
  std::shared_ptr<Bandwidth> bandwidth{};
};

class Store : public Authenticator {
 public:
  explicit Store(StoreOptions o);

  const std::string& protocol() const { return o_.protocol; }

  // The access of this login and protocol with its account and its
  // package's rates, in one statement; nothing when there is none. Logins
  // asked for at once share statements (db::KeyedBatch): each is still
  // read after it was asked for. A statement failure is returned
  // unchanged; an account without a Linux user fails with "account %q has
  // no system user: %w".
  Result<std::optional<Loaded>> load(std::string_view login);

  // The one statement of load's shared look-ups: the rows of these logins
  // (distinct), each with the index of its login.
  Result<std::vector<std::pair<size_t, db::Row>>> fetchAccesses(const std::vector<std::string>& logins);

  // remote is the client's "host:port" (or a bare host). The error is
  // ErrUnauthorized or a failure of the database or the user lookup (no log
  // line then).
  Result<Session> Authenticate(std::string_view login, std::string_view password, std::string_view remote);
  Result<Session> Authenticate(const Credentials& c, std::string_view remote) override {
    return Authenticate(c.login, c.password, remote);
  }

  // Reads the access of s.Login again (no password, no log line).
  Result<Session> Recheck(const Session& s) override;
  // Whether password matches hash, through the cache of login.
  bool checkPassword(std::string_view login, std::string_view hash, std::string_view password);

  // Appends the failed-login line for remote (the login is not written).
  void logFailure(std::string_view remote, std::string_view login);
  void LogFailedLogin(std::string_view remote);

 private:
  struct Verified {
    std::string hash;
    std::array<unsigned char, 32> digest{};
    std::chrono::steady_clock::time_point at;
  };

  std::chrono::steady_clock::time_point now() const;

  StoreOptions o_;
  db::KeyedBatch::Fetch fetch_;
  db::KeyedBatch lookups_;
  std::mutex mu_;
  std::unordered_map<std::string, Verified> known_;
  UserCache users_;
};

}  // namespace pelmora::gateway
