// The updater on scratch folders: the version rules, the signature, the
// unpacking and copying steps, and whole installations against a release
// service played by a map of URLs.
#include "core/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "support/fakes/fake_runner.h"
#include "support/gateway/files_tmp.h"
#include "support/release_files.h"

namespace pelmora::selfupdate {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// set-id and sticky bits beside the permission bits, so a tool left at 04755 would differ from the
// 0755 a test expects. If lstat fails, the expectation is recorded and the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the bytes unchanged. A file that can't be opened reads as an empty string, so comparing
// with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SelfUpdateVersions, CompareAndMinFrom) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Text order would put "0.3.24" before "0.3.3"; as numbers 24 > 3 gives 1. In "1.0.0-beta" the
  // third part is "0-beta", which is not a number and so counts as 0, equal to 1.0.0. For "0.10.0"
  // against "0.9.99" the second part decides (10 > 9) before the third is looked at.
  for (const Case& c : std::vector<Case>{{"0.3.24", "0.3.3", 1},
                                         {"0.3.3", "0.3.24", -1},
                                         {"1.2", "1.2.0", 0},
                                         {"1.2.0.9", "1.2.0", 0},
                                         {"0.3.x", "0.3.0", 0},
                                         {"1.0.0-beta", "1.0.0", 0},
                                         {"2", "1.9.9", 1},
                                         {"", "0.0.0", 0},
                                         {"0.10.0", "0.9.99", 1}})
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;

  struct MinCase {
    const char* minFrom;
    const char* running;
    bool ok;
  };
  // The bound is inclusive: 0.3.20 may update when MinFrom is 0.3.20, 0.3.19 may not. An empty
  // MinFrom sets no bound.
  for (const MinCase& c : std::vector<MinCase>{
           {"", "0.0.1", true}, {"0.3.20", "0.3.20", true}, {"0.3.20", "0.3.21", true}, {"0.3.20", "0.3.19", false}}) {
    auto got = checkMinFrom({.Version = "0.4.0", .MinFrom = c.minFrom}, c.running);
    EXPECT_EQ(got.has_value(), c.ok) << c.minFrom << " from " << c.running;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "version " + std::string(c.running) +
                                           " cannot update directly to 0.4.0: update to " + c.minFrom +
                                           " (or later) first");
    }
  }
}

TEST(SelfUpdateVerify, SignaturesAndVersions) {
  support::SigningKey key, other;
  // Verify is given the hex digest and not the archive, so a hash of any text serves here.
  const std::string digest = secret::Hash("archive");
  const std::string good = key.signatureFile("pelmora", "0.3.25", digest);
  const std::string notMatching = "the release signature does not match any trusted key";
  const std::string invalid = "the release signature is not a valid ed25519 signature";
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string version, sig;
    std::string error;  // empty: verifies
  };
  // The malformed versions are paired with a signature made for 0.3.25, which could not match them
  // either; the expected text is the version one, so the form of the version has to be judged
  // before the keys are tried. An empty key list refuses and does not let everything through. The
  // 63-byte value is proper base64 but one byte short of a signature, so it counts as invalid and
  // not as unmatched.
  const std::vector<Case> cases = {
      {"good", {key.publicKey()}, "0.3.25", good, ""},
      {"white space around", {key.publicKey()}, "0.3.25", "  \n" + good + "\r\n", ""},
      {"a later key of the list", {other.publicKey(), key.publicKey()}, "0.3.25", good, ""},
      {"a key of the wrong length is skipped", {std::string(31, 'k'), key.publicKey()}, "0.3.25", good, ""},
      {"another key", {other.publicKey()}, "0.3.25", good, notMatching},
      {"no keys", {}, "0.3.25", good, notMatching},
      {"signed for another version",
       {key.publicKey()},
       "0.3.26",
       key.signatureFile("pelmora", "0.3.25", digest),
       notMatching},
      {"another product", {key.publicKey()}, "0.3.25", key.signatureFile("other", "0.3.25", digest), notMatching},
      {"wrong length", {key.publicKey()}, "0.3.25", secret::EncodeStdBase64(std::string(63, 's')), invalid},
      {"bad base64", {key.publicKey()}, "0.3.25", "not*base64", invalid},
      {"empty", {key.publicKey()}, "0.3.25", "", invalid},
      {"two parts", {key.publicKey()}, "1.0", good, "release version \"1.0\" is not a plain X.Y.Z"},
      {"a suffix", {key.publicKey()}, "1.0.0-beta", good, "release version \"1.0.0-beta\" is not a plain X.Y.Z"},
      {"empty part", {key.publicKey()}, "1..0", good, "release version \"1..0\" is not a plain X.Y.Z"},
  };
  for (const Case& c : cases) {
    auto got = Verify(c.keys, "pelmora", c.version, digest, c.sig);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
  // The last line ends with a newline too. The signer has to sign exactly these bytes, so any
  // change to the separators or the order makes every existing signature fail.
  EXPECT_EQ(signedMessage("pelmora", "0.3.25", "ab"), "tarnvale-release-v1\npelmora\n0.3.25\nab\n");
  EXPECT_EQ(SignatureTag.size(), 19u);
}

TEST(SelfUpdateVerify, TrustedKeysSkipWhatIsNotAKey) {
  support::SigningKey a, b;
  // Between the two real keys stand entries that must drop out without ending the parse: "short"
  // decodes cleanly, but to 5 bytes and not 32. The survivors keep the order of the list.
  auto keys =
      trustedKeys(a.publicKeyBase64() + ", junk," + secret::EncodeStdBase64("short") + "," + b.publicKeyBase64());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], a.publicKey());
  EXPECT_EQ(keys[1], b.publicKey());
  EXPECT_TRUE(trustedKeys("").empty());
}

TEST(SelfUpdateChecksum, FirstWordLowerCase) {
  EXPECT_EQ(expectedDigest("ABCDEF01  pelmora-0.3.25.zip\n"), "abcdef01");
  EXPECT_EQ(expectedDigest("\n\t abc\n"), "abc");
  // A blank checksum file gives an empty digest and no error, so the caller's comparison has to
  // refuse it; the installation test with a checksum of white space only covers that.
  EXPECT_EQ(expectedDigest(" \n\t "), "");
  EXPECT_EQ(expectedDigest("ab\u00a0cd"), "ab") << "Unicode white space ends the word";
  // In UTF-8 the no-break space is the bytes C2 A0 and this letter is C3 A0. A byte-wise test that
  // took A0 for white space would cut the letter in half, so the text has to be read character by
  // character.
  EXPECT_EQ(expectedDigest("\u00e0b c"), "\u00e0b") << "a character is never split";
  EXPECT_EQ(expectedDigest(""), "");
}

TEST(SelfUpdateExtract, EntriesStayInsideAndLoseSpecialBits) {
  support::FilesTmp tmp;
  const fs::path target = tmp.at("x");
  fs::create_directory(target);
  // Cleaning treats each name as if the target were the root: "../../etc/passwd" becomes
  // "/etc/passwd" and lands at x/etc/passwd, "/abs/file" at x/abs/file, and "a/./b//c" at x/a/b/c.
  // Such names are brought inside, not refused.
  std::string zip = support::ReleaseZip()
                        .file("../../etc/passwd", "evil")
                        .file("/abs/file", "abs")
                        .file("bin/tool", "run", 04755)
                        .file("plain", "p", 0600)
                        .dir("empty")
                        .file("a/./b//c", "deep")
                        .bytes();
  ASSERT_TRUE(extractZip(zip, target));
  EXPECT_EQ(slurp(target / "etc/passwd"), "evil");
  EXPECT_EQ(slurp(target / "abs/file"), "abs");
  EXPECT_EQ(modeOf(target / "bin/tool"), 0755u) << "the set-uid bit is dropped";
  EXPECT_EQ(modeOf(target / "plain"), 0600u);
  // The zip has no entry for "bin" itself; the folder is made as the parent of bin/tool and still
  // has to get 0755.
  EXPECT_EQ(modeOf(target / "bin"), 0755u);
  EXPECT_EQ(modeOf(target / "empty"), 0755u);
  EXPECT_EQ(slurp(target / "a/b/c"), "deep");
  // nothing beside the target
  std::vector<std::string> outside;
  // This lists one level, the folder that holds the target. Where the climbing entry really went
  // is settled by reading etc/passwd inside the target above.
  for (const auto& e : fs::directory_iterator(tmp.root())) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"x"});

  // a link entry is refused, and what follows it never goes through it
  const fs::path t2 = tmp.at("y");
  fs::create_directory(t2);
  fs::create_directory(tmp.at("elsewhere"));
  // The link comes first and the second entry's path runs through it. Had the link been created,
  // writing webapp/up/x would have put the file into "elsewhere", outside the target.
  zip = support::ReleaseZip().link("webapp/up", tmp.at("elsewhere").string()).file("webapp/up/x", "x").bytes();
  auto got = extractZip(zip, t2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "entry \"webapp/up\" is neither a file nor a folder");
  EXPECT_TRUE(fs::is_empty(tmp.at("elsewhere")));
  EXPECT_FALSE(fs::is_symlink(t2 / "webapp/up"));

  EXPECT_FALSE(extractZip("not a zip at all", tmp.at("x")));
}

TEST(SelfUpdateSync, ExistingFoldersKeepOwnerAndModeFilesAreReplaced) {
  support::FilesTmp tmp;
  const fs::path src = tmp.at("src"), dest = tmp.at("dest");
  tmp.put("src/index.php", "new index");
  // The release also carries the sessions folder, so the walk does enter the one already in dest;
  // otherwise its kept owner and mode would prove nothing.
  tmp.put("src/admin/sessions/stray", "from the release");
  tmp.put("src/fresh/deep/f.js", "js");
  tmp.put("src/open.php", "o");
  tmp.put("src/linked.php", "new linked");
  ::chmod(src.c_str(), 0755);
  ::chmod(tmp.at("src/open.php").c_str(), 0777);
  ::chmod(tmp.at("src/index.php").c_str(), 04755);
  tmp.put("dest/index.php", "old index");
  tmp.put("dest/only-here.php", "kept");
  tmp.put("dest/admin/sessions/sess_1", "session");
  ::chmod(tmp.at("dest/admin/sessions").c_str(), 0700);
  // Changing the owner takes root, so this test has to run as root. The ids differ from 0, so a
  // sync that handed existing folders to root would show.
  ASSERT_EQ(::chown(tmp.at("dest/admin/sessions").c_str(), 4242, 4343), 0);
  tmp.put("victim", "untouched");
  fs::create_symlink(tmp.at("victim"), dest / "linked.php");

  ASSERT_TRUE(syncDir(src, dest));
  EXPECT_EQ(slurp(dest / "index.php"), "new index");
  // 04755 in the source arrives as 0755: only permission bits are carried over, so set-uid is
  // lost.
  EXPECT_EQ(modeOf(dest / "index.php"), 0755u);
  // 0777 less group and other write (022) is 0755.
  EXPECT_EQ(modeOf(dest / "open.php"), 0755u) << "no group or other write";
  EXPECT_EQ(slurp(dest / "only-here.php"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.at("dest/admin/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(slurp(dest / "admin/sessions/sess_1"), "session");
  // Both "fresh" and "fresh/deep" are missing in dest. The inner one is checked, which shows that
  // the mode and owner rule holds below the first created level.
  ASSERT_EQ(::stat((dest / "fresh/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_FALSE(fs::is_symlink(dest / "linked.php"));
  // Together with the next check this tells replacing from following: a write through the link
  // would have changed "victim" and left the link standing.
  EXPECT_EQ(slurp(dest / "linked.php"), "new linked");
  EXPECT_EQ(slurp(tmp.at("victim")), "untouched");
  // nothing half-written left beside the files
  for (const auto& e : fs::recursive_directory_iterator(dest))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // a file where the release has a folder stops the walk
  tmp.put("dest2/fresh", "a file");
  // The source has "fresh" as a folder where dest2 has a plain file. The file is not removed to
  // make way; the sync reports failure.
  EXPECT_FALSE(syncDir(src, tmp.at("dest2")));
}

TEST(SelfUpdateFiles, CopySwapAndPrune) {
  support::FilesTmp tmp;
  tmp.put("bin/pelmora", "old");
  ::chmod(tmp.at("bin/pelmora").c_str(), 0755);
  ASSERT_TRUE(copyFile(tmp.at("bin/pelmora"), tmp.at("bin/pelmora.bak-0.3.24")));
  EXPECT_EQ(slurp(tmp.at("bin/pelmora.bak-0.3.24")), "old");
  EXPECT_EQ(modeOf(tmp.at("bin/pelmora.bak-0.3.24")), 0755u);
  // an existing copy is truncated and keeps its mode; a link is refused
  tmp.put("bin/other", "much longer content");
  ::chmod(tmp.at("bin/other").c_str(), 0700);
  // The new content is shorter than the old, so a leftover tail would show in the comparison. The
  // mode stays 0700 although the source has 0755, because a copy that already stood keeps its own.
  ASSERT_TRUE(copyFile(tmp.at("bin/pelmora"), tmp.at("bin/other")));
  EXPECT_EQ(slurp(tmp.at("bin/other")), "old");
  EXPECT_EQ(modeOf(tmp.at("bin/other")), 0700u);
  tmp.put("target", "t");
  fs::create_symlink(tmp.at("target"), tmp.at("bin/pelmora.bak-link"));
  EXPECT_FALSE(copyFile(tmp.at("bin/pelmora"), tmp.at("bin/pelmora.bak-link")));
  EXPECT_EQ(slurp(tmp.at("target")), "t");

  tmp.put("new/pelmora", "new");
  ::chmod(tmp.at("new/pelmora").c_str(), 0600);
  // The source is 0600 on purpose: the installed executable gets a fixed 0755, whatever bits the
  // unpacked file carries.
  ASSERT_TRUE(swapBinary(tmp.at("new/pelmora"), tmp.at("bin/pelmora")));
  EXPECT_EQ(slurp(tmp.at("bin/pelmora")), "new");
  EXPECT_EQ(modeOf(tmp.at("bin/pelmora")), 0755u);

  tmp.put("bin/pelmora.bak-0.3.20", "stale");
  // The name fits the backup pattern, but a folder is not a file and must survive the pruning. The
  // link pelmora.bak-link made above fits as well and is gone from the final list.
  fs::create_directory(tmp.at("bin/pelmora.bak-dir"));
  pruneBackups(tmp.at("bin/pelmora"), tmp.at("bin/pelmora.bak-0.3.24"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.at("bin"))) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other", "pelmora", "pelmora.bak-0.3.24", "pelmora.bak-dir"}));
}

TEST(SelfUpdateFiles, MkdirAllModeIgnoresTheUmask) {
  support::FilesTmp tmp;
  // With a umask of 077 a plain mkdir with 0755 would give 0700. The umask belongs to the whole
  // process, so it is put back before the first assertion can leave the test and pass it on to
  // later ones.
  const mode_t old = ::umask(077);
  auto made = mkdirAllMode(tmp.at("a/b/c"), 0755);
  ::umask(old);
  ASSERT_TRUE(made);
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(tmp.at(p)), 0755u) << p;
  ::chmod(tmp.at("a").c_str(), 0711);
  // "a" is only passed through on the way to "a/d", and its 0711 must not be reset to the
  // requested mode.
  ASSERT_TRUE(mkdirAllMode(tmp.at("a/d"), 0755));
  EXPECT_EQ(modeOf(tmp.at("a")), 0711u) << "a folder that exists is left alone";
}

// A whole installation: the service is a map of URLs, db migrate a fake.
// The zip's bytes up to the skip+1-th occurrence of marker, plus keep bytes
// past it.
std::string cutZip(const std::string& zip, std::string_view marker, int skip, size_t keep) {
  size_t at = zip.find(marker);
  // Each search starts one byte past the last hit, or it would find the same marker again. The
  // loop stops on npos because npos + 1 wraps to 0 and would start over from the front. With skip
  // 1 and the local header marker, the result is exactly the first entry.
  for (int i = 0; i < skip && at != std::string::npos; i++) at = zip.find(marker, at + 1);
  EXPECT_NE(at, std::string::npos) << "no " << skip + 1 << "th marker in the zip";
  // When the marker is missing the failure is already recorded and the whole zip is returned,
  // which keeps substr within range.
  return zip.substr(0, at == std::string::npos ? zip.size() : at + keep);
}

// Gives each test its own scratch install, key pair, release service and runner. The updater's
// callbacks capture the fixture, so a test changes the service by editing files_ and reads what
// happened from fetched_, dumps_ and the runner's calls. A copy of u_ still works on this same
// fixture.
class SelfUpdateApply : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.put("bin/pelmora", "running binary");
    ::chmod(tmp_.at("bin/pelmora").c_str(), 0755);
    tmp_.put("root/webapp/index.php", "old");
    tmp_.put("root/webapp/gone.php", "dropped by the release");
    fs::create_directories(tmp_.at("root/data"));
    fs::create_directories(tmp_.at("tmp"));
    u_.Product = "pelmora";
    u_.LatestURL = "https://rel.test/api/release/pelmora/latest";
    u_.BinaryPath = tmp_.at("bin/pelmora").string();
    u_.WebappPath = tmp_.at("root/webapp").string();
    u_.DataPath = tmp_.at("root/data").string();
    u_.LockPath = tmp_.at("root/update.lock").string();
    // The running executable and the installed one are the same file here, so the backup holds the
    // old content only if it is taken before the new binary is renamed in.
    u_.RunningPath = tmp_.at("bin/pelmora").string();
    u_.TempDir = tmp_.at("tmp");
    u_.PublicKeys = {key_.publicKey()};
    u_.PreUpdate = [this]() -> Status {
      dumps_++;
      return ok();
    };
    u_.fetch = [this](const std::string& url, std::chrono::milliseconds, std::size_t maxBody) -> Result<Fetched> {
      // The URL is recorded before it is looked up, so an empty fetched_ proves that no request
      // was even attempted.
      fetched_.push_back(url);
      auto it = files_.find(url);
      if (it == files_.end()) return Fetched{.status = 404, .body = "not found"};
      // Only a body above the limit fails; one of exactly maxBody bytes passes. The sentinel is
      // what lets the updater tell this from a transport failure and word its own message.
      if (it->second.size() > maxBody) return fail(Error("too long", ErrBodyTooLarge));
      return Fetched{.status = 200, .body = it->second};
    };
    u_.run = &runner_;
    // Registered without the closing "--output=json" that the recorded call carries.
    runner_.on({u_.BinaryPath, "db", "migrate"}, runner::exited(0, "{\"success\": true}\n"));
    publish(defaultZip());
  }

  // The order matters to the cut archives: the binary is the first entry, so cutting at the second
  // local header leaves it whole and loses the rest.
  std::string defaultZip() const {
    return support::ReleaseZip()
        .file("pelmora", "new binary", 0755)
        .file("webapp/index.php", "new")
        .file("data/geoip/country_names.json", "{}")
        .bytes();
  }
  // Puts the release on the service: zip, checksum, signature.
  void publish(const std::string& zip, const std::string& version = "0.3.25") {
    // The digest is taken from the bytes given, damaged or not. A broken archive therefore passes
    // both the checksum and the signature, and its failure has to come from the unpacking.
    const std::string digest = secret::Hash(zip);
    files_[zipURL] = zip;
    files_[hashURL] = digest + "  pelmora-" + version + ".zip\n";
    files_[zipURL + ".sig"] = key_.signatureFile("pelmora", version, digest);
  }
  // The version must be the one given to publish, since the signature covers it. MinFrom stays
  // empty, so no lower bound applies unless a test sets one.
  Info offer(const std::string& version = "0.3.25") const {
    return {.Version = version, .File = zipURL, .Hash = hashURL};
  }
  // The install as it stood before: nothing touched.
  void expectUntouched() {
    EXPECT_EQ(slurp(tmp_.at("bin/pelmora")), "running binary");
    EXPECT_FALSE(fs::exists(tmp_.at("bin/pelmora.bak-0.3.24")));
    EXPECT_EQ(slurp(tmp_.at("root/webapp/index.php")), "old");
    // No recorded call means the migration never started, as it is the one program the
    // installation runs here.
    EXPECT_TRUE(runner_.calls().empty());
    EXPECT_TRUE(fs::is_empty(tmp_.at("tmp"))) << "the temporary folder is gone";
  }

  const std::string zipURL = "https://rel.test/pelmora-0.3.25.zip";
  const std::string hashURL = "https://rel.test/pelmora-0.3.25.zip.sha256";
  support::FilesTmp tmp_;
  support::SigningKey key_;
  runner::FakeRunner runner_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> fetched_;
  int dumps_ = 0;
  Updater u_;
};

TEST_F(SelfUpdateApply, InstallsBinaryWebappAndDataThenMigrates) {
  tmp_.put("bin/pelmora.bak-0.3.20", "stale copy");
  ASSERT_TRUE(u_.Apply(offer(), "0.3.24"));
  EXPECT_EQ(dumps_, 1);
  EXPECT_EQ(slurp(tmp_.at("bin/pelmora")), "new binary");
  EXPECT_EQ(modeOf(tmp_.at("bin/pelmora")), 0755u);
  EXPECT_EQ(slurp(tmp_.at("bin/pelmora.bak-0.3.24")), "running binary");
  EXPECT_FALSE(fs::exists(tmp_.at("bin/pelmora.bak-0.3.20")));
  EXPECT_EQ(slurp(tmp_.at("root/webapp/index.php")), "new");
  // The panel is copied over the old one, not swapped for it, so files the release no longer has
  // stay behind.
  EXPECT_EQ(slurp(tmp_.at("root/webapp/gone.php")), "dropped by the release");
  EXPECT_EQ(slurp(tmp_.at("root/data/geoip/country_names.json")), "{}");
  ASSERT_EQ(runner_.calls().size(), 1u);
  EXPECT_EQ(runner_.calls()[0].argv, (std::vector<std::string>{u_.BinaryPath, "db", "migrate", "--output=json"}));
  EXPECT_EQ(runner_.calls()[0].timeout.count(), 0) << "a migration is given the time it takes";
  // The signature's URL is derived from the archive's by adding ".sig"; the offer carries no field
  // for it.
  EXPECT_EQ(fetched_, (std::vector<std::string>{zipURL, hashURL, zipURL + ".sig"}));
  EXPECT_TRUE(fs::is_empty(tmp_.at("tmp")));

  // a second update keeps only the copy of the version it replaced
  ASSERT_TRUE(u_.Apply(offer(), "0.3.25"));
  // The same release was installed again over itself: Apply does not refuse an equal version. The
  // backup is named after the running version passed in, not the offered one.
  EXPECT_TRUE(fs::exists(tmp_.at("bin/pelmora.bak-0.3.25")));
  EXPECT_FALSE(fs::exists(tmp_.at("bin/pelmora.bak-0.3.24")));
}

TEST_F(SelfUpdateApply, RefusalsBeforeAnythingIsInstalled) {
  support::SigningKey other;
  // The change is a function and not done while the table is built, because it has to act on the
  // state restored just before its case runs. The error is the start of the expected message.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Info offered;
    std::string error;
    bool dumped = false;
  };
  // The expected digest comes from a fresh build of the zip, not from the published one, so the
  // builder has to give the same bytes on every call.
  const std::string digest = secret::Hash(defaultZip());
  // Each case leaves the earlier checks satisfied so that the intended one refuses. Version "1.0",
  // for example, is published with a signature made for "1.0", which leaves its form as the only
  // ground. The blank checksum shows that an empty expected digest is a mismatch and not a check
  // skipped.
  const std::vector<Case> cases = {
      {"a checksum of another archive", [&] { files_[hashURL] = std::string(64, 'a') + "\n"; }, offer(),
       "checksum mismatch: expected " + std::string(64, 'a') + ", got " + digest + " \u2014 refusing to install"},
      {"a checksum of white space only", [&] { files_[hashURL] = " \n\t\n"; }, offer(),
       "checksum mismatch: expected , got " + digest + " \u2014 refusing to install"},
      {"no signature", [&] { files_.erase(zipURL + ".sig"); }, offer(),
       "this release is not signed (" + zipURL + ".sig returned HTTP 404) \u2014 refusing to install"},
      {"another key's signature", [&] { files_[zipURL + ".sig"] = other.signatureFile("pelmora", "0.3.25", digest); },
       offer(), "the release signature does not match any trusted key \u2014 refusing to install"},
      {"a version of two parts", [&] { publish(defaultZip(), "1.0"); }, offer("1.0"),
       "release version \"1.0\" is not a plain X.Y.Z \u2014 refusing to install"},
      {"a pre-release version", [&] { publish(defaultZip(), "1.0.0-beta"); }, offer("1.0.0-beta"),
       "release version \"1.0.0-beta\" is not a plain X.Y.Z \u2014 refusing to install"},
      {"no archive", [&] { files_.erase(zipURL); }, offer(), "downloading release: " + zipURL + " returned HTTP 404"},
      {"no checksum", [&] { files_.erase(hashURL); }, offer(),
       "downloading checksum: " + hashURL + " returned HTTP 404"},
      {"no webapp", [&] { publish(support::ReleaseZip().file("pelmora", "b", 0755).bytes()); }, offer(),
       "release zip has no \"webapp\" directory at its root"},
      {"webapp is a file",
       [&] { publish(support::ReleaseZip().file("pelmora", "b", 0755).file("webapp", "x").bytes()); }, offer(),
       "release zip has no \"webapp\" directory at its root"},
      {"no binary", [&] { publish(support::ReleaseZip().file("webapp/i.php", "x").bytes()); }, offer(),
       "release zip has no \"pelmora\" binary at its root: stat "},
      {"a damaged archive", [&] { publish("PK\x03\x04 damaged"); }, offer(), "extracting release: "},
      // signed as they are: the maker's own upload cut short
      {"an archive cut where the entry after a folder would begin",
       [&] {
         // Skipping two local headers cuts before webapp/i.php, so the binary and the webapp
         // folder are both complete. Read entry by entry, the piece would pass for a full release;
         // only the missing central directory gives it away. The later cuts end 30 bytes into a
         // 46-byte directory header and 14 bytes into the 22-byte end record.
         publish(
             cutZip(support::ReleaseZip().file("pelmora", "b", 0755).dir("webapp").file("webapp/i.php", "x").bytes(),
                    "PK\x03\x04", 2, 0));
       },
       offer(), "extracting release: "},
      {"an archive cut where the entry after a file would begin",
       [&] { publish(cutZip(defaultZip(), "PK\x03\x04", 1, 0)); }, offer(), "extracting release: "},
      {"an archive whose central directory is cut", [&] { publish(cutZip(defaultZip(), "PK\x01\x02", 0, 30)); },
       offer(), "extracting release: "},
      {"an archive cut inside its end record", [&] { publish(cutZip(defaultZip(), "PK\x05\x06", 0, 14)); }, offer(),
       "extracting release: "},
      {"the safety dump fails", [&] { u_.PreUpdate = [] { return Status(fail("dump: disk full")); }; }, offer(),
       "pre-update safety step failed, nothing was changed: dump: disk full"},
  };
  // The whole updater is kept as well as the files, since the last case replaces PreUpdate. The
  // folders are not restored: they are shared by all cases, which works because each one must
  // leave them untouched.
  const auto keep = u_;
  const auto kept = files_;
  for (const Case& c : cases) {
    u_ = keep;
    files_ = kept;
    dumps_ = 0;
    c.prepare();
    auto got = u_.Apply(c.offered, "0.3.24");
    ASSERT_FALSE(got) << c.what;
    // Compared as a prefix, because some messages end in system or library detail that the test
    // does not fix.
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << c.what << ": " << got.error().message();
    // This holds for the failing dump too, as its replacement hook does not count.
    EXPECT_EQ(dumps_, 0) << c.what << ": the dump comes after every check";
    expectUntouched();
  }
}

TEST_F(SelfUpdateApply, MinFromIsCheckedBeforeTheDownload) {
  Info o = offer();
  o.MinFrom = "0.3.20";
  auto refused = u_.Apply(o, "0.3.19");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "version 0.3.19 cannot update directly to 0.3.25: update to 0.3.20 (or later) first");
  // A refusal for the version costs no network traffic: the rule needs only the offer and the
  // running version.
  EXPECT_TRUE(fetched_.empty());
  expectUntouched();
  EXPECT_TRUE(u_.Apply(o, "0.3.20"));
}

TEST_F(SelfUpdateApply, ASecondInstallationWhileOneRunsTouchesNothing) {
  // the lock as the running installation holds it (another open file
  // description, so flock conflicts inside one process too)
  const int held = ::open(u_.LockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // Nobody else holds the new lock file, so this call returns at once. Apply, in contrast, must
  // not wait for the lock, or the test would hang on its own descriptor.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto got = u_.Apply(offer(), "0.3.24");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "another update is running");
  // The lock has to be taken before the first request, not just before files are changed.
  EXPECT_TRUE(fetched_.empty());
  EXPECT_EQ(dumps_, 0);
  expectUntouched();
  ::close(held);
  // Closing the descriptor releases the lock while the file stays on disk. A lock file that exists
  // therefore does not mean an update is running; only a held lock does.
  EXPECT_TRUE(u_.Apply(offer(), "0.3.24")) << "the lock is free once its holder ends";
}

TEST_F(SelfUpdateApply, AFailedMigrationSaysWhatIsInstalled) {
  // This answer takes the place of the successful one registered in SetUp for the same command.
  runner_.on({u_.BinaryPath, "db", "migrate"},
             runner::exited(1, "{\"success\": false}\n", "migration 0042_x failed\n"));
  auto got = u_.Apply(offer(), "0.3.24");
  ASSERT_FALSE(got);
  // The message joins the program's standard output and its error output, drops the final newline
  // and ends with the exit status.
  EXPECT_EQ(got.error().message(),
            "binary and webapp installed, but `pelmora db migrate` failed: {\"success\": false}\nmigration "
            "0042_x failed: exit status 1");
  // The new binary stays although the migration failed; the old one survives only as the backup
  // beside it.
  EXPECT_EQ(slurp(tmp_.at("bin/pelmora")), "new binary");
  EXPECT_EQ(slurp(tmp_.at("bin/pelmora.bak-0.3.24")), "running binary");
}

TEST_F(SelfUpdateApply, TheDownloadLimitIsAField) {
  u_.MaxDownload = files_[zipURL].size();
  EXPECT_TRUE(u_.Apply(offer(), "0.3.24")) << "exactly the limit is read";
  // One byte less than the archive is the smallest limit that refuses it. The first Apply has
  // already installed the release, which doesn't matter, as this one stops at its first download.
  u_.MaxDownload = files_[zipURL].size() - 1;
  auto got = u_.Apply(offer(), "0.3.24");
  ASSERT_FALSE(got);
  // The limit is counted in whole megabytes, and this small zip is far below one, hence the 0.
  EXPECT_EQ(got.error().message(), "downloading release: " + zipURL + " is larger than 0 MB: refusing to read it");
}

TEST(SelfUpdateCheck, AnswersOfTheService) {
  const std::string url = "https://rel.test/api/release/pelmora/latest";
  struct Case {
    const char* what;
    Result<Fetched> answer;
    std::string error;  // empty: the offered release
  };
  // A missing "success" counts as a failure even when a version is present, and the unknown member
  // "extra" is ignored. Notes of the wrong form, a string where a list belongs, make the whole
  // answer unparseable; they are not dropped on their own.
  const std::vector<Case> cases = {
      {"offered",
       Fetched{200, R"({"success":true,"results":{"version":"0.3.25","date":"2026-12-01","file":"https://f/z.zip",)"
                    R"("hash":"https://f/z.sha256","changes":{"fixed":["a","b"]},"min_from":"0.3.0"},"extra":1})"},
       ""},
      {"a failure reported", Fetched{200, R"({"success":false,"results":null})"}, url + " reported failure"},
      {"no success member", Fetched{200, R"({"results":{"version":"0.3.25"}})"}, url + " reported failure"},
      {"not found", Fetched{404, "{}"}, url + " returned HTTP 404"},
      {"not JSON", Fetched{200, "<html>"}, "could not parse response from " + url + ": "},
      {"changes of the wrong form", Fetched{200, R"({"success":true,"results":{"changes":{"fixed":"a"}}})"},
       "could not parse response from " + url + ": "},
      {"unreachable", fail("request failed: Could not connect"), "could not reach " + url + ": request failed: "},
  };
  for (const Case& c : cases) {
    Updater u = New("pelmora", "https://rel.test");
    EXPECT_EQ(u.LatestURL, url);
    // New leaves fetch empty, so it has to be set before CheckLatest is called. The function
    // refers to the current case and lives no longer than the updater made for it.
    u.fetch = [&](const std::string& got, std::chrono::milliseconds limit, std::size_t) -> Result<Fetched> {
      EXPECT_EQ(got, url);
      // 10 seconds arrive as 10000 milliseconds; the longer installation limit must not be used
      // for the release check.
      EXPECT_EQ(limit, std::chrono::milliseconds(CheckLimit));
      return c.answer;
    };
    auto info = u.CheckLatest();
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.what << ": " << info.error().message();
      EXPECT_EQ(info->Version, "0.3.25");
      EXPECT_EQ(info->Date, "2026-12-01");
      EXPECT_EQ(info->File, "https://f/z.zip");
      EXPECT_EQ(info->Hash, "https://f/z.sha256");
      EXPECT_EQ(info->MinFrom, "0.3.0");
      ASSERT_TRUE(info->Changes);
      EXPECT_EQ(info->Changes->at("fixed"), (std::vector<std::string>{"a", "b"}));
      continue;
    }
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().message().substr(0, c.error.size()), c.error) << c.what << ": " << info.error().message();
  }
}

TEST(SelfUpdateNew, PathsOfTheProduct) {
  const Updater u = New("pelmora", "https://rel.test");
  EXPECT_EQ(u.BinaryPath, "/usr/local/bin/pelmora");
  // RootFor looks at the folders of the machine the test runs on, so the root is asked for and not
  // written out. The last check uses a product with no folder in either place, which leads to the
  // default root.
  const std::string root = RootFor("pelmora");
  EXPECT_EQ(u.WebappPath, root + "/webapp");
  EXPECT_EQ(u.DataPath, root + "/data");
  EXPECT_EQ(RootFor("no-such-product-here"), "/tarnvale/no-such-product-here");
}

}  // namespace
}  // namespace pelmora::selfupdate
