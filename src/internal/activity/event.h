// One account activity record, as every writer of the history fills it.
// Source, Action and the fixed Login words come from vocabulary.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmora::activity {

struct Event {
  std::string Account{};  // the account's username; an event without one is never stored
  std::string Source{};
  std::string Action{};
  std::string Login{};    // who acted: account name, access login, link key or a fixed word
  std::string Path{};     // as the acting login sees it; empty for logins
  std::string IP{};       // without a port
  std::string Detail{};
  int64_t Bytes = 0;      // 0 or less: none
  bool Failed = false;    // true exactly for "login_failed"
  // When it happened; the default (zero) value means "when it is stored".
  std::chrono::system_clock::time_point At{};
};

}  // namespace pelmora::activity
