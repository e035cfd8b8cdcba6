#include "internal/fsaccess/errors.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace pelmora::fsaccess {

namespace {

// One sentinel per errno value: an Error is marked with the one of its errno,
// so the number survives wrapping like any other sentinel.
constexpr int kErrnoCount = 256;

const std::array<Sentinel, kErrnoCount>& errnoSentinels() {
  static const std::array<Sentinel, kErrnoCount> table = [] {
    std::array<Sentinel, kErrnoCount> t{};
    for (auto& s : t) s.text = "errno";
    return t;
  }();
  return table;
}

}  // namespace

Error sysError(std::string_view op, std::string_view name, int err) {
  std::string msg(op);
  if (!name.empty()) {
    msg += ' ';
    msg += name;
  }
  msg += ": ";
  msg += errnoText(err);
  Error e(std::move(msg));
  if (err > 0 && err < kErrnoCount) e.mark(errnoSentinels()[static_cast<size_t>(err)]);
  return e;
}

int errnoOf(const Error& e) {
  const auto& t = errnoSentinels();
  for (int i = 1; i < kErrnoCount; i++)
    if (e.is(t[static_cast<size_t>(i)])) return i;
  return 0;
}

bool isNotExist(const Error& e) { return errnoOf(e) == ENOENT; }
bool isExist(const Error& e) { return errnoOf(e) == EEXIST; }
bool isPermission(const Error& e) {
  int n = errnoOf(e);
  return n == EACCES || n == EPERM;
}
bool isNoSpace(const Error& e) {
  int n = errnoOf(e);
  return n == ENOSPC || n == EDQUOT;
}

}  // namespace pelmora::fsaccess
