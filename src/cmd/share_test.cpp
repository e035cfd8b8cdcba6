/*
 * Checks how ShareFlags turns a command line into a share specification or a set of changes, with
 * no database involved. The value tests build a FlagTree, parse arguments through it and then call
 * expiry(), spec() or changes() on the flags that the parse filled in, so the parse has to come
 * first. Time is the constant kNow, which gives relative expiries exact results, and a ShareInput
 * stands in for standard input. The last test parses nothing and only looks up which flag names
 * each command has.
 */
#include "cmd/share.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/text/go.h"

namespace pelmora::cmd {
namespace {

using namespace std::chrono_literals;

// A descriptor positioned at the start of the given bytes.
class ShareInput {
 public:
  // The code under test reads the descriptor, not the FILE. The flush therefore has to push the
  // bytes out of the stdio buffer, and the rewind has to bring the position back from the end, or
  // the reader would find nothing.
  explicit ShareInput(const std::string& bytes) : f_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f_);
    std::fflush(f_);
    std::rewind(f_);
  }
  // Closing also deletes the temporary file, so the result of fd() is good only while the object
  // lives.
  ~ShareInput() { std::fclose(f_); }
  int fd() const { return ::fileno(f_); }

 private:
  FILE* f_;
};

// A tree with one create and one update command bound to fresh flags.
struct FlagTree {
  Tree tree{CommandSpec{.use = "pelmora", .short_help = "test root"}};
  // The flag sets in the tree point into these two members, so a FlagTree is used where it was
  // built and not copied.
  ShareFlags create, update;
  FlagTree() {
    // The handler is a placeholder: the tests parse command lines but don't run the command.
    Command& c = tree.root().add({.use = "create", .run = [](Command&, const Args&) { return ok(); }});
    create.bind(c, ShareFlags::Use::Create);
    Command& u = tree.root().add({.use = "update", .run = [](Command&, const Args&) { return ok(); }});
    update.bind(u, ShareFlags::Use::Update);
  }
  // Gives back the selected command, which changes() needs to tell typed flags from omitted ones.
  // The check is an EXPECT because a fatal ASSERT can't be used in a function that returns a
  // value.
  Command& parse(std::vector<std::string> args) {
    Invocation inv = tree.parse(args);
    EXPECT_EQ(inv.action, Invocation::Action::Run) << inv.error;
    return *inv.command;
  }
};

// A fixed start for relative expiries: one hour after it is 2025-01-01T01:00:00Z.
const std::chrono::system_clock::time_point kNow = *text::parseRfc3339("2025-01-01T00:00:00Z");

// The ASSERT protects the two dereferences below it. It leaves only this helper, so the calling
// test goes on after a failure.
void expectAppError(const Error& e, const std::string& key, const std::string& msg) {
  ASSERT_TRUE(e.app()) << e.message();
  EXPECT_EQ(e.app()->key, key);
  EXPECT_EQ(e.app()->msg, msg);
}

// The table sits on the edges of the rules. 87600 and 87601 hours lie on either side of
// MaxShareExpiryHours, and 18446744073709551615, the largest uint64_t, shows that the limit is
// applied before any arithmetic. The offset case checks conversion to UTC: 23:59:00.5 at +02:00 is
// 21:59:00.5Z.
TEST(ShareFlags, ExpiryRules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::chrono::system_clock::time_point> want;
    std::string failMsg;  // empty: success
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--expires-in-hours=0"}, std::nullopt, ""},
      {{"--expires-in-hours=1"}, kNow + 1h, ""},
      {{"--expires-in-hours=87600"}, kNow + 87600h, ""},
      {{"--expires-in-hours=87601"}, std::nullopt, "the expiry is too far away"},
      {{"--expires-in-hours=18446744073709551615"}, std::nullopt, "the expiry is too far away"},
      // The absolute time wins, even over a value that would fail.
      {{"--expires-at=2026-12-31T23:59:00Z", "--expires-in-hours=87601"},
       text::parseRfc3339("2026-12-31T23:59:00Z"),
       ""},
      {{"--expires-at=2026-12-31T23:59:00.5+02:00"}, text::parseRfc3339("2026-12-31T21:59:00.5Z"), ""},
      {{"--expires-at=2026-12-31 23:59:00"}, std::nullopt, "--expires-at must be RFC 3339"},
      {{"--expires-at=tomorrow", "--expires-in-hours=5"}, std::nullopt, "--expires-at must be RFC 3339"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so that no flag value carries over from the one before.
    FlagTree t;
    // The command name goes first, so args.back() in the messages below is the last flag, or
    // "create" for the case without flags.
    std::vector<std::string> args{"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    t.parse(args);
    auto got = t.create.expiry(kNow);
    // A non-empty failMsg selects the error branch; want is not looked at there.
    if (!c.failMsg.empty()) {
      ASSERT_FALSE(got) << args.back();
      expectAppError(got.error(), "invalid_share_expiry", c.failMsg);
      EXPECT_EQ(got.error().app()->code, "validation_error");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want) << args.back();
    }
  }
}

// The numbers 2 to 7 are all different, so two fields swapped in spec() would show up.
TEST(ShareFlags, SpecCopiesFlagsAndReadsThePassword) {
  FlagTree t;
  t.parse({"create", "--kind=upload", "--path=in/box", "--label=Drop", "--allowed-ips=10.0.0.1",
           "--max-files=3", "--max-file-mb=4", "--max-total-mb=5", "--max-downloads=6", "--max-kbps=7",
           "--generate-password", "--password-stdin", "--expires-in-hours=2"});
  // Two lines with a CRLF between them: the first alone becomes the password, and "second line"
  // must not leak into it.
  ShareInput in("  s3cret \r\nsecond line\n");
  auto s = t.create.spec("alice", kNow, in.fd());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Account, "alice");
  EXPECT_EQ(s->Kind, "upload");
  EXPECT_EQ(s->Path, "in/box");
  EXPECT_EQ(s->Label, "Drop");
  EXPECT_EQ(s->IPs, "10.0.0.1");
  EXPECT_EQ(s->Password, "  s3cret ");  // blanks kept, line end dropped
  EXPECT_TRUE(s->GeneratePassword);
  EXPECT_EQ(s->ExpiresAt, kNow + 2h);
  EXPECT_EQ(s->MaxDownloads, 6u);
  EXPECT_EQ(s->MaxFiles, 3u);
  EXPECT_EQ(s->MaxFileMB, 4u);
  EXPECT_EQ(s->MaxTotalMB, 5u);
  EXPECT_EQ(s->MaxKbps, 7u);

  FlagTree d;
  // With no flags given, "download" can only come from the default that bind() registers, as the
  // kind field starts empty.
  d.parse({"create"});
  ShareInput none("ignored\n");
  auto def = d.create.spec("bob", kNow, none.fd());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Kind, "download");
  EXPECT_EQ(def->Password, "");  // stdin is not read without the flag
}

// End of input, a bare newline and a bare CRLF all arrive as an empty line, and both spec() and
// changes() must refuse them.
TEST(ShareFlags, EmptyStdinPasswordIsRefused) {
  for (const char* input : {"", "\n", "\r\n"}) {
    FlagTree t;
    // The valid --label shows that the whole set of changes is refused, not just the password.
    Command& u = t.parse({"update", "--password-stdin", "--label=x"});
    ShareInput in(input);
    auto ch = t.update.changes(u, kNow, in.fd());
    ASSERT_FALSE(ch);
    expectAppError(ch.error(), "invalid_share_password", "the password must be given on stdin");

    FlagTree c;
    c.parse({"create", "--password-stdin"});
    // Needs an input of its own, since the first descriptor has already been read.
    ShareInput in2(input);
    auto s = c.create.spec("alice", kNow, in2.fd());
    ASSERT_FALSE(s);
    expectAppError(s.error(), "invalid_share_password", "the password must be given on stdin");
  }
}

TEST(ShareFlags, ChangesHoldOnlyTheFlagsGiven) {
  FlagTree t;
  Command& u = t.parse({"update", "--id=x", "--label="});
  // No descriptor is passed, so the default is the real stdin; without --password-stdin it is not
  // read.
  auto ch = t.update.changes(u, kNow);
  ASSERT_TRUE(ch);
  // "--label=" was typed, so the field is set and holds an empty text, unlike the omitted flags
  // below. The ASSERT guards the dereference that follows.
  ASSERT_TRUE(ch->Label);
  EXPECT_EQ(*ch->Label, "");
  EXPECT_FALSE(ch->IPs);
  EXPECT_FALSE(ch->MaxDownloads);
  EXPECT_FALSE(ch->MaxKbps);
  EXPECT_FALSE(ch->ExpiresAt);
  EXPECT_FALSE(ch->ClearExpiry || ch->ClearPassword || ch->ResetCounters || ch->GeneratePassword);

  // The opposite case: typed zeros and empty texts must count as given.
  FlagTree z;
  Command& uz = z.parse({"update", "--allowed-ips=", "--max-downloads=0", "--max-files=0", "--max-file-mb=0",
                         "--max-total-mb=0", "--max-kbps=20000000", "--state=disable", "--clear-expiry",
                         "--expires-in-hours=3", "--clear-password", "--reset-counters"});
  auto all = z.update.changes(uz, kNow);
  ASSERT_TRUE(all);
  // Comparing with an optional tells a field set to "" or 0 from one that is unset; comparing the
  // bare value would not.
  EXPECT_EQ(all->IPs, std::optional<std::string>(""));
  EXPECT_EQ(all->MaxDownloads, std::optional<uint64_t>(0));
  EXPECT_EQ(all->MaxFiles, std::optional<uint64_t>(0));
  EXPECT_EQ(all->MaxFileMB, std::optional<uint64_t>(0));
  EXPECT_EQ(all->MaxTotalMB, std::optional<uint64_t>(0));
  // The large speed comes through as it is, because changes() does no range check on it.
  EXPECT_EQ(all->MaxKbps, std::optional<uint64_t>(20000000));
  EXPECT_EQ(all->State, "disable");
  EXPECT_TRUE(all->ClearExpiry);
  EXPECT_EQ(all->ExpiresAt, kNow + 3h);  // the operation lets the clear win
  EXPECT_TRUE(all->ClearPassword);
  EXPECT_TRUE(all->ResetCounters);
}

// Looks at the registered names alone: find() gives a null pointer for a flag the command doesn't
// have.
TEST(ShareFlags, CreateAndUpdateBindTheirOwnFlags) {
  FlagTree t;
  for (const char* f : {"kind", "path"}) {
    EXPECT_NE(t.tree.root().child("create")->flags().find(f), nullptr) << f;
    EXPECT_EQ(t.tree.root().child("update")->flags().find(f), nullptr) << f;
  }
  // These act on a link that already exists, so create must not offer them.
  for (const char* f : {"id", "state", "clear-password", "clear-expiry", "reset-counters"}) {
    EXPECT_EQ(t.tree.root().child("create")->flags().find(f), nullptr) << f;
    EXPECT_NE(t.tree.root().child("update")->flags().find(f), nullptr) << f;
  }
  // The three lists together cover the flags that bind() registers; a flag added there belongs in
  // one of them.
  for (const char* f : {"label", "allowed-ips", "expires-at", "expires-in-hours", "max-downloads", "max-files",
                        "max-file-mb", "max-total-mb", "max-kbps", "password-stdin", "generate-password"}) {
    EXPECT_NE(t.tree.root().child("create")->flags().find(f), nullptr) << f;
    EXPECT_NE(t.tree.root().child("update")->flags().find(f), nullptr) << f;
  }
}

}  // namespace
}  // namespace pelmora::cmd
