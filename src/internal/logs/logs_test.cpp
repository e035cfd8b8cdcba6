/*
 * Tests the log sources and their reports. File sources are read with the real tail and grep on a
 * temporary folder, while journal sources use a fake runner that returns set output and records
 * the commands it was given. The fixture fills the folder with files that must be listed and
 * others that must be left out, and reader() points the host files into the same folder, so the
 * machine's own logs play no part.
 */
#include "internal/logs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json/value.h"
#include "internal/logs/commands.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::logs {
namespace {

namespace fs = std::filesystem;

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests apart that run at the same time in separate processes.
    dir_ = fs::temp_directory_path() / ("logs-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // A directory whose name ends in .log, which List() must skip.
    fs::create_directories(dir_ / "logs" / "sub.log");
    write("logs/gateway-auth.log", "one\ntwo\n");
    // Left out for its capital letter; my_app.log is left out for the underscore and update.txt
    // for its ending.
    write("logs/Access.log", "x\n");
    write("logs/my_app.log", "x\n");
    // Shares its name with a journal source, so the journal entry must replace it.
    write("logs/gateway.log", "hidden\n");
    write("logs/update.txt", "x\n");
    write("nginx-error.log", "ng\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& bytes) { std::ofstream(dir_ / rel, std::ios::binary) << bytes; }
  // The fail2ban path never exists, so that source stays out of every list; withNginx decides
  // whether the other host file is known.
  Reader reader(runner::Runner& r, bool withNginx = true) {
    std::map<std::string, std::string> extras = {{"fail2ban", (dir_ / "nope.log").string()}};
    if (withNginx) extras["nginx-error"] = (dir_ / "nginx-error.log").string();
    return Reader((dir_ / "logs").string(), r, extras);
  }
  fs::path dir_;
};

TEST_F(LogsTest, ListSources) {
  ASSERT_EQ(::truncate((dir_ / "logs/gateway-auth.log").c_str(), 8), 0);
  // A fixed modification time makes the formatted text predictable.
  struct timespec times[2] = {{1767323045, 0}, {1767323045, 0}};  // 2026-01-02T03:04:05Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "logs/gateway-auth.log").c_str(), times, 0), 0);
  auto list = reader(runner::system()).List();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.Name + (s.journal() ? ":journal" : ":file"));
  // Byte order puts "gateway" before "gateway-auth", since a prefix sorts before the longer name.
  // The indexes 3 and 5 below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"broker:journal", "firewall:journal", "gateway:journal",
                                             "gateway-auth:file", "nginx-error:file", "sshd:journal"}));
  const Source& auth = (*list)[3];
  EXPECT_EQ(auth.Size, 8);
  EXPECT_EQ(auth.Modified, "2026-01-02T03:04:05Z");
  const Source& sshd = (*list)[5];
  EXPECT_EQ(sshd.Unit, "ssh");
  // Journal sources have no file to examine, so size and time keep their defaults.
  EXPECT_EQ(sshd.Size, 0);
  EXPECT_EQ(sshd.Modified, "");

  auto without = reader(runner::system(), false).List();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 5u);

  // A missing logs folder is not an error: only the four journal sources remain.
  fs::remove_all(dir_ / "logs");
  auto noFolder = reader(runner::system(), false).List();
  ASSERT_TRUE(noFolder) << noFolder.error().message();
  EXPECT_EQ(noFolder->size(), 4u);
  fs::create_directories(dir_ / "logs");
  write("logs/gateway-auth.log", "one\ntwo\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "logs/gateway-auth.log").c_str(), times, 0), 0);

  auto rep = ListReport(reader(runner::system()));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->text, "6 log(s)");
  EXPECT_EQ(json::Compact(rep->items[3]),
            R"({"kind":"file","modified_at":"2026-01-02T03:04:05Z","name":"gateway-auth","size_bytes":8})");
}

TEST_F(LogsTest, TailAndSearchFiles) {
  std::string big;
  for (int i = 1; i <= 5000; ++i) big += "line " + std::to_string(i) + (i % 1000 == 0 ? " hit" : "") + "\n";
  write("logs/big.log", big);
  // grep answered "binary file matches" for a log with one NUL byte
  write("logs/nul.log", std::string("a hit\n\0b\nc hit\n", 16));
  // The word to find stands after 100000 other characters, beyond the 64 KiB kept of a line.
  write("logs/long.log", std::string(100000, 'q') + " hit\nshort hit\n");
  Reader r = reader(runner::system());
  // Dereferences without a check, so it is only for names that the fixture or this test has
  // written.
  auto src = [&](const char* name) { return *r.Find(name); };

  auto tail = r.Tail(src("big"), 3);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(*tail, (std::vector<std::string>{"line 4998", "line 4999", "line 5000 hit"}));

  // Five lines match; with a limit of 2 the last two stay, still oldest first.
  auto hits = r.Search(src("big"), "hit", 2);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(*hits, (std::vector<std::string>{"4000:line 4000 hit", "5000:line 5000 hit"}));

  auto nul = r.Search(src("nul"), "hit", 10);
  ASSERT_TRUE(nul) << nul.error().message();
  EXPECT_EQ(*nul, (std::vector<std::string>{"1:a hit", "3:c hit"}));

  auto none = SearchReport(r, "big", "absent", 100);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "0 match(es)\n");

  auto longHits = r.Search(src("long"), "hit", 10);
  ASSERT_TRUE(longHits);
  ASSERT_EQ(longHits->size(), 2u);
  // Grep sees the whole line, so it counts as a match although the cut removes the word itself.
  // The "1:" prefix is part of the 65536 bytes.
  EXPECT_EQ((*longHits)[0].size(), MaxLineBytes);
  EXPECT_EQ((*longHits)[1], "2:short hit");

  fs::remove(dir_ / "logs/big.log");
  // The Source is built by hand because Find() no longer knows the deleted file; this way the
  // error comes from tail.
  auto gone = r.Tail(Source{.Name = "big", .Path = (dir_ / "logs/big.log").string()}, 3);
  ASSERT_FALSE(gone);
  // Only the start is compared, since the rest is the tool's own wording.
  EXPECT_EQ(gone.error().message().rfind("tail: exit status 1: ", 0), 0u) << gone.error().message();
  auto grepGone = r.Search(Source{.Name = "big", .Path = (dir_ / "logs/big.log").string()}, "x", 3);
  ASSERT_FALSE(grepGone);
  EXPECT_EQ(grepGone.error().message().rfind("grep: exit status 2: ", 0), 0u) << grepGone.error().message();
}

TEST_F(LogsTest, JournalSources) {
  runner::FakeRunner fake;
  fake.on({"journalctl"}, runner::exited(0, "a one\nb two\nc one\nd one\n"));
  Reader r = reader(fake);
  auto tail = TailReport(r, "sshd", 50);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(fake.calls().at(0).argv,
            (std::vector<std::string>{"journalctl", "-u", "ssh", "--no-pager", "-o", "short-iso", "-n", "50"}));
  EXPECT_EQ(tail->text, "a one\nb two\nc one\nd one");
  fake.clearCalls();
  auto search = SearchReport(r, "gateway", "one", 2);
  ASSERT_TRUE(search);
  // A search asks the journal for 20000 lines whatever its limit is. Three of the four lines hold
  // "one", and the limit of 2 keeps the last two.
  EXPECT_EQ(fake.calls().at(0).argv.back(), "20000");
  EXPECT_EQ(search->text, "2 match(es)\nc one\nd one");
  EXPECT_EQ(json::Compact(search->items[0]), R"({"matches":["c one","d one"],"name":"gateway","query":"one"})");

  runner::FakeRunner broken;
  broken.on({"journalctl"}, runner::exited(1, "", "  no journal files  \n"));
  auto failed = TailReport(reader(broken), "broker", 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().app()->key, "tail_failed");
  // The spaces and newline around the error output are trimmed before it joins the message.
  EXPECT_EQ(failed.error().message(), "journalctl: exit status 1: no journal files");
}

// One refused call: n is the line count for a tail and the limit for a search, and key is the
// error key expected.
struct Refusal {
  const char* name;
  std::string source;
  std::string query;  // "-" : a tail
  int64_t n;
  std::string key;
};

TEST_F(LogsTest, Refusals) {
  runner::FakeRunner fake;
  // Every command would succeed here, so a refusal can only come from the checks made before one
  // is run.
  fake.otherwise(runner::exited(0));
  Reader r = reader(fake);
  // Some rows are wrong in more than one way to show the order: "../etc" with an empty query and
  // limit 0 must still be reported for its source.
  const Refusal cases[] = {
      {"empty source", "", "x", 10, "source_required"},
      {"unknown", "nosuch", "x", 10, "log_not_found"},
      {"malformed before other flags", "../etc", "", 0, "log_not_found"},
      {"upper case", "Gateway", "x", 10, "log_not_found"},
      {"no query", "sshd", "", 10, "query_required"},
      {"query of 201 bytes", "sshd", std::string(201, 'a'), 10, "query_required"},
      {"limit 0", "sshd", "x", 0, "invalid_limit"},
      {"limit 1001", "sshd", "x", 1001, "invalid_limit"},
      {"lines 0", "sshd", "-", 0, "invalid_lines"},
      {"lines 2001", "sshd", "-", 2001, "invalid_lines"},
      {"empty source tail", "", "-", 0, "source_required"},
  };
  for (const auto& c : cases) {
    auto got = c.query == "-" ? TailReport(r, c.source, c.n) : SearchReport(r, c.source, c.query, c.n);
    ASSERT_FALSE(got) << c.name;
    ASSERT_TRUE(got.error().app()) << c.name;
    EXPECT_EQ(got.error().app()->key, c.key) << c.name;
  }
  // None of the refused calls may have reached the runner.
  EXPECT_TRUE(fake.calls().empty());
  // A quote is not allowed in a name, and the message shows it escaped.
  auto q = SearchReport(r, "no\"pe", "x", 1);
  EXPECT_EQ(q.error().message(), "no log source named \"no\\\"pe\"");
  // The upper limits themselves are accepted: 200 bytes of query, 1000 matches and 2000 lines.
  EXPECT_TRUE(SearchReport(r, "sshd", std::string(200, 'a'), 1000));
  EXPECT_TRUE(TailReport(r, "sshd", 2000));
}

}  // namespace
}  // namespace pelmora::logs
