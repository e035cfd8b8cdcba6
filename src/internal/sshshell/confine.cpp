// Landlock confinement of a transfer session.
//
// The C library has no wrappers and the distribution's kernel header may
// know fewer ABI versions than the running kernel, so the system calls and
// structures are declared here and every right newer than ABI 1 is used only
// when the ABI the kernel reports at run time has it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/fd.h"
#include "internal/sshshell/sshshell.h"

namespace pelmora::sshshell {

namespace {

// struct landlock_ruleset_attr, as far as the file-system rights go: the
// kernel takes a shorter structure from an older caller.
struct RulesetAttr {
  uint64_t handledAccessFs;
};

// struct landlock_path_beneath_attr (packed in the kernel's interface).
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

constexpr unsigned CreateRulesetVersion = 1U << 0;
constexpr int RuleTypePathBeneath = 1;


std::unexpected<Error> cannot(std::string cause) {
  return fail(Error("cannot confine the session: " + cause));
}

}  // namespace

int landlockABI() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

RuleSet rulesFor(const std::string& root, bool readOnly, int abi) {
  using namespace access;
  RuleSet rs;
  rs.handled = AllABI1;
  uint64_t writable = AllABI1;
  uint64_t devNull = Execute | WriteFile | ReadFile;
  if (abi >= 2) {
    rs.handled |= Refer;
    writable |= Refer;
  }
  if (abi >= 3) {
    rs.handled |= Truncate;
    writable |= Truncate;
    // Opening /dev/null for writing often asks for truncation (O_TRUNC).
    devNull |= Truncate;
  }
  const uint64_t reading = Execute | ReadFile | ReadDir;
  rs.rules.push_back({.path = root, .rights = readOnly ? reading : writable, .optional = false});
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin"})
    rs.rules.push_back({.path = dir, .rights = reading, .optional = true});
  for (const char* file :
       {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/localtime", "/dev/urandom"})
    rs.rules.push_back({.path = file, .rights = Execute | ReadFile, .optional = true});
  rs.rules.push_back({.path = "/dev/null", .rights = devNull, .optional = false});
  return rs;
}

Status Confine(const std::string& root, bool readOnly) {
  const int fd = ::open(root.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return cannot("open " + root + ": " + std::strerror(errno));
  Fd dir(fd);
  return Confine(dir.get(), root, readOnly);
}

Status Confine(int rootFd, const std::string& root, bool readOnly) {
  errno = 0;
  const int abi = landlockABI();
  if (abi < 1)
    return cannot(std::string("landlock is not available: ") + (errno ? std::strerror(errno) : "no ABI version"));

  const RuleSet rs = rulesFor(root, readOnly, abi);
  RulesetAttr attr{.handledAccessFs = rs.handled};
  const long rulesetFd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (rulesetFd < 0) return cannot(std::string("create the rule set: ") + std::strerror(errno));
  Fd ruleset(static_cast<int>(rulesetFd));

  // The root's rule comes first and goes on the caller's descriptor.
  for (size_t i = 0; i < rs.rules.size(); ++i) {
    const Rule& r = rs.rules[i];
    if (i == 0) {
      PathBeneathAttr beneath{.allowedAccess = r.rights, .parentFd = rootFd};
      if (::syscall(SYS_landlock_add_rule, ruleset.get(), RuleTypePathBeneath, &beneath, 0U) != 0)
        return cannot("add the rule for " + r.path + ": " + std::strerror(errno));
      continue;
    }
    const int fd = ::open(r.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (r.optional && (e == ENOENT || e == ENOTDIR)) continue;
      return cannot("open " + r.path + ": " + std::strerror(e));
    }
    Fd parent(fd);
    PathBeneathAttr beneath{.allowedAccess = r.rights, .parentFd = parent.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), RuleTypePathBeneath, &beneath, 0U) != 0)
      return cannot("add the rule for " + r.path + ": " + std::strerror(errno));
  }

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return cannot(std::string("set no_new_privs: ") + std::strerror(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0)
    return cannot(std::string("enforce the rule set: ") + std::strerror(errno));
  return ok();
}

}  // namespace pelmora::sshshell
