#include "internal/net/account_share.h"

namespace pelmora::net {

namespace {

// The scope of the request served on this thread now.
thread_local AccountShareScope* shareScope = nullptr;

}  // namespace

AccountShareScope::AccountShareScope(SharesByKey& shares) : shares_(shares), outer_(shareScope) { shareScope = this; }

AccountShareScope::~AccountShareScope() {
  if (holding_) shares_.give(account_);
  shareScope = outer_;
}

bool takeAccountShare(const std::string& account) {
  AccountShareScope* s = shareScope;
  if (!s || s->holding_) return true;
  if (!s->shares_.take(account)) return false;
  s->account_ = account;
  s->holding_ = true;
  return true;
}

}  // namespace pelmora::net
