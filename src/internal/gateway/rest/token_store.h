// The bearer tokens of REST accesses, and the request windows that cap each
// access at 600 requests per minute.
//
// A token is "vxk_" and 40 letters and digits, shown once when the access is
// made; only its SHA-256 (lower-case hex, prefix included) is stored, in
// accesses.secret_hash. Every request looks its token up again: there is no
// cache, so a disabled access or account is refused at its next request
// (tokens asked for at once share a statement, sent after each was asked).
// Every refused token appends one line to gateway-auth.log, which fail2ban
// reads like the password protocols' lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "internal/db/batch.h"
#include "internal/db/db.h"
#include "internal/gateway/authenticator.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/user_cache.h"
#include "internal/linuxuser/passwd.h"

namespace pelmora::gateway::rest {

inline constexpr std::string_view TokenPrefix = "vxk_";
inline constexpr size_t MinTokenLength = 20;
inline constexpr size_t MaxTokenLength = 128;
// Past this many windows, the expired ones are dropped.
inline constexpr size_t MaxWindows = 10000;

// The access a token digest names, with its account.
struct TokenRow {
  std::string access;
  bool readOnly = false;
  std::string path;
  std::string accessState;
  std::string username;
  int64_t uid = 0;
  std::string accountState;
  bool encrypted = false;
  // The rates of the account's package, read in the same statement;
  // nothing when the package row is missing.
  std::optional<PackageLimits> limits{};
};

struct TokenStoreOptions {
  db::Handle db{};
  // gateway-auth.log; empty writes no lines.
  std::string authLog{};
  // Replaceable for tests: the row of a digest (empty: the accesses of
  // protocol "rest" in db) and the Linux user of an account (empty: the
  // host's user database).
  std::function<Result<std::optional<TokenRow>>(const std::string& digest)> lookup{};
  std::function<Result<std::optional<linuxuser::PasswdEntry>>(const std::string&)> lookupUser{};
  // The daemon's bandwidth table: each look-up hands it the package rates
  // it read, so a request needs no statement of its own for them.
  std::shared_ptr<Bandwidth> bandwidth{};
};

class TokenStore : public Authenticator {
 public:
  explicit TokenStore(TokenStoreOptions o);

  // ErrUnauthorized (after one failure line) for a token not of the form,
  // unknown, or of a disabled access or account; any other failure is the
  // database's or the user database's ("account %q has no system user: ...").
  Result<Session> Authenticate(std::string_view token, std::string_view remote);
  // The token is the credentials' password.
  Result<Session> Authenticate(const Credentials& c, std::string_view remote) override {
    return Authenticate(c.password, remote);
  }

  // Counts one request of the access; whether it is within its window's
  // 600. The window is fixed: it opens with the first request after the
  // last one expired and lasts 60 s. Refused requests count too.
  bool allow(const std::string& login, std::chrono::steady_clock::time_point now);

  // One failure line for remote. The reason (the text "rest" or an access
  // name) is not written: the line is the same for every refusal.
  void LogFailedLogin(std::string_view remote, std::string_view reason);

  // Windows held (tests).
  size_t windows();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int64_t n = 0;
  };

  Result<std::optional<TokenRow>> lookup(const std::string& digest);

  const TokenStoreOptions o_;
  // Tokens asked for at once share statements; each is still read after it
  // was asked for.
  db::KeyedBatch lookups_;
  UserCache users_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> rate_;
};

}  // namespace pelmora::gateway::rest
