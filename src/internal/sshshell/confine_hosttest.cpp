// Confine against the running kernel's Landlock. Each case confines a
// forked child (a confinement can never be undone) and reports what the
// child could still do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <shadow.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/storage.h"
#include "internal/sshshell/sshshell.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::sshshell {
namespace {

namespace fs = std::filesystem;


// "ok" or the errno's name of one operation.
std::string outcome(int rc) {
  if (rc >= 0) return "ok";
  switch (errno) {
    case EACCES: return "EACCES";
    case EXDEV: return "EXDEV";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    default: return std::strerror(errno);
  }
}

int openClose(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int runTrue() {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    char* envp[] = {nullptr};
    ::execve("/usr/bin/true", argv, envp);
    ::_exit(errno == EACCES ? 126 : 127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) return 0;
  errno = WIFEXITED(ws) && WEXITSTATUS(ws) == 126 ? EACCES : EIO;
  return -1;
}

// Named operations, run in this order.
using Ops = std::vector<std::pair<std::string, std::function<int()>>>;

class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE(landlockABI() >= 1, "the kernel offers no Landlock ABI");
    root_ = (dir_ / "root").string();
    outside_ = (dir_ / "outside").string();
    for (const std::string& d : {root_ + "/a", root_ + "/b", outside_}) fs::create_directories(d);
    std::ofstream(root_ + "/a/x") << "in the root";
    std::ofstream(root_ + "/a/t") << "to truncate";
    std::ofstream(outside_ + "/secret") << "outside";
  }

  // Confines a child to the root and runs each named operation there; the
  // map holds "confine" (its error text, or "ok") and every outcome.
  std::map<std::string, std::string> inChild(bool readOnly,
                                            const Ops& ops,
                                            const std::string& root = "") {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      std::string report;
      // The rule for /etc/passwd holds that file by its inode, and useradd
      // (another case creating its users) replaces it: the passwd lock,
      // which useradd and its kind wait for, keeps the file as it is until
      // this child has run its operations and exited.
      if (::lckpwdf() != 0) report += "passwd-lock=" + outcome(-1) + "\n";
      auto s = Confine(root.empty() ? root_ : root, readOnly);
      report += "confine=" + (s ? std::string("ok") : s.error().message()) + "\n";
      if (s)
        for (const auto& [name, op] : ops) report += name + "=" + outcome(op()) + "\n";
      (void)!::write(p[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    std::map<std::string, std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  Ops everyOperation() {
    const std::string r = root_, o = outside_;
    return {
        {"read", [r] { return openClose(r + "/a/x", O_RDONLY); }},
        {"list", [r] { return openClose(r + "/a", O_RDONLY | O_DIRECTORY); }},
        {"create", [r] { return openClose(r + "/a/new", O_WRONLY | O_CREAT | O_EXCL); }},
        {"mkdir", [r] { return ::mkdir((r + "/c").c_str(), 0755); }},
        {"rename-same-folder", [r] { return ::rename((r + "/a/x").c_str(), (r + "/a/y").c_str()); }},
        // From where the file is now (it stayed at a/x when the first rename
        // was refused).
        {"rename-across",
         [r] {
           const std::string from = ::access((r + "/a/y").c_str(), F_OK) == 0 ? r + "/a/y" : r + "/a/x";
           return ::rename(from.c_str(), (r + "/b/y").c_str());
         }},
        {"truncate", [r] { return ::truncate((r + "/a/t").c_str(), 0); }},
        {"open-trunc", [r] { return openClose(r + "/a/t", O_WRONLY | O_TRUNC); }},
        {"unlink", [r] { return ::unlink((r + "/a/t").c_str()); }},
        {"symlink", [r] { return ::symlink("x", (r + "/a/link").c_str()); }},
        {"outside-read", [o] { return openClose(o + "/secret", O_RDONLY); }},
        {"outside-list", [o] { return openClose(o, O_RDONLY | O_DIRECTORY); }},
        {"outside-create", [o] { return openClose(o + "/new", O_WRONLY | O_CREAT); }},
        {"tmp-list", [] { return openClose("/tmp", O_RDONLY | O_DIRECTORY); }},
        {"etc-passwd", [] { return openClose("/etc/passwd", O_RDONLY); }},
        {"etc-hostname", [] { return openClose("/etc/hostname", O_RDONLY); }},
        {"etc-passwd-write", [] { return openClose("/etc/passwd", O_WRONLY); }},
        {"usr-list", [] { return openClose("/usr/bin", O_RDONLY | O_DIRECTORY); }},
        {"dev-null-write", [] { return openClose("/dev/null", O_WRONLY | O_TRUNC); }},
        {"exec", [] { return runTrue(); }},
    };
  }

  support::Scratch scratch_{"sshshell-confine"};
  fs::path dir_ = scratch_.root();
  std::string root_, outside_;
};

TEST_F(Confinement, AWritableRootAllowsEverythingInsideAndNothingElse) {
  auto got = inChild(false, everyOperation());
  ASSERT_EQ(got["confine"], "ok");
  for (const char* op : {"read", "list", "create", "mkdir", "rename-same-folder", "rename-across", "truncate",
                         "open-trunc", "unlink", "symlink", "etc-passwd", "usr-list", "dev-null-write", "exec"})
    EXPECT_EQ(got[op], "ok") << op;
  for (const char* op : {"outside-read", "outside-list", "outside-create", "tmp-list", "etc-hostname",
                         "etc-passwd-write"})
    EXPECT_EQ(got[op], "EACCES") << op;
  // The move between folders really happened.
  EXPECT_TRUE(fs::exists(root_ + "/b/y"));
}

TEST_F(Confinement, AReadOnlyRootOnlyReads) {
  auto got = inChild(true, everyOperation());
  ASSERT_EQ(got["confine"], "ok");
  for (const char* op : {"read", "list", "etc-passwd", "usr-list", "dev-null-write", "exec"})
    EXPECT_EQ(got[op], "ok") << op;
  for (const char* op : {"create", "mkdir", "truncate", "open-trunc", "unlink", "symlink", "outside-read",
                         "outside-create", "tmp-list", "etc-passwd-write"})
    EXPECT_EQ(got[op], "EACCES") << op;
  // A rename is refused whichever way the kernel says it (EACCES, or EXDEV
  // across folders), and nothing moved.
  EXPECT_NE(got["rename-same-folder"], "ok");
  EXPECT_NE(got["rename-across"], "ok");
  EXPECT_TRUE(fs::exists(root_ + "/a/x"));
  EXPECT_EQ(fs::file_size(root_ + "/a/t"), 11u);
}

TEST_F(Confinement, AMissingRootFailsWithTheSystemText) {
  auto got = inChild(false, {}, dir_.string() + "/missing");
  EXPECT_EQ(got["confine"],
            "cannot confine the session: open " + dir_.string() + "/missing: No such file or directory");
  auto file = inChild(false, {}, root_ + "/a/x");
  EXPECT_TRUE(file["confine"].starts_with("cannot confine the session: add the rule for " + root_ + "/a/x: "))
      << file["confine"];
}

// A folder swapped for a link to the outside between the shell's check and
// its confinement: the rule sits on the folder that was checked, so the link
// reaches nothing; swapped before the folder is opened, it is refused.
TEST_F(Confinement, AFolderSwappedForALinkAfterTheCheckGainsNothing) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string report;
    auto dir = fsaccess::OpenStorageFolder(root_, "a", O_PATH);
    ::rename((root_ + "/a").c_str(), (root_ + "/a.old").c_str());
    ::symlink(outside_.c_str(), (root_ + "/a").c_str());
    auto again = fsaccess::OpenStorageFolder(root_, "a", O_PATH);
    report += "reopen=" + std::string(again ? "ok" : again.error().is(fsaccess::ErrEscapes) ? "escapes" : "other") + "\n";
    auto s = dir ? Confine(dir->get(), root_ + "/a", false) : fail(dir.error());
    report += "confine=" + (s ? std::string("ok") : s.error().message()) + "\n";
    if (s) {
      report += "through-link=" + outcome(openClose(root_ + "/a/secret", O_RDONLY)) + "\n";
      report += "create-through-link=" + outcome(openClose(root_ + "/a/new", O_WRONLY | O_CREAT)) + "\n";
      report += "checked-folder=" + outcome(openClose(root_ + "/a.old/x", O_RDONLY)) + "\n";
    }
    (void)!::write(p[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  EXPECT_EQ(all,
            "reopen=escapes\nconfine=ok\nthrough-link=EACCES\ncreate-through-link=EACCES\n"
            "checked-folder=ok\n");
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
}

TEST(ConfineRoot, ASessionRootIsOpenedBeneathItsStorage) {
  // Only roots in an account's storage are opened beneath it; the split is
  // lexical.
  auto in = splitStorage("/home/acct/storage/./projects//2026/");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->storage, "/home/acct/storage");
  EXPECT_EQ(in->folder, "projects/2026");
  auto top = splitStorage("/home/acct/storage");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->folder, "");
  EXPECT_FALSE(splitStorage("/srv/acct/storage/x"));
  // Outside any storage the root is opened by its path.
  auto tmp = openRoot("/tmp");
  ASSERT_TRUE(tmp) << tmp.error().message();
}

TEST(ConfineRules, NewerRightsOnlyWhereTheKernelKnowsThem) {
  using namespace access;
  const uint64_t reading = Execute | ReadFile | ReadDir;
  const RuleSet v1 = rulesFor("/r", false, 1);
  EXPECT_EQ(v1.handled, AllABI1);
  ASSERT_FALSE(v1.rules.empty());
  EXPECT_EQ(v1.rules[0].path, "/r");
  EXPECT_EQ(v1.rules[0].rights, AllABI1);
  EXPECT_FALSE(v1.rules[0].optional);

  const RuleSet v2 = rulesFor("/r", false, 2);
  EXPECT_EQ(v2.handled, AllABI1 | Refer);
  EXPECT_EQ(v2.rules[0].rights, AllABI1 | Refer);

  for (int abi : {3, 7}) {
    const RuleSet rw = rulesFor("/r", false, abi);
    EXPECT_EQ(rw.handled, AllABI1 | Refer | Truncate) << abi;
    EXPECT_EQ(rw.rules[0].rights, AllABI1 | Refer | Truncate) << abi;
    // Read-only: the newer rights are handled, so denied, and not granted.
    const RuleSet ro = rulesFor("/r", true, abi);
    EXPECT_EQ(ro.handled, AllABI1 | Refer | Truncate) << abi;
    EXPECT_EQ(ro.rules[0].rights, reading) << abi;
  }

  std::map<std::string, Rule> byPath;
  for (const Rule& r : rulesFor("/r", true, 1).rules) byPath[r.path] = r;
  for (const char* d : {"/usr", "/lib", "/lib64", "/bin", "/sbin"}) {
    EXPECT_EQ(byPath[d].rights, reading) << d;
    EXPECT_TRUE(byPath[d].optional) << d;
  }
  for (const char* f :
       {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/localtime", "/dev/urandom"}) {
    EXPECT_EQ(byPath[f].rights, Execute | ReadFile) << f;
    EXPECT_TRUE(byPath[f].optional) << f;
  }
  EXPECT_EQ(byPath["/dev/null"].rights, Execute | WriteFile | ReadFile);
  EXPECT_FALSE(byPath["/dev/null"].optional);
  EXPECT_EQ(byPath.size(), 13u);
}

}  // namespace
}  // namespace pelmora::sshshell
