// The share of a budget one account may hold, taken on the thread that
// serves its request once the request's credentials are accepted.
//
// Clients are told apart by their addresses when a connection or a stream
// is accepted; an account is known only deep in a protocol's handler, and
// it may come from many addresses. So the code that runs requests on the
// threads of a budget kept per account (the HTTP/2 stream threads of a
// listener) opens an AccountShareScope around each request, and the
// account-request path, once it knows whose request it is, takes the
// account's place through takeAccountShare: false when the account holds
// its share already, and the request is answered busy in the protocol's
// words. The place is given back when the scope ends. A request served
// outside such a scope (an HTTP/1.1 worker, FTP) takes nothing.
#pragma once

#include <string>

#include "internal/net/threads.h"

namespace pelmora::net {

// A place for account in the share of the request served on this thread
// now; true also when there is no share to take from, or when the request
// holds its place already.
bool takeAccountShare(const std::string& account);

class AccountShareScope {
 public:
  explicit AccountShareScope(SharesByKey& shares);
  // Gives back the place taken, if any.
  ~AccountShareScope();
  AccountShareScope(const AccountShareScope&) = delete;
  AccountShareScope& operator=(const AccountShareScope&) = delete;

 private:
  SharesByKey& shares_;
  AccountShareScope* outer_;
  std::string account_;
  bool holding_ = false;

  friend bool takeAccountShare(const std::string& account);
};

}  // namespace pelmora::net
