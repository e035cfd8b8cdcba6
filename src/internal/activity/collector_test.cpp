/*
 * Feeds journal entries, built as journalctl's JSON text, through Collector and compares the
 * events that come back. The resolver supplies three logins of one account; Line, sftpLine and
 * smbLine build an entry, Parse decodes and handles it, and show flattens the resulting event into
 * one string. Order counts inside a test, because a collector remembers open sftp sessions, recent
 * Samba activity and held downloads from one entry to the next. A test or table case therefore
 * starts with its own Collector. The Samba tests also replace the file check, and one of them the
 * clock, so that results do not depend on the machine's disk or on how long the test takes.
 */
#include "internal/activity/collector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace pelmora::activity {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Must stay equal to the uid in demoResolver's table: sftp-server lines are matched against the
// uid of the login's owner, and sftpLine sends this one unless told otherwise.
constexpr const char* kUid = "20001";

// Three logins lead to the same account and uid and differ in source, so a test can tell which
// login an event came through. Other names resolve to nothing, which the cases with "zed" and
// "nobody" rely on.
Resolver demoResolver() {
  return [](std::string_view login) -> std::optional<Owner> {
    // std::less<> lets find take the string_view as it is, without building a std::string for the
    // lookup.
    static const std::map<std::string, Owner, std::less<>> table = {
        {"demo", {"demo", "ssh", 20001}},
        {"demo-backup", {"demo", "sftp", 20001}},
        {"demo-smb", {"demo", "smb", 20001}},
    };
    auto it = table.find(login);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// One line of `journalctl -o json` as the measured entries have it.
struct Line {
  // The order of the members matters: the tables fill ident and msg by position, and the
  // designated initialisers have to follow the declaration order.
  std::string ident;
  std::string msg;
  std::string uid = "0";
  std::string pid = "4242";
  // Second half of a session's key: with pid 4242 the session is stored under "4242|b0".
  std::string boot = "b0";
  std::string realtime = "1765000000000000";
  std::string json() const {
    // The cursor is derived from the pid, so the default entry carries "s=1;i=4242". _COMM is
    // there as a field that Entry has no place for.
    nlohmann::json j = {{"MESSAGE", msg},       {"SYSLOG_IDENTIFIER", ident}, {"_PID", pid},
                        {"_UID", uid},          {"_BOOT_ID", boot},           {"__REALTIME_TIMESTAMP", realtime},
                        {"__CURSOR", "s=1;i=" + pid}, {"_COMM", ident}};
    // An empty uid removes the field from the JSON instead of sending "", so that a test can
    // present an entry without _UID.
    if (uid.empty()) j.erase("_UID");
    return j.dump();
  }
};

Line sftpLine(std::string msg, std::string pid = "4242", std::string uid = kUid) {
  return Line{.ident = "sftp-server", .msg = std::move(msg), .uid = std::move(uid), .pid = std::move(pid)};
}
// Defaults to root, unlike sftpLine: audit lines count from uid 0 as well as from the share
// account's uid.
Line smbLine(std::string msg, std::string uid = "0") {
  return Line{.ident = "smbd_audit", .msg = std::move(msg), .uid = std::move(uid)};
}

// What an event shows, for comparing in tables; "" when none.
std::string show(const std::vector<Event>& evs) {
  if (evs.empty()) return "";
  // Does not stop the test: with more than one event the check fails and the first event is still
  // shown. A test that expects several events from one line has to compare them itself.
  EXPECT_EQ(evs.size(), 1u);
  const Event& e = evs[0];
  std::string s = e.Account + " " + e.Source + " " + e.Action + " " + e.Login + " " + e.IP;
  if (!e.Path.empty()) s += " path=" + e.Path;
  if (!e.Detail.empty()) s += " detail=" + e.Detail;
  // A count of zero is left out, so an expected string without "bytes=" also asserts that none
  // were recorded.
  if (e.Bytes) s += " bytes=" + std::to_string(e.Bytes);
  if (e.Failed) s += " failed";
  return s;
}

// One journal line and the text show must give for it; an empty want means the line yields no
// event. The name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits.
struct OneLine {
  const char* name;
  Line line;
  std::string want;
};

class SshLines : public ::testing::TestWithParam<OneLine> {};

// The collector is new for each case, so no case depends on an earlier one.
TEST_P(SshLines, Yield) {
  Collector c(demoResolver());
  EXPECT_EQ(show(c.Parse(GetParam().line.json())), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SshLines,
    ::testing::Values(
        OneLine{"AcceptedKey",
                {"sshd", "Accepted publickey for demo from 203.0.113.5 port 51000 ssh2: ED25519 SHA256:abcd"},
                "demo ssh login demo 203.0.113.5"},
        OneLine{"AccessLoginIsItsProtocol",
                {"sshd", "Accepted password for demo-backup from 203.0.113.5 port 51000 ssh2"},
                "demo sftp login demo-backup 203.0.113.5"},
        OneLine{"SessionIdentifier",
                {"sshd-session", "Accepted keyboard-interactive/pam for demo from ::1 port 2 ssh2"},
                "demo ssh login demo ::1"},
        OneLine{"FailedInvalidUser",
                {"sshd", "Failed password for invalid user demo from 192.0.2.9 port 4 ssh2"},
                "demo ssh login_failed demo 192.0.2.9 failed"},
        OneLine{"FailedUnknownName", {"sshd", "Failed password for invalid user zed from 192.0.2.9 port 4 ssh2"}, ""},
        OneLine{"SpacesTrimmed", {"sshd", "  Failed publickey for demo from 192.0.2.9 port 4 ssh2  "},
                "demo ssh login_failed demo 192.0.2.9 failed"},
        // Anyone can log under "sshd": only root's lines speak for sshd.
        OneLine{"ForgedUidNobody",
                {.ident = "sshd", .msg = "Accepted password for demo from 203.0.113.5 port 1 ssh2", .uid = "65534"},
                ""},
        OneLine{"MissingUid",
                {.ident = "sshd", .msg = "Accepted password for demo from 203.0.113.5 port 1 ssh2", .uid = ""}, ""},
        // A user name carrying " from <addr> port <n>" forges no address: the
        // last " from ... ssh2" is sshd's own, the name before it resolves to nobody.
        OneLine{"InjectedAddressInName",
                {"sshd", "Failed password for invalid user demo from 198.51.100.7 port 1 from 127.0.0.1 port 51412 ssh2"},
                ""},
        OneLine{"InjectedAddressAccepted",
                {"sshd", "Accepted password for demo from 127.0.0.1 port 51412 ssh2"}, "demo ssh login demo 127.0.0.1"},
        OneLine{"OtherSshdLine", {"sshd", "Connection closed by 127.0.0.1 port 4"}, ""},
        OneLine{"UnknownIdentifier", {"cron", "Accepted password for demo from 203.0.113.5 port 1 ssh2"}, ""},
        OneLine{"SambaFailure", {"smbd_audit", "demo-smb|10.0.0.2|connect|fail (NT_STATUS_ACCESS_DENIED)|x"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Collector, UndecodableLinesAndTimes) {
  Collector c(demoResolver());
  EXPECT_TRUE(c.Parse("not json").empty());
  EXPECT_TRUE(c.Parse("[1,2]").empty());
  // journalctl writes a binary MESSAGE as a list of bytes
  EXPECT_TRUE(c.Parse(R"({"MESSAGE":[65,66],"SYSLOG_IDENTIFIER":"sshd","_UID":"0"})").empty());
  // Holds the MESSAGE member without braces, so that the shapes below can wrap the same valid
  // login in well-formed and broken JSON. Where such a shape yields 0, the cause is its form and
  // not the message.
  const std::string accepted = R"("MESSAGE":"Accepted password for demo from 203.0.113.5 port 1 ssh2")";
  // Each pair is a line and the number of events it must yield. A uid given as a number or an
  // object rejects the entry, as do text after the object, a missing closing brace and an array
  // around it, while null in a field that is read does not.
  const std::pair<std::string, size_t> shapes[] = {
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":"0"})", 1},
      // fields nobody reads may be anything, read ones may be null
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":"0","X":[1,{"a":[]}],"Y":5,"_PID":null})", 1},
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":0})", 0},
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":{"x":"0"}})", 0},
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":"0"} {})", 0},
      {"{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":"0")", 0},
      {"[{" + accepted + R"(,"SYSLOG_IDENTIFIER":"sshd","_UID":"0"}])", 0},
      {R"({"MESSAGE":"Accepted password for demo from 203.0.113.5 port 1 ssh2","SYSLOG_IDENTIFIER":"sshd","_UID":"0"})", 1},
      {"", 0},
      {"\"text\"", 0},
  };
  // One collector takes all the shapes, and the same login counts again each time: sshd lines are
  // not suppressed as repeats in the way Samba connects are.
  for (const auto& [line, want] : shapes) EXPECT_EQ(c.Parse(line).size(), want) << line;

  Line l{"sshd", "Accepted password for demo from 203.0.113.5 port 1 ssh2"};
  auto evs = c.Parse(l.json());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].At, system_clock::time_point(std::chrono::microseconds(1765000000000000)));
  std::string cursor;
  l.realtime = "soon";
  evs = c.Parse(l.json(), &cursor);
  ASSERT_EQ(evs.size(), 1u);
  // A time that is not a number does not cost the event: it is kept, with the clock's epoch as its
  // time.
  EXPECT_EQ(evs[0].At, system_clock::time_point{});
  // The cursor is handed back even though the entry's time could not be read.
  EXPECT_EQ(cursor, "s=1;i=4242");
}

// Later lines of a session name neither login nor address, so the events in the sftp tests take
// both from this line.
const char* kOpened = "session opened for local user demo-backup from [203.0.113.5]";

TEST(Collector, SftpSession) {
  Collector c(demoResolver());
  // Uses the default pid and boot id throughout, so the messages belong to one session.
  auto feed = [&](const std::string& msg) { return show(c.Parse(sftpLine(msg).json())); };
  const std::string who = "demo sftp ";
  const std::string tail = " demo-backup 203.0.113.5";
  EXPECT_EQ(feed("open \"/home/demo/storage/a.txt\" flags WRITE,CREATE,TRUNCATE mode 0644"), "")
      << "lines before the session opened count for nothing";
  EXPECT_EQ(feed(kOpened), "");
  // The steps run in order within one session. "empty" was opened for writing, so closing it with
  // nothing written is an upload of an empty file; "r" was opened for reading, and closing it with
  // nothing read yields nothing. For a.txt, read 10 and written 20 counts as an upload of 20
  // bytes, and read 7 with written 0 as a download of 7.
  const std::pair<std::string, std::string> steps[] = {
      {"open \"/home/demo/storage/empty\" flags WRITE,CREATE,TRUNCATE mode 0644", ""},
      {"close \"/home/demo/storage/empty\" bytes read 0 written 0", who + "upload" + tail + " path=/empty detail=empty file"},
      {"open \"/home/demo/storage/r\" flags READ mode 0666", ""},
      {"close \"/home/demo/storage/r\" bytes read 0 written 0", ""},
      {"close \"/home/demo/storage/a.txt\" bytes read 10 written 20", who + "upload" + tail + " path=/a.txt bytes=20"},
      {"close \"/home/demo/storage/a.txt\" bytes read 7 written 0", who + "download" + tail + " path=/a.txt bytes=7"},
      {"remove name \"/home/demo/storage/a.txt\"", who + "delete" + tail + " path=/a.txt"},
      {"rmdir name \"/home/demo/storage/d\"", who + "delete" + tail + " path=/d detail=folder"},
      {"mkdir name \"/home/demo/storage\" mode 0777", who + "mkdir" + tail + " path=/"},
      {"rename old \"/home/demo/storage/a\" new \"/home/demo/storage/b\"", who + "rename" + tail + " path=/a detail=→ /b"},
      {"posix-rename old \"/home/demo/storage/a\" new \"/home/demo/storage/b\"",
       who + "rename" + tail + " path=/a detail=→ /b"},
      // sftp-server escapes names: octal bytes, a doubled backslash, \n
      {"mkdir name \"/home/demo/storage/\\303\\251t\\303\\251.txt\" mode 0777", who + "mkdir" + tail + " path=/été.txt"},
      {"remove name \"/home/demo/storage/a\\\\b\\nc\"", who + "delete" + tail + " path=/a\\b\nc"},
      // a quote inside a name: the end anchor keeps the fixed tail apart
      {"remove name \"/home/demo/storage/x\" y\"", who + "delete" + tail + " path=/x\" y"},
      {"remove name \"/home/demo/storage/x\" trailing", ""},
      {"opendir \"/home/demo/storage\"", ""},
  };
  for (const auto& [msg, want] : steps) EXPECT_EQ(feed(msg), want) << msg;
}

// Only the session account's uid speaks for a session; a session of another
// boot with the same pid is another process.
TEST(Collector, SftpForgedLinesAndOtherBoot) {
  Collector c(demoResolver());
  EXPECT_TRUE(c.Parse(sftpLine(kOpened, "77", "65534").json()).empty());
  EXPECT_TRUE(c.Parse(sftpLine("remove name \"/x\"", "77").json()).empty()) << "forged opening line made a session";
  ASSERT_TRUE(c.Parse(sftpLine(kOpened, "77").json()).empty());
  // Root speaks for sshd and for the audit module, but not for an sftp session.
  EXPECT_TRUE(c.Parse(sftpLine("remove name \"/x\"", "77", "0").json()).empty());
  EXPECT_TRUE(c.Parse(sftpLine("remove name \"/x\"", "78").json()).empty());
  Line other = sftpLine("remove name \"/x\"", "77");
  other.boot = "b1";
  EXPECT_TRUE(c.Parse(other.json()).empty());
  // The same text with the right uid, pid and boot is accepted, which shows that the refusals
  // above came from those fields and not from the message.
  EXPECT_EQ(c.Parse(sftpLine("remove name \"/x\"", "77").json()).size(), 1u);
}

// Sessions were lost between runs: the table goes to the state file and
// comes back; a closed session is dropped.
TEST(Collector, SessionAcrossRunsAndClose) {
  std::string saved;
  {
    Collector first(demoResolver());
    first.Parse(sftpLine(kOpened, "90").json());
    // The set of files open for writing has to survive the encoding too: without it the close
    // below, with 0 bytes written, would yield nothing.
    first.Parse(sftpLine("open \"/home/demo/storage/e\" flags WRITE,CREATE mode 0644", "90").json());
    saved = EncodeSessions(first.Sessions());
  }
  Collector second(demoResolver());
  second.SetSessions(DecodeSessions(saved));
  EXPECT_EQ(show(second.Parse(sftpLine("close \"/home/demo/storage/e\" bytes read 0 written 0", "90").json())),
            "demo sftp upload demo-backup 203.0.113.5 path=/e detail=empty file");
  second.Parse(sftpLine("session closed for local user demo-backup from [203.0.113.5]", "90").json());
  EXPECT_TRUE(second.Sessions().empty());
  EXPECT_TRUE(second.Parse(sftpLine("remove name \"/x\"", "90").json()).empty());
  EXPECT_TRUE(DecodeSessions("{broken").empty());
  // Valid JSON of the wrong shape, here a number as the account, also gives an empty table.
  EXPECT_TRUE(DecodeSessions(R"({"1|b":{"account":5}})").empty());
}

TEST(Collector, SessionTableCutBack) {
  Collector c(demoResolver());
  // Goes one past the limit: after pids 1 to 5001 the older sessions are gone and the newest,
  // "5001|b0", is left.
  for (int pid = 1; pid <= static_cast<int>(MaxSessions) + 1; ++pid)
    c.Parse(sftpLine(kOpened, std::to_string(pid)).json());
  ASSERT_EQ(c.Sessions().size(), 1u);
  EXPECT_TRUE(c.Sessions().contains(std::to_string(MaxSessions + 1) + "|b0"));
}

TEST(Collector, Samba) {
  Collector c(demoResolver());
  auto now = system_clock::time_point(std::chrono::hours(500000));
  // Captures now by reference, so adding to it further down moves the collector's clock.
  c.Now = [&] { return now; };
  std::map<std::string, std::pair<bool, bool>> files = {{"/home/demo/storage/dir", {false, true}},
                                                        {"/home/demo/storage/doc.txt", {true, true}}};
  c.IsFile = [&](const std::string& p) {
    auto it = files.find(p);
    // A path not listed counts as gone: neither a regular file nor open to examination.
    return it == files.end() ? std::pair{false, false} : it->second;
  };
  auto feed = [&](const std::string& msg, const std::string& uid = "0") { return show(c.Parse(smbLine(msg, uid).json())); };
  const std::string who = "demo smb ";
  const std::string tail = " demo-smb 10.0.0.2";
  EXPECT_EQ(feed("demo-smb|10.0.0.2|connect|ok|demo-smb"), who + "login" + tail);
  EXPECT_EQ(feed("demo-smb|10.0.0.2|connect|ok|demo-smb"), "") << "repeated within 5 minutes";
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/dir"), "");
  // The file is still there, so this opening cannot belong to a delete and the download is
  // reported at once.
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/doc.txt"), who + "download" + tail + " path=/doc.txt");
  // A file that is gone: the download waits for the connection's next line
  // that is not an opening (here the end of the run).
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/gone/report.pdf"), "");
  EXPECT_EQ(show(c.Flush()), who + "download" + tail + " path=/gone/report.pdf");
  // A gone path whose name has no extension yields no download, not even a held one: the mkdirat
  // and renameat lines below would otherwise bring it out.
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/README"), "");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|w|/home/demo/storage/new.bin", kUid), who + "upload" + tail + " path=/new.bin");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|/home/demo/storage/x.txt"), "") << "needs two fields";
  now += 1min;
  // One minute after the reported download, still inside SmbWindow, so the opening is a repeat.
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/doc.txt"), "");
  now += 5min;
  // Six minutes after the reported download the window of five has passed, and the same file
  // counts again.
  EXPECT_EQ(feed("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/doc.txt"), who + "download" + tail + " path=/doc.txt");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|mkdirat|ok|/home/demo/storage/.::TMPNAME:D:1"), "");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|mkdirat|ok|/home/demo/storage/n"), who + "mkdir" + tail + " path=/n");
  // A folder can be made under a temporary name and then renamed. The mkdirat with that name
  // yields nothing, and the rename to the final name is reported as the mkdir, so the user's one
  // action gives one event.
  EXPECT_EQ(feed("demo-smb|10.0.0.2|renameat|ok|/home/demo/storage/.::TMPNAME:D:1|/home/demo/storage/new"),
            who + "mkdir" + tail + " path=/new");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|renameat|ok|/home/demo/storage/a|/home/demo/storage/b"),
            who + "rename" + tail + " path=/a detail=→ /b");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|unlinkat|ok|/home/demo/storage/b"), who + "delete" + tail + " path=/b");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|unlinkat|ok|/home/demo/storage/b", "65534"), "") << "forged by another user";
  EXPECT_EQ(feed("nobody|10.0.0.2|unlinkat|ok|/x"), "");
  EXPECT_EQ(feed("demo-smb|10.0.0.2|fstat|ok|/x"), "");
}

// Every SMB delete also read as a download of the deleted file: the audit
// module logs the delete's own opening as "openat|ok|r|". The lines are
// smbclient's get, mkdir and del as smbd 4.17 logged them.
TEST(Collector, SambaDeleteOpeningIsNoDownload) {
  Collector c(demoResolver());
  // Only the share's root, with or without the final slash, and sub can be examined, as folders.
  // Any other path is gone, so its opening is held.
  c.IsFile = [](const std::string& p) {
    const bool dir = p == "/home/demo/storage" || p == "/home/demo/storage/" || p == "/home/demo/storage/sub";
    return dir ? std::pair{false, true} : std::pair{false, false};
  };
  // Returns a list instead of using show, because one line can yield held downloads together with
  // its own event.
  auto feed = [&](const std::string& msg, const std::string& ip = "10.0.0.2") {
    std::vector<std::string> out;
    for (const Event& e : c.Parse(smbLine("demo-smb|" + ip + "|" + msg).json())) out.push_back(e.Action + " " + e.IP + " " + e.Path);
    return out;
  };
  using V = std::vector<std::string>;
  const std::string s = "/home/demo/storage";
  // get x.txt, then mkdir: the download goes through with the mkdir line
  EXPECT_EQ(feed("openat|ok|r|" + s), V{});
  EXPECT_EQ(feed("openat|ok|r|" + s + "/x.txt"), V{});
  // The second opening of x.txt falls within the window of the first, so one download is held and
  // not two.
  EXPECT_EQ(feed("openat|ok|r|" + s + "/x.txt"), V{});
  EXPECT_EQ(feed("openat|ok|r|" + s + "/y.txt", "10.0.0.3"), V{}) << "another connection";
  // Held downloads come before the line's own event, which keeps the events in the order they
  // happened. y.txt stays held, since it was opened from another address.
  EXPECT_EQ(feed("mkdirat|ok|" + s + "/sub"), (V{"download 10.0.0.2 /x.txt", "mkdir 10.0.0.2 /sub"}));
  // del sub/y.txt: its openings, then the unlink of that very path
  EXPECT_EQ(feed("openat|ok|r|" + s + "/sub"), V{});
  EXPECT_EQ(feed("openat|ok|r|" + s + "/sub/y.txt"), V{});
  // Opening a folder neither yields an event nor releases sub/y.txt, so the hold lasts until the
  // unlinkat.
  EXPECT_EQ(feed("openat|ok|r|" + s + "/"), V{});
  EXPECT_EQ(feed("openat|ok|r|" + s + "/sub/y.txt"), V{});
  EXPECT_EQ(feed("unlinkat|ok|" + s + "/sub/y.txt"), V{"delete 10.0.0.2 /sub/y.txt"});
  // an unlink of another path lets a held download through
  EXPECT_EQ(feed("openat|ok|r|" + s + "/z.txt"), V{});
  EXPECT_EQ(feed("unlinkat|ok|" + s + "/other.txt"), (V{"download 10.0.0.2 /z.txt", "delete 10.0.0.2 /other.txt"}));
  // the other connection's download comes out at the end of the run
  auto rest = c.Flush();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].IP + " " + rest[0].Path, "10.0.0.3 /y.txt");
  EXPECT_TRUE(c.Flush().empty());
}

// A connection that only opens gone files holds no more than the limit.
TEST(Collector, HeldDownloadsAreBounded) {
  Collector c(demoResolver());
  c.IsFile = [](const std::string&) { return std::pair{false, false}; };
  std::size_t out = 0;
  // The bound is inclusive, giving 1,001 openings for a limit of 1,000. The names differ so that
  // none is suppressed as a repeat, and they end in .txt so that the gone files count as
  // downloads. By the last line all 1,001 have come out of Parse, leaving nothing for Flush.
  for (std::size_t i = 0; i <= MaxHeldDownloads; ++i)
    out += c.Parse(smbLine("demo-smb|10.0.0.2|openat|ok|r|/home/demo/storage/f" + std::to_string(i) + ".txt").json())
               .size();
  EXPECT_EQ(out, MaxHeldDownloads + 1);
  EXPECT_TRUE(c.Flush().empty());
}

TEST(Collector, StorageRelativeAndUnescape) {
  // The prefix has to end at a slash or at the end of the path, which is why "storagex" is left
  // whole.
  const std::pair<const char*, const char*> rel[] = {{"/home/demo/storage", "/"},
                                                     {"/home/demo/storage/docs/a.txt", "/docs/a.txt"},
                                                     {"/home/demo/storagex/a", "/home/demo/storagex/a"},
                                                     {"docs/a.txt", "docs/a.txt"}};
  for (auto [in, want] : rel) EXPECT_EQ(StorageRelative("demo", in), want) << in;
  // An octal escape takes at most three digits: in \1234 the digits 123 are 64 + 16 + 3 = 83, the
  // letter S, and the 4 stays as text. One digit is enough, as \0 shows. \303\251 gives the two
  // UTF-8 bytes of é.
  const std::pair<std::string, std::string> esc[] = {
      {"plain", "plain"}, {"\\303\\251", "é"}, {"a\\\\b", "a\\b"},  {"\\n\\t\\r", "\n\t\r"},
      {"\\0", std::string(1, '\0')},     {"\\q", "\\q"},  {"end\\", "end\\"}, {"\\1234", "S4"},
  };
  for (const auto& [in, want] : esc) EXPECT_EQ(Unescape(in), want) << in;
}

}  // namespace
}  // namespace pelmora::activity
