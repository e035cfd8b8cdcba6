// The fixture of the customer-space db tests: the real schema with the
// accounts alice and bob (panel passwords kPassword, each hashed once per
// process), and the Deps a command module takes, with fixed keys and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/bcrypt/bcrypt.h"
#include "internal/db/db.h"
#include "internal/portal/deps.h"
#include "support/db/testdb.h"

namespace pelmora::portal {

inline const std::string kPassword = "correct horse";
inline const std::string kSessionKey(32, 's');
inline const std::string kInstallKey(32, 'k');

class PortalDbTest : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testdb::ApplySchema(handle()), "");
    static const std::string hash = bcrypt::Hash(kPassword).value_or("");
    ASSERT_FALSE(hash.empty());
    run("DELETE FROM impersonation_tickets; DELETE FROM notifications; DELETE FROM activity; "
        "DELETE FROM ssh_keys; DELETE FROM accesses; DELETE FROM accounts; DELETE FROM package_protocols; "
        "DELETE FROM packages; INSERT INTO packages (id, name, disk_mb, max_accesses) VALUES ('p', 'default', 2048, 5)");
    for (const char* name : {"alice", "bob"}) addAccount(name, hash);
  }

  void run(const std::string& sql) {
    auto r = handle().multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  void addAccount(const std::string& name, const std::string& hash) {
    auto r = handle().exec(
        "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) VALUES (?, ?, 'p', ?, ?)",
        {"acct-" + name, name, uint64_t{21000 + nextUid_++}, hash});
    ASSERT_TRUE(r) << r.error().message();
  }

  Deps deps() {
    db::Settings s = settings();
    Deps d{.open = [s] { return db::OpenWith(s); },
           .sessionKey = [] { return Result<std::string>(kSessionKey); },
           .secretKey = [] { return Result<config::Key>(kInstallKey); }};
    d.now = [this] { return now_; };
    d.clientIP = "203.0.113.5";
    return d;
  }

  // "source action login ip detail failed" of every activity row of the
  // account, oldest first.
  std::vector<std::string> history(const std::string& account) {
    std::vector<std::string> out;
    for (const db::Row& r :
         rows("SELECT x.source, x.action, COALESCE(x.login, ''), COALESCE(x.ip, ''), COALESCE(x.detail, ''), x.ok "
              "FROM activity x JOIN accounts a ON a.id = x.account_id WHERE a.username = ? ORDER BY x.id",
              {account})
             .rows)
      out.push_back(r.str(0) + " " + r.str(1) + " " + r.str(2) + " " + r.str(3) + " " + r.str(4) +
                    (r.str(5) == "1" ? "" : " failed"));
    return out;
  }

  // The failure's key, "" for a success.
  template <class T>
  static std::string keyOf(const Result<T>& r) {
    if (r) return "";
    return r.error().app() ? r.error().app()->key : "<" + r.error().message() + ">";
  }

  // "code/key/message" of the failure, "ok" for a success.
  template <class T>
  static std::string whole(const Result<T>& r) {
    if (r) return "ok";
    const auto& a = r.error().app();
    return a ? a->code + "/" + a->key + "/" + a->msg : "<" + r.error().message() + ">";
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

 private:
  uint64_t nextUid_ = 0;
};

}  // namespace pelmora::portal
