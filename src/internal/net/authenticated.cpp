/*
 * Keeps one flag per thread, so marking and taking need no lock between threads.
 */
#include "internal/net/authenticated.h"

namespace pelmora::net {

namespace {

thread_local bool authenticated = false;

}  // namespace

void markAuthenticated() { authenticated = true; }

bool takeAuthenticated() {
  const bool was = authenticated;
  authenticated = false;
  return was;
}

}  // namespace pelmora::net
