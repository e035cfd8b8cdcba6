// The daemon's start-of-process drop, in a forked child so the test process
// keeps its own groups and capabilities.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/daemon/privileges.h"
#include "internal/identity/runas.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::daemon {
namespace {

namespace fs = std::filesystem;


int64_t freeId(int64_t from) {
  for (int64_t id = from;; id++)
    if (!::getpwuid(static_cast<uid_t>(id)) && !::getgrgid(static_cast<gid_t>(id))) return id;
}

// Runs body in a child process; its return value ("" for success, else what
// went wrong) comes back through a pipe.
std::string inChild(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    const std::string out = body();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + got;
  return got;
}

bool effectiveHas(int cap) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &h, d) != 0) return true;
  return d[cap / 32].effective & (uint32_t{1} << (cap % 32));
}

// Whether the account can open the file for reading, inside RunAs.
std::string readableInside(int64_t uid, int64_t gid, const fs::path& file, bool& readable) {
  auto s = identity::RunAs(uid, gid, [&]() -> Status {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    readable = fd >= 0;
    if (fd >= 0) ::close(fd);
    else if (errno != EACCES) return fail("open: unexpected errno " + std::to_string(errno));
    return ok();
  });
  return s ? "" : s.error().message();
}

TEST(DaemonPrivileges, DroppedGroupsCloseRootsGroupFilesToSwitchedThreads) {
  PELMORA_REQUIRE_ROOT();
  const support::Scratch scratch("pelmora-privdrop");
  const fs::path& dir = scratch.root();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const fs::path file = dir / "group-root";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const int64_t uid = freeId(42201), gid = freeId(uid + 1);

  const std::string got = inChild([&]() -> std::string {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    const bool hadGroupZero = std::find(groups.begin(), groups.end(), gid_t{0}) != groups.end();

    bool readable = false;
    if (auto e = readableInside(uid, gid, file, readable); !e.empty()) return "before the drop: " + e;
    // Where root carries group 0 the switched thread still reads the file:
    // the fault the drop is for.
    if (hadGroupZero && !readable) return "before the drop the file was unreadable though group 0 was held";

    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    auto raised = raiseOpenFileLimit();
    if (!raised) return "raiseOpenFileLimit: " + raised.error().message();
    struct rlimit after {};
    ::getrlimit(RLIMIT_NOFILE, &after);
    if (after.rlim_cur != lim.rlim_max || *raised != lim.rlim_max) return "the soft open-file limit was not raised";

    if (auto s = dropPrivilegesForDaemon(); !s) return "dropPrivilegesForDaemon: " + s.error().message();
    if (::getgroups(0, nullptr) != 0) return "supplementary groups are still there";
    if (effectiveHas(CAP_SYS_RESOURCE)) return "CAP_SYS_RESOURCE is still effective";
    // A second run finds nothing left to drop and still succeeds.
    if (auto s = dropPrivilegesForDaemon(); !s) return "second drop: " + s.error().message();

    if (auto e = readableInside(uid, gid, file, readable); !e.empty()) return "after the drop: " + e;
    if (readable) return "after the drop the account still reads a root:root 0640 file";
    // Root itself keeps its file access.
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return "root cannot read its own file after the drop";
    ::close(f);
    return "";
  });
  EXPECT_EQ(got, "");

  // The test process itself kept its groups.
}

}  // namespace
}  // namespace pelmora::daemon
