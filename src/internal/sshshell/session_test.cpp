/*
 * Checks how a user record becomes an identity and how a command line becomes a launch, without
 * starting a transfer tool or reading the system's user database. A table drives IdentityOf and
 * plain paths drive storageOf, while two stacked fixtures supply the rest: VaultFixture fakes
 * homes and a mount table in a scratch folder, and PrepareSession adds users and a Host whose
 * callbacks answer from the fixture's members. Tests change that shared state (encrypt, mount,
 * escaped_) before they call Prepare, then look at the result or at seen_. GoogleTest builds a new
 * fixture for each test, so no state carries over.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/sshshell/sshshell.h"
#include "internal/vault/vault.h"
#include "support/scratch.h"

namespace pelmora::sshshell {
namespace {

namespace fs = std::filesystem;
using Kinds = std::set<std::string>;

// One row of the table: the two user fields that vary, and the identity they must give. Name and
// uid are fixed in the test body, so no row can depend on them.
struct IdentityCase {
  std::string comment;
  std::string home;
  std::optional<Identity> want;  // nullopt: refused
};

class IdentityFromComment : public testing::TestWithParam<IdentityCase> {};

// A refused row must carry both the sentinel and its exact text. The text is spelled out here
// instead of taken from ErrNotAllowed, so a change of the wording the client sees fails the test.
TEST_P(IdentityFromComment, Case) {
  const IdentityCase& c = GetParam();
  auto got = IdentityOf(User{.name = "u", .uid = 1000, .comment = c.comment, .home = c.home});
  if (!c.want) {
    ASSERT_FALSE(got) << c.comment << " / " << c.home;
    EXPECT_TRUE(got.error().is(ErrNotAllowed));
    EXPECT_EQ(got.error().message(), "this account only allows file transfer (sftp, scp, rsync)");
    return;
  }
  // Fatal on purpose: the lines below dereference got, which holds no identity when IdentityOf
  // refused.
  ASSERT_TRUE(got) << c.comment << " / " << c.home;
  EXPECT_EQ(got->Root, c.want->Root) << c.comment;
  EXPECT_EQ(got->ReadOnly, c.want->ReadOnly) << c.comment;
  EXPECT_EQ(got->Allowed, c.want->Allowed) << c.comment;
}

Identity id(std::string root, bool ro, Kinds kinds) {
  return Identity{.Root = std::move(root), .ReadOnly = ro, .Allowed = std::move(kinds)};
}

const Kinds all{"sftp", "scp", "rsync"};
const std::string docs = "/home/alice/storage/docs";

// The rows pin down how repeated and odd words combine. The last recognised proto= wins, so
// "proto=sftp proto=rsync" gives only rsync, while "proto=rsync proto=ftp" keeps rsync because ftp
// is not recognised. The last ro= wins too, and only the exact value 1 makes the access read-only.
// Text after the first comma is dropped, so "proto=sftp,ro=1" stays writable. proto=scp also
// admits sftp. Root comes back as it was spelled: "/home//alice/./storage/a/" is judged in its
// cleaned form but returned unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityFromComment,
    testing::Values(
        // The account's own user: its whole storage, every tool.
        IdentityCase{"pelmora account", "/home/alice", id("/home/alice/storage", false, all)},
        IdentityCase{"pelmora account", "/home/alice/", id("/home/alice/storage", false, all)},
        IdentityCase{"pelmora account,room 1,555", "/home/alice", id("/home/alice/storage", false, all)},
        IdentityCase{"pelmora account ", "/home/alice", std::nullopt},
        IdentityCase{"Pelmora account", "/home/alice", std::nullopt},
        IdentityCase{"pelmora accountx", "/home/alice", std::nullopt},
        IdentityCase{"", "/home/alice", std::nullopt}, IdentityCase{"root", "/root", std::nullopt},
        // Accesses: their folder as recorded, tools from proto=, ro=1 only.
        IdentityCase{"pelmora access proto=sftp ro=0", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp ro=1", docs, id(docs, true, {"sftp"})},
        IdentityCase{"pelmora access proto=scp ro=0", docs, id(docs, false, {"scp", "sftp"})},
        IdentityCase{"pelmora access proto=rsync ro=1", docs, id(docs, true, {"rsync"})},
        IdentityCase{"pelmora access proto=rsync", docs, id(docs, false, {"rsync"})},
        IdentityCase{"pelmora access ro=1 proto=sftp", docs, id(docs, true, {"sftp"})},
        IdentityCase{"pelmora access  proto=sftp\tro=1 ", docs, id(docs, true, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp ro=1 ro=0", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp ro=yes", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp ro=1x", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp ro", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp proto=rsync", docs, id(docs, false, {"rsync"})},
        IdentityCase{"pelmora access proto=rsync proto=ftp", docs, id(docs, false, {"rsync"})},
        IdentityCase{"pelmora access proto=sftp other=1 x", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp,ro=1", docs, id(docs, false, {"sftp"})},
        IdentityCase{"pelmora access proto=smb ro=0", docs, std::nullopt},
        IdentityCase{"pelmora access proto=ftp", docs, std::nullopt},
        IdentityCase{"pelmora access proto=SFTP", docs, std::nullopt},
        IdentityCase{"pelmora access proto", docs, std::nullopt},
        IdentityCase{"pelmora access ro=0", docs, std::nullopt},
        IdentityCase{"pelmora access", docs, std::nullopt},
        IdentityCase{"pelmora access,proto=sftp", docs, std::nullopt},
        IdentityCase{"pelmora accessproto=sftp", docs, std::nullopt},
        // An access's home must be an account storage or lie beneath one.
        IdentityCase{"pelmora access proto=sftp", "/home/alice/storage", id("/home/alice/storage", false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp", "/home//alice/./storage/a/",
                     id("/home//alice/./storage/a/", false, {"sftp"})},
        IdentityCase{"pelmora access proto=sftp", "/home/alice", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "/home/alice/other/docs", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "/srv/alice/storage/docs", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "home/alice/storage/docs", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "/home/alice/storage/../../bob", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "/home/alice/storage/../x/docs", std::nullopt},
        IdentityCase{"pelmora access proto=sftp", "/x/../home/alice/storage/d", id("/x/../home/alice/storage/d", false,
                                                                                  {"sftp"})},
        IdentityCase{"pelmora access proto=sftp", "", std::nullopt}));

// Cleaning happens before the match, on the text alone. In
// "/home/alice/storage/../../bob/storage/x" the two ".." remove "storage" and "alice", which
// leaves "/home/bob/storage/x" and so bob's storage. "storagex" shows that whole path components
// are compared, not a string prefix.
TEST(StorageOf, BeneathAnAccountStorageOnly) {
  EXPECT_EQ(storageOf("/home/alice/storage"), "/home/alice/storage");
  EXPECT_EQ(storageOf("/home/alice/storage/a/b"), "/home/alice/storage");
  EXPECT_EQ(storageOf("/home/alice/storage/a/../../storage/b"), "/home/alice/storage");
  EXPECT_EQ(storageOf("/home/alice/storage/../../bob/storage/x"), "/home/bob/storage");
  EXPECT_EQ(storageOf("/home/alice"), std::nullopt);
  EXPECT_EQ(storageOf("/home/alice/storagex"), std::nullopt);
  EXPECT_EQ(storageOf("/srv/alice/storage"), std::nullopt);
  EXPECT_EQ(storageOf("/home/alice/storage/.."), std::nullopt);
}

// A vault layout of its own: homes and a mount table in a temporary folder.
class VaultFixture : public testing::Test {
 protected:
  // Starts each test with a mount table that exists but lists nothing, so no storage counts as
  // mounted until mount() adds a line.
  void SetUp() override { std::ofstream(dir_ / "mountinfo") << ""; }
  // Points both the homes and the mount table at the scratch folder, so the result does not depend
  // on what the machine running the test has mounted.
  vault::Vault vaultFor() const {
    vault::Settings s;
    s.homeRoot = (dir_ / "home").string();
    s.mountInfo = (dir_ / "mountinfo").string();
    return vault::Vault(runner::system(), s);
  }
  // Leaves only the marker that makes a user's storage count as encrypted; no data is encrypted.
  // The folders must be made first, because an ofstream does not create missing parents.
  void encrypt(const std::string& user) {
    fs::create_directories(dir_ / "home" / user / ".vault");
    std::ofstream(dir_ / "home" / user / ".vault" / "gocryptfs.conf") << "{}";
  }
  // Adds a line in the kernel's mountinfo layout, with the user's storage folder as the mount
  // point and fuse.gocryptfs as the type after the dash. Append mode keeps the lines of users
  // mounted earlier. Nothing is really mounted.
  void mount(const std::string& user) {
    std::ofstream(dir_ / "mountinfo", std::ios::app)
        << "36 25 0:40 / " << (dir_ / "home" / user / "storage").string()
        << " rw,relatime - fuse.gocryptfs x rw,user_id=0\n";
  }
  // Must stay declared before dir_, which is initialised from it: members are built in declaration
  // order.
  support::Scratch scratch_{"sshshell-vault"};
  fs::path dir_ = scratch_.root();
};

using CheckVault = VaultFixture;

// The vault is built before encrypt and mount run, so the test also requires that checkVault sees
// the files as they are at the time of the call. The paths asked about begin with /home while the
// files lie in the scratch folder: the account name taken from the path is what links the two.
TEST_F(CheckVault, LockedOnlyWhenEncryptedAndNotMounted) {
  const vault::Vault v = vaultFor();
  encrypt("alice");
  encrypt("carol");
  mount("carol");
  auto locked = checkVault("/home/alice/storage/docs", v);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(ErrLocked));
  EXPECT_EQ(locked.error().message(), "your encrypted storage is locked: unlock it from the customer space first");
  // The storage folder itself is locked just like a folder inside it.
  EXPECT_FALSE(checkVault("/home/alice/storage", v));
  EXPECT_TRUE(checkVault("/home/carol/storage", v));  // unlocked
  EXPECT_TRUE(checkVault("/home/bob/storage", v));    // never encrypted
  EXPECT_TRUE(checkVault("/home/alice", v));          // not in a storage
}

// Prepare on a host of the test's own making.
class PrepareSession : public VaultFixture {
 protected:
  // The base SetUp has to be called by hand, since this override replaces it and the mount table
  // would otherwise be missing. alice and her three accesses share uid 2001, so the uid alone
  // cannot tell them apart and LOGNAME decides which identity applies. The folder of alice-pub
  // holds a space and a "%" for the escaping test.
  void SetUp() override {
    VaultFixture::SetUp();
    users_["alice"] = User{.name = "alice", .uid = 2001, .comment = "pelmora account", .home = "/home/alice"};
    users_["alice-docs"] = User{.name = "alice-docs", .uid = 2001, .comment = "pelmora access proto=sftp ro=0",
                                .home = "/home/alice/storage/docs"};
    users_["alice-pub"] = User{.name = "alice-pub", .uid = 2001, .comment = "pelmora access proto=scp ro=1",
                               .home = "/home/alice/storage/pub 100%"};
    users_["alice-sync"] = User{.name = "alice-sync", .uid = 2001, .comment = "pelmora access proto=rsync ro=1",
                                .home = "/home/alice/storage/sync"};
    users_["bob"] = User{.name = "bob", .uid = 2002, .comment = "pelmora account", .home = "/home/bob"};
    users_["plain"] = User{.name = "plain", .uid = 2003, .comment = "A person", .home = "/home/plain"};
    users_["root"] = User{.name = "root", .uid = 0, .comment = "root", .home = "/root"};
    // Built here and not as a plain member, so that it takes its paths from the finished scratch
    // folder. An optional allows that late construction.
    vault_.emplace(vaultFor());
  }

  // Builds a caller whose real and effective uids are equal; a test that needs them to differ
  // changes the returned Host. The Host points at vault_ and its callbacks capture this, so it
  // must not outlive the fixture.
  Host host(uint32_t uid, std::optional<std::string> logname) {
    return Host{.euid = uid,
                .uid = uid,
                .logname = std::move(logname),
                .sshConnection = "192.0.2.7 50000 127.0.0.1 22",
                .lookup = [this](const std::string& n) -> std::optional<User> {
                  // Uses find because operator[] would add an empty user for an unknown name, and
                  // the lookup would then succeed.
                  auto it = users_.find(n);
                  if (it == users_.end()) return std::nullopt;
                  return it->second;
                },
                .vault = &*vault_,
                .within = [this](const std::string& dir, const std::string& path) {
                  // Records the question before answering it, so a test can check which storage
                  // and folder Prepare compared.
                  seen_.push_back(dir + " <- " + path);
                  return !escaped_.contains(path);
                }};
  }

  // The ASSERT ends only this helper, not the test that called it, and needs a void function.
  // Since every refusal reads the same, the what label is the way to tell which case failed.
  static void expectRefused(const Result<Launch>& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().is(ErrNotAllowed)) << what;
    EXPECT_EQ(r.error().message(), "this account only allows file transfer (sftp, scp, rsync)") << what;
  }

  std::map<std::string, User> users_;
  std::optional<vault::Vault> vault_;
  // Folders the fake within reports as leading out of their storage. Empty at the start, so every
  // folder counts as inside.
  std::set<std::string> escaped_;
  std::vector<std::string> seen_;
};

// Compares argv and env whole, so an extra, missing or reordered entry fails the test.
TEST_F(PrepareSession, SftpServerStartsInTheRootWithInfoLogging) {
  auto l = Prepare("/usr/lib/openssh/sftp-server", host(2001, "alice"));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path, "/usr/lib/openssh/sftp-server");
  EXPECT_EQ(l->root, "/home/alice/storage");
  EXPECT_FALSE(l->readOnly);
  EXPECT_EQ(l->argv, (std::vector<std::string>{"sftp-server", "-l", "INFO", "-d", "/home/alice/storage"}));
  EXPECT_EQ(l->env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/alice", "LANG=C.UTF-8",
                                              "SSH_CONNECTION=192.0.2.7 50000 127.0.0.1 22"}));
  // Asserted before the second Prepare, which adds an entry of its own. It also shows that the
  // question is asked when the root is the storage itself.
  EXPECT_EQ(seen_, std::vector<std::string>{"/home/alice/storage <- /home/alice/storage"});

  // Read-only adds -R, and a "%" in the folder reaches sftp-server doubled,
  // since it expands "%" sequences in -d.
  auto ro = Prepare("/usr/lib/openssh/sftp-server", host(2001, "alice-pub"));
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(ro->root, "/home/alice/storage/pub 100%");
  EXPECT_TRUE(ro->readOnly);
  EXPECT_EQ(ro->argv,
            (std::vector<std::string>{"sftp-server", "-l", "INFO", "-d", "/home/alice/storage/pub 100%%", "-R"}));
  // HOME keeps the single "%": the doubling is meant for sftp-server's -d argument alone. Index 1
  // relies on Prepare putting PATH first.
  EXPECT_EQ(ro->env[1], "HOME=/home/alice/storage/pub 100%");
}

// The quotes of 'my dir' are consumed when the line is split, so scp gets one argument with a
// space in it. argv[0] is the base name even though path holds the full one.
TEST_F(PrepareSession, ScpAndRsyncGetTheirWordsUnchanged) {
  auto s = Prepare("scp -v -p -t -- 'my dir'", host(2001, "alice"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->path, "/usr/bin/scp");
  EXPECT_EQ(s->argv, (std::vector<std::string>{"scp", "-v", "-p", "-t", "--", "my dir"}));
  auto r = Prepare("rsync --server --sender -vlogDtpre.iLsfxCIvu . dir", host(2001, "alice-sync"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "/usr/bin/rsync");
  EXPECT_TRUE(r->readOnly);
  EXPECT_EQ(r->argv, (std::vector<std::string>{"rsync", "--server", "--sender", "-vlogDtpre.iLsfxCIvu", ".", "dir"}));

  // Without SSH_CONNECTION the environment has only the three fixed entries.
  Host h = host(2001, "alice");
  // Set but empty is treated like unset, because Prepare adds the entry only for a non-empty
  // value.
  h.sshConnection = "";
  auto plain = Prepare("scp -f x", h);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/alice", "LANG=C.UTF-8"}));
}

// No storage is encrypted and no folder escapes here, so the user's comment and the tool kind
// alone decide each row. alice-pub may use sftp because its proto=scp admits both.
TEST_F(PrepareSession, ToolsFollowTheIdentity) {
  struct Case {
    std::string user, line;
    bool allowed;
  };
  const std::string sftp = "/usr/lib/openssh/sftp-server", scp = "scp -t .", rsync = "rsync --server -r . d";
  for (const Case& c : std::vector<Case>{
           {"alice", sftp, true}, {"alice", scp, true}, {"alice", rsync, true},
           {"alice-docs", sftp, true}, {"alice-docs", scp, false}, {"alice-docs", rsync, false},
           {"alice-pub", sftp, true}, {"alice-pub", scp, true}, {"alice-pub", rsync, false},
           {"alice-sync", sftp, false}, {"alice-sync", scp, false}, {"alice-sync", rsync, true},
           {"plain", sftp, false}, {"plain", scp, false}}) {
    // Every row must name a user from SetUp: operator[] would create a missing one with uid 0, and
    // Prepare would then refuse it as root.
    const uint32_t uid = users_[c.user].uid;
    auto r = Prepare(c.line, host(uid, c.user));
    if (c.allowed) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.user << ": " << c.line << ": " << r.error().message();
    } else {
      expectRefused(r, c.user + ": " + c.line);
    }
  }
}

TEST_F(PrepareSession, CallerChecks) {
  // Root is refused before anything else is looked at, whatever it asks.
  expectRefused(Prepare("/usr/lib/openssh/sftp-server", host(0, "root")), "root");
  expectRefused(Prepare("/usr/lib/openssh/sftp-server", host(0, "alice")), "euid 0 as alice");
  Host realRoot = host(2001, "alice");
  // The effective uid still matches alice, so nothing but the check of the real uid can refuse
  // this caller.
  realRoot.uid = 0;
  expectRefused(Prepare("/usr/lib/openssh/sftp-server", realRoot), "uid 0");
  // LOGNAME missing, unknown, or naming another user.
  expectRefused(Prepare("scp -t .", host(2001, std::nullopt)), "no LOGNAME");
  expectRefused(Prepare("scp -t .", host(2001, "")), "empty LOGNAME");
  expectRefused(Prepare("scp -t .", host(2001, "nobody-here")), "unknown LOGNAME");
  // The name is known, but its uid 2001 differs from the caller's 2002, so Prepare stops before it
  // reads the identity.
  expectRefused(Prepare("scp -t .", host(2002, "alice")), "LOGNAME of another user");
  expectRefused(Prepare("scp -t .", host(2001, "bob")), "bob's name with alice's uid");
  // A line that is not allowed, from a user that may transfer.
  expectRefused(Prepare("ls -la", host(2001, "alice")), "ls");
  expectRefused(Prepare("", host(2001, "alice")), "empty line");
}

// The link is simulated: the fixture's within answers no for this one path and yes for its
// neighbours, and no file is created.
TEST_F(PrepareSession, AnEscapingFolderIsRefused) {
  escaped_.insert("/home/alice/storage/docs");
  expectRefused(Prepare("/usr/lib/openssh/sftp-server", host(2001, "alice-docs")), "escaping access folder");
  // Another access of the same account is still fine.
  EXPECT_TRUE(Prepare("/usr/lib/openssh/sftp-server", host(2001, "alice-pub")));
}

// Both users meet the same lock, because the account comes from the root's path and not from the
// login name: alice-docs lies in alice's storage. The "ls" case depends on Prepare parsing the
// line before it checks the vault. Mounting then lets the session through with no new Vault built.
TEST_F(PrepareSession, ALockedVaultHasItsOwnText) {
  encrypt("alice");
  for (const std::string user : {"alice", "alice-docs"}) {
    auto r = Prepare("/usr/lib/openssh/sftp-server", host(2001, user));
    ASSERT_FALSE(r) << user;
    EXPECT_TRUE(r.error().is(ErrLocked)) << user;
    EXPECT_EQ(r.error().message(), "your encrypted storage is locked: unlock it from the customer space first");
  }
  // A refused line stays a refusal, also on a locked account.
  expectRefused(Prepare("ls", host(2001, "alice")), "ls on a locked account");
  mount("alice");
  EXPECT_TRUE(Prepare("scp -f x", host(2001, "alice")));
}

}  // namespace
}  // namespace pelmora::sshshell
