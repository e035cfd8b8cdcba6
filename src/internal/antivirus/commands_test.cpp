/*
 * Runs StatusReport and ScanReport against a fake clamd whose socket lies in a scratch folder,
 * with account trees built on disk next to it. The fake decides each verdict from the payload it
 * receives, so what a file holds settles whether it counts as scanned, skipped or infected. The
 * fake has to exist before a scan that should succeed, because ScanReport checks for the socket
 * first. The swap tests change the tree from the fake's connection callback, which places the
 * change after a folder was listed but before its later entries are opened.
 */
#include "internal/antivirus/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/clamd_fake.h"
#include "support/scratch.h"

namespace pelmora::antivirus {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kMarker = "EVIL";

// Infected when the stream holds the marker, too large past 1,000 bytes.
support::FakeClamdOptions judging(std::function<void(int)> onConnection = {}) {
  // Size is judged before content: a payload of 1,001 bytes is refused even if it holds the
  // marker, while one of exactly 1,000 is still searched. The s suffix keeps the closing NUL in
  // each answer, which a plain literal would lose.
  return {.answerFor =
              [](const std::string& payload) {
                if (payload.size() > 1000) return "INSTREAM size limit exceeded. ERROR\0"s;
                if (payload.find(kMarker) != std::string::npos) return "stream: Test.Evil FOUND\0"s;
                return "stream: OK\0"s;
              },
          .onConnection = std::move(onConnection)};
}

struct Counts {
  int64_t scanned, skipped;
  std::vector<std::pair<std::string, std::string>> infected;  // path, signature
};

// Keeps the infected files in the order reported, so comparing the vector also checks the order of
// the walk. The keys are dereferenced without a check: a report lacking one breaks the test here.
Counts countsOf(const Report& r) {
  Counts c{};
  EXPECT_EQ(r.items.size(), 1u);
  const auto& f = r.items.at(0).as<json::Fields>();
  c.scanned = f.find("scanned")->as<int64_t>();
  c.skipped = f.find("skipped")->as<int64_t>();
  for (const auto& v : f.find("infected")->as<json::Array>()) {
    const auto& rec = v.as<json::Record>();
    c.infected.emplace_back(rec.find("path")->as<std::string>(), rec.find("signature")->as<std::string>());
  }
  return c;
}

class AntivirusCommands : public testing::Test {
 protected:
  // Beside home, not under it, so a scan of every account never lists the socket as an entry.
  std::string sock() const { return (tmp.root() / "clamd.sock").string(); }
  std::string home() const { return (tmp.root() / "home").string(); }
  std::string storage(const std::string& account) const { return home() + "/" + account + "/storage"; }
  ScanRequest req(std::string account = "") const {
    return {.socket = sock(), .home = home(), .account = std::move(account)};
  }
  support::Scratch tmp;
};

TEST_F(AntivirusCommands, Status) {
  auto off = StatusReport(sock());
  ASSERT_TRUE(off);
  EXPECT_EQ(off->text, "active: false");
  EXPECT_FALSE(off->items.at(0).as<json::Fields>().find("active")->as<bool>());
  support::FakeClamd fake(sock());
  auto on = StatusReport(sock());
  ASSERT_TRUE(on);
  EXPECT_EQ(on->text, "active: true");
  EXPECT_TRUE(on->items.at(0).as<json::Fields>().find("active")->as<bool>());
}

// The daemon is checked before the name: "Bad" without a daemon gives antivirus_unavailable, and
// invalid_username only once the fake is up.
TEST_F(AntivirusCommands, RefusalsComeInOrder) {
  struct Case {
    const char* label;
    bool daemon;
    std::string account;
    std::string key;  // "" for success
  };
  for (const Case& c : {Case{"no daemon, bad name", false, "Bad", "antivirus_unavailable"},
                        Case{"no daemon, all", false, "", "antivirus_unavailable"},
                        Case{"bad name", true, "Bad", "invalid_username"},
                        Case{"too short", true, "ab", "invalid_username"},
                        Case{"a path", true, "../root", "invalid_username"},
                        Case{"no such storage", true, "nobody1", ""}}) {
    SCOPED_TRACE(c.label);
    // Optional, so that a case can run with no socket at all; declared inside the loop, so no case
    // inherits the fake of the one before.
    std::optional<support::FakeClamd> fake;
    if (c.daemon) fake.emplace(sock());
    auto r = ScanReport(req(c.account));
    if (c.key.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Nothing was put under home, yet a valid name without a storage is a success with zero
      // counts, not a failure.
      EXPECT_EQ(r->text, "0 scanned, 0 skipped, 0 infected\n");
      auto counts = countsOf(*r);
      EXPECT_EQ(counts.scanned, 0);
      EXPECT_TRUE(counts.infected.empty());
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->key, c.key);
    EXPECT_EQ(r.error().app()->code, c.key == "invalid_username" ? "validation_error" : "conflict");
  }
}

TEST_F(AntivirusCommands, WalksOneStorage) {
  const std::string s = "home/acme1/storage/";
  tmp.put(s + "b/z.txt", "clean");
  tmp.put(s + "b/evil.bin", "xxEVILxx");
  tmp.put(s + "a.txt", "clean");
  tmp.put(s + "big.iso", std::string(5000, 'x'));
  tmp.put(s + "c/d/deep", "EVIL");
  tmp.put(s + "empty", "");
  tmp.put("outside/secret", "EVIL outside");
  // Links are listed as neither folder nor regular file, so the walk drops both without opening
  // them or counting them as skipped.
  fs::create_symlink(tmp.at("outside/secret"), tmp.at(s + "link-to-file"));
  fs::create_symlink(tmp.at("outside"), tmp.at(s + "link-to-folder"));
  ASSERT_EQ(::mkfifo(tmp.at(s + "pipe").c_str(), 0644), 0);
  // Another account's storage is not this scan's.
  tmp.put("home/other1/storage/x", "EVIL");

  support::FakeClamd fake(sock(), judging());
  auto r = ScanReport(req("acme1"));
  ASSERT_TRUE(r) << r.error().message();
  auto c = countsOf(*r);
  EXPECT_EQ(c.scanned, 5);  // a.txt, b/evil.bin, b/z.txt, c/d/deep, empty
  EXPECT_EQ(c.skipped, 1);  // big.iso, refused as too large
  const std::string abs = storage("acme1");
  // "b" sorts before "big.iso" and is entered where it comes, so its files precede those of "c".
  EXPECT_EQ(c.infected, (std::vector<std::pair<std::string, std::string>>{{abs + "/b/evil.bin", "Test.Evil"},
                                                                          {abs + "/c/d/deep", "Test.Evil"}}));
  EXPECT_EQ(r->text, "5 scanned, 1 skipped, 2 infected\n" + abs + "/b/evil.bin\tTest.Evil\n" + abs +
                         "/c/d/deep\tTest.Evil");
  // Five scanned files plus big.iso, which has to be streamed before it can be refused. The links
  // and the pipe never lead to a connection.
  EXPECT_EQ(fake.connections(), 6);
}

TEST_F(AntivirusCommands, EveryStorageInByteOrder) {
  tmp.put("home/bbb2/storage/f", "EVIL");
  tmp.put("home/aaa1/storage/f", "EVIL");
  // No folder named storage here, and the next entry is no folder at all: openStorage gives back
  // an invalid descriptor for both and the scan moves on.
  tmp.put("home/ccc3/notstorage/f", "EVIL");
  tmp.put("home/plainfile", "EVIL");
  tmp.put("elsewhere/storage/f", "EVIL");
  // A storage that is a link, and an account folder that is one: passed over.
  fs::create_directories(tmp.at("home/ddd4"));
  fs::create_symlink(tmp.at("elsewhere/storage"), tmp.at("home/ddd4/storage"));
  fs::create_symlink(tmp.at("elsewhere"), tmp.at("home/eee5"));

  support::FakeClamd fake(sock(), judging());
  auto r = ScanReport(req());
  ASSERT_TRUE(r) << r.error().message();
  auto c = countsOf(*r);
  EXPECT_EQ(c.scanned, 2);
  EXPECT_EQ(c.skipped, 0);
  EXPECT_EQ(c.infected, (std::vector<std::pair<std::string, std::string>>{
                            {storage("aaa1") + "/f", "Test.Evil"}, {storage("bbb2") + "/f", "Test.Evil"}}));
}

// Fault guarded: a folder swapped for a link between the listing and its
// opening got a file outside the storage scanned and named in the answer.
TEST_F(AntivirusCommands, FolderSwappedForALinkDuringTheWalk) {
  const std::string s = "home/acme1/storage/";
  tmp.put(s + "a", "clean");
  tmp.put(s + "b/inner", "clean");
  tmp.put("outside/secret", "EVIL");
  // While "a" is scanned (the root already listed), "b" becomes a link out.
  support::FakeClamd fake(sock(), judging([&](int nth) {
                            // Only the first connection makes the swap; "a" sorts first, so that
                            // is the one scanning it.
                            if (nth != 1) return;
                            fs::rename(tmp.at(s + "b"), tmp.at("b-moved"));
                            fs::create_symlink(tmp.at("outside"), tmp.at(s + "b"));
                          }));
  auto r = ScanReport(req("acme1"));
  ASSERT_TRUE(r) << r.error().message();
  auto c = countsOf(*r);
  // Opening "b" with O_NOFOLLOW fails on the link, and a folder that cannot be opened adds to
  // neither count.
  EXPECT_EQ(c.scanned, 1);
  EXPECT_EQ(c.skipped, 0);
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(c.infected.empty()) << c.infected.front().first;
  EXPECT_EQ(fake.connections(), 1);
}

// Fault guarded: a pipe swapped in after the type check blocked the command
// on its opening; a link swapped in for a file is not followed either.
TEST_F(AntivirusCommands, FileSwappedForAPipeOrALinkDuringTheWalk) {
  const std::string s = "home/acme1/storage/";
  tmp.put(s + "a", "clean");
  tmp.put(s + "b", "clean");
  tmp.put(s + "c", "clean");
  tmp.put("outside/secret", "EVIL");
  support::FakeClamd fake(sock(), judging([&](int nth) {
                            if (nth != 1) return;
                            fs::remove(tmp.at(s + "b"));
                            // On failure this leaves only the callback, not the test, which
                            // carries on with its scan.
                            ASSERT_EQ(::mkfifo(tmp.at(s + "b").c_str(), 0644), 0);
                            fs::remove(tmp.at(s + "c"));
                            fs::create_symlink(tmp.at("outside/secret"), tmp.at(s + "c"));
                          }));
  auto r = ScanReport(req("acme1"));
  ASSERT_TRUE(r) << r.error().message();
  auto c = countsOf(*r);
  EXPECT_EQ(c.scanned, 1);
  // The pipe opens without waiting and is dropped once fstat shows it is not a regular file; the
  // link fails with ELOOP, the one open error that is not counted as skipped.
  EXPECT_EQ(c.skipped, 0);
  EXPECT_TRUE(c.infected.empty());
}

// Deeper than the walk keeps descriptors for: the folders given back are
// reached again by "..", and what comes after the deep branch is scanned.
TEST_F(AntivirusCommands, TreeDeeperThanTheOpenLevels) {
  std::string rel = "home/acme1/storage";
  std::vector<std::string> levels;
  // With the storage itself that makes 81 levels against 64 kept open, so at the bottom the top 17
  // have given their descriptors back.
  for (int i = 0; i < 80; i++) {
    rel += "/d";
    levels.push_back(rel);
  }
  tmp.put(rel + "/bottom", "EVIL");
  for (const auto& l : levels) tmp.put(l + "/z", "clean");  // after "d" in byte order
  support::FakeClamd fake(sock(), judging());
  auto r = ScanReport(req("acme1"));
  ASSERT_TRUE(r) << r.error().message();
  auto c = countsOf(*r);
  // 80 "z" files and "bottom". A climb by ".." that failed would lose the "z" of the levels above
  // it and lower this count.
  EXPECT_EQ(c.scanned, 81);
  ASSERT_EQ(c.infected.size(), 1u);
  EXPECT_EQ(c.infected[0].first, tmp.at(rel + "/bottom").string());
}

}  // namespace
}  // namespace pelmora::antivirus
