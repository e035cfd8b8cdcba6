/*
 * Runs the Space operations on a real scratch folder and checks many of the outcomes past the
 * Space, through std::filesystem and plain system calls. SetUp lays out a storage folder with
 * links that stay inside and links that climb out, beside a sibling folder whose content must stay
 * unchanged. A test opens the storage with open(), acts through the Space, then compares files,
 * modes, errors and leftover temporary files. The umask, the alarm and the replaceable rename call
 * outlive a single test, so whatever changes them has to put them back. The last test needs no
 * Space: it checks ResolvesWithin on ordinary paths.
 */
#include "internal/fsaccess/space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/space_internal.h"
#include "internal/fsaccess/within.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::fsaccess;

namespace {

// A scratch folder holding "root" (the storage opened as a Space) and
// "outside" (a sibling that nothing may reach).
class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(root + "/sub/deep");
    fs::create_directories(outside);
    put(outside + "/secret", "outside");
    put(root + "/sub/file", "inside");
    fs::create_symlink("/etc", root + "/etc-link");
    // Relative links count from the folder that holds them: from root, the first ".." is base and
    // the second is the parent of base.
    fs::create_symlink("../..", root + "/up");
    // One step up to base and down into the sibling: the shortest way out, and one whose target
    // really exists, so a refusal cannot be mistaken for a missing file.
    fs::create_symlink("../outside", root + "/out");
    fs::create_symlink("../outside/secret", root + "/out-file");
    fs::create_symlink("sub", root + "/in");
    fs::create_symlink("../file", root + "/sub/deep/back");  // climbs, but stays inside
    // Leads nowhere, yet the name is taken; the no-replace tests rely on that difference.
    fs::create_symlink("missing", root + "/dangling");
  }

  static void put(const std::string& path, const std::string& data) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the caller's next step.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing file and an empty one both come out as "", so a test for which that matters has to
    // check for existence as well.
    ss << in.rdbuf();
    return ss.str();
  }
  // With the default ids of -1 the owner of created entries is left alone, so these tests run
  // without root.
  Space open(bool readOnly = false, int uid = -1, int gid = -1) {
    auto s = fsaccess::Open(root, readOnly, uid, gid);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  static std::string readAll(File& f) {
    std::string out;
    char buf[512];
    for (;;) {
      auto n = f.read(buf, sizeof buf);
      // A failed read ends the loop just like the end of the file; the caller notices it as text
      // that is too short.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  // Looks at the one folder given, not below it. Temporary files are made beside their target, so
  // a write to "sub/t" has to be checked with root + "/sub".
  std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".pelmora-tmp-")) out.push_back(e.path().filename());
    return out;
  }

  support::Scratch scratch_{"pelmora-space"};
  // base reads scratch_ and so must be declared after it; root and outside stay empty until SetUp
  // fills them.
  std::string base = scratch_.root().string(), root, outside;
};

TEST_F(SpaceTest, OpenFailsForMissingFolderOrFile) {
  auto s = fsaccess::Open(base + "/nope", false, -1, -1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isNotExist(s.error())) << s.error().message();
  auto f = fsaccess::Open(root + "/sub/file", false, -1, -1);
  ASSERT_FALSE(f);
  // A file in place of the storage folder is refused when the Space is opened, not at its first
  // use.
  EXPECT_EQ(errnoOf(f.error()), ENOTDIR);
}

TEST_F(SpaceTest, EscapingLinksAreRefusedAndInsideLinksFollowed) {
  Space sp = open();
  // The escaping link stands both as the last part of a name and in the middle of one, since both
  // have to be refused.
  for (const char* name : {"etc-link", "etc-link/passwd", "up", "up/outside/secret", "out", "out/secret", "out-file"}) {
    SCOPED_TRACE(name);
    auto st = sp.Stat(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrEscapes)) << st.error().message();
    // EXDEV is what openat2 answers when a path would leave a RESOLVE_BENEATH folder. The error
    // matches ErrEscapes and still keeps that errno.
    EXPECT_EQ(errnoOf(st.error()), EXDEV);
    auto f = sp.Open(name);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(ErrEscapes)) << f.error().message();
    auto d = sp.ReadDir(name);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrEscapes)) << d.error().message();
  }
  // Nothing outside was touched by writes through an escaping link either.
  EXPECT_FALSE(sp.Write("out/new", "x", 0644));
  EXPECT_FALSE(sp.Mkdir("out/newdir", 0755));
  // O_TRUNC would empty the outside file at the open itself, before any write; the content check
  // below would show it.
  EXPECT_FALSE(sp.OpenFile("out-file", O_WRONLY | O_TRUNC, 0));
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_FALSE(fs::exists(outside + "/newdir"));
  EXPECT_EQ(get(outside + "/secret"), "outside");

  auto st = sp.Stat("in/file");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->isRegular());
  EXPECT_EQ(st->name, "file");
  // From sub/deep, "../file" is sub/file. A ".." inside a link is allowed as long as the walk
  // stays beneath the storage folder.
  auto f = sp.Open("sub/deep/back");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(readAll(*f), "inside");
  auto d = sp.ReadDir("in");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->size(), 2u);  // file, deep

  // ".." never climbs above the folder.
  auto top = sp.Stat("../../..");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->isDir());
  // The name cleans to "/", the storage folder itself, which is reported as ".".
  EXPECT_EQ(top->name, ".");
  auto passwd = sp.Stat("../../etc/passwd");
  EXPECT_FALSE(passwd);
  // The name becomes etc/passwd inside the storage, where there is no "etc" (only "etc-link").
  // Hence a plain not-exist error, not ErrEscapes.
  EXPECT_TRUE(isNotExist(passwd.error()));
}

TEST_F(SpaceTest, NamesWithDotDotActInside) {
  Space sp = open();
  put(root + "/x", "1");
  // This is the file "../x" would reach if the dots counted. It has to survive the removal of
  // "../x" below, which means root/x.
  put(base + "/x", "keep");
  ASSERT_TRUE(sp.Link("../x", "../y"));
  EXPECT_TRUE(fs::exists(root + "/y"));
  ASSERT_TRUE(sp.Rename("../y", "../../z"));
  EXPECT_TRUE(fs::exists(root + "/z"));
  ASSERT_TRUE(sp.Remove("../x"));
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_EQ(get(base + "/x"), "keep");
}

TEST_F(SpaceTest, LinkRenameAndRemoveActOnTheLinkItself) {
  Space sp = open();
  // "out" leads outside, but the last part of the name is not resolved here, so moving the link is
  // no escape.
  ASSERT_TRUE(sp.Rename("out", "moved"));
  EXPECT_TRUE(fs::is_symlink(root + "/moved"));
  // The hard link is a second name for the symbolic link itself, not for the folder it points to.
  ASSERT_TRUE(sp.Link("moved", "hard"));
  EXPECT_TRUE(fs::is_symlink(root + "/hard"));
  ASSERT_TRUE(sp.Remove("hard"));
  ASSERT_TRUE(sp.Remove("moved"));
  ASSERT_TRUE(sp.Remove("in"));  // a link to a folder: the link goes
  EXPECT_TRUE(fs::is_directory(root + "/sub"));
  EXPECT_EQ(get(outside + "/secret"), "outside");

  put(root + "/a", "a");
  put(root + "/b", "b");
  auto l = sp.Link("a", "b");
  ASSERT_FALSE(l);
  EXPECT_TRUE(isExist(l.error())) << l.error().message();
  ASSERT_TRUE(sp.Rename("a", "b"));  // replaces
  EXPECT_EQ(get(root + "/b"), "a");

  auto r = sp.Remove("sub");
  ASSERT_FALSE(r);
  // Remove takes a folder only when it is empty; removing the content too is left to RemoveAll.
  EXPECT_EQ(errnoOf(r.error()), ENOTEMPTY) << r.error().message();
  auto m = sp.Remove("nothing");
  ASSERT_FALSE(m);
  EXPECT_TRUE(isNotExist(m.error()));
}

TEST_F(SpaceTest, RemoveAllRefusesTheRootInAllItsSpellings) {
  Space sp = open();
  // "a" does not exist in the storage, and "a/.." is still the root: names are cleaned as text,
  // without a look at the disk, before the comparison.
  for (const char* name : {"", ".", "/", "a/..", "./", "..", "sub/../..", "//"}) {
    auto r = sp.RemoveAll(name);
    ASSERT_FALSE(r) << "name " << name;
    EXPECT_EQ(r.error().message(), "refusing to remove the storage root");
  }
  EXPECT_TRUE(fs::exists(root + "/sub/file"));
}

TEST_F(SpaceTest, RemoveAllNeverFollowsLinks) {
  Space sp = open();
  fs::create_directories(root + "/tree/a/b");
  put(root + "/tree/a/b/f", "f");
  put(root + "/tree/top", "t");
  fs::create_symlink(outside, root + "/tree/a/abs-out");
  // From tree/a the three steps up are tree, root and base, so this link reaches the real outside
  // folder. Following it during the removal would delete the secret checked below.
  fs::create_symlink("../../../outside", root + "/tree/a/rel-out");
  fs::create_symlink("../../sub", root + "/tree/a/b/in");
  ASSERT_TRUE(sp.RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(root + "/tree"));
  EXPECT_EQ(get(outside + "/secret"), "outside");
  EXPECT_EQ(get(root + "/sub/file"), "inside");

  // A link as the name itself: only the link goes.
  ASSERT_TRUE(sp.RemoveAll("in"));
  EXPECT_TRUE(fs::exists(root + "/sub/file"));
  // Missing names and missing parents are nothing to do.
  EXPECT_TRUE(sp.RemoveAll("nothing"));
  EXPECT_TRUE(sp.RemoveAll("no/such/thing"));
  // A deep tree does not need a descriptor per level.
  std::string deep = "deep";
  // "deep" and 300 times "/d" make 301 folders and a name of 604 characters, still below the
  // kernel's path limit of 4096, so the whole name can be handed over in one call.
  for (int i = 0; i < 300; i++) deep += "/d";
  ASSERT_TRUE(sp.MkdirAll(deep, 0755));
  ASSERT_TRUE(sp.RemoveAll("deep"));
  EXPECT_FALSE(fs::exists(root + "/deep"));
}

// The walk reads each folder once while it removes entries from it: a
// folder with many sub-folders (several batches of entries) must still end
// empty, nothing passed over.
TEST_F(SpaceTest, RemoveAllOfAWideTree) {
  Space sp = open();
  for (int i = 0; i < 600; i++) {
    // "wide" gets 1200 entries, 600 folders and 600 files. A folder name here has 41 to 43
    // characters, which makes a directory record of 64 bytes; with 32 for each file name that is
    // about 57,600 bytes to read while the entries are being removed.
    const std::string d = root + "/wide/d" + std::to_string(i) + "-with-a-longer-name-to-fill-the-batches";
    fs::create_directories(d + "/inner");
    put(d + "/f", "x");
    put(d + "/inner/g", "y");
    put(root + "/wide/file" + std::to_string(i), "z");
  }
  ASSERT_TRUE(sp.RemoveAll("wide"));
  EXPECT_FALSE(fs::exists(root + "/wide"));
  EXPECT_EQ(get(root + "/sub/file"), "inside");
}

TEST_F(SpaceTest, ReadOnlyRefusesEveryWrite) {
  put(root + "/f", "old");
  Space sp = open(true);
  std::vector<std::pair<const char*, Status>> writes;
  writes.emplace_back("Mkdir", sp.Mkdir("d", 0755));
  writes.emplace_back("MkdirAll", sp.MkdirAll("d/e", 0755));
  auto w = sp.Write("f", "new", 0644);
  // Write and OpenFile return a value on success. Only the outcome matters here, so they are
  // turned into a Status to share the loop below.
  writes.emplace_back("Write", w ? Status{} : fail(w.error()));
  writes.emplace_back("Remove", sp.Remove("f"));
  writes.emplace_back("RemoveAll", sp.RemoveAll("sub"));
  // Two refusals apply to this call. The loop expects "storage is read-only", so that check has to
  // come before the one for the storage root.
  writes.emplace_back("RemoveAll root", sp.RemoveAll("."));
  writes.emplace_back("Rename", sp.Rename("f", "g"));
  writes.emplace_back("Link", sp.Link("f", "g"));
  writes.emplace_back("SetXattr", sp.SetXattr("f", "user.k", "v"));
  // O_RDONLY is 0, so the last three cases carry one changing flag each, with no write access
  // beside it. O_CREAT is refused even though "f" exists and nothing would be made.
  for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_CREAT, O_RDONLY | O_TRUNC, O_RDONLY | O_APPEND}) {
    auto f = sp.OpenFile("f", flags, 0644);
    writes.emplace_back("OpenFile", f ? Status{} : fail(f.error()));
  }
  for (auto& [what, st] : writes) {
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(st.error().is(ErrReadOnly)) << what << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), "storage is read-only") << what;
  }
  EXPECT_EQ(get(root + "/f"), "old");
  EXPECT_FALSE(fs::exists(root + "/d"));

  auto f = sp.OpenFile("f", O_RDONLY, 0);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(readAll(*f), "old");
  EXPECT_TRUE(sp.Stat("f"));
  EXPECT_TRUE(sp.ReadDir("."));
  // The attribute was never set: reading it succeeds with an empty value, on a read-only Space
  // too.
  EXPECT_TRUE(sp.GetXattr("f", "user.k"));
}

TEST_F(SpaceTest, WriteReplacesAtomicallyThroughATemporaryFile) {
  Space sp = open();
  put(root + "/sub/t", "old content");
  std::vector<std::string> seen;
  int calls = 0;
  // Runs in the middle of the write, the one moment at which the temporary file and the old
  // content can be seen side by side. The second call returns 0, which ends the input.
  Reader r = [&](char* buf, size_t n) -> Result<size_t> {
    if (calls++ == 0) {
      seen = tempFiles(root + "/sub");
      EXPECT_EQ(get(root + "/sub/t"), "old content");  // not yet replaced
      std::string data = "new";
      std::copy(data.begin(), data.end(), buf);
      return std::min(n, data.size());
    }
    return size_t(0);
  };
  auto n = sp.Write("sub/t", r, 0640);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(get(root + "/sub/t"), "new");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), std::string(".pelmora-tmp-").size() + 16);
  // The prefix has 13 characters, so the search starts at the first digit; npos means that only
  // lower-case hex digits follow.
  EXPECT_EQ(seen[0].find_first_not_of("0123456789abcdef", 13), std::string::npos) << seen[0];
  EXPECT_TRUE(tempFiles(root + "/sub").empty());

  // An input that ends at once is no failure: the file is made, empty, and 0 is returned.
  auto created = sp.Write("fresh", "", 0600);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, 0);
  EXPECT_TRUE(fs::is_regular_file(root + "/fresh"));
}

TEST_F(SpaceTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  Space sp = open();
  put(root + "/t", "old content");
  static constexpr Sentinel ErrBroken{"client went away"};
  int calls = 0;
  // Hands over 1000 bytes before failing, so the write breaks off with a partly filled temporary
  // file that has to be cleaned up.
  Reader broken = [&](char* buf, size_t n) -> Result<size_t> {
    if (calls++ == 0) {
      std::fill(buf, buf + std::min<size_t>(n, 1000), 'x');
      return std::min<size_t>(n, 1000);
    }
    return fail(Error(ErrBroken));
  };
  auto n = sp.Write("t", broken, 0644);
  ASSERT_FALSE(n);
  // The reader's own error comes back to the caller, so it can be told apart from a failure of the
  // storage.
  EXPECT_TRUE(n.error().is(ErrBroken));
  EXPECT_EQ(get(root + "/t"), "old content");
  EXPECT_TRUE(tempFiles(root).empty());

  // A rename that cannot happen (a folder is in the way) also cleans up.
  auto d = sp.Write("sub", "x", 0644);
  ASSERT_FALSE(d);
  EXPECT_TRUE(tempFiles(root).empty());
  EXPECT_TRUE(fs::is_directory(root + "/sub"));
  // A missing parent folder fails before anything is made.
  EXPECT_FALSE(sp.Write("nope/t", "x", 0644));
}

static mode_t permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // lstat, so a link would show its own bits and not its target's. The mask keeps the set-id and
  // sticky bits, so one that slipped through would fail the comparison.
  return st.st_mode & 07777;
}

// The files to be replaced, and the one outside, get bits of their own (0640, 0604, 0620, 0606),
// none equal to the 0644 asked for, so the checks tell where a mode came from.
TEST_F(SpaceTest, WriteKeepsAReplacedFilesModeAndGivesANewFileExactlyItsMode) {
  Space sp = open();
  put(root + "/kept", "old");
  ::chmod((root + "/kept").c_str(), 0640);
  put(root + "/sub/target", "old");
  ::chmod((root + "/sub/target").c_str(), 0604);
  fs::create_symlink("sub/target", root + "/via");
  // Under this umask an ordinary create would turn 0644 into 0600 and 0640 into 0600. The umask
  // belongs to the whole process, so it is restored before the checks.
  const mode_t oldMask = ::umask(077);  // the umask must not narrow what the caller asked for
  ASSERT_TRUE(sp.Write("kept", "new", 0644));
  ASSERT_TRUE(sp.Write("fresh", "new", 0644));
  ASSERT_TRUE(sp.Write("private", "new", 0600));
  ASSERT_TRUE(sp.Write("via", "new", 0644));  // the link is replaced, the file it led to lends the mode
  // In a folder below the root, and through a link that leads out of the
  // storage (whose target lends nothing, being out of reach).
  put(root + "/sub/deep/kept", "old");
  ::chmod((root + "/sub/deep/kept").c_str(), 0620);
  put(outside + "/lender", "old");
  ::chmod((outside + "/lender").c_str(), 0606);
  fs::create_symlink(outside + "/lender", root + "/sub/out");
  ASSERT_TRUE(sp.Write("sub/deep/kept", "new", 0644));
  ASSERT_TRUE(sp.Write("sub/out", "new", 0644));
  ::umask(oldMask);
  EXPECT_EQ(permOf(root + "/sub/deep/kept"), 0620u);
  // Not 0606: the lender is out of reach, so the write falls back to the mode it was given, as for
  // a new file.
  EXPECT_EQ(permOf(root + "/sub/out"), 0644u);
  EXPECT_EQ(get(outside + "/lender"), "old");
  EXPECT_EQ(permOf(root + "/kept"), 0640u);
  EXPECT_EQ(permOf(root + "/fresh"), 0644u);
  EXPECT_EQ(permOf(root + "/private"), 0600u);
  EXPECT_EQ(permOf(root + "/via"), 0604u);
  EXPECT_FALSE(fs::is_symlink(root + "/via"));
  // Writing through "via" put a new file at the link's name; the file it used to lead to lent its
  // bits and nothing more.
  EXPECT_EQ(get(root + "/sub/target"), "old");
}

TEST_F(SpaceTest, WriteHandsTheTemporaryFileToItsHookBeforeTheRename) {
  Space sp = open();
  put(root + "/t", "old");
  WriteOptions opt;
  int hookFd = -1;
  opt.beforeRename = [&](int fd) -> Status {
    hookFd = fd;
    EXPECT_EQ(get(root + "/t"), "old");  // not yet in place
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    // The size of "new". The hook must not run while bytes are still missing, or what it stores
    // could describe unfinished content.
    EXPECT_EQ(st.st_size, 3);  // every byte is in already
    EXPECT_EQ(tempFiles(root).size(), 1u);
    const char tag[] = "etag-1";
    // The length leaves out the closing zero byte, so 6 bytes are stored. A file system without
    // user attributes answers ENOTSUP, which is let pass; the read below then gives an empty value
    // and its comparison is skipped.
    if (::fsetxattr(fd, "user.pelmora.test", tag, sizeof tag - 1, 0) != 0 && errno != ENOTSUP)
      return fail(sysError("setxattr", "t", errno));
    return ok();
  };
  auto n = sp.Write("t", stringReader("new"), opt);
  ASSERT_TRUE(n) << n.error().message();
  // hookFd starts at -1, so this shows that the hook was called at all; otherwise its checks would
  // have been passed over silently.
  EXPECT_GE(hookFd, 0);
  EXPECT_EQ(get(root + "/t"), "new");
  auto x = sp.GetXattr("t", "user.pelmora.test");
  ASSERT_TRUE(x);
  if (!x->empty()) {
    EXPECT_EQ(*x, "etag-1");  // the attribute travelled with the rename
  }

  // A failing hook abandons the write: the old content stays, nothing is left.
  static constexpr Sentinel ErrHook{"hook refused"};
  opt.beforeRename = [](int) -> Status { return fail(Error(ErrHook)); };
  auto refused = sp.Write("t", stringReader("newer"), opt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrHook));
  EXPECT_EQ(get(root + "/t"), "new");
  EXPECT_TRUE(tempFiles(root).empty());
}

// Guards against a no-replace write that checks the name first and then
// renames over whatever appeared in between.
TEST_F(SpaceTest, ANoReplaceWriteNeverReplacesAFileThatAppearsBeforeTheRename) {
  Space sp = open();
  WriteOptions opt;
  opt.noReplace = true;
  // The hook runs after the last byte and before the rename, so the rival file appears at exactly
  // the moment a check made beforehand would miss.
  opt.beforeRename = [&](int) -> Status {
    put(root + "/sub/late", "theirs");
    return ok();
  };
  auto w = sp.Write("sub/late", stringReader("mine"), opt);
  ASSERT_FALSE(w);
  EXPECT_TRUE(isExist(w.error())) << w.error().message();
  EXPECT_EQ(get(root + "/sub/late"), "theirs");
  EXPECT_TRUE(tempFiles(root + "/sub").empty());

  // Taken before the write begins (a file, a folder, a dangling link): refused
  // before the body is read.
  for (const char* name : {"sub/file", "sub", "dangling"}) {
    bool read = false;
    Reader r = [&](char*, size_t) -> Result<size_t> {
      read = true;
      return size_t{0};
    };
    auto t = sp.Write(name, r, WriteOptions{.mode = 0644, .noReplace = true, .beforeRename = {}});
    ASSERT_FALSE(t) << name;
    EXPECT_TRUE(isExist(t.error())) << name << ": " << t.error().message();
    // Refusing before the first read spares the caller a whole upload that could not be kept.
    EXPECT_FALSE(read) << name;
  }
  EXPECT_EQ(get(root + "/sub/file"), "inside");
  EXPECT_TRUE(fs::is_symlink(root + "/dangling"));

  // A free name is written, with the caller's mode.
  opt.beforeRename = {};
  // noReplace is still set, so this also shows that the option does not hinder a free name. 0600
  // differs from the default of 0644, so the mode check proves the option is used.
  opt.mode = 0600;
  ASSERT_TRUE(sp.Write("sub/free", stringReader("mine"), opt));
  EXPECT_EQ(get(root + "/sub/free"), "mine");
  EXPECT_EQ(permOf(root + "/sub/free"), 0600u);
}

TEST_F(SpaceTest, RenameNoReplaceRefusesATakenName) {
  Space sp = open();
  put(root + "/a", "a");
  put(root + "/b", "b");
  auto r = sp.RenameNoReplace("a", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isExist(r.error())) << r.error().message();
  EXPECT_EQ(get(root + "/a"), "a");
  EXPECT_EQ(get(root + "/b"), "b");
  auto d = sp.RenameNoReplace("a", "dangling");  // a link that leads nowhere still takes the name
  ASSERT_FALSE(d);
  EXPECT_TRUE(isExist(d.error()));
  auto e = sp.RenameNoReplace("a", "out/new");  // and the look-up stays confined
  ASSERT_FALSE(e);
  // "new" does not exist outside, so without the confinement this move would succeed and carry the
  // file out of the storage.
  EXPECT_TRUE(e.error().is(ErrEscapes)) << e.error().message();

  ASSERT_TRUE(sp.RenameNoReplace("a", "sub/a"));
  EXPECT_EQ(get(root + "/sub/a"), "a");
  EXPECT_FALSE(fs::exists(root + "/a"));
  ASSERT_TRUE(sp.RenameNoReplace("sub/deep", "moved-deep"));  // folders too
  EXPECT_TRUE(fs::is_directory(root + "/moved-deep"));
  EXPECT_FALSE(sp.RenameNoReplace("missing", "x"));
  Space ro = open(true);
  // "b" exists and "c" is free, so nothing but the read-only setting can be the reason for the
  // refusal.
  EXPECT_TRUE(ro.RenameNoReplace("b", "c").error().is(ErrReadOnly));
}

// A file system without RENAME_NOREPLACE (it answers EINVAL): files move by
// a hard link and the removal of the old name, which never replaces either,
// and a folder is refused rather than renamed with the risk of replacing.
TEST_F(SpaceTest, NoReplaceMovesWhereTheFileSystemCannotRenameWithoutReplacing) {
  // The destructor puts the kernel's call back even when an ASSERT leaves the test early;
  // otherwise later tests on this thread would run without a working no-replace rename.
  struct Unsupported {
    Unsupported() {
      // A lambda that captures nothing converts to the plain function pointer RenameCall. It has
      // to set errno as the system call does, since -1 alone does not say which failure it is.
      detail::renameCall = [](int, const char*, int, const char*, unsigned) {
        errno = EINVAL;
        return -1;
      };
    }
    ~Unsupported() { detail::renameCall = detail::kernelRename; }
  } unsupported;

  Space sp = open();
  put(root + "/a", "a");
  put(root + "/b", "b");
  // The inode number taken here shows later that the file was moved under its new name and not
  // copied.
  struct stat before {};
  ASSERT_EQ(::stat((root + "/a").c_str(), &before), 0);

  auto taken = sp.RenameNoReplace("a", "b");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(isExist(taken.error())) << taken.error().message();
  EXPECT_EQ(get(root + "/a"), "a");
  EXPECT_EQ(get(root + "/b"), "b");

  ASSERT_TRUE(sp.RenameNoReplace("a", "sub/a"));
  struct stat after {};
  ASSERT_EQ(::stat((root + "/sub/a").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // During the move the file has two names for a moment; a count of 1 shows that the old one is
  // gone and no stray third name is left.
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(root + "/a"));

  auto folder = sp.RenameNoReplace("sub/deep", "moved-deep");
  ASSERT_FALSE(folder);
  EXPECT_EQ(errnoOf(folder.error()), EINVAL) << folder.error().message();
  EXPECT_NE(folder.error().message().find("cannot move a folder without the risk of replacing"), std::string::npos);
  // The refusal must leave the folder where it was, since there is no second way to move it
  // without replacing.
  EXPECT_TRUE(fs::is_directory(root + "/sub/deep"));

  // The no-replace write takes the same way onto a free name and refuses a
  // taken one, leaving no temporary file behind.
  WriteOptions opt{};
  opt.noReplace = true;
  ASSERT_TRUE(sp.Write("fresh", stringReader("new"), opt));
  EXPECT_EQ(get(root + "/fresh"), "new");
  auto again = sp.Write("b", stringReader("other"), opt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error())) << again.error().message();
  EXPECT_EQ(get(root + "/b"), "b");
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().rfind(".pelmora-tmp-", 0), std::string::npos) << e.path();
}

TEST_F(SpaceTest, MkdirAndMkdirAll) {
  Space sp = open();
  ASSERT_TRUE(sp.MkdirAll("a/b/c", 0750));
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  EXPECT_TRUE(sp.MkdirAll("a/b/c", 0750));  // already there
  // "in" leads to "sub", so the new folder is made there; a link on the way counts as the folder
  // it leads to, provided it stays inside.
  EXPECT_TRUE(sp.MkdirAll("in/new", 0755));  // through a link inside
  EXPECT_TRUE(fs::is_directory(root + "/sub/new"));
  auto esc = sp.MkdirAll("out/x/y", 0755);
  ASSERT_FALSE(esc);
  EXPECT_TRUE(esc.error().is(ErrEscapes));
  EXPECT_FALSE(fs::exists(outside + "/x"));
  auto file = sp.MkdirAll("sub/file/x", 0755);
  ASSERT_FALSE(file);
  // "Already there" is good enough only for folders: a file in the middle of the path stops the
  // call.
  EXPECT_EQ(errnoOf(file.error()), ENOTDIR) << file.error().message();
  // Mkdir is the strict one of the two: an existing name is an error, and so, further down, is a
  // missing parent.
  auto twice = sp.Mkdir("a", 0755);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(isExist(twice.error()));
  auto noParent = sp.Mkdir("x/y", 0755);
  ASSERT_FALSE(noParent);
  EXPECT_TRUE(isNotExist(noParent.error()));
}

TEST_F(SpaceTest, ReadDirGivesEveryEntryWithItsOwnType) {
  Space sp = open();
  auto d = sp.ReadDir(".");
  ASSERT_TRUE(d) << d.error().message();
  // The file system gives entries in no fixed order, so the names are compared as a set.
  std::set<std::string> names;
  for (const auto& e : *d) {
    names.insert(e.name);
    if (e.name == "sub") {
      EXPECT_TRUE(e.isDir());
    }
    // One link whose target exists and one whose target does not: both must be reported as links,
    // in the entry's type and in its info, so neither is followed.
    if (e.name == "etc-link" || e.name == "dangling") {
      EXPECT_TRUE(e.isSymlink()) << e.name;
      ASSERT_TRUE(e.info);
      EXPECT_TRUE(e.info->isSymlink());
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"sub", "etc-link", "up", "out", "out-file", "in", "dangling"}));
  auto notDir = sp.ReadDir("sub/file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(errnoOf(notDir.error()), ENOTDIR);
}

TEST_F(SpaceTest, OpenFileCreatesWritesAndRefusesSpecialFiles) {
  // Giving a file to the user who already owns it needs no root, so the step that sets the owner
  // is run here too.
  Space sp = open(false, int(::getuid()), int(::getgid()));
  auto f = sp.OpenFile("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("hello"));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(get(root + "/sub/new"), "hello");
  auto again = sp.OpenFile("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error()));
  // The descriptor is blocking again for the caller.
  auto rd = sp.Open("sub/new");
  ASSERT_TRUE(rd);
  // Opening without O_NONBLOCK could hang on a pipe, but leaving the flag on would change how the
  // caller's descriptor behaves. So it has to be off by the time the File is handed out.
  EXPECT_EQ(::fcntl(rd->fd(), F_GETFL) & O_NONBLOCK, 0);
  // The stat taken at the open is the file's; a file the open made carries
  // none, since its owner changes after.
  ASSERT_TRUE(rd->openedStat());
  struct stat now {};
  ASSERT_EQ(::fstat(rd->fd(), &now), 0);
  EXPECT_EQ(rd->openedStat()->st_ino, now.st_ino);
  // The five bytes of "hello", written and closed above before this open.
  EXPECT_EQ(rd->openedStat()->st_size, 5);
  EXPECT_TRUE(S_ISREG(rd->openedStat()->st_mode));
  EXPECT_FALSE(f->openedStat());
  // Status flags asked for stay set once O_NONBLOCK is gone.
  auto app = sp.OpenFile("sub/new", O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(app) << app.error().message();
  // Both flags are masked and compared at once: equal to O_APPEND means that one is still set and
  // the other cleared.
  EXPECT_EQ(::fcntl(app->fd(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
  // A folder opens for reading (callers check the type themselves).
  auto dir = sp.Open("sub");
  ASSERT_TRUE(dir);
  auto info = dir->stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir());
}

TEST_F(SpaceTest, FifoNeverBlocks) {
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0666), 0);
  Space sp = open();
  // A hang here is the fault: the alarm ends the test binary instead.
  ::alarm(20);
  auto f = sp.Open("pipe");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrNotRegular)) << f.error().message();
  EXPECT_EQ(f.error().message(), "open pipe: not a regular file or folder");
  EXPECT_TRUE(isPermission(f.error()));
  // On Linux a non-blocking O_WRONLY open of a pipe with no reader fails with ENXIO, while O_RDWR
  // succeeds. Both have to reach the caller as ErrNotRegular.
  for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
    auto w = sp.OpenFile("pipe", flags, 0644);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(ErrNotRegular)) << w.error().message();
  }
  auto g = sp.GetXattr("pipe", "user.pelmora.etag");
  ASSERT_TRUE(g) << g.error().message();
  // Reading and setting differ on purpose: a pipe simply has no attribute to report, but storing
  // one on it is an error, since the value would be lost.
  EXPECT_EQ(*g, "");
  auto s = sp.SetXattr("pipe", "user.pelmora.etag", "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotRegular));
  auto w = sp.Write("pipe", "replaced", 0644);  // the pipe is renamed over, never opened
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  ::alarm(0);
  auto st = sp.Stat("pipe");
  ASSERT_TRUE(st);
  // The name now holds the regular file that was renamed over the pipe.
  EXPECT_TRUE(st->isRegular());
}

TEST_F(SpaceTest, ExtendedAttributesRoundTrip) {
  put(root + "/f", "data");
  Space sp = open();
  auto none = sp.GetXattr("f", "user.pelmora.etag");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(sp.SetXattr("f", "user.pelmora.etag", "abc:4:123"));
  auto got = sp.GetXattr("f", "user.pelmora.etag");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc:4:123");
  ASSERT_TRUE(sp.SetXattr("f", "user.pelmora.etag", "z"));  // replaces
  // The new value is shorter than "abc:4:123", so leftovers of the old one would show.
  EXPECT_EQ(*sp.GetXattr("f", "user.pelmora.etag"), "z");
  ASSERT_TRUE(sp.SetXattr("sub", "user.k", "dir"));
  EXPECT_EQ(*sp.GetXattr("sub", "user.k"), "dir");

  ASSERT_TRUE(sp.SetXattr("f", "user.big", std::string(300, 'b')));
  auto big = sp.GetXattr("f", "user.big");
  ASSERT_FALSE(big);
  // Storing 300 bytes works, but GetXattr takes less than that and fails with ERANGE instead of
  // returning a value cut short.
  EXPECT_EQ(errnoOf(big.error()), ERANGE);
  EXPECT_FALSE(sp.GetXattr("out-file", "user.k"));  // escapes
  auto missing = sp.GetXattr("nope", "user.k");
  ASSERT_FALSE(missing);
  // A missing file is a failure, unlike a missing attribute on a file that exists, which reads as
  // empty.
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_F(SpaceTest, HandleSurvivesAMoveOfTheFolder) {
  Space sp = open();
  // The open handle refers to the folder, not to its path, so look-ups keep working under the new
  // name.
  fs::rename(root, base + "/moved");
  auto st = sp.Stat("sub/file");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(sp.Close());
  // After Close the Space has no folder to look in; its operations fail instead of finding the
  // folder again by path.
  EXPECT_FALSE(sp.Stat("sub/file"));
  fs::rename(base + "/moved", root);
}

TEST_F(SpaceTest, ResolvesWithin) {
  // "root-old" begins with the same letters as "root", so a comparison of the bare text would
  // wrongly place it inside.
  fs::create_directories(base + "/root-old");
  fs::create_symlink(root, base + "/via");
  // From sub, ".." is root, so "sub/parent/sub" goes up and comes down again to root/sub, which is
  // inside.
  fs::create_symlink("..", root + "/sub/parent");
  // Both paths are judged by where they really lead. "sub/.." is root itself and counts as within,
  // while "root/.." is base and does not. A path that cannot be resolved is never within, not even
  // when dir and path are the same missing name.
  struct Case {
    std::string dir, path;
    bool want;
  } cases[] = {
      {root, root, true},
      {root, root + "/sub/file", true},
      {root, root + "/", true},
      {root, base + "/root-old", false},
      {root, base + "/via/sub", true},   // through a link back into it
      {base + "/via", root + "/sub", true},
      {root, root + "/sub/parent/sub", true},
      {root, root + "/out", false},
      {root, root + "/etc-link", false},
      {root, root + "/missing", false},
      {root, root + "/dangling", false},
      {base + "/missing", base + "/missing", false},
      {root, root + "/sub/..", true},
      {root, root + "/..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvesWithin(c.dir, c.path), c.want) << c.dir << " " << c.path;
  }
}

}  // namespace
