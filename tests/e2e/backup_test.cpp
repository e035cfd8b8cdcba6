// The built executable's `backup database` and `backup settings` commands
// as an operator runs them: in a namespace of the test's own
// (tests/support/host/ns_holder.h), where pelmora.conf is the test's,
// 127.0.0.1:3306 leads to a database of the test MariaDB (a restore never
// reaches the installed one) and /tarnvale/pelmora/backup is a private
// tmpfs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/secret/base64.h"
#include "internal/schema/embedded.h"
#include "support/host/ns_holder.h"
#include "support/process.h"
#include "support/require.h"
#include "support/db/testdb.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::ProcessResult;

// The path inside the namespace; folder() turns it into one the host can open.
constexpr const char* kDir = "/tarnvale/pelmora/backup/panel/database";

// Binary mode, since the bytes are compared with an export and cut to make damaged dumps.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Has no SetUp: each test calls start() itself, because one of them needs a database without the
// schema. Dumps are made by the executable in the namespace and checked from the host, and db_
// talks to the same database directly.
class BackupE2E : public testing::Test {
 protected:
  // schema: whether the suite's database gets the system's own schema
  void start(bool schema) {
    PELMORA_REQUIRE_NOTHING_MISSING(support::NsHolder::unavailable());
    for (const char* tool : {"mariadb-dump", "mariadb"}) {
      PELMORA_REQUIRE_TOOL(tool);
    }
    db_ = testdb::Create("backup_e2e");
    PELMORA_TESTDB_REQUIRE(db_);
    if (schema) {
      ASSERT_EQ(testdb::ApplySchema(db_.handle), "");
    }
    // Names the database that db_ is connected to, so run() and count() see what the executable
    // changed.
    const std::string conf = "DB_USER=" + db_.settings.user + "\nDB_PASS=" + db_.settings.pass +
                             "\nDB_NAME=" + db_.settings.name + "\nSECRET_KEY=" + std::string(64, 'a') + "\n";
    ASSERT_EQ(ns_.start({.conf = conf, .db = db_.settings, .tmpfs = {"/tarnvale/pelmora/backup:0700"}}), "");
  }

  void run(const std::string& sql) {
    auto r = db_.handle.multi(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Any error gives -1, so a check for 0 rows cannot pass on a failed query.
  int64_t count(const std::string& sql) {
    auto r = db_.handle.query(sql);
    if (!r || r->rows.empty()) return -1;
    return r->rows[0].i64(0).value_or(-1);
  }

  // The dump folder as the namespace sees it, from outside.
  fs::path folder() const { return fs::path("/proc/" + ns_.pid() + "/root") / fs::path(kDir).relative_path(); }
  // Throws when the folder does not exist, so a dump or a put() has to come first. Sorted, dump
  // names run from oldest to newest, because the time in them is written year first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(folder() / name, std::ios::binary) << bytes;
  }

  ProcessResult pelmoraText(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), PELMORA_BIN);
    return ns_.inside(args, "", env);
  }
  // Checks the contract of every JSON call on the way: nothing on stderr, output that parses, and
  // exit status 0 exactly when "success" is true, otherwise 1. The third argument of parse turns
  // bad output into a discarded value instead of an exception.
  json pelmora(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.push_back("--output=json");
    ProcessResult r = pelmoraText(args, env);
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    EXPECT_EQ(r.status, j.value("success", false) ? 0 : 1) << r.out;
    return j;
  }
  static json item(const json& envelope, const std::string& key = "backup") {
    EXPECT_TRUE(envelope.value("success", false)) << envelope.dump();
    return envelope["results"][key][0];
  }
  // Without a key it gives "", which matches none of the expected names.
  static std::string failureKey(const json& envelope) {
    EXPECT_FALSE(envelope.value("success", true)) << envelope.dump();
    return envelope["errors"].value("key", "");
  }

  // Members are destroyed in reverse order, so the namespace goes before the database it leads to.
  testdb::Database db_;
  support::NsHolder ns_;
};

TEST_F(BackupE2E, CreateListExportDeleteAndTheRotationSettings) {
  start(true);
  // start() runs in the test body, where a skip or a fatal failure returns only from start()
  // itself. Without this line the test would go on without a database or namespace.
  if (IsSkipped() || HasFatalFailure()) return;

  const auto before = std::chrono::system_clock::now();
  json made = item(pelmora({"backup", "database", "create"}));
  const std::string name = made.value("name", "");
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(pelmora-\d{8}-\d{6}\.sql\.gz)"))) << name;
  // the name is the UTC time of the dump
  const std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  // "pelmora-" is 8 characters long, so the date is the 8 that follow: 20260101 in
  // pelmora-20260101-031500.sql.gz.
  EXPECT_EQ(name.substr(8, 8), day);
  EXPECT_EQ(made["pruned"], 0);
  EXPECT_EQ(made["size"].get<int64_t>(), static_cast<int64_t>(fs::file_size(folder() / name)));
  // Checks only the length: 19 characters, as in "2026-01-01 03:15:00".
  EXPECT_EQ(made.value("created_at", "").size(), 19u);
  struct stat st {};
  ASSERT_EQ(::stat((folder() / name).c_str(), &st), 0);
  // A dump holds the whole database, account data included, so file and folder must be closed to
  // everyone but the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // list, in both forms
  ProcessResult text = pelmoraText({"backup", "database", "list"});
  EXPECT_EQ(text.out, name + "\t" + std::to_string(fs::file_size(folder() / name)) + "\n");
  json listed = pelmora({"backup", "database", "list"});
  ASSERT_EQ(listed["results"]["backups"].size(), 1u);
  EXPECT_EQ(listed["results"]["backups"][0]["name"], name);

  // export: the whole file, up to exactly 32 MiB
  json exported = item(pelmora({"backup", "database", "export", "--name=" + name}));
  EXPECT_EQ(secret::DecodeStdBase64(exported.value("content_base64", "")).value_or("?"), readAll(folder() / name));
  // 32 << 20 is 33554432 bytes. One file has exactly that size and the other a single byte more,
  // so the pair pins the limit as inclusive. Neither is gzip, which export does not mind.
  const std::string big(std::size_t{32} << 20, 'x');
  put("pelmora-20200101-000000.sql.gz", big);
  put("pelmora-20200101-000001.sql.gz", big + "x");
  json atLimit = item(pelmora({"backup", "database", "export", "--name=pelmora-20200101-000000.sql.gz"}));
  EXPECT_EQ(atLimit["size"], 33554432);
  json tooBig = pelmora({"backup", "database", "export", "--name=pelmora-20200101-000001.sql.gz"});
  EXPECT_EQ(failureKey(tooBig), "backup_too_large");
  EXPECT_EQ(tooBig["errors"]["code"], "validation_error");

  // delete, and the names it refuses
  EXPECT_EQ(pelmoraText({"backup", "database", "delete", "--name=pelmora-20200101-000001.sql.gz"}).out,
            "backup deleted\n");
  // The file is gone by now, and a second delete must say so rather than succeed.
  EXPECT_EQ(failureKey(pelmora({"backup", "database", "delete", "--name=pelmora-20200101-000001.sql.gz"})),
            "backup_not_found");
  EXPECT_EQ(failureKey(pelmora({"backup", "database", "delete"})), "invalid_backup_name");
  // Three levels up from the dump folder is /tarnvale/pelmora, so this name would lead to the
  // configuration with its password and key. It is refused for its form, before any file is looked
  // for.
  EXPECT_EQ(failureKey(pelmora({"backup", "database", "export", "--name=../../../config/pelmora.conf"})),
            "invalid_backup_name");

  // --keep 3 with five dumps: the newest three stay, the new one among them
  for (const char* n : {"pelmora-20200101-000002.sql.gz", "pelmora-20200101-000003.sql.gz",
                        "pelmora-20200101-000004.sql.gz", "pelmora-latest.sql.gz", "notes.txt"})
    put(n, "x");
  ASSERT_EQ(names().size(), 7u);  // five dumps and two strays
  // The new dump makes six, so keeping 3 removes three: those of 2020 ending in 000000, 000002 and
  // 000003. The two strays do not fit the name pattern, so they are neither counted nor deleted.
  json kept = item(pelmora({"backup", "database", "create", "--keep", "3"}));
  EXPECT_EQ(kept["pruned"], 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "pelmora-20200101-000004.sql.gz", name,
                                               kept.value("name", ""), "pelmora-latest.sql.gz"}));
  EXPECT_EQ(failureKey(pelmora({"backup", "database", "create", "--keep=0"})), "invalid_keep");
  // Still five: a bad --keep is refused before a dump is written.
  EXPECT_EQ(names().size(), 5u);

  // the rotation: only the flags given change, from the built-in 7/4/12
  EXPECT_EQ(pelmoraText({"backup", "settings", "get"}).out, "daily=7 weekly=4 monthly=12\n");
  EXPECT_EQ(item(pelmora({"backup", "settings", "set", "--weekly", "8"}), "backup_settings"),
            json({{"daily", 7}, {"weekly", 8}, {"monthly", 12}}));
  // One value below the range, one above it, and all three at zero, which would leave the rotation
  // nothing to keep. The get after the loop shows that no refused call changed a value.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--daily=-1"}, {"--daily=366"},
                                       {"--daily=0", "--weekly=0", "--monthly=0"}}) {
    bad.insert(bad.begin(), {"backup", "settings", "set"});
    EXPECT_EQ(failureKey(pelmora(bad)), "invalid_retention");
  }
  EXPECT_EQ(pelmoraText({"backup", "settings", "get"}).out, "daily=7 weekly=8 monthly=12\n");
}

// The damaged files are tried before the good one, while the tables differ from the dump, so that
// even a partly run restore would show in the checksums.
TEST_F(BackupE2E, RestoreOnlyWholeDumpsAndThenMigrate) {
  // A database of an older install: no schema yet, only its own tables,
  // so the restore's migrations bring it all the way up.
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* t : {"a", "b", "c"}) {
    run(std::string("CREATE TABLE ") + t +
        " (id INT PRIMARY KEY, v VARCHAR(64) NOT NULL) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
    // seq_1_to_20000 is a virtual table of MariaDB's sequence engine. Hashing table name and
    // number gives 20000 different rows per table, the same on every run and too varied to
    // compress to almost nothing.
    run(std::string("INSERT INTO ") + t + " SELECT seq, MD5(CONCAT('" + t + "', seq)) FROM seq_1_to_20000");
  }
  // One string of table=checksum pairs, so a change in any of the three tables shows in a single
  // comparison. A failed query gives an empty string.
  auto checksums = [&] {
    auto r = db_.handle.query("CHECKSUM TABLE a, b, c");
    std::string out;
    if (r)
      for (const auto& row : r->rows) out += row.str(0) + "=" + row.str(1) + " ";
    return out;
  };
  const std::string dumped = checksums();
  // --keep: there is no rotation table to read in this database yet
  json made = item(pelmora({"backup", "database", "create", "--keep=10"}));
  const std::string name = made.value("name", "");
  const std::string gz = readAll(folder() / name);

  // Makes each table differ in its own way: b keeps 9790 rows, c keeps 50, and a keeps its rows
  // with other values. The restore has to bring back both deleted and changed rows.
  run("DELETE FROM b WHERE id > 9790; DELETE FROM c WHERE id > 50; UPDATE a SET v = 'later'");
  const std::string later = checksums();
  // Without a real difference the comparisons below would prove nothing. Two failed checksum
  // queries would stop here as well.
  ASSERT_NE(later, dumped);

  json unconfirmed = pelmora({"backup", "database", "restore", "--name=" + name});
  EXPECT_EQ(failureKey(unconfirmed), "confirmation_required");
  EXPECT_EQ(unconfirmed["errors"]["msg"], "restoring replaces the whole database: pass --confirm");
  EXPECT_EQ(checksums(), later);

  // The first cut keeps 60 percent and ends inside the compressed data. The second drops only the
  // last 8 bytes, the gzip trailer with checksum and length: every SQL statement is still there,
  // so only a check of the whole file before the restore can catch it.
  put("pelmora-20200101-000001.sql.gz", gz.substr(0, gz.size() * 6 / 10));
  put("pelmora-20200101-000002.sql.gz", gz.substr(0, gz.size() - 8));
  for (const char* n : {"pelmora-20200101-000001.sql.gz", "pelmora-20200101-000002.sql.gz"}) {
    json refused = pelmora({"backup", "database", "restore", "--confirm", std::string("--name=") + n});
    EXPECT_EQ(failureKey(refused), "backup_failed");
    EXPECT_EQ(refused["errors"]["msg"],
              std::string(n) + " is not a complete gzip file: unexpected end of file; nothing was restored");
    EXPECT_EQ(checksums(), later) << n;
    // The migrations would create this table, so its absence shows that they did not run after a
    // refused restore either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                    "table_name = 'schema_migrations'"),
              0);
  }

  ProcessResult restored = pelmoraText({"backup", "database", "restore", "--confirm", "--name=" + name});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "database restored\n");
  EXPECT_EQ(checksums(), dumped);
  // Takes the versions to count up from 1 without gaps, so the highest one equals the number of
  // embedded files once all have run.
  EXPECT_EQ(count("SELECT MAX(version) FROM schema_migrations"),
            static_cast<int64_t>(schema::embeddedFiles().size()));
}

// A rotation that cannot be read deletes nothing, and says so: the table
// renamed away, then the server gone right after the dump.
TEST_F(BackupE2E, UnreadableRotationKeepsEveryDumpAndNotifiesOnce) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  // One enabled operator, so the single notice expected below means once for two failures.
  run("INSERT INTO users (id, username, email, password, state) VALUES (UUID(), 'op', 'op@example.org', 'x', "
      "'enable')");
  // Two of the eight dumps share a day, and the new one makes eight different days against the
  // built-in seven daily ones: a rotation run on the built-in numbers would have dumps to consider
  // for deletion.
  const std::vector<std::string> older = {"pelmora-20200105-031500.sql.gz", "pelmora-20200105-010000.sql.gz",
                                          "pelmora-20200104-031500.sql.gz", "pelmora-20200103-031500.sql.gz",
                                          "pelmora-20200102-031500.sql.gz", "pelmora-20200101-031500.sql.gz",
                                          "pelmora-20191231-031500.sql.gz", "pelmora-20191230-031500.sql.gz"};
  for (const auto& n : older) put(n, "x");
  // Only this table becomes unreadable. The database still answers, so the dump works and the
  // notice can be stored.
  run("RENAME TABLE backup_settings TO backup_settings_gone");

  std::size_t expected = older.size();
  // The command fails, yet each round leaves one more file, 9 and then 10: the dump is kept
  // although the rotation could not run.
  for (int i = 0; i < 2; ++i) {
    // Names go down to the second. Waiting 1.1 s makes sure the next dump gets a name of its own,
    // or the count would not rise.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name
    json failed = pelmora({"backup", "database", "create"});
    EXPECT_EQ(failureKey(failed), "backup_failed");
    EXPECT_EQ(failed["errors"]["code"], "system_error");
    EXPECT_NE(failed["errors"].value("msg", "").find("backup_settings"), std::string::npos) << failed.dump();
    EXPECT_EQ(names().size(), ++expected);
  }
  for (const auto& n : older) EXPECT_TRUE(fs::exists(folder() / n)) << n;
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE type = 'backup_failed'"), 1);

  json get = pelmora({"backup", "settings", "get"});
  // A table that cannot be read is an error, not a reason to show the built-in numbers. An empty
  // one is different: there 7/4/12 applies.
  EXPECT_EQ(failureKey(get), "connection_failed");
  EXPECT_EQ(get["errors"]["code"], "db_error");
  EXPECT_EQ(failureKey(pelmora({"backup", "settings", "set", "--weekly=8"})), "connection_failed");
  run("RENAME TABLE backup_settings_gone TO backup_settings");
  // The refused set left no row behind, so the built-in numbers are in force again for the next
  // step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_settings"), 0);

  // The server stops once the dump is made: a stand-in dump tool first on
  // PATH runs the real one, then ends the namespace's bridge to the server.
  const fs::path bin = fs::path(ns_.dir()) / "bin";
  fs::create_directories(bin);
  {
    // The inner block closes the stream, so the script is complete on disk before it is run.
    std::ofstream f(bin / "mariadb-dump");
    // The real tool is called by its full path, or the script would find itself on PATH. A failed
    // dump exits at once, so the bridge is ended only after a complete one.
    f << "#!/bin/sh\n/usr/bin/mariadb-dump \"$@\" || exit $?\nkill \"$(cat " << ns_.dir() << "/bridge.pid)\"\n";
  }
  fs::permissions(bin / "mariadb-dump", fs::perms::owner_all);
  // Again a fresh second, so that this dump does not take the name of the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const char* path = std::getenv("PATH");
  json stopped = pelmora({"backup", "database", "create"}, {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")});
  EXPECT_EQ(failureKey(stopped), "backup_failed");
  // The message has to say both things: that the dump exists and that nothing was rotated.
  EXPECT_NE(stopped["errors"].value("msg", "").find("was written but no dump was rotated"), std::string::npos)
      << stopped.dump();
  // The eleventh file: losing the server after the dump costs neither the new dump nor, as the
  // loop checks, an older one.
  EXPECT_EQ(names().size(), ++expected);
  for (const auto& n : older) EXPECT_TRUE(fs::exists(folder() / n)) << n;
}

}  // namespace
}  // namespace pelmora
