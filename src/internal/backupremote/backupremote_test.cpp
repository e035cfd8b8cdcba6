// The destination's checks and its file, the key pair made by the real
// ssh-keygen in scratch folders, and the exact rsync and ssh lines of the
// copies through the fake runner.
#include "internal/backupremote/backupremote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/text/go.h"
#include "support/fakes/fake_runner.h"
#include "support/require.h"

namespace pelmora::backupremote {
namespace {

namespace fs = std::filesystem;

// The expected ssh, mkdir and rsync lines further down spell out this host, port and user, so a
// change here must be made there too. Port 2222 differs from the default 22, so a command or file
// that dropped the port would show up.
const Config kGood{.Host = "backup.example.org", .Port = "2222", .User = "root", .Path = "/srv/copies"};

// One destination and the text it must fail with. The name becomes part of the gtest name, so it
// may hold letters, digits and underscores alone, and must be unique within the table.
struct ValidateCase {
  const char* name;
  Config config;
  const char* failure;  // empty: accepted
};

class RemoteValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// The whole message is compared, not just the failure, so a row also fails when a different check
// answers first. That is what pins the order of the checks.
TEST_P(RemoteValidateTest, FirstFailedCheck) {
  const ValidateCase& c = GetParam();
  Status st = c.config.Validate();
  if (std::string(c.failure).empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    // ASSERT rather than EXPECT: the next line reads the error, which an accepted destination does
    // not have.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.failure);
  }
}

constexpr const char* kHostText = "the host must be a name or an address";
constexpr const char* kPortText = "the port must be between 1 and 65535";
constexpr const char* kUserText = "the user name is invalid";
constexpr const char* kPathText = "the path must be absolute, without spaces or ..";
constexpr const char* kRootText = "the path must name a folder, not the root";
constexpr const char* kSelfText = "the host cannot be this machine";

// Config copies the four texts into strings of its own. Rows can therefore pass c_str() of a
// temporary string, which lives until the full expression ends.
Config cfg(const char* host, const char* port, const char* user, const char* path) {
  return Config{.Host = host, .Port = port, .User = user, .Path = path};
}

// Limits are tested from both sides where it matters: port 65535 passes and 65536 fails, a path of
// "/" plus 200 letters (201 bytes) passes and one letter more fails. "::1" is a loopback address
// but holds colons, so it already fails the host's form and gets that text, not the one for this
// machine. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Backupremote, RemoteValidateTest,
    ::testing::Values(
        ValidateCase{"good", kGood, ""},
        ValidateCase{"localhost_is_not_resolved", cfg("localhost", "22", "root", "/b"), ""},
        ValidateCase{"private_address", cfg("192.168.1.20", "22", "backup", "/b"), ""},
        ValidateCase{"port_bounds", cfg("h", "65535", "_b-1", "/b"), ""},
        ValidateCase{"port_one_leading_zeros", cfg("h", "0001", "u", "/b"), ""},
        ValidateCase{"path_characters", cfg("h", "1", "u", "/a.b/c_d@e+f-g/"), ""},
        ValidateCase{"dot_parts_below_a_folder", cfg("h", "1", "u", "/./srv/./x/."), ""},
        ValidateCase{"path_at_most_201_bytes", cfg("h", "1", "u", ("/" + std::string(200, 'a')).c_str()), ""},
        // the order of the checks: each row fails every later check too
        ValidateCase{"host_first", cfg("-bad", "0", "Root", "rel"), kHostText},
        ValidateCase{"port_second", cfg("h", "0", "Root", "rel"), kPortText},
        ValidateCase{"user_third", cfg("h", "22", "Root", "rel"), kUserText},
        ValidateCase{"path_fourth", cfg("127.0.0.1", "22", "u", "rel"), kPathText},
        ValidateCase{"root_fifth", cfg("127.0.0.1", "22", "u", "/"), kRootText},
        ValidateCase{"self_last", cfg("127.0.0.1", "22", "u", "/b"), kSelfText},
        // hosts
        ValidateCase{"empty_host", cfg("", "22", "u", "/b"), kHostText},
        ValidateCase{"ipv6_loopback", cfg("::1", "22", "u", "/b"), kHostText},
        ValidateCase{"ipv6_global", cfg("2001:db8::1", "22", "u", "/b"), kHostText},
        ValidateCase{"bracketed", cfg("[2001:db8::1]", "22", "u", "/b"), kHostText},
        ValidateCase{"trailing_dot", cfg("host.", "22", "u", "/b"), kHostText},
        ValidateCase{"user_in_host", cfg("root@h", "22", "u", "/b"), kHostText},
        ValidateCase{"host_with_blank", cfg("a b", "22", "u", "/b"), kHostText},
        ValidateCase{"host_254_bytes", cfg(std::string(254, 'a').c_str(), "22", "u", "/b"), kHostText},
        ValidateCase{"loopback", cfg("127.0.0.1", "22", "u", "/b"), kSelfText},
        ValidateCase{"other_loopback", cfg("127.1.2.3", "22", "u", "/b"), kSelfText},
        ValidateCase{"unspecified", cfg("0.0.0.0", "22", "u", "/b"), kSelfText},
        // ports
        ValidateCase{"port_zero", cfg("h", "0", "u", "/b"), kPortText},
        ValidateCase{"port_too_big", cfg("h", "65536", "u", "/b"), kPortText},
        ValidateCase{"port_huge", cfg("h", "99999999999999999999999", "u", "/b"), kPortText},
        ValidateCase{"port_empty", cfg("h", "", "u", "/b"), kPortText},
        ValidateCase{"port_signed", cfg("h", "+22", "u", "/b"), kPortText},
        ValidateCase{"port_negative", cfg("h", "-1", "u", "/b"), kPortText},
        ValidateCase{"port_blank", cfg("h", " 22", "u", "/b"), kPortText},
        ValidateCase{"port_name", cfg("h", "ssh", "u", "/b"), kPortText},
        // users
        ValidateCase{"user_empty", cfg("h", "22", "", "/b"), kUserText},
        ValidateCase{"user_digit_first", cfg("h", "22", "1u", "/b"), kUserText},
        ValidateCase{"user_33_bytes", cfg("h", "22", ("u" + std::string(32, 'x')).c_str(), "/b"), kUserText},
        ValidateCase{"user_option", cfg("h", "22", "-oProxyCommand=x", "/b"), kUserText},
        // paths
        ValidateCase{"relative", cfg("h", "22", "u", "srv/b"), kPathText},
        ValidateCase{"empty_path", cfg("h", "22", "u", ""), kPathText},
        ValidateCase{"blank", cfg("h", "22", "u", "/srv/a b"), kPathText},
        ValidateCase{"single_quote", cfg("h", "22", "u", "/srv/a'b"), kPathText},
        ValidateCase{"double_quote", cfg("h", "22", "u", "/srv/a\"b"), kPathText},
        ValidateCase{"dot_dot", cfg("h", "22", "u", "/srv/../etc"), kPathText},
        ValidateCase{"dot_dot_inside_a_name", cfg("h", "22", "u", "/srv/a..b"), kPathText},
        ValidateCase{"line_feed", cfg("h", "22", "u", "/srv/b\nPATH=/"), kPathText},
        ValidateCase{"semicolon", cfg("h", "22", "u", "/srv/b;rm"), kPathText},
        ValidateCase{"path_202_bytes", cfg("h", "1", "u", ("/" + std::string(201, 'a')).c_str()), kPathText},
        // the remote root in every lexical form
        ValidateCase{"root", cfg("h", "22", "u", "/"), kRootText},
        ValidateCase{"root_twice", cfg("h", "22", "u", "//"), kRootText},
        ValidateCase{"root_dot", cfg("h", "22", "u", "/."), kRootText},
        ValidateCase{"root_dot_dot_parts", cfg("h", "22", "u", "/./."), kRootText},
        ValidateCase{"root_mixed", cfg("h", "22", "u", "///.//./"), kRootText}),
    [](const auto& info) { return std::string(info.param.name); });

// The wanted value is a whole Config, so a row also checks the fields its text does not set: port
// "22" and the others empty.
struct ParseCase {
  const char* name;
  const char* text;
  Config want;
};

class RemoteConfigParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RemoteConfigParseTest, Reads) { EXPECT_EQ(ParseConfig(GetParam().text), GetParam().want); }

// In "PORT = 2222" the key before the first "=" is "PORT " with a blank, which is no known key, so
// the port stays "22". "PORT=" does set the port, to an empty text: the default stands for an
// absent line, not for an empty value, and Validate refuses the empty port later. "USER=a=b"
// splits at the first "=" and gives "a=b".
INSTANTIATE_TEST_SUITE_P(
    Backupremote, RemoteConfigParseTest,
    ::testing::Values(
        ParseCase{"written_form", "HOST=h\nPORT=2222\nUSER=u\nPATH=/b\n", cfg("h", "2222", "u", "/b")},
        ParseCase{"empty_file", "", cfg("", "22", "", "")},
        ParseCase{"missing_port_is_22", "HOST=h\nUSER=u\nPATH=/b", cfg("h", "22", "u", "/b")},
        ParseCase{"comments_and_lines_without_equals",
                  "# HOST=commented\n#PORT=1\nnot a setting\n\nHOST=h\n  # USER=x\n", cfg("h", "22", "", "")},
        ParseCase{"blanks_around_equals_are_another_key", "PORT = 2222\nHOST =h\n", cfg("", "22", "", "")},
        ParseCase{"lines_trimmed_value_kept_whole", "  HOST=h  \r\n\tPATH= /b\r\nUSER=a=b\n",
                  cfg("h", "22", "a=b", " /b")},
        ParseCase{"later_line_wins", "HOST=first\nPORT=1\nHOST=second\nPORT=2\n", cfg("second", "2", "", "")},
        ParseCase{"other_keys_and_cases_ignored", "host=h\nHOSTNAME=x\nPort=3\nEXTRA=1\nUSER=u\n",
                  cfg("", "22", "u", "")},
        ParseCase{"empty_value", "HOST=\nPORT=\n", cfg("", "", "", "")}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact text fixes the order of the lines and the final line feed; the second check ties
// writer and parser together, so a key renamed in one of them alone fails here.
TEST(BackupremoteFile, WrittenFormReadsBack) {
  EXPECT_EQ(FormatConfig(kGood), "HOST=backup.example.org\nPORT=2222\nUSER=root\nPATH=/srv/copies\n");
  EXPECT_EQ(ParseConfig(FormatConfig(kGood)), kGood);
}

// ---- The file, the key pair and the copies, in scratch folders ----

std::string readAll(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
  // below instead of throwing.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which matches none of the modes the tests expect.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test a scratch folder of its own, removed afterwards. The key and configuration
// folders are only named here, not created, so the tests see whether Remote makes them and with
// which mode.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pelmora-backupremote.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path keyDir() const { return root_ / "ssh"; }
  fs::path configPath() const { return root_ / "config/backup-remote.conf"; }
  // Without an argument the Remote uses the system runner and starts real programs, which the key
  // tests rely on. A fake is held by pointer and must outlive the returned Remote.
  Remote remote(runner::Runner* r = nullptr) const {
    return Remote({.configPath = configPath(), .keyDir = keyDir(), .dumpDir = root_ / "backup/database", .run = r});
  }
  // A stand-in key pair for the copies, which only look for the private key.
  void placeKey() const {
    // Some tests call this before anything has made the key folder; the streams would fail
    // silently if it were missing.
    fs::create_directories(keyDir());
    std::ofstream(keyDir() / "backup_rsync") << "private\n";
    std::ofstream(keyDir() / "backup_rsync.pub") << "ssh-ed25519 AAAA pelmora-backup-sync\n";
  }
  // The order of a directory iterator is unspecified, hence the sort. The iterator throws when the
  // key folder is missing, so callers need the folder to exist, even if empty.
  std::vector<std::string> keyDirNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(keyDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // rsync takes its remote shell as one argument and splits it itself, so this is a single string.
  // BatchMode makes ssh fail instead of asking for a password, and accept-new stores the key of an
  // unknown host but refuses one that has changed. The port is kGood's.
  std::string ssh() const {
    return "ssh -i " + (keyDir() / "backup_rsync").string() +
           " -p 2222 -o BatchMode=yes -o ConnectTimeout=15 -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
           (keyDir() / "known_hosts").string();
  }

  fs::path root_;
};

TEST_F(RemoteTest, SaveLoadAndDelete) {
  Remote r = remote();
  auto none = r.Load();
  ASSERT_TRUE(none) << none.error().message();
  // Two layers are checked: the Result says whether reading worked, the optional inside it whether
  // a destination is stored. A missing file is a success with an empty optional.
  EXPECT_FALSE(*none);

  // the configuration folder is made 0700, the file 0600 with four lines
  ASSERT_TRUE(r.Save(kGood));
  EXPECT_EQ(modeOf(configPath().parent_path()), 0700u);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(readAll(configPath()), "HOST=backup.example.org\nPORT=2222\nUSER=root\nPATH=/srv/copies\n");
  auto loaded = r.Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, kGood);

  // a file widened by hand is written 0600 again, whole
  fs::permissions(configPath(), fs::perms(0644));
  // This destination is written in 51 bytes, the one before in 61. A write that did not cut the
  // old content off would leave ten bytes of it at the end and fail the comparison.
  const Config other = cfg("other.example.org", "22", "backup", "/b");
  ASSERT_TRUE(r.Save(other));
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(readAll(configPath()), "HOST=other.example.org\nPORT=22\nUSER=backup\nPATH=/b\n");

  // a hand-written file is read as it stands; Validate judges it later
  std::ofstream(configPath()) << "# by hand\nHOST=h\nPORT = 2222\nPATH=/\n";
  loaded = r.Load();
  ASSERT_TRUE(loaded && *loaded);
  // "PORT = 2222" is not the key PORT, so the port is "22", and the absent USER is empty. Load
  // hands out the path "/" although Validate refuses it, so whoever uses a loaded destination must
  // validate it first.
  EXPECT_EQ(**loaded, cfg("h", "22", "", "/"));

  ASSERT_TRUE(r.Delete());
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_TRUE(r.Delete()) << "a missing file is no error";
  loaded = r.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  // a file that is there but unreadable is a failure, never "not configured"
  fs::create_directories(configPath());
  // A folder stands where the file should be. Reading it fails for root as well, whom a file mode
  // of 0000 would not stop, so the test does not depend on the user running it.
  auto unreadable = r.Load();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find(configPath().string()), std::string::npos)
      << unreadable.error().message();
}

TEST_F(RemoteTest, EnsureKeyMakesOnePairAndKeepsIt) {
  PELMORA_REQUIRE_TOOL("ssh-keygen");
  Remote r = remote();
  // Asked before the key folder exists: that too is a success with nothing in it, and asking makes
  // no key.
  auto absent = r.PublicKey();
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(*absent);

  auto line = r.EnsureKey();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  EXPECT_EQ(modeOf(keyDir() / "backup_rsync"), 0600u);
  // The exact list also shows that the folder the pair was made in is gone again.
  EXPECT_EQ(keyDirNames(), (std::vector<std::string>{"backup_rsync", "backup_rsync.pub"}));
  EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAA")) << *line;
  EXPECT_TRUE(line->ends_with(" pelmora-backup-sync")) << *line;
  // The returned line has no line feed, while the file that ssh-keygen writes ends in one.
  EXPECT_EQ(*line + "\n", readAll(keyDir() / "backup_rsync.pub"));
  // no passphrase: ssh-keygen derives the public half with an empty one
  runner::Output derived =
      *runner::system().run({.argv = {"ssh-keygen", "-y", "-P", "", "-f", (keyDir() / "backup_rsync").string()}});
  ASSERT_EQ(derived.status, 0) << derived.combined();
  // Compared as a prefix, so the check holds whether or not ssh-keygen prints the comment after
  // the key. It proves that the two files belong to the same key.
  EXPECT_TRUE(line->starts_with(text::trimSpace(derived.out))) << derived.out;

  // A key made anew would have other bytes, so comparing the content shows that the second call
  // left the private key alone.
  const std::string privBefore = readAll(keyDir() / "backup_rsync");
  auto again = r.EnsureKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
  EXPECT_EQ(readAll(keyDir() / "backup_rsync"), privBefore);
  auto shown = r.PublicKey();
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ(**shown, *line);
}

// Several callers at once end with one key pair whose halves belong
// together, every caller given its public line, nothing left beside it.
TEST_F(RemoteTest, EnsureKeyAtOnceMakesOnePair) {
  PELMORA_REQUIRE_TOOL("ssh-keygen");
  constexpr int kCallers = 6;
  // Each slot starts as a failure, so a caller that never stored its result is caught below. Every
  // thread writes its own element and the vector does not grow, so no lock is needed.
  std::vector<Result<std::string>> lines(kCallers, fail("not run"));
  {
    // The jthreads join when this block ends. The results may only be read after it, so the block
    // must stay.
    std::vector<std::jthread> callers;
    // Each caller builds its own Remote, so no object's state can keep them in step. The index is
    // captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { lines[i] = remote().EnsureKey(); });
  }
  for (const auto& l : lines) {
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(*l, *lines[0]);
  }
  EXPECT_EQ(keyDirNames(), (std::vector<std::string>{"backup_rsync", "backup_rsync.pub"}));
  // Equal public lines alone would not reveal a private key from one caller beside the public key
  // of another; deriving the public half from the private file does.
  runner::Output derived =
      *runner::system().run({.argv = {"ssh-keygen", "-y", "-P", "", "-f", (keyDir() / "backup_rsync").string()}});
  EXPECT_TRUE(lines[0]->starts_with(text::trimSpace(derived.out))) << derived.out;
}

TEST_F(RemoteTest, EnsureKeyFailuresLeaveNoHalfPair) {
  runner::FakeRunner fake;
  // The wanted message is the program's name, its exit status and its output with the line feed
  // trimmed.
  fake.on({"ssh-keygen"}, runner::exited(1, "", "Saving key failed: disk full\n"));
  auto failed = remote(&fake).EnsureKey();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ssh-keygen: exit status 1: Saving key failed: disk full");
  ASSERT_EQ(fake.calls().size(), 1u);
  const std::vector<std::string> argv = fake.calls()[0].argv;
  // Guards the indexing below. The checks go piece by piece because the folder in argv[6] has a
  // name that is not known beforehand.
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"ssh-keygen", "-t", "ed25519", "-N", ""}));
  EXPECT_EQ(argv[5], "-f");
  EXPECT_EQ(fs::path(argv[6]).filename(), "backup_rsync");
  // Going up twice takes ssh/<folder>/backup_rsync to ssh, so the pair is first made in a
  // subfolder of the key folder and never under its final path.
  EXPECT_EQ(fs::path(argv[6]).parent_path().parent_path(), keyDir()) << "made beside, in the key folder";
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
            (std::vector<std::string>{"-C", "pelmora-backup-sync"}));
  // The listing covers folders as well, so the subfolder must be removed after a failure; the key
  // folder itself stays.
  EXPECT_TRUE(keyDirNames().empty());

  // a program that says it made the key but left no public half
  fake.on({"ssh-keygen"}, runner::exited(0));
  // The fake exits with 0 but writes no file, so EnsureKey has to notice the missing key itself
  // and cannot rely on the exit status.
  auto noPub = remote(&fake).EnsureKey();
  ASSERT_FALSE(noPub);
  EXPECT_TRUE(keyDirNames().empty());

  // an existing key pair is never made again
  placeKey();
  // The calls of the two failed attempts are dropped, so the empty list at the end speaks for this
  // attempt alone.
  fake.clearCalls();
  auto kept = remote(&fake).EnsureKey();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "ssh-ed25519 AAAA pelmora-backup-sync");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RemoteTest, SyncMirrorsTheDumpFolder) {
  runner::FakeRunner fake;
  fake.on({"rsync"}, runner::exited(0));
  Remote r = remote(&fake);

  // The destination is valid and rsync would answer with success, so the missing private key is
  // the one thing that can stop this copy. The error must also be recognisable as ErrNoKey, not
  // just carry its text.
  auto noKey = r.Sync(kGood);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "no backup key yet: configure the destination first");
  EXPECT_TRUE(noKey.error().is(ErrNoKey));
  EXPECT_TRUE(fake.calls().empty());

  placeKey();
  // With or without a final slash the remote target must come out the same, ending in exactly one
  // slash.
  for (const char* path : {"/srv/copies", "/srv/copies/"}) {
    fake.clearCalls();
    Config c = kGood;
    c.Path = path;
    ASSERT_TRUE(r.Sync(c)) << path;
    // The slash after the dump folder makes rsync copy its content rather than the folder itself.
    // "/accounts/" is anchored at the top of the copy, and --delete spares what is excluded, so
    // the accounts' copies survive the mirror. "--" ends the options.
    EXPECT_EQ(fake.argvs(), (std::vector<std::vector<std::string>>{
                                {"rsync", "-az", "--delete", "--exclude=/accounts/", "-e", ssh(), "--",
                                 (root_ / "backup/database").string() + "/", "root@backup.example.org:/srv/copies/"}}))
        << path;
  }

  struct Failure {
    const char* name;
    runner::Output answer;
    const char* text;
  };
  // The "partial" row gives both outputs, which shows that the message holds standard output
  // first, then standard error, with the outer blanks trimmed.
  for (const Failure& f : {Failure{"partial", runner::exited(23, "sent 10 bytes\n", "rsync error: some files\n"),
                                   "rsync: exit status 23: sent 10 bytes\nrsync error: some files"},
                           // files that vanished are a success only for the accounts' copies
                           Failure{"vanished", runner::exited(24, "", "file has vanished: x\n"),
                                   "rsync: exit status 24: file has vanished: x"},
                           Failure{"unknown_key", runner::exited(255, "", "Permission denied (publickey).\n"),
                                   "rsync: exit status 255: Permission denied (publickey)."}}) {
    // Set anew for each row, ahead of the standing answer of exit status 0.
    fake.once({"rsync"}, f.answer);
    auto st = r.Sync(kGood);
    ASSERT_FALSE(st) << f.name;
    EXPECT_EQ(st.error().message(), f.text);
  }
  fake.missing("rsync");
  auto missing = r.Sync(kGood);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("rsync: exec: ")) << missing.error().message();

  // a stored destination is checked again before anything runs
  fake.clearCalls();
  // The key is in place here, so nothing but the validation can keep rsync from running. The first
  // three paths name the root, and "rel" fails the path's form.
  for (const char* bad : {"/", "//", "/./.", "rel"}) {
    Config c = kGood;
    c.Path = bad;
    auto st = r.Sync(c);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), Config(c).Validate().error().message());
  }
  EXPECT_TRUE(fake.calls().empty());
}

class SyncStorageTest : public RemoteTest {
 protected:
  // The base must run first: home() is built from root_, which is empty until then.
  void SetUp() override {
    RemoteTest::SetUp();
    // Of the five accounts only alice and carol have the folder that counts. Dave is encrypted but
    // has just a storage folder, and erin has no home at all, so both are skipped like bob.
    fs::create_directories(home() / "alice/storage");
    fs::create_directories(home() / "bob");  // no storage folder
    fs::create_directories(home() / "carol/.vault");
    fs::create_directories(home() / "dave/storage");  // encrypted: its .vault is what counts
  }
  fs::path home() const { return root_ / "home"; }
  // The order matters: the expected commands and failures are listed in this same order.
  const std::vector<Source> sources_ = {{.Account = "alice"},
                                        {.Account = "bob"},
                                        {.Account = "carol", .Encrypted = true},
                                        {.Account = "dave", .Encrypted = true},
                                        {.Account = "erin"}};
  // Here the options are separate arguments, as ssh is started directly. The remote command is one
  // argument because a shell on the other side parses it, which is why the path is quoted.
  std::vector<std::string> mkdirLine() const {
    return {"ssh",
            "-i",
            (keyDir() / "backup_rsync").string(),
            "-p",
            "2222",
            "-o",
            "BatchMode=yes",
            "-o",
            "ConnectTimeout=15",
            "-o",
            "StrictHostKeyChecking=accept-new",
            "-o",
            "UserKnownHostsFile=" + (keyDir() / "known_hosts").string(),
            "root@backup.example.org",
            "mkdir -p -- '/srv/copies/accounts'"};
  }
  // The letters are those of -a without owner, group and device files, plus hard links and
  // compression. The ssh call makes no more than accounts/, so --mkpath is needed for the
  // <name>/storage levels below it.
  std::vector<std::string> rsyncLine(const std::string& from, const std::string& to) const {
    return {"rsync",
            "-rltpHz",
            "--delete",
            "--mkpath",
            "-e",
            ssh(),
            "--",
            (home() / from).string() + "/",
            "root@backup.example.org:/srv/copies/accounts/" + to + "/"};
  }
};

TEST_F(SyncStorageTest, CopiesEachFolderThatExists) {
  EXPECT_EQ(SourceDir({.Account = "alice"}, "/home"), fs::path("/home/alice/storage"));
  EXPECT_EQ(SourceDir({.Account = "carol", .Encrypted = true}, "/home"), fs::path("/home/carol/.vault"));

  runner::FakeRunner fake;
  fake.on({"ssh"}, runner::exited(0));
  fake.on({"rsync"}, runner::exited(0));
  Remote r = remote(&fake);
  auto noKey = r.SyncStorage(kGood, home(), sources_);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "no backup key yet: configure the destination first");
  EXPECT_TRUE(fake.calls().empty());

  placeKey();
  Config slash = kGood;
  // The final slash must not show up doubled in the paths of either command.
  slash.Path = "/srv/copies/";
  auto failures = r.SyncStorage(slash, home(), sources_);
  ASSERT_TRUE(failures) << failures.error().message();
  EXPECT_TRUE(failures->empty());
  // The remote folder comes first, then one rsync per existing folder. Skipped accounts leave no
  // command and, as checked above, no failure either.
  EXPECT_EQ(fake.argvs(),
            (std::vector<std::vector<std::string>>{mkdirLine(), rsyncLine("alice/storage", "alice/storage"),
                                                   rsyncLine("carol/.vault", "carol/vault")}));
  // ConnectTimeout covers only the connecting; without a limit of its own, a remote side that
  // stalls afterwards would hold up the whole run.
  EXPECT_GT(fake.calls()[0].timeout.count(), 0) << "the remote mkdir has a bound";
}

TEST_F(SyncStorageTest, VanishedFilesPassOtherFailuresAreListed) {
  placeKey();
  // With this folder three accounts are copied, one for each way a copy can end below.
  fs::create_directories(home() / "erin/storage");
  runner::FakeRunner fake;
  fake.on({"ssh"}, runner::exited(0));
  // The target is the last argument, such as ".../accounts/carol/vault/", so the account's name in
  // it picks the answer. Erin's is no exit status at all but a failure to start the program.
  fake.on({"rsync"}, runner::FakeRunner::Handler([](const runner::Cmd& c) -> Result<runner::Output> {
            const std::string& to = c.argv.back();
            if (to.find("/alice/") != std::string::npos) return runner::exited(24, "", "file has vanished: \"/x\"\n");
            if (to.find("/carol/") != std::string::npos)
              return runner::exited(23, "", "  rsync error: some files could not be transferred (code 23)\n");
            if (to.find("/erin/") != std::string::npos) return fail("exec: \"rsync\": fork failed");
            return runner::exited(0);
          }));
  auto failures = remote(&fake).SyncStorage(kGood, home(), sources_);
  ASSERT_TRUE(failures) << failures.error().message();
  // Alice is absent, since status 24 counts as success. Carol's entry is the trimmed output
  // without the exit status, erin's the runner's own error.
  EXPECT_EQ(*failures, (std::vector<std::string>{"carol: rsync error: some files could not be transferred (code 23)",
                                                 "erin: exec: \"rsync\": fork failed"}));
  EXPECT_EQ(fake.callsTo("rsync").size(), 3u) << "the next account is copied all the same";
}

TEST_F(SyncStorageTest, NothingIsCopiedWithoutTheRemoteFolder) {
  placeKey();
  struct Case {
    const char* name;
    std::optional<runner::Output> answer;  // none: ssh cannot be started
    const char* text;
  };
  for (const Case& c :
       {Case{"refused", runner::exited(255, "", "root@h: Permission denied (publickey).\n"),
             "ssh: exit status 255: root@h: Permission denied (publickey)."},
        Case{"stalled", runner::timedOut(), "ssh: signal: killed"}, Case{"missing", std::nullopt, ""}}) {
    // A new fake for each row, so no answer or recorded call carries over to the next.
    runner::FakeRunner fake;
    if (c.answer)
      fake.on({"ssh"}, *c.answer);
    else
      fake.missing("ssh");
    auto failures = remote(&fake).SyncStorage(kGood, home(), sources_);
    // The call itself fails here instead of listing failures, because no account was tried. A
    // caller can so tell a dead destination from single accounts that failed.
    ASSERT_FALSE(failures) << c.name;
    if (c.answer)
      EXPECT_EQ(failures.error().message(), c.text);
    else
      EXPECT_TRUE(failures.error().message().starts_with("ssh: exec: ")) << failures.error().message();
    EXPECT_TRUE(fake.callsTo("rsync").empty()) << c.name;
  }

  // the remote root, from a hand-edited file, runs nothing at all
  runner::FakeRunner fake;
  // The fake has no answers and the key exists, so the empty list of calls shows that the path is
  // checked before even the remote mkdir.
  for (const char* bad : {"/", "/.//"}) {
    Config c = kGood;
    c.Path = bad;
    auto failures = remote(&fake).SyncStorage(c, home(), sources_);
    ASSERT_FALSE(failures);
    EXPECT_EQ(failures.error().message(), "the path must name a folder, not the root");
  }
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace pelmora::backupremote
