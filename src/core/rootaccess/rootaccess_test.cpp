// Root's SSH access on scratch paths, with sshd, the fingerprint, the reload
// and the last-use source replaced: the guards, the restore of the drop-in,
// the file handling of authorized_keys and the reading of sshd's log lines.
#include "core/rootaccess/rootaccess.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/rootaccess/commands.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::rootaccess {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not a failure, so a missing file and an
// empty one read alike. FakeSSHD leans on this: before any drop-in is written, the scripted value
// stands. A test that must tell the two apart has to ask fs::exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the whole content and makes missing parent folders. A file that already exists keeps
// its mode, and a new one gets what the umask leaves, so a test that checks modes afterwards sees
// the mode the code under test has set. The stream is a temporary, closed at the end of the
// statement, so the data can be read back on the next line.
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
// Keeps the permission bits with setuid, setgid and sticky and masks out the file type, so the
// result compares directly with 0600u or 0755u. A failed stat is reported but does not stop the
// test; the zeroed struct then gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Accepts a line the way ssh-keygen would for these tests: some word
// begins with "AAAA" (the key material); the fingerprint names it.
Result<std::string> fakeFingerprint(const Layout&, const std::string& line) {
  // Splitting at white space passes over options and the type, so "no-pty ssh-ed25519 AAAAx two"
  // and "ssh-ed25519 AAAAx one" both give "SHA256:x". It would accept "# ssh-ed25519
  // AAAAcommented" just as well, so where a test expects a comment line to be refused, the refusal
  // has to come from the code under test.
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    if (w.starts_with("AAAA")) return "SHA256:" + w.substr(4);
  return fail("not a valid SSH public key: " + line + " is not a public key file.");
}

// sshd as the tests script it: the effective values `-T` prints, whether
// `-t` passes, or no sshd at all.
struct FakeSSHD {
  // The base value, standing for the rest of sshd's configuration. It holds as long as the drop-in
  // is absent, names neither of the two settings looked for, or is overridden.
  std::string permit = "prohibit-password";
  std::string pwAuth = "yes";
  bool installed = true;
  bool failT = false;       // `sshd -T` fails
  std::string checkError{};  // `sshd -t` fails with this text
  // Reads the drop-in as sshd would when it applies it.
  fs::path dropIn{};
  // False plays a configuration in which another file overrides the drop-in: what is written there
  // then has no effect on what `-T` prints.
  bool dropInWins = true;
  std::vector<std::string> calls{};

  // The function holds a pointer to this object and reads its fields at the time of each call, so
  // a test can change permit or failT after SetUp and the layout sees it. The object must
  // therefore outlive the layout's use of it and stay at its address.
  SSHDFn fn() {
    return [this](const Layout&, const std::vector<std::string>& args) -> Result<std::string> {
      // Recorded before any of the failures below, so an empty list proves that sshd was not asked
      // at all.
      calls.push_back(args.at(0));
      // Checked first, so a missing sshd outweighs failT and checkError. This is the one failure
      // here that carries ErrSSHNotPresent, the mark by which callers tell an absent sshd from one
      // that ran and failed.
      if (!installed) return fail(Error("exec: \"sshd\": executable file not found in $PATH", ErrSSHNotPresent));
      if (args.at(0) == "-t") {
        if (!checkError.empty()) return fail(checkError);
        return std::string();
      }
      if (failT) return fail("Missing privilege separation directory: /run/sshd");
      std::string p = permit;
      // The drop-in is read from disk on every `-T`, so a change shows only once it has been
      // written and disappears again when it is undone. With permit "prohibit-password" and a
      // drop-in saying "PermitRootLogin yes", the answer is "yes".
      if (dropInWins && !dropIn.empty()) {
        const std::string d = slurp(dropIn);
        if (d.find("PermitRootLogin yes") != std::string::npos) p = "yes";
        // sshd prints prohibit-password under its older name, so a read-back that compared the
        // text with the word written to the drop-in would fail. Both names have to count as the
        // same setting.
        if (d.find("PermitRootLogin prohibit-password") != std::string::npos) p = "without-password";
      }
      // The drop-in does not touch pwAuth. With pwAuth "no", password login therefore stays off
      // even when the drop-in says "PermitRootLogin yes", which is how the tests bring about
      // setting_not_effective.
      return "port 22\npermitrootlogin " + p + "\npasswordauthentication " + pwAuth + "\n";
    };
  }
};

class RootAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pelmora-rootaccess-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    layout_.authorizedKeys = dir_ / "root/.ssh/authorized_keys";
    layout_.identityDir = dir_ / "root/.ssh";
    layout_.dropIn = dir_ / "etc/ssh/sshd_config.d/00-tarnvale-root.conf";
    layout_.privsepDir = dir_ / "run/sshd";
    layout_.authLog = dir_ / "log/auth.log";
    layout_.tempDir = dir_;
    // the folders above the managed ones, as a host has them
    fs::create_directories(dir_ / "root");
    // Only the parents are made. The .ssh folder, sshd_config.d and the privilege separation
    // folder are left out on purpose, so the code under test has to make them itself.
    fs::create_directories(dir_ / "etc/ssh");
    fs::create_directories(dir_ / "run");
    layout_.runner = &fake_;
    // The fake reads the same file the code under test writes; this is what makes the read-back
    // after a change a real check in these tests.
    sshd_.dropIn = layout_.dropIn;
    layout_.SSHD = sshd_.fn();
    layout_.Fingerprint = fakeFingerprint;
    layout_.Reload = [this](const Layout&) -> pelmora::Status {
      // Counted before the failure is decided, so reloads_ is the number of attempts, not of
      // successes.
      ++reloads_;
      if (reloadFails_) return fail("could not reload the SSH service");
      return ok();
    };
    // Hands out uses_ as it stands at the time of the call, so a test may fill it after SetUp. The
    // counter shows how often the source was read.
    layout_.LastUsesFunc = [this](const Layout&) {
      ++lastUseCalls_;
      return uses_;
    };
  }
  void TearDown() override {
    // The error_code form does not throw on a file system error, so a failed cleanup cannot bring
    // down the test run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  runner::FakeRunner fake_;
  FakeSSHD sshd_;
  Layout layout_;
  Uses uses_;
  int reloads_ = 0;
  bool reloadFails_ = false;
  int lastUseCalls_ = 0;
};

TEST(RootAccessParse, KeyLines) {
  Layout l;
  l.Fingerprint = fakeFingerprint;
  struct Case {
    std::string line;
    bool key;
    std::string type, comment, publicKey;
  } cases[] = {
      {"ssh-ed25519 AAAAone me@host", true, "ssh-ed25519", "me@host", "ssh-ed25519 AAAAone me@host"},
      {"  ssh-rsa AAAAtwo  two   words here \t", true, "ssh-rsa", "two words here", "ssh-rsa AAAAtwo  two   words here"},
      {"from=\"10.0.0.1\",no-pty ssh-ed25519 AAAAopt after key", true, "ssh-ed25519", "after key",
       "from=\"10.0.0.1\",no-pty ssh-ed25519 AAAAopt after key"},
      {"sk-ssh-ed25519@openssh.com AAAAsk", true, "sk-ssh-ed25519@openssh.com", "", "sk-ssh-ed25519@openssh.com AAAAsk"},
      {"ecdsa-sha2-nistp256 AAAAec c", true, "ecdsa-sha2-nistp256", "c", "ecdsa-sha2-nistp256 AAAAec c"},
      // a key ssh-keygen reads whose type has none of the known beginnings
      {"x-unknown AAAAodd a comment", true, "", "", "x-unknown AAAAodd a comment"},
      {"# ssh-ed25519 AAAAcommented", false, "", "", ""},
      {"   ", false, "", "", ""},
      {"", false, "", "", ""},
      {"ssh-ed25519 garbage", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // The ssh-rsa row shows two treatments of spacing: PublicKey is only trimmed at its ends and
    // keeps "AAAAtwo  two   words here" inside, while Comment is rebuilt from words and becomes
    // "two words here". In the row with options, these stay in PublicKey but enter neither Type
    // nor Comment.
    auto k = parseKey(l, c.line);
    ASSERT_EQ(k.has_value(), c.key) << c.line;
    if (!k) continue;
    EXPECT_EQ(k->Type, c.type) << c.line;
    EXPECT_EQ(k->Comment, c.comment) << c.line;
    EXPECT_EQ(k->PublicKey, c.publicKey) << c.line;
    EXPECT_FALSE(k->Managed);
    EXPECT_TRUE(k->Fingerprint.starts_with("SHA256:")) << c.line;
  }
}

TEST(RootAccessParse, EffectiveSettings) {
  struct Case {
    std::string out, permit, pwAuth;
  } cases[] = {
      {"permitrootlogin without-password\npasswordauthentication yes\n", "without-password", "yes"},
      {"PermitRootLogin YES\nPasswordAuthentication No", "yes", "no"},
      // a later line wins
      {"permitrootlogin no\npermitrootlogin yes\n", "yes", ""},
      // a keyword alone on its line is skipped; one never printed stays empty
      {"permitrootlogin\nport 22\n", "", ""},
      {"  passwordauthentication   yes  extra\n", "", "yes"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Keywords and values are both matched without regard to case and the values come out in
    // lowercase: "PermitRootLogin YES" gives "yes". Only the first word after the keyword counts,
    // so "yes  extra" gives "yes".
    auto e = parseEffective(c.out);
    EXPECT_EQ(e.permit, c.permit) << c.out;
    EXPECT_EQ(e.pwAuth, c.pwAuth) << c.out;
  }
  // Root can use a password only when both settings are exactly "yes". The comparison is
  // case-sensitive, so "YES" is refused; callers have to pass values already lowered, as
  // parseEffective returns them.
  EXPECT_TRUE(PasswordLogin("yes", "yes"));
  EXPECT_FALSE(PasswordLogin("yes", "no"));
  EXPECT_FALSE(PasswordLogin("without-password", "yes"));
  EXPECT_FALSE(PasswordLogin("YES", "yes"));
}

TEST(RootAccessParse, EnabledWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBoolWord(w), true) << w;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBoolWord(w), false) << w;
  // Anything outside the listed spellings is no answer rather than false, so a mistyped word
  // cannot switch the password login off. Mixed case such as "tRUE" and a leading space are
  // refused too.
  for (const char* w : {"", "yes", "no", "tRUE", "on", " true", "2"}) EXPECT_EQ(parseBoolWord(w), std::nullopt) << w;
}

TEST(RootAccessParse, IdentityComment) {
  EXPECT_EQ(identityComment("srv-1.example_x"), "root@srv-1.example_x");
  // The space, the semicolon, the dollar sign, both brackets and the accented letter are dropped,
  // not replaced, while the "@" is in the allowed set and stays: what is left is "abcd@e".
  EXPECT_EQ(identityComment("a b;c$(d)\u00e9@e"), "root@abcd@e");
  EXPECT_EQ(identityComment(""), "root@");
}

TEST_F(RootAccessTest, LinesOfAuthorizedKeys) {
  // A missing file: no lines, no failure, and no key to count.
  auto none = readLines(layout_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto st = GetStatus(layout_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->KeyCount, 0);
  EXPECT_EQ(lastUseCalls_, 0) << "no key: the last-use source is not read";

  spit(layout_.authorizedKeys, "");
  // An existing empty file gives one empty line, whereas a missing file gives none; code that asks
  // whether there are lines must not take the two for the same.
  EXPECT_EQ(*readLines(layout_), std::vector<std::string>{""});
  spit(layout_.authorizedKeys, "a\n\nb\n\n\n");
  // Blank lines between others are kept, while the run of newlines at the end is dropped and adds
  // no empty entries.
  EXPECT_EQ(*readLines(layout_), (std::vector<std::string>{"a", "", "b"}));

  // A folder where the file should be is a failure, not an empty list.
  fs::remove(layout_.authorizedKeys);
  // An unreadable file has to surface as a failure: read as an empty list, it would make root look
  // like a user without keys, and both the listing and the guards would build on that.
  fs::create_directory(layout_.authorizedKeys);
  EXPECT_FALSE(readLines(layout_));
  EXPECT_FALSE(ListKeys(layout_));
}

TEST_F(RootAccessTest, AddKeyCreatesTheFolderAndFileAndRefusesDuplicates) {
  // The newline at the end is trimmed before the single-line rule applies, so a key pasted with
  // its line end is accepted, while a newline or carriage return inside the text is refused below.
  auto k = AddKey("  ssh-ed25519 AAAAk1 first@host \n", layout_);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->Fingerprint, "SHA256:k1");
  EXPECT_EQ(k->Comment, "first@host");
  EXPECT_EQ(slurp(layout_.authorizedKeys), "ssh-ed25519 AAAAk1 first@host\n");
  // The .ssh folder did not exist, so AddKey made it. With its StrictModes setting on, sshd
  // ignores an authorized_keys file that others can write to, or one in such a folder, so these
  // modes matter for the key to work.
  EXPECT_EQ(modeOf(layout_.authorizedKeys.parent_path()), 0700u);
  EXPECT_EQ(modeOf(layout_.authorizedKeys), 0600u);

  struct Case {
    std::string key, error;
  } refused[] = {
      {"ssh-ed25519 AAAAk1 other comment", "this key is already authorized for root"},
      {"ssh-ed25519 AAAAk2 a\nssh-ed25519 AAAAk3 b", "the key must be a single line"},
      {"ssh-ed25519 AAAAk2 a\rb", "the key must be a single line"},
      {"not a key", "not a valid SSH public key (type, key, optional comment; no options)"},
      {"# ssh-ed25519 AAAAk4", "not a valid SSH public key (type, key, optional comment; no options)"},
  };
  // Duplicates are found by fingerprint and not by text, so k1 with another comment is still
  // refused. The commented-out key is refused although the fake fingerprint would accept its
  // material.
  for (const auto& c : refused) {
    auto r = AddKey(c.key, layout_);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.error) << c.key;
  }
  EXPECT_EQ(slurp(layout_.authorizedKeys), "ssh-ed25519 AAAAk1 first@host\n");
}

TEST_F(RootAccessTest, CommentsAndForeignLinesStayInPlace) {
  // The ssh-rsa line has a known type but no word beginning with "AAAA", so the fingerprint
  // refuses it. It stands for any line the module cannot read and so must carry over unchanged.
  const std::string start = "# root's keys\nssh-ed25519 AAAAa a\nssh-rsa unreadable line\n\nssh-ed25519 AAAAb b\n";
  spit(layout_.authorizedKeys, start);
  ASSERT_TRUE(AddKey("ssh-ed25519 AAAAc c", layout_));
  EXPECT_EQ(slurp(layout_.authorizedKeys), start + "ssh-ed25519 AAAAc c\n");
  // Only the line of this key goes; the comment, the unreadable line and the blank line keep their
  // order. Another key remains, so the last-key guard does not come into play.
  ASSERT_TRUE(DeleteKey("SHA256:a", layout_));
  EXPECT_EQ(slurp(layout_.authorizedKeys),
            "# root's keys\nssh-rsa unreadable line\n\nssh-ed25519 AAAAb b\nssh-ed25519 AAAAc c\n");

  auto keys = ListKeys(layout_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Fingerprint, "SHA256:b");
  EXPECT_EQ((*keys)[1].Fingerprint, "SHA256:c");
}

TEST_F(RootAccessTest, DeleteKeyDropsEveryLineOfTheExactFingerprint) {
  // The first two lines hold the same key, once with an option in front. Both must go in one call,
  // since a line left behind would still let the key in.
  const std::string start = "ssh-ed25519 AAAAx one\nno-pty ssh-ed25519 AAAAx two\nssh-ed25519 AAAAy y\n";
  spit(layout_.authorizedKeys, start);
  // The fingerprint is compared exactly, case included: "sha256:x" is not "SHA256:x" and the file
  // stays as it was.
  auto other = DeleteKey("sha256:x", layout_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrKeyNotFound));
  EXPECT_EQ(slurp(layout_.authorizedKeys), start);
  ASSERT_TRUE(DeleteKey("SHA256:x", layout_));
  EXPECT_EQ(slurp(layout_.authorizedKeys), "ssh-ed25519 AAAAy y\n");
  // With no file at all it is not found either.
  fs::remove_all(layout_.authorizedKeys.parent_path());
  // The folder is gone along with the file, and the answer is still ErrKeyNotFound rather than a
  // file system error.
  EXPECT_TRUE(DeleteKey("SHA256:y", layout_).error().is(ErrKeyNotFound));
}

TEST_F(RootAccessTest, TheLastKeyGoesOnlyWhileRootHasAnotherWayIn) {
  // The guard refuses where the key is root's only way in: key-only login under either name, or
  // "yes" with passwords turned off. With "no" the key opens nothing, so dropping it takes no
  // access away. An sshd that fails to report leaves the question open and counts as a refusal,
  // whereas a missing sshd does not.
  struct Case {
    const char* name;
    std::string permit, pwAuth;
    bool installed, failT;
    bool done;
    std::string error;  // when refused
  } cases[] = {
      {"key only", "prohibit-password", "yes", true, false, false, "last_key_password_disabled"},
      {"key only (as -T prints it)", "without-password", "yes", true, false, false, "last_key_password_disabled"},
      {"root may not log in at all", "no", "yes", true, false, true, ""},
      {"password login", "yes", "yes", true, false, true, ""},
      {"yes but passwords off", "yes", "no", true, false, false, "last_key_password_disabled"},
      {"no sshd", "", "", false, false, true, ""},
      // a stopped service or a broken configuration cannot vouch for root
      {"sshd -T fails", "yes", "yes", true, true, false,
       "sshd -T: Missing privilege separation directory: /run/sshd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = "# keep\nssh-ed25519 AAAAonly only\n";
    spit(layout_.authorizedKeys, start);
    // No drop-in exists in this test, so the fake prints this value unchanged.
    sshd_.permit = c.permit;
    sshd_.pwAuth = c.pwAuth;
    sshd_.installed = c.installed;
    sshd_.failT = c.failT;
    auto st = DeleteKey("SHA256:only", layout_);
    EXPECT_EQ(st.has_value(), c.done);
    if (c.done) {
      EXPECT_EQ(slurp(layout_.authorizedKeys), "# keep\n");
    } else {
      EXPECT_EQ(st.error().message(), c.error);
      // The failure of `sshd -T` must not pass for ErrLastKey: callers would then report a
      // password setting that nobody was able to read.
      EXPECT_EQ(st.error().is(ErrLastKey), c.error == "last_key_password_disabled");
      EXPECT_EQ(slurp(layout_.authorizedKeys), start);
    }
  }
  // With a key left sshd is not asked.
  sshd_ = FakeSSHD{.failT = true};
  layout_.SSHD = sshd_.fn();
  spit(layout_.authorizedKeys, "ssh-ed25519 AAAAa a\nssh-ed25519 AAAAb b\n");
  ASSERT_TRUE(DeleteKey("SHA256:a", layout_));
  EXPECT_TRUE(sshd_.calls.empty());
}

TEST_F(RootAccessTest, ForbiddingThePasswordLoginNeedsAKeyThatWasUsed) {
  // Having a key is a hard condition that the acknowledgement does not lift: "no key,
  // acknowledged" still ends in no_root_key. The acknowledgement only waives the demand that a key
  // was seen logging in. A file with nothing but a comment counts as having no key.
  struct Case {
    const char* name;
    std::string keys;
    bool used, acknowledged;
    std::string error;  // empty: the change goes through
  } cases[] = {
      {"no key", "", false, false, "no_root_key"},
      {"no key, acknowledged", "# only a comment\n", false, true, "no_root_key"},
      {"never used", "ssh-ed25519 AAAAk k\n", false, false, "key_never_used"},
      {"never used, acknowledged", "ssh-ed25519 AAAAk k\n", false, true, ""},
      {"used", "ssh-ed25519 AAAAk k\n", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a drop-in, so the check that a refusal wrote none is not misled by
    // the file of an earlier case.
    fs::remove(layout_.dropIn);
    spit(layout_.authorizedKeys, c.keys);
    uses_.clear();
    if (c.used) uses_["SHA256:k"] = Use{.At = "2026-12-01T10:00:00+0000", .IP = "127.0.0.1"};
    reloads_ = 0;
    auto st = SetPasswordLogin(false, c.acknowledged, layout_);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(reloads_, 1);
      EXPECT_EQ(slurp(layout_.dropIn), std::string(DropInComment) + "\nPermitRootLogin prohibit-password\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(fs::exists(layout_.dropIn));
      // A refusal comes before anything is written, so there is nothing to undo and sshd is left
      // alone.
      EXPECT_EQ(reloads_, 0);
    }
  }
  // Allowing needs no key at all.
  fs::remove(layout_.authorizedKeys);
  // The base value is the opposite of what is asked for, so the change can only succeed if the
  // read-back sees the new drop-in.
  sshd_.permit = "prohibit-password";
  ASSERT_TRUE(SetPasswordLogin(true, false, layout_));
  EXPECT_EQ(slurp(layout_.dropIn), std::string(DropInComment) + "\nPermitRootLogin yes\n");
  EXPECT_EQ(modeOf(layout_.dropIn), 0644u);
}

// The drop-in folder gets 0755 only when the change makes it; one that
// stands keeps its mode (the change set 0755 on it every time).
TEST_F(RootAccessTest, TheDropInFolderGetsItsModeOnlyWhenMade) {
  spit(layout_.authorizedKeys, "ssh-ed25519 AAAAk k\n");
  uses_["SHA256:k"] = Use{.At = "2026-12-01T10:00:00+0000", .IP = "127.0.0.1"};
  const fs::path folder = layout_.dropIn.parent_path();
  fs::remove_all(folder);
  // Under this mask a folder asked for with 0755 would come out as 0750, so the check below holds
  // only if the mode is set explicitly after the folder is made. The mask belongs to the whole
  // process and is put back before the assertion, which would leave the function on failure.
  const mode_t mask = ::umask(027);
  auto made = SetPasswordLogin(false, false, layout_);
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(modeOf(folder), 0755u);

  ::chmod(folder.c_str(), 0700);
  sshd_.permit = "prohibit-password";
  ASSERT_TRUE(SetPasswordLogin(true, false, layout_));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(slurp(layout_.dropIn), std::string(DropInComment) + "\nPermitRootLogin yes\n");
}

TEST_F(RootAccessTest, AChangeSshdWouldNotApplyLeavesTheDropInAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"passwords off, no drop-in before", std::nullopt, [this] { sshd_.pwAuth = "no"; }, "setting_not_effective"},
      {"passwords off, a drop-in before", "PermitRootLogin no\n# by hand\n", [this] { sshd_.pwAuth = "no"; },
       "setting_not_effective"},
      {"another file overrides it", "x\n", [this] { sshd_.dropInWins = false; }, "setting_not_effective"},
      {"sshd -t refuses", "y\n", [this] { sshd_.checkError = "line 2: Bad configuration option"; },
       "sshd -t: line 2: Bad configuration option"},
      {"the reload fails", std::nullopt, [this] { reloadFails_ = true; }, "could not reload the SSH service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, because arrange changes fields that would otherwise carry over
    // into the next one. The drop-in path has to be given again, as a default FakeSSHD has none.
    sshd_ = FakeSSHD{.permit = "prohibit-password", .dropIn = layout_.dropIn};
    layout_.SSHD = sshd_.fn();
    reloadFails_ = false;
    fs::remove(layout_.dropIn);
    if (c.before) {
      spit(layout_.dropIn, *c.before);
      // Differs from the 0644 the module gives a drop-in of its own, so the check below proves
      // that the old mode came back and not just the old bytes.
      fs::permissions(layout_.dropIn, fs::perms(0640));
    }
    c.arrange();
    auto st = SetPasswordLogin(true, false, layout_);
    // In the last case `sshd -t` and the read-back both pass and only the reload fails. The
    // drop-in is still put back, so the file does not announce a setting that the running sshd was
    // never told of.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    if (c.before) {
      EXPECT_EQ(slurp(layout_.dropIn), *c.before);
      EXPECT_EQ(modeOf(layout_.dropIn), 0640u);
    } else {
      EXPECT_FALSE(fs::exists(layout_.dropIn));
    }
    // nothing else was left beside it
    EXPECT_EQ(std::distance(fs::directory_iterator(layout_.dropIn.parent_path()), fs::directory_iterator()),
              c.before ? 1 : 0);
  }
}

TEST_F(RootAccessTest, SshdMissingOrFailing) {
  spit(layout_.authorizedKeys, "ssh-ed25519 AAAAa a\nssh-ed25519 AAAAb b\n");
  uses_["SHA256:b"] = Use{.At = "t", .IP = "::1"};
  sshd_.installed = false;
  auto st = GetStatus(layout_);
  ASSERT_TRUE(st) << st.error().message();
  // A missing sshd is a state to report, not a failure: the settings stay empty and the keys are
  // still counted. A change of the setting, by contrast, fails, since nothing could confirm it,
  // and leaves no drop-in behind.
  EXPECT_FALSE(st->SSHInstalled);
  EXPECT_EQ(st->PermitRootLogin, "");
  EXPECT_EQ(st->KeyCount, 2);
  EXPECT_EQ(st->UsedKeyCount, 1);
  auto change = SetPasswordLogin(true, false, layout_);
  ASSERT_FALSE(change);
  EXPECT_TRUE(change.error().is(ErrSSHNotPresent));
  EXPECT_FALSE(fs::exists(layout_.dropIn));

  sshd_.installed = true;
  sshd_.failT = true;
  // An sshd that is there but cannot report its settings fails the whole status instead of showing
  // empty values, which would look the same as an absent sshd.
  auto failed = GetStatus(layout_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sshd -T: Missing privilege separation directory: /run/sshd");
}

TEST_F(RootAccessTest, RunningSshdFallsBackToItsFixedPathAndMakesItsFolder) {
  const char* oldPath = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  const std::string saved = oldPath ? oldPath : "";
  fs::create_directories(dir_ / "empty");
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  // Puts the search path back on every way out, including an assertion that leaves the test early;
  // later tests in the same process depend on it.
  struct Restore {
    std::string p;
    ~Restore() { ::setenv("PATH", p.c_str(), 1); }
  } restore{saved};

  layout_.sshdFallback = dir_ / "sbin/sshd";
  auto none = runSSHD(layout_, {"-T"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrSSHNotPresent));

  // The file only stands for an installed sshd at the fallback path; the answers come from fake_,
  // so its content plays no part.
  spit(layout_.sshdFallback, "#!/bin/sh\n");
  fs::permissions(layout_.sshdFallback, fs::perms(0755));
  fake_.on({layout_.sshdFallback.string(), "-T"}, runner::exited(0, "permitrootlogin yes\n", "note\n"));
  auto out = runSSHD(layout_, {"-T"});
  ASSERT_TRUE(out) << out.error().message();
  // Standard output comes first and standard error after it, joined with nothing added between
  // them.
  EXPECT_EQ(*out, "permitrootlogin yes\nnote\n");
  ASSERT_EQ(fake_.callsTo(layout_.sshdFallback.string()).size(), 1u);
  // SetUp made only the parent "run", so this folder comes from runSSHD.
  EXPECT_EQ(modeOf(layout_.privsepDir), 0755u);

  fake_.on({layout_.sshdFallback.string(), "-t"}, runner::exited(255, "", "  PermitRootLogin ye: bad value\n"));
  auto bad = runSSHD(layout_, {"-t"});
  ASSERT_FALSE(bad);
  // The mark must be missing here: DeleteKey skips its guard when there is no sshd, and a broken
  // configuration taken for that would let the last key go.
  EXPECT_FALSE(bad.error().is(ErrSSHNotPresent));
  EXPECT_EQ(bad.error().message(), "PermitRootLogin ye: bad value");
}

TEST_F(RootAccessTest, FingerprintReadsTheLineFromATemporaryFile) {
  std::string seen, seenPath;
  auto answer = [&](runner::Output o) {
    // The handler runs in place of ssh-keygen and reads the key file while it still exists; after
    // fingerprint returns it is gone. The path is the third word of the command, after
    // "ssh-keygen" and "-lf". The output is captured by value because the parameter ends before
    // the handler is called.
    return runner::FakeRunner::Handler([&, o](const runner::Cmd& c) -> Result<runner::Output> {
      seenPath = c.argv.at(2);
      seen = slurp(seenPath);
      return o;
    });
  };
  struct Case {
    runner::Output out;
    bool ok;
    std::string text;
  } cases[] = {
      {runner::exited(0, "256 SHA256:abc/def+1 me@host (ED25519)\n"), true, "SHA256:abc/def+1"},
      {runner::exited(255, "", "/tmp/x.pub is not a public key file.\n"), false,
       "not a valid SSH public key: /tmp/x.pub is not a public key file."},
      {runner::exited(0, "oneword\n"), false, "unexpected ssh-keygen output: oneword"},
  };
  for (const auto& c : cases) {
    fake_.on({"ssh-keygen", "-lf"}, answer(c.out));
    // The fingerprint is the second word of the output: "256 SHA256:abc/def+1 me@host (ED25519)"
    // gives "SHA256:abc/def+1". Output of a single word has none and is a failure even though the
    // exit code was 0.
    auto fp = fingerprint(layout_, "ssh-ed25519 AAAAx me@host");
    ASSERT_EQ(fp.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *fp : fp.error().message(), c.text);
    EXPECT_EQ(seen, "ssh-ed25519 AAAAx me@host\n");
    EXPECT_EQ(fs::path(seenPath).parent_path(), dir_);
    EXPECT_TRUE(fs::path(seenPath).filename().string().starts_with("tarnvale-sshkey-")) << seenPath;
    EXPECT_EQ(fs::path(seenPath).extension(), ".pub");
    EXPECT_FALSE(fs::exists(seenPath)) << "the temporary file is removed";
  }
  fake_.on({"ssh-keygen", "-lf"}, runner::FakeRunner::Handler([](const runner::Cmd&) -> Result<runner::Output> {
             return fail("exec: \"ssh-keygen\": executable file not found in $PATH");
           }));
  auto none = fingerprint(layout_, "ssh-ed25519 AAAAx");
  ASSERT_FALSE(none);
  // With position 0, rfind can match only at the very start, so a result of 0 means that the text
  // begins with this prefix. A program that could not be started is thus reported under the same
  // prefix as a refused key.
  EXPECT_EQ(none.error().message().rfind("not a valid SSH public key: exec: ", 0), 0u) << none.error().message();
}

TEST_F(RootAccessTest, ListKeysGivesEachKeyItsLastUse) {
  spit(layout_.authorizedKeys, "ssh-ed25519 AAAAa a\n# c\nssh-ed25519 AAAAb b\n");
  uses_["SHA256:b"] = Use{.At = "2026-12-17T09:00:00+0000", .IP = "192.0.2.7"};
  // A use whose key is no longer in the file adds no entry: the list follows authorized_keys, and
  // the uses only fill in its fields.
  uses_["SHA256:gone"] = Use{.At = "x", .IP = "y"};
  auto keys = ListKeys(layout_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].LastUsed, "");
  EXPECT_EQ((*keys)[1].LastUsed, "2026-12-17T09:00:00+0000");
  EXPECT_EQ((*keys)[1].LastIP, "192.0.2.7");
  // One read serves both keys. The real source goes through months of journal, so a read per key
  // would make the listing slower with every key added.
  EXPECT_EQ(lastUseCalls_, 1);
}

// The journal's and auth.log's lines as sshd and the logger write them.
std::string accepted(const std::string& at, const std::string& user, const std::string& ip, const std::string& fp,
                     const std::string& method = "publickey") {
  // The time is the first word, the user follows "for", the address follows "from" and the
  // fingerprint ends the line. The method is variable so that password logins can be written in
  // the same shape.
  return at + " host sshd[42]: Accepted " + method + " for " + user + " from " + ip + " port 50022 ssh2: ED25519 " +
         fp + "\n";
}

TEST_F(RootAccessTest, LastUsesFromTheJournalOrElseTheAuthLogs) {
  const std::string journalArgs[] = {"journalctl", "-u", "ssh", "-u", "sshd", "--no-pager", "-o", "short-iso",
                                     "--since", "180 days ago"};
  // The key "both" appears in each file. The older file is read first, so its Dec-02 entry is then
  // overwritten by the Dec-10 entry of the current one.
  spit(layout_.authLog.string() + ".1", accepted("Dec-01", "root", "10.0.0.1", "SHA256:old") +
                                            accepted("Dec-02", "root", "10.0.0.2", "SHA256:both"));
  spit(layout_.authLog, accepted("Dec-10", "root", "10.0.0.3", "SHA256:both") +
                            accepted("Dec-11", "root", "10.0.0.4", "SHA256:pw", "password") +
                            accepted("Dec-12", "backup", "10.0.0.5", "SHA256:other"));

  // No journal at all: both files, the newer one winning; password logins
  // and other users never count.
  fake_.missing("journalctl");
  Uses u = lastUses(layout_);
  // The size is checked before the lookups, since operator[] on a map adds an empty entry for a
  // key it does not find.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u["SHA256:old"].At, "Dec-01");
  EXPECT_EQ(u["SHA256:both"].At, "Dec-10");
  EXPECT_EQ(u["SHA256:both"].IP, "10.0.0.3");

  // A journal that names one login masks the files; within it the later
  // line wins.
  fake_.on({"journalctl"}, runner::exited(0, accepted("2026-12-01T10:00:00+0000", "root", "192.0.2.1", "SHA256:j") +
                                                 accepted("2026-12-02T10:00:00+0000", "root", "192.0.2.2", "SHA256:j")));
  u = lastUses(layout_);
  // The two keys of the log files are absent: once the journal names a login, the files are not
  // merged in.
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u["SHA256:j"].At, "2026-12-02T10:00:00+0000");
  EXPECT_EQ(u["SHA256:j"].IP, "192.0.2.2");
  auto calls = fake_.callsTo("journalctl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().argv, std::vector<std::string>(std::begin(journalArgs), std::end(journalArgs)));

  // A journal with no root key login, or one that fails, leaves it to the
  // files.
  fake_.on({"journalctl"}, runner::exited(0, "-- No entries --\n" +
                                                 accepted("2026-12-02T10:00:00+0000", "root", "1.1.1.1", "SHA256:p",
                                                          "password")));
  EXPECT_EQ(lastUses(layout_).size(), 2u);
  // The output does hold a valid login, but the run ended with status 1, so nothing of it is used
  // and the files decide.
  fake_.on({"journalctl"}, runner::exited(1, accepted("2026-12-02T10:00:00+0000", "root", "1.1.1.1", "SHA256:j")));
  u = lastUses(layout_);
  EXPECT_EQ(u.size(), 2u);
  EXPECT_FALSE(u.contains("SHA256:j"));
}

TEST_F(RootAccessTest, ALineOverTheLimitEndsItsSource) {
  // With the seven characters in front, the line is 65553 bytes long, just over 64 KiB (65536).
  const std::string longLine = "Dec-05 " + std::string(64 * 1024 + 10, 'x') + "\n";
  fake_.on({"journalctl"}, runner::exited(0, accepted("J1", "root", "192.0.2.1", "SHA256:j1") + longLine +
                                                 accepted("J2", "root", "192.0.2.2", "SHA256:j2")));
  // What was read before the long line is kept and what follows it is lost. The login j1 is enough
  // for the journal to count as having an answer.
  Uses u = lastUses(layout_);
  EXPECT_TRUE(u.contains("SHA256:j1"));
  EXPECT_FALSE(u.contains("SHA256:j2"));

  // An empty journal names no login, which hands the question to the files written next.
  fake_.on({"journalctl"}, runner::exited(0, ""));
  spit(layout_.authLog.string() + ".1",
       accepted("A1", "root", "10.0.0.1", "SHA256:a1") + longLine + accepted("A2", "root", "10.0.0.2", "SHA256:a2"));
  // a login named inside an over-long line counts neither
  spit(layout_.authLog, std::string(70 * 1024, 'y') + accepted(" B1", "root", "10.0.0.3", "SHA256:b1") +
                            accepted("B2", "root", "10.0.0.4", "SHA256:b2"));
  u = lastUses(layout_);
  EXPECT_TRUE(u.contains("SHA256:a1"));
  EXPECT_FALSE(u.contains("SHA256:a2"));
  EXPECT_FALSE(u.contains("SHA256:b1"));
  EXPECT_FALSE(u.contains("SHA256:b2"));
}

TEST_F(RootAccessTest, OwnKeyPair) {
  const fs::path priv = layout_.identityDir / "id_ed25519";
  const fs::path pub = layout_.identityDir / "id_ed25519.pub";
  auto none = GetIdentity(layout_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exists);
  EXPECT_FALSE(none->PrivateExists);
  // The path is given even when there is no key, so a caller can show where a new pair would go.
  EXPECT_EQ(none->Path, priv.string());

  // A public half alone is shown; a carriage return inside makes it none.
  spit(pub, "ssh-ed25519 AAAApub root@h\nsecond line\n");
  auto pubOnly = GetIdentity(layout_);
  ASSERT_TRUE(pubOnly);
  EXPECT_TRUE(pubOnly->Exists);
  EXPECT_FALSE(pubOnly->PrivateExists);
  // Only the first line of the public file is taken.
  EXPECT_EQ(pubOnly->PublicKey, "ssh-ed25519 AAAApub root@h");
  EXPECT_EQ(pubOnly->Fingerprint, "SHA256:pub");
  spit(pub, "ssh-ed25519 AAAApub\rroot@h\n");
  EXPECT_FALSE(GetIdentity(layout_)->Exists);

  // A private key alone: its public half comes from ssh-keygen -y.
  fs::remove(pub);
  spit(priv, "PRIVATE\n");
  // Answers are chosen by the first words of the command, so "-y" (derive the public half) and
  // "-q" (make a new pair) can be scripted separately although both run ssh-keygen.
  fake_.on({"ssh-keygen", "-y"}, runner::exited(0, "ssh-ed25519 AAAAderived root@h\n"));
  auto derived = GetIdentity(layout_);
  ASSERT_TRUE(derived);
  EXPECT_TRUE(derived->Exists);
  EXPECT_TRUE(derived->PrivateExists);
  EXPECT_EQ(derived->PublicKey, "ssh-ed25519 AAAAderived root@h");
  EXPECT_EQ(fake_.callsTo("ssh-keygen").back().argv,
            (std::vector<std::string>{"ssh-keygen", "-y", "-P", "", "-f", priv.string()}));

  // A failing ssh-keygen leaves the old pair byte for byte.
  spit(pub, "ssh-ed25519 AAAAold root@h\n");
  // The message is put together from the program's name, its exit status and its trimmed error
  // output.
  fake_.on({"ssh-keygen", "-q"}, runner::exited(1, "", "Saving key failed\n"));
  auto failed = GenerateIdentity(layout_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ssh-keygen: exit status 1: Saving key failed");
  EXPECT_EQ(slurp(priv), "PRIVATE\n");
  EXPECT_EQ(slurp(pub), "ssh-ed25519 AAAAold root@h\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(layout_.identityDir), fs::directory_iterator()), 2)
      << "no folder of the attempt is left";

  // One that writes its pair: both files are renamed in, with their modes.
  fake_.on({"ssh-keygen", "-q"}, runner::FakeRunner::Handler([](const runner::Cmd& c) -> Result<runner::Output> {
             // Ties the test to the order of the arguments: the target file is the last one and
             // the key comment is at index 7. The files get whatever mode the umask leaves, so the
             // 0600 and 0644 checked below must be set by GenerateIdentity.
             const std::string f = c.argv.back();
             spit(f, "NEW PRIVATE\n");
             spit(f + ".pub", "ssh-ed25519 AAAAnew " + c.argv.at(7) + "\n");
             return runner::exited(0);
           }));
  auto made = GenerateIdentity(layout_);
  ASSERT_TRUE(made) << made.error().message();
  // The identity returned describes the new pair, not the AAAAold one it replaced.
  EXPECT_EQ(made->Fingerprint, "SHA256:new");
  EXPECT_TRUE(made->PublicKey.starts_with("ssh-ed25519 AAAAnew root@"));
  EXPECT_EQ(slurp(priv), "NEW PRIVATE\n");
  EXPECT_EQ(modeOf(priv), 0600u);
  EXPECT_EQ(modeOf(pub), 0644u);
  EXPECT_EQ(modeOf(layout_.identityDir), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(layout_.identityDir), fs::directory_iterator()), 2);
}

TEST_F(RootAccessTest, CommandReports) {
  // setPasswordLogin's failures, as the commands tell them apart.
  struct Case {
    const char* name;
    std::string enabled;
    bool acknowledged;
    std::function<void()> arrange;
    std::string code, key;
  } cases[] = {
      {"bad word", "yes", false, [] {}, "validation_error", "invalid_enabled"},
      {"empty word", "", false, [] {}, "validation_error", "invalid_enabled"},
      {"no key", "false", true, [] {}, "validation_error", "no_root_key"},
      {"never used", "FALSE", false, [this] { spit(layout_.authorizedKeys, "ssh-ed25519 AAAAk k\n"); },
       "validation_error", "key_never_used"},
      {"not effective", "true", false, [this] { sshd_.pwAuth = "no"; }, "system_error", "setting_not_effective"},
      {"no sshd", "1", false, [this] { sshd_.installed = false; }, "system_error", "sshd_not_installed"},
      {"sshd -t", "t", false, [this] { sshd_.checkError = "bad"; }, "system_error", "password_login_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a working sshd with key-only login and no authorized keys; arrange
    // then breaks the one thing the case is about.
    sshd_ = FakeSSHD{.dropIn = layout_.dropIn};
    layout_.SSHD = sshd_.fn();
    fs::remove(layout_.authorizedKeys);
    c.arrange();
    // The word is checked before anything else: "yes" gives invalid_enabled even though root has
    // no key at this point. Failures with a mark of their own keep their key, while others, such
    // as a refusal by `sshd -t`, fall back to password_login_failed.
    auto r = SetPasswordLoginReport(c.enabled, c.acknowledged, layout_);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().app());
    EXPECT_EQ(r.error().app()->code, c.code);
    EXPECT_EQ(r.error().app()->key, c.key);
  }
  // The last case left checkError set, so a fresh sshd is needed before the successful change.
  sshd_ = FakeSSHD{.dropIn = layout_.dropIn};
  layout_.SSHD = sshd_.fn();
  auto okReport = SetPasswordLoginReport("True", false, layout_);
  ASSERT_TRUE(okReport) << okReport.error().message();
  ASSERT_EQ(okReport->items.size(), 1u);
  EXPECT_EQ(okReport->items[0].as<json::Record>().find("password_login_enabled")->as<bool>(), true);

  // The password is chosen here, reaches chpasswd on standard input only,
  // and is shown in the text once.
  fake_.on({"chpasswd"}, runner::exited(0));
  auto pw = SetPasswordReport(layout_);
  ASSERT_TRUE(pw) << pw.error().message();
  const std::string password = pw->items.at(0).as<json::Fields>().find("password")->as<std::string>();
  // The password is new on each run and its length varies, so a range is checked instead of a
  // fixed text.
  EXPECT_GE(password.size(), 23u);
  EXPECT_LE(password.size(), 27u);
  EXPECT_EQ(pw->text, "root password changed \u2014 new password: " + password + " (shown once, store it now)");
  auto call = fake_.callsTo("chpasswd").at(0);
  // The command line holds nothing but the program's name, because arguments can be seen by other
  // users in the process list. On standard input chpasswd expects one "user:password" line.
  EXPECT_EQ(call.argv, std::vector<std::string>{"chpasswd"});
  EXPECT_EQ(call.stdinData, "root:" + password + "\n");
  fake_.on({"chpasswd"}, runner::exited(1, "", "chpasswd: (user root) pam_chauthtok() failed\n"));
  auto pwFail = SetPasswordReport(layout_);
  ASSERT_FALSE(pwFail);
  EXPECT_EQ(pwFail.error().app()->key, "chpasswd_failed");
  EXPECT_EQ(pwFail.error().message(), "chpasswd: exit status 1: chpasswd: (user root) pam_chauthtok() failed");

  // keyAdd and keyDelete.
  EXPECT_EQ(KeyAddReport("", layout_).error().app()->key, "key_required");
  EXPECT_EQ(KeyAddReport("not a key", layout_).error().app()->key, "invalid_key");
  auto added = KeyAddReport("ssh-ed25519 AAAAz z", layout_);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->text, "key SHA256:z authorized for root");
  EXPECT_EQ(KeyDeleteReport("", layout_).error().app()->key, "fingerprint_required");
  auto missing = KeyDeleteReport("SHA256:nope", layout_);
  EXPECT_EQ(missing.error().app()->code, "not_found");
  EXPECT_EQ(missing.error().app()->key, "root_key_not_found");
  sshd_.permit = "prohibit-password";
  // The successful change above left a drop-in saying "PermitRootLogin yes". Without this the fake
  // would report password login as allowed, and the guard would let the last key go instead of
  // refusing.
  sshd_.dropInWins = false;
  auto last = KeyDeleteReport("SHA256:z", layout_);
  EXPECT_EQ(last.error().app()->key, "last_key_password_disabled");
  // The guard cannot read the settings now, so the key becomes the general root_key_delete_failed
  // while the message keeps sshd's own text.
  sshd_.failT = true;
  auto broken = KeyDeleteReport("SHA256:z", layout_);
  EXPECT_EQ(broken.error().app()->key, "root_key_delete_failed");
  EXPECT_EQ(broken.error().message(), "sshd -T: Missing privilege separation directory: /run/sshd");
  sshd_.failT = false;
  // With root logins off altogether the last key may go. The drop-in is still overridden, so this
  // value is what the fake prints.
  sshd_.permit = "no";
  auto removed = KeyDeleteReport("SHA256:z", layout_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, "key removed");
}

}  // namespace
}  // namespace pelmora::rootaccess
