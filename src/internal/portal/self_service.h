// What an account's owner does with the account from the customer space:
// its view, accesses, SSH keys, history and passwords. Every action acts on
// one account, named by the caller, and reaches another account's rows
// exactly as it reaches missing ones. An empty account name is refused
// ("account_required") before anything is read: the operations below would
// take it for every account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/report.h"
#include "internal/access/access.h"
#include "internal/activity/commands.h"
#include "internal/geoip/geoip.h"
#include "internal/linuxuser/users.h"
#include "internal/portal/deps.h"
#include "internal/quota/quota.h"

namespace pelmora::portal {

// What the self-service actions take from the host.
struct Host {
  // The access operations' users, Samba and key source.
  access::Env access{};
  // chpasswd for a new SSH password.
  const linuxuser::Users* users = nullptr;
  // The disk quota report (quota::Quota::UsageAll on the installed host).
  std::function<Result<quota::UsageMap>()> usage{};
  // The countries of the history's addresses.
  geoip::Tables* countries = nullptr;
};

Result<Report> AccountView(const Deps& d, const Host& host, const std::string& account);
// The accesses whatever the account's state; none for an unknown account.
Result<Report> Accesses(const Deps& d, const std::string& account);
// filter.account is replaced by account.
Result<Report> ActivityList(const Deps& d, const Host& host, const std::string& account,
                            activity::ListFilter filter);

struct NewAccess {
  std::string name{};  // the part after "<account>-"
  std::string protocol{};
  std::string path{};
  bool readOnly = false;
};
Result<Report> AccessCreate(const Deps& d, const Host& host, const std::string& account, const NewAccess& req);
// readOnly only when it was given; an empty state keeps the state.
Result<Report> AccessUpdate(const Deps& d, const Host& host, const std::string& account, const std::string& login,
                            std::optional<bool> readOnly, const std::string& state);
Result<Report> AccessDelete(const Deps& d, const Host& host, const std::string& account, const std::string& login);
Result<Report> AccessResetPassword(const Deps& d, const Host& host, const std::string& account,
                                   const std::string& login);

Result<Report> SshKeys(const Deps& d, const std::string& account);
// accessLogin empty: the account's own login.
Result<Report> SshKeyAdd(const Deps& d, const std::string& account, const std::string& accessLogin,
                         const std::string& label, const std::string& key);
Result<Report> SshKeyGenerate(const Deps& d, const std::string& account, const std::string& accessLogin,
                              const std::string& label);
Result<Report> SshKeyDelete(const Deps& d, const std::string& account, const std::string& id);

// A new panel or SSH password, given the current panel password; a refusal
// changes neither.
Result<Report> PasswordReset(const Deps& d, const Host& host, const std::string& account, const std::string& kind,
                             const std::string& current);

}  // namespace pelmora::portal
