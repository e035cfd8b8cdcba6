/*
 * Exercises the trash on real files in temporary folders: naming and id rules, the round trip from
 * moveToTrash to restoreFromTrash, listing, size counting and the purge over several accounts.
 * Tests either let moveToTrash build an entry or plant its folder by hand, which is how missing,
 * oversized and misleading meta.json files are reached. Results are then checked both through the
 * returned values and on disk. The purge tests share a fixture that stands in for the host's
 * users, identity switch and clock, and the last test races a restore against a second thread.
 */
#include "internal/trash/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsaccess/errors.h"
#include "internal/fsaccess/folder_walk.h"
#include "support/deep_tree.h"
#include "support/gateway/files_tmp.h"
#include "support/gateway/planted_trash.h"
#include "support/slow_reader.h"

namespace pelmora::trash {
namespace {

namespace fs = std::filesystem;
using support::FilesTmp;

// The time is handed to moveToTrash and to the purge, so ids begin with "1800000000-" and stored
// times and ages can be compared exactly.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// The one entry folder of the trash.
std::string onlyEntry(const FilesTmp& t) {
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(t.at(".pelmora-trash"))) ids.push_back(e.path().filename());
  // An ASSERT would need a void function, so a wrong count is recorded as a failure and the caller
  // still runs on.
  EXPECT_EQ(ids.size(), 1u);
  return ids.empty() ? "" : ids.front();
}

// The mark goes before the last dot, but only when that dot comes after the last slash.
// "/archive.tar.gz" splits into "/archive.tar" and ".gz"; in "/a.b/notes" the dot is at index 2
// and the slash at 4, so there is no extension. 999 is the highest k a restore tries, as
// RestoreNames is 1000 and counting starts at 0.
TEST(TrashNames, RestoreCandidatesFollowTheSequence) {
  struct Case {
    std::string dest;
    int k;
    std::string want;
  } cases[] = {
      {"/docs/report.pdf", 0, "/docs/report.pdf"},
      {"/docs/report.pdf", 1, "/docs/report (restored).pdf"},
      {"/docs/report.pdf", 2, "/docs/report (restored 2).pdf"},
      {"/docs/report.pdf", 999, "/docs/report (restored 999).pdf"},
      {"/notes", 1, "/notes (restored)"},
      {"/a.b/notes", 1, "/a.b/notes (restored)"},  // a dot in a folder is no extension
      {"/archive.tar.gz", 1, "/archive.tar (restored).gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(restoreCandidate(c.dest, c.k), c.want) << c.dest << " " << c.k;
}

TEST(TrashNames, EntryIDs) {
  EXPECT_TRUE(validID("1800000000-abcDEF012345"));
  EXPECT_TRUE(validID("a-b"));
  EXPECT_FALSE(validID("ab"));
  // 65 is one past the longest id allowed; "ab" above is one short of the shortest.
  EXPECT_FALSE(validID(std::string(65, 'a')));
  EXPECT_FALSE(validID("../etc"));
  EXPECT_FALSE(validID("a_b"));
  const std::string s = secretSuffix();
  // The length does not tell which source was used: a present-day time in nanoseconds lies between
  // 36^11 (about 1.3e17) and 36^12 (about 4.7e18), so the base 36 fallback has 12 digits too.
  EXPECT_EQ(s.size(), 12u);
  EXPECT_TRUE(validID(s));
}

TEST(Trash, MoveWritesTheEntryAndRestoreFindsFreeNames) {
  FilesTmp t;
  t.put("docs/report.pdf", "first");
  auto space = t.space();
  ASSERT_TRUE(moveToTrash(space, "/docs/report.pdf", kNow));
  EXPECT_FALSE(fs::exists(t.at("docs/report.pdf")));
  const std::string id = onlyEntry(t);
  // The seconds of kNow come first in the folder's name, followed by the random suffix.
  EXPECT_TRUE(id.starts_with("1800000000-")) << id;
  // Compared as a whole string, so a change in field order fails here as well. The size is the 5
  // bytes of "first", and the path has lost its leading "/".
  EXPECT_EQ(t.read(".pelmora-trash/" + id + "/meta.json"),
            R"({"id":"","name":"report.pdf","path":"docs/report.pdf","dir":false,"size":5,"at":1800000000})");
  struct stat st {};
  ASSERT_EQ(::stat(t.at(".pelmora-trash/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(t.at(".pelmora-trash/" + id + "/meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new file took the name: the restore never replaces it.
  t.put("docs/report.pdf", "second");
  // The look-up finds the plain name taken at k = 0 and goes on to k = 1.
  auto back = restoreFromTrash(space, id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "/docs/report (restored).pdf");
  EXPECT_EQ(t.read("docs/report.pdf"), "second");
  EXPECT_EQ(t.read("docs/report (restored).pdf"), "first");
  EXPECT_FALSE(fs::exists(t.at(".pelmora-trash/" + id)));

  // The same once more.
  ASSERT_TRUE(moveToTrash(space, "/docs/report.pdf", kNow));
  t.put("docs/report.pdf", "third");
  // The file restored in the first round still holds "(restored)", so k = 0 and k = 1 are both
  // taken and k = 2 wins. What comes back is "second", the content that was moved this time.
  back = restoreFromTrash(space, onlyEntry(t));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "/docs/report (restored 2).pdf");
  EXPECT_EQ(t.read("docs/report (restored 2).pdf"), "second");

  // Gone already: not found, nothing else.
  auto again = restoreFromTrash(space, id);
  // The first restore removed the whole entry folder, so the look-up of its item fails with
  // not-exist before any name is tried.
  ASSERT_FALSE(again);
  EXPECT_TRUE(fsaccess::isNotExist(again.error())) << again.error().message();
}

// A link in the trash answered as restored with nothing restored, and
// stayed there for ever: the restore followed it from inside the trash,
// where a relative link leads nowhere. The link itself goes back.
TEST(Trash, LinksAreRestoredAsTheLinksTheyAre) {
  FilesTmp t;
  t.put("docs/target.txt", "t");
  fs::create_directories(t.at("folder"));
  // Relative targets on purpose: from inside the entry folder they resolve to other places, so a
  // restore that followed them would not find the item. "docs/none" leads nowhere even from its
  // own folder.
  const struct {
    std::string name, target;
  } cases[] = {{"docs/rel", "target.txt"}, {"docs/dir", "../folder"}, {"docs/none", "missing"}};
  auto space = t.space();
  for (const auto& c : cases) {
    fs::create_symlink(c.target, t.at(c.name));
    // Each goes in as the trash takes it; a link leading nowhere is put
    // there by hand, as an earlier version left it.
    if (!moveToTrash(space, "/" + c.name, kNow)) {
      const std::string id = "1800000000-byhand";
      fs::create_directories(t.at(".pelmora-trash/" + id));
      fs::rename(t.at(c.name), t.at(".pelmora-trash/" + id + "/item"));
      // Without "at" and "size": a restore uses only the name and the path.
      t.put(".pelmora-trash/" + id + "/meta.json", R"({"name":"none","path":")" + c.name + R"("})");
    }
    auto back = restoreFromTrash(space, onlyEntry(t));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, "/" + c.name);
    // is_symlink looks at the link itself, while exists would follow it and report "docs/none" as
    // absent.
    EXPECT_TRUE(fs::is_symlink(t.at(c.name))) << c.name;
    EXPECT_EQ(fs::read_symlink(t.at(c.name)), c.target) << c.name;
    // The entry folder must go with its item, also because onlyEntry expects a single entry in the
    // next round.
    EXPECT_TRUE(fs::is_empty(t.at(".pelmora-trash"))) << c.name;
  }
}

TEST(Trash, RestoreIntoARemovedParentMakesItAgain) {
  FilesTmp t;
  t.put("docs/report.pdf", "x");
  auto space = t.space();
  ASSERT_TRUE(moveToTrash(space, "/docs/report.pdf", kNow));
  fs::remove_all(t.at("docs"));
  auto back = restoreFromTrash(space, onlyEntry(t));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "/docs/report.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(t.at("docs").c_str(), &st), 0);
  // meta.json keeps no mode for the parents, so a folder made again gets the 0755 that the restore
  // passes, not the mode it had before.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Trash, AnEntryWithoutMetaListsAsUnknownAndRestoresUnderItsID) {
  FilesTmp t;
  t.put("a.txt", "12345678");
  auto space = t.space();
  ASSERT_TRUE(moveToTrash(space, "/a.txt", kNow));
  const std::string id = onlyEntry(t);
  fs::remove(t.at(".pelmora-trash/" + id + "/meta.json"));
  // Not entries: a file, a badly named folder.
  t.put(".pelmora-trash/stray-file", "");
  // The underscore is outside the characters validID accepts; the stray file above has a valid
  // name but is no folder, so each of the two listing checks is met once.
  fs::create_directories(t.at(".pelmora-trash/bad_name"));

  auto list = listTrash(space);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, id);
  const Entry e = readEntry(space, id).value_or(Entry{});
  EXPECT_EQ(e.ID, id);
  EXPECT_EQ(e.Name, "?");
  EXPECT_EQ(e.Path, "");
  EXPECT_EQ(e.At, 0);
  // With no meta.json the decoded size stays 0, and readEntry then takes the 8 bytes of the item.
  // It does so only for an item that is not a folder.
  EXPECT_EQ(e.Size, 8) << "the item's own size";

  auto back = restoreFromTrash(space, id);
  ASSERT_TRUE(back) << back.error().message();
  // Neither a path nor a name is known, so the destination is built from the id at the root of the
  // storage.
  EXPECT_EQ(*back, "/restored-" + id);
  EXPECT_EQ(t.read("restored-" + id), "12345678");
  EXPECT_FALSE(readEntry(space, id)) << "a listing goes on without an entry restored since it was listed";
}

// Each case reaches another step of choosing the destination. The first path is cleaned as an
// absolute one, so its ".." parts stop at the storage root and leave "/etc/x.txt" inside it. The
// second is reserved, so the stored name is used at the root. The third has no path and a reserved
// name, so only the id is left.
TEST(Trash, AStoredPathNamingReservedOrEscapingPlacesStayInside) {
  FilesTmp t;
  auto space = t.space();
  struct Case {
    std::string meta, want;
  } cases[] = {
      {R"({"name":"x.txt","path":"../../etc/x.txt"})", "/etc/x.txt"},
      {R"({"name":"x.txt","path":".pelmora-trash/x.txt"})", "/x.txt"},
      {R"({"name":".pelmora-tmp-1","path":""})", ""},
  };
  for (const Case& c : cases) {
    // A fresh suffix for each case keeps the ids apart, though all of them share the seconds "1".
    const std::string id = "1-" + secretSuffix();
    t.put(".pelmora-trash/" + id + "/item", "x");
    t.put(".pelmora-trash/" + id + "/meta.json", c.meta);
    auto back = restoreFromTrash(space, id);
    ASSERT_TRUE(back) << c.meta << ": " << back.error().message();
    EXPECT_EQ(*back, c.want.empty() ? "/restored-" + id : c.want) << c.meta;
    EXPECT_TRUE(fs::exists(t.at(back->substr(1)))) << c.meta;
  }
}

TEST(Trash, ListsNewestFirstAndAtMost5000) {
  FilesTmp t;
  for (int i = 0; i < 6000; ++i) {
    const std::string dir = t.at(".pelmora-trash/" + std::to_string(1000 + i) + "-abc").string();
    // No item is created, since the listing reads only the folder's name and its meta.json.
    fs::create_directories(dir);
    std::ofstream(dir + "/meta.json") << R"({"at":)" << 1000 + i << "}";
  }
  auto list = listTrash(t.space());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), MaxListed);
  // The walk stops at 5,000 entries before anything is sorted, so which of the 6,000 are kept
  // depends on the order the folder is read in. Only the order among those kept can be checked.
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].At, (*list)[i].At);

  FilesTmp empty;
  auto none = listTrash(empty.space());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no trash folder is an empty trash";
}

// The trash lies in the account's storage, so its SFTP session can plant
// any meta.json: one of 58 KB passed the old 64 KiB cap, and 5,000 of them
// full of "<" made one listing answer 1.7 GB. A description larger than
// MaxMeta is none of ours: its entry lists, restores and purges as one
// without meta.json.
TEST(Trash, ADescriptionPastTheCapIsAnEntryWithoutOne) {
  // The first two sizes sit on either side of the limit: 16,384 bytes are decoded, while 16,385
  // fill the read buffer, which is one byte longer than MaxMeta, and are refused.
  FilesTmp t;
  auto space = t.space();
  struct Case {
    size_t bytes;
    bool decoded;
  } cases[] = {{MaxMeta, true}, {MaxMeta + 1, false}, {58000, false}};
  for (const Case& c : cases) {
    const std::string id = "1700000000-" + std::to_string(c.bytes);
    const std::string meta = support::plantedMeta(c.bytes, 1700000000);
    ASSERT_EQ(meta.size(), c.bytes);
    support::plantEntry(t, "", id, meta);
    const Entry e = readEntry(space, id).value_or(Entry{});
    EXPECT_EQ(e.ID, id);
    EXPECT_EQ(e.Size, 5) << "the item's own size";
    if (c.decoded) {
      // The planted name must fill about half of the description: 16,384 / 2 - 64 is 8,128 bytes.
      EXPECT_GT(e.Name.size(), MaxMeta / 2 - 64) << c.bytes;
      EXPECT_EQ(e.Name.find_first_not_of('<'), std::string::npos) << c.bytes;
      EXPECT_EQ(e.At, 1700000000) << c.bytes;
      continue;
    }
    // Compared whole, a failure would print 58 KB of "<".
    EXPECT_TRUE(e.Name == "?" && e.Path.empty()) << c.bytes << ": " << e.Name.substr(0, 40);
    EXPECT_EQ(e.At, 0) << c.bytes;
    // The restore reads meta.json under the same limit, so the planted path is ignored and the
    // entry goes back under its id.
    auto back = restoreFromTrash(space, id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "/restored-" + id) << c.bytes;
  }
}

TEST(Trash, TreeSizeStopsAtTheBudget) {
  FilesTmp t;
  for (int i = 0; i < 12; ++i) t.put("big/f" + std::to_string(i), std::string(100, 'x'));
  t.put("big/sub/g", std::string(1000, 'y'));
  auto space = t.space();
  int64_t all = 1000;
  // The sub-folder takes a unit of the budget but adds no bytes of its own: 12 files, "sub" and
  // "g" make 14 units, and the sum is 1,200 + 1,000.
  EXPECT_EQ(treeSize(space, "/big", all), 12 * 100 + 1000);
  EXPECT_EQ(all, 1000 - 14) << "one unit per entry, the sub-folder included";

  int64_t small = 5;
  const int64_t partial = treeSize(space, "/big", small);
  EXPECT_EQ(small, 0);
  EXPECT_LE(partial, 4 * 100 + 1000) << "a lower bound over at most five entries";
  // At most one of the five units can go to the sub-folder, so at least four files are counted,
  // 400 bytes or more whatever the order. The largest sum, from "sub", "g" and three small files,
  // is 1,300 and stays under the upper bound.
  EXPECT_GE(partial, 4 * 100);

  int64_t none = 10;
  EXPECT_EQ(treeSize(space, "/missing", none), 0);
  // A plain file is answered from its own look-up, without a walk and without taking from the
  // budget.
  EXPECT_EQ(treeSize(space, "/big/f1", none), 100);
}

// The size of a trashed tree was read by paths, which stop at 4,096 bytes:
// a tree deeper than that (any client can make one) was counted short, its
// deepest files left out. It is walked by descriptors, a bounded number
// open at once.
TEST(Trash, TheSizeOfATreeDeeperThanAnyPathCountsEveryFile) {
  FilesTmp t;
  const std::string content(4096, 'z');
  // 20,000 levels stay well under the SizeBudget of 50,000, so the count is not cut short before
  // it reaches the file.
  support::makeDeepTree(t.root(), "deep", 20000, &content);
  auto space = t.space();
  support::DescriptorPeak peak;
  ASSERT_TRUE(moveToTrash(space, "/deep", kNow));
  // Covers the size walk and the rename together; the limit is tied to OpenLevels and not to the
  // depth of the tree.
  EXPECT_LT(peak.stop(), 2 * fsaccess::OpenLevels);
  const std::string id = onlyEntry(t);
  auto listed = listTrash(space);
  ASSERT_TRUE(listed && listed->size() == 1u);
  const Entry e = readEntry(space, listed->front().ID).value_or(Entry{});
  // Just the one file's bytes: the folders on the way down are not added.
  EXPECT_EQ(e.Size, 4096);
  EXPECT_TRUE(e.Dir);
  // The rename has to carry the tree over whole, with no level lost.
  EXPECT_EQ(support::deepTreeShape(t.at(".pelmora-trash/" + id), "item").levels, 20000);
  // Removal must cope with the same depth as the size walk.
  EXPECT_TRUE(removeEntry(space, id));
}

// A home tree with the PurgeOptions that point at it. The options refer to files under "home", so
// the fixture has to outlive the purge that uses them.
struct PurgeFixture {
  FilesTmp home;
  PurgeOptions options(std::set<std::string> noUser = {}) {
    PurgeOptions o;
    o.homeRoot = home.root().string();
    // The set is copied into the function, because the parameter is gone once options() returns.
    o.lookupUser = [noUser](const std::string& n) -> Result<std::optional<linuxuser::PasswdEntry>> {
      // A successful look-up that found nobody, which differs from a failed one; PurgeTrash skips
      // the account in both cases and reports no error.
      if (noUser.contains(n)) return std::optional<linuxuser::PasswdEntry>();
      return std::optional<linuxuser::PasswdEntry>(
          linuxuser::PasswdEntry{.name = n, .uid = 4242, .gid = 4243, .comment = "", .home = ""});
    };
    o.runAs = [](int64_t uid, int64_t gid, const std::function<Status()>& work) -> Status {
      // The uid and gid differ by one, so passing them in the wrong order would be noticed.
      EXPECT_EQ(uid, 4242);
      EXPECT_EQ(gid, 4243);
      return work();
    };
    o.now = [] { return kNow; };
    return o;
  }
  // Plants an entry straight into an account's storage. Without a time no meta.json is written, so
  // the entry's time reads as 0 and the purge leaves it alone.
  void entry(const std::string& account, const std::string& id, std::optional<int64_t> at) {
    const std::string base = account + "/storage/.pelmora-trash/" + id;
    home.put(base + "/item", "x");
    if (at) home.put(base + "/meta.json", R"({"at":)" + std::to_string(*at) + "}");
  }
  bool has(const std::string& account, const std::string& id) {
    return fs::exists(home.at(account + "/storage/.pelmora-trash/" + id));
  }
};

TEST(TrashPurge, RemovesOnlyWhatIsOlderThanTheWindow) {
  PurgeFixture f;
  const int64_t now = 1'800'000'000;
  // The hours in the ids are for the reader only: the age is taken from "at" in meta.json, here
  // 90,000 seconds against a window of 86,400.
  f.entry("acme1", "old-25h", now - 25 * 3600);
  f.entry("acme1", "new-23h", now - 23 * 3600);
  f.entry("acme1", "exactly-24h", now - 24 * 3600);
  f.entry("acme1", "no-meta", std::nullopt);  // never purged
  f.entry("acme2", "old2-25h", now - 25 * 3600);
  // "gone" has no Linux user and must be passed over without setting err.
  auto r = PurgeTrash(std::chrono::hours(24), {"acme1", "acme2", "gone"}, f.options({"gone"}));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(f.has("acme1", "old-25h"));
  EXPECT_TRUE(f.has("acme1", "new-23h"));
  // An age of 86,400 is not greater than the window of 86,400, so the entry stays for now.
  EXPECT_TRUE(f.has("acme1", "exactly-24h")) << "the age must be strictly greater";
  EXPECT_TRUE(f.has("acme1", "no-meta"));
  EXPECT_FALSE(f.has("acme2", "old2-25h"));
}

TEST(TrashPurge, ARefusedIdentityDoesNotStopTheOthers) {
  PurgeFixture f;
  const int64_t now = 1'800'000'000;
  f.entry("a1", "old-a1", now - 3 * 86400);
  f.entry("a2", "old-a2", now - 3 * 86400);
  f.entry("a3", "old-a3", now - 3 * 86400);
  PurgeOptions o = f.options();
  int calls = 0;
  // A copy taken before runAs is replaced; calling o.runAs from inside its own replacement would
  // recurse without end.
  auto inner = o.runAs;
  o.runAs = [&](int64_t uid, int64_t gid, const std::function<Status()>& work) -> Status {
    // Accounts are handled in the order given, so the second call belongs to "a2". Its work is not
    // run, and its entry must still be there afterwards.
    if (++calls == 2) return fail("refusing to run as root or an invalid identity");
    return inner(uid, gid, work);
  };
  auto r = PurgeTrash(std::chrono::hours(24), {"a1", "a2", "a3"}, o);
  ASSERT_TRUE(r.err);
  // The error is wrapped with the account's name, which tells the caller whose switch was refused.
  EXPECT_NE(r.err->message().find("a2"), std::string::npos) << r.err->message();
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(f.has("a1", "old-a1"));
  EXPECT_TRUE(f.has("a2", "old-a2"));
  EXPECT_FALSE(f.has("a3", "old-a3"));
}

// The list that trash/empty and the nightly purge go by held every entry's
// description (5,000 planted ones of 58 KB: 290 MB). It holds ids and
// times; the planted entries have none, so they are never purged, and the
// old entry among them still is.
TEST(TrashPurge, APlantedTrashIsListedWithoutItsDescriptions) {
  PurgeFixture f;
  const int64_t now = 1'800'000'000;
  // Each description is 58,000 bytes, past MaxMeta, so the time inside it is not read. The
  // three-day-old seconds in the folder's name do not count as a time either.
  for (int i = 0; i < 500; ++i)
    support::plantEntry(f.home, "acme1/storage", std::to_string(now - 86400 * 3) + "-p" + std::to_string(i),
                        support::plantedMeta(58000, now - 86400 * 3));
  f.entry("acme1", "old-25h", now - 25 * 3600);
  auto space = fsaccess::Open(f.home.at("acme1/storage").string(), false, -1, -1);
  ASSERT_TRUE(space) << space.error().message();

  const uint64_t before = support::liveHeapBytes();
  auto list = listTrash(*space);
  // Measured while the list is still alive, so the difference is what it holds and not what
  // reading it took for a moment.
  const uint64_t held = support::liveHeapBytes() - before;
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 501u);
  // About 2,090 bytes for each entry, plenty for an id and a time, while 500 descriptions of
  // 58,000 bytes would come to 29 MB.
  EXPECT_LT(held, 1u << 20) << "heap bytes the list of 501 entries holds";

  auto r = PurgeTrash(std::chrono::hours(24), {"acme1"}, f.options());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(f.has("acme1", "old-25h"));
  EXPECT_TRUE(f.has("acme1", std::to_string(now - 86400 * 3) + "-p0"));
}

// Guards the check-then-rename fault: a file made between the restore's
// look-up and its rename must never be replaced.
TEST(Trash, ARestoreRacingANewFileNeverReplacesIt) {
  FilesTmp t;
  auto space = t.space();
  fs::create_directories(t.at("docs"));
  // Which side wins is up to the scheduler, so the race is repeated and both outcomes are
  // accepted, each with its own checks.
  for (int round = 0; round < 200; ++round) {
    t.put("docs/report.pdf", "old");
    ASSERT_TRUE(moveToTrash(space, "/docs/report.pdf", kNow));
    const std::string id = onlyEntry(t);
    std::atomic<bool> go{false};
    // Not atomic: the thread writes it and the test reads it only after join, which orders the
    // two.
    bool created = false;
    std::thread maker([&] {
      // Spins instead of sleeping, so that the file is made as close as possible to the restore.
      while (!go.load()) {
      }
      // O_EXCL keeps this side from opening a file the restore has just put back; the open then
      // fails and "created" stays false.
      int fd = ::open(t.at("docs/report.pdf").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        created = ::write(fd, "new", 3) == 3;
        ::close(fd);
      }
    });
    go = true;
    auto back = restoreFromTrash(space, id);
    maker.join();
    ASSERT_TRUE(back) << back.error().message();
    if (created) {
      EXPECT_EQ(t.read("docs/report.pdf"), "new") << "round " << round;
      // Whether the look-up saw the new file or the rename was refused because of it, the restore
      // moves on to k = 1.
      EXPECT_EQ(*back, "/docs/report (restored).pdf");
      EXPECT_EQ(t.read("docs/report (restored).pdf"), "old");
    } else {
      EXPECT_EQ(*back, "/docs/report.pdf");
      EXPECT_EQ(t.read("docs/report.pdf"), "old");
    }
    // Both names must be free again, or the next round would end at "(restored 2)" when the new
    // file comes first.
    fs::remove_all(t.at("docs"));
    fs::create_directories(t.at("docs"));
  }
}

}  // namespace
}  // namespace pelmora::trash
