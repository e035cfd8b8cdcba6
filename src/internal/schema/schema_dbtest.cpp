// The schema the migration files build, checked against the tables as the
// system defines them, on a fresh install and on an upgrade.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/migrations.h"
#include "internal/schema/embedded.h"
#include "support/db/testdb.h"

namespace pelmora::schema {
namespace {

// One column as the definition gives it: type, null allowed, default
// ("" none, "NULL", "now", "now, renewed", "auto-increment", or a literal).
struct Col {
  // The type is written in upper case as in SQL; shown() turns it into the server's spelling.
  std::string name, type;
  bool null;
  // Literals are written as the server reports them: text keeps its quotes ("'enable'"), numbers
  // have none ("0"). The word "NULL" is a default of NULL, while the empty string means the column
  // has no default at all.
  std::string def;
};

// The column as information_schema shows it: COLUMN_TYPE, IS_NULLABLE,
// COLUMN_DEFAULT ("<none>" for none) and EXTRA.
std::string shown(const Col& c) {
  std::string type;
  // The server reports integer types with a display width, so the plain names need a fixed
  // translation; "INT UNSIGNED" is shown as "int(10) unsigned".
  if (c.type == "INT UNSIGNED") type = "int(10) unsigned";
  else if (c.type == "INT") type = "int(11)";
  else if (c.type == "BIGINT") type = "bigint(20)";
  else if (c.type == "BIGINT UNSIGNED") type = "bigint(20) unsigned";
  else if (c.type == "TINYINT") type = "tinyint(4)";
  else if (c.type.starts_with("ENUM(")) type = "enum(" + c.type.substr(5);
  else {
    // Types that already carry their length only need lower case: "VARCHAR(36)" becomes
    // "varchar(36)". ENUM is handled above because its values must keep their case, so only the
    // keyword is lowered there.
    type = c.type;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::string def = c.def, extra;
  // The symbolic names become what the server stores. For "now, renewed" the comma operator sets
  // both the default and the ON UPDATE clause; an auto-increment column has no default and shows
  // up in EXTRA alone.
  if (def.empty()) def = "<none>";
  else if (def == "now") def = "current_timestamp()";
  else if (def == "now, renewed") def = "current_timestamp()", extra = "on update current_timestamp()";
  else if (def == "auto-increment") def = "<none>", extra = "auto_increment";
  return c.name + " " + type + (c.null ? " NULL" : " NOT NULL") + " default=" + def + (extra.empty() ? "" : " " + extra);
}

// COLUMN_TYPE lists enum values in declared order without spaces, so this text must match in both
// respects.
const std::string STATE = "ENUM('enable','disable')";
// The order matters beyond the comparison: the server sorts an enum column by position, and the
// upgrade test relies on that when it orders by protocol.
const std::string PROTO = "ENUM('sftp','scp','rsync','ftp','webdav','s3','smb','rest')";

// Every table in its final form, columns in order.
const std::map<std::string, std::vector<Col>>& definition() {
  // Built once, on the first call. The map keeps the table names sorted by bytes, the same order
  // tablesOf gives, so the two lists compare directly. A migration that adds, changes or reorders
  // a column needs the matching edit here.
  static const std::map<std::string, std::vector<Col>> tables = {
      {"packages",
       {{"id", "VARCHAR(36)", false, ""}, {"name", "VARCHAR(64)", false, ""},
        {"disk_mb", "INT UNSIGNED", false, "10240"}, {"max_accesses", "INT UNSIGNED", false, "10"},
        {"created_at", "DATETIME", false, "now"}, {"updated_at", "DATETIME", false, "now, renewed"},
        {"max_shares", "INT UNSIGNED", false, "50"}, {"down_kbps", "INT UNSIGNED", false, "0"},
        {"up_kbps", "INT UNSIGNED", false, "0"}}},
      {"package_protocols",
       {{"package_id", "VARCHAR(36)", false, ""}, {"protocol", PROTO, false, ""},
        {"max_accesses", "INT UNSIGNED", false, "0"}}},
      {"accounts",
       {{"id", "VARCHAR(36)", false, ""}, {"username", "VARCHAR(32)", false, ""},
        {"email", "VARCHAR(255)", true, "NULL"}, {"package_id", "VARCHAR(36)", false, ""},
        {"uid", "INT UNSIGNED", false, ""}, {"panel_password_hash", "VARCHAR(100)", false, ""},
        {"encrypted", "TINYINT(1)", false, "0"}, {"state", STATE, false, "'enable'"},
        {"created_at", "DATETIME", false, "now"}, {"updated_at", "DATETIME", false, "now, renewed"},
        {"totp", "VARCHAR(255)", true, "NULL"}, {"totp_failures", "INT", false, "0"},
        {"totp_locked_until", "DATETIME", true, "NULL"}, {"totp_last_step", "BIGINT", false, "0"}}},
      {"accesses",
       {{"id", "VARCHAR(36)", false, ""}, {"account_id", "VARCHAR(36)", false, ""},
        {"name", "VARCHAR(64)", false, ""}, {"protocol", PROTO, false, ""}, {"path", "VARCHAR(512)", false, "''"},
        {"read_only", "TINYINT(1)", false, "0"}, {"secret_hash", "VARCHAR(255)", true, "NULL"},
        {"secret_enc", "VARBINARY(512)", true, "NULL"}, {"state", STATE, false, "'enable'"},
        {"created_at", "DATETIME", false, "now"}, {"updated_at", "DATETIME", false, "now, renewed"}}},
      {"ssh_keys",
       {{"id", "VARCHAR(36)", false, ""}, {"account_id", "VARCHAR(36)", false, ""},
        {"access_id", "VARCHAR(36)", true, "NULL"}, {"label", "VARCHAR(64)", false, ""},
        {"public_key", "TEXT", false, ""}, {"fingerprint", "VARCHAR(100)", false, ""},
        {"created_at", "DATETIME", false, "now"}, {"updated_at", "DATETIME", false, "now, renewed"}}},
      {"shares",
       {{"id", "VARCHAR(36)", false, ""}, {"account_id", "VARCHAR(36)", false, ""},
        {"kind", "ENUM('download','upload')", false, ""}, {"label", "VARCHAR(100)", false, "''"},
        {"path", "VARCHAR(1024)", false, ""}, {"token_hash", "CHAR(64)", false, ""},
        {"token_enc", "VARBINARY(255)", false, ""}, {"password_hash", "VARCHAR(100)", true, "NULL"},
        {"allowed_ips", "TEXT", true, "NULL"}, {"expires_at", "DATETIME", true, "NULL"},
        {"max_downloads", "INT UNSIGNED", false, "0"}, {"downloads", "INT UNSIGNED", false, "0"},
        {"max_files", "INT UNSIGNED", false, "0"}, {"max_file_mb", "INT UNSIGNED", false, "0"},
        {"max_total_mb", "INT UNSIGNED", false, "0"}, {"files_count", "INT UNSIGNED", false, "0"},
        {"bytes_total", "BIGINT UNSIGNED", false, "0"}, {"state", STATE, false, "'enable'"},
        {"last_access_at", "DATETIME", true, "NULL"}, {"created_at", "DATETIME", false, "now"},
        {"max_kbps", "INT UNSIGNED", false, "0"}}},
      {"activity",
       {{"id", "BIGINT UNSIGNED", false, "auto-increment"}, {"account_id", "VARCHAR(36)", false, ""},
        {"at", "DATETIME", false, "now"}, {"source", "VARCHAR(16)", false, ""}, {"action", "VARCHAR(24)", false, ""},
        {"login", "VARCHAR(64)", true, "NULL"}, {"path", "VARCHAR(1024)", true, "NULL"},
        {"bytes", "BIGINT UNSIGNED", true, "NULL"}, {"ip", "VARCHAR(45)", true, "NULL"},
        {"detail", "VARCHAR(255)", true, "NULL"}, {"ok", "TINYINT(1)", false, "1"}}},
      {"settings",
       {{"name", "VARCHAR(64)", false, ""}, {"value", "VARCHAR(255)", false, ""},
        {"updated_at", "DATETIME", false, "now, renewed"}}},
      {"users",
       {{"id", "VARCHAR(36)", false, ""}, {"username", "VARCHAR(64)", false, ""}, {"email", "VARCHAR(255)", false, ""},
        {"password", "VARCHAR(100)", false, ""}, {"state", STATE, false, "'enable'"},
        {"created_at", "DATETIME", false, "now"}, {"updated_at", "DATETIME", false, "now, renewed"},
        {"totp", "VARCHAR(255)", true, "NULL"}, {"totp_failures", "INT", false, "0"},
        {"totp_locked_until", "DATETIME", true, "NULL"}, {"totp_last_step", "BIGINT", false, "0"}}},
      // username widened to the operators' 64 characters.
      {"login_history",
       {{"id", "VARCHAR(36)", false, ""}, {"panel", "ENUM('admin','user')", false, ""},
        {"username", "VARCHAR(64)", false, ""}, {"ip", "VARCHAR(45)", false, ""},
        {"country_code", "CHAR(2)", true, "NULL"}, {"country_name", "TEXT", true, "NULL"},
        {"user_agent", "VARCHAR(255)", true, "NULL"}, {"session_id", "VARCHAR(128)", false, ""},
        {"revoked_at", "DATETIME", true, "NULL"}, {"created_at", "DATETIME", false, "now"}}},
      {"impersonation_tickets",
       {{"id", "INT UNSIGNED", false, "auto-increment"}, {"account_id", "VARCHAR(36)", false, ""},
        {"ticket_hash", "CHAR(64)", false, ""}, {"created_by", "VARCHAR(80)", false, ""},
        {"expires_at", "DATETIME", false, ""}, {"used_at", "DATETIME", true, "NULL"}}},
      {"api_tokens",
       {{"id", "VARCHAR(36)", false, ""}, {"name", "VARCHAR(100)", false, ""}, {"token_hash", "CHAR(64)", false, ""},
        {"scope", "TEXT", false, ""}, {"expired_at", "DATETIME", true, "NULL"},
        {"last_used_at", "DATETIME", true, "NULL"}, {"created_at", "DATETIME", false, "now"}}},
      {"notifications",
       {{"id", "VARCHAR(36)", false, ""}, {"panel", "ENUM('admin','user')", false, ""},
        {"username", "VARCHAR(64)", false, ""}, {"type", "VARCHAR(50)", false, ""},
        {"severity", "ENUM('info','warning','danger')", false, "'info'"}, {"params", "TEXT", true, "NULL"},
        {"link", "VARCHAR(255)", true, "NULL"}, {"read_at", "DATETIME", true, "NULL"},
        {"created_at", "DATETIME", false, "now"}}},
      // Header values hold sealed text, longer than the value itself.
      {"webhooks",
       {{"id", "VARCHAR(36)", false, ""}, {"name", "VARCHAR(100)", false, ""}, {"event_types", "TEXT", false, ""},
        {"email", "VARCHAR(255)", true, "NULL"}, {"url", "VARCHAR(2000)", true, "NULL"},
        {"http_method", "ENUM('GET','POST')", false, "'POST'"}, {"header1_key", "VARCHAR(100)", true, "NULL"},
        {"header1_value", "TEXT", true, "NULL"}, {"header2_key", "VARCHAR(100)", true, "NULL"},
        {"header2_value", "TEXT", true, "NULL"}, {"state", STATE, false, "'enable'"},
        {"created_at", "DATETIME", false, "now"}}},
      {"webhook_deliveries",
       {{"id", "VARCHAR(36)", false, ""}, {"webhook_id", "VARCHAR(36)", false, ""},
        {"channel", "ENUM('http','email')", false, ""}, {"event_type", "VARCHAR(50)", false, ""},
        {"payload", "TEXT", false, ""}, {"status", "ENUM('pending','delivered','failed')", false, "'pending'"},
        {"attempts", "INT", false, "0"}, {"next_attempt_at", "DATETIME", false, "now"},
        {"last_error", "VARCHAR(500)", true, "NULL"}, {"response_code", "INT", true, "NULL"},
        {"created_at", "DATETIME", false, "now"}}},
      {"smtp_settings",
       {{"id", "VARCHAR(36)", false, ""}, {"host", "VARCHAR(253)", false, ""}, {"port", "INT", false, ""},
        {"encryption", "ENUM('none','starttls','tls')", false, "'starttls'"},
        {"username", "VARCHAR(255)", true, "NULL"}, {"password", "MEDIUMTEXT", true, "NULL"},
        {"from_address", "VARCHAR(255)", false, ""}}},
      {"backup_settings",
       {{"id", "TINYINT", false, ""}, {"daily", "INT", false, ""}, {"weekly", "INT", false, ""},
        {"monthly", "INT", false, ""}}},
      {"panel_cron",
       {{"id", "VARCHAR(36)", false, ""}, {"name", "VARCHAR(50)", false, ""}, {"schedule", "VARCHAR(100)", false, ""},
        {"command", "VARCHAR(500)", false, ""}, {"state", STATE, false, "'enable'"},
        {"created_at", "DATETIME", false, "now"}}},
      {"firewall_ports",
       {{"id", "VARCHAR(36)", false, ""}, {"name", "VARCHAR(50)", false, ""}, {"enabled", "TINYINT(1)", false, "1"},
        {"updated_at", "DATETIME", false, "now, renewed"}}},
      {"firewall_ips",
       {{"id", "VARCHAR(36)", false, ""}, {"ip", "VARCHAR(45)", false, ""},
        {"action", "ENUM('allow','deny')", false, ""}, {"note", "VARCHAR(255)", true, "NULL"},
        {"created_at", "DATETIME", false, "now"}}},
      {"ipban_overrides",
       {{"id", "VARCHAR(36)", false, ""}, {"jail", "VARCHAR(50)", false, ""}, {"maxretry", "INT", true, "NULL"},
        {"findtime", "INT", true, "NULL"}, {"bantime", "INT", true, "NULL"}}},
      {"schema_migrations",
       {{"version", "INT", false, ""}, {"name", "VARCHAR(100)", false, ""},
        {"applied_at", "DATETIME", false, "now"}}},
  };
  return tables;
}

std::string lockName() {
  // The process id and a rising counter make the name different for each call, also between test
  // processes running at once, so migrations of separate test databases do not share a lock name.
  static std::atomic<int> n{0};
  return "pelmora_schema_t" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

std::vector<dbmigrate::Migration> embedded() {
  // A load failure turns into an empty list. It does not go unnoticed: building a fresh schema
  // expects versions 1 to 18 to be applied, and the upgrade test asserts the number of files.
  auto m = dbmigrate::Load(dbmigrate::MemTree(embeddedFiles()), "migrations");
  return m ? *m : std::vector<dbmigrate::Migration>{};
}

// Returns the first column of the first row as text. Errors, an empty result and NULL come back as
// marked strings, so a plain EXPECT_EQ fails with the reason in its output.
std::string one(db::Handle& h, const std::string& sql, const std::vector<db::Param>& params = {}) {
  auto r = h.query(sql, params);
  if (!r) return "error: " + r.error().message();
  if (r->rows.empty()) return "<no row>";
  return r->rows[0].cols.at(0).value_or("<null>");
}

std::vector<std::string> column(db::Handle& h, const std::string& sql, const std::vector<db::Param>& params = {}) {
  std::vector<std::string> out;
  auto r = h.query(sql, params);
  // The error becomes the single element, so a comparison with an expected list fails and shows
  // the message. A check that merely looks for absent entries would not notice it.
  if (!r) return {"error: " + r.error().message()};
  for (const auto& row : r->rows) out.push_back(row.cols.at(0).value_or("<null>"));
  return out;
}

std::vector<std::string> tablesOf(db::Handle& h) {
  auto names = column(h, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  // Sorted here by bytes instead of by the server, whose collation could order names differently
  // from the std::map in definition().
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> createStatements(db::Handle& h) {
  std::map<std::string, std::string> out;
  for (const std::string& t : tablesOf(h)) {
    // A table name is an identifier and cannot be bound as a parameter, so it is put into the
    // statement between backticks.
    auto r = h.query("SHOW CREATE TABLE `" + t + "`");  // names from the server's own list
    // The result's first column is the table name and the second the statement. An error is stored
    // in its place, so it shows up when two snapshots are compared.
    out[t] = r ? r->rows.at(0).str(1) : "error: " + r.error().message();
  }
  return out;
}

// Applies what is still due and checks which versions ran, in order; an empty list means nothing
// was left to do. The ASSERT leaves only this helper, so the caller goes on after a failure.
void migrate(db::Handle& h, const std::vector<dbmigrate::Migration>& ms, std::vector<int> want) {
  dbmigrate::ApplyResult r = db::ApplyMigrations(h, lockName(), ms);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.applied, want);
}

// Both ends are included: range(4, 18) gives 15 versions. If from is greater than to, the result
// is empty.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; i++) v.push_back(i);
  return v;
}

class FreshSchema : public testdb::Suite {
 protected:
  void SetUp() override {
    Suite::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself; without
    // this return the query below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Migrates only when the database has no tables, so this works both for a new database and for
    // one that already holds the schema. An error text from one() is not "0", so a failed query
    // does not start the migration.
    if (one(handle(), "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()") == "0")
      migrate(handle(), embedded(), range(1, 18));
  }
};

TEST_F(FreshSchema, HasEveryTableWithItsColumnsInOrder) {
  std::vector<std::string> want;
  for (const auto& [name, cols] : definition()) want.push_back(name);
  // Compares the complete lists, so an extra table fails just as a missing one does.
  // schema_migrations counts too.
  EXPECT_EQ(tablesOf(handle()), want);

  for (const auto& [table, cols] : definition()) {
    std::vector<std::string> expected;
    for (const Col& c : cols) expected.push_back(shown(c));
    // ORDINAL_POSITION gives the columns in table order, and the vectors are compared as a whole,
    // so a column in the wrong place fails even if its definition is right.
    auto got = handle().query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        {table});
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> actual;
    for (const auto& r : got->rows) {
      std::string extra = r.str(4);
      actual.push_back(r.str(0) + " " + r.str(1) + (r.str(2) == "YES" ? " NULL" : " NOT NULL") +
                       " default=" + r.cols.at(3).value_or("<none>") + (extra.empty() ? "" : " " + extra));
    }
    EXPECT_EQ(actual, expected) << table;
  }
}

TEST_F(FreshSchema, EveryTableIsInnoDbUtf8mb4UnicodeCi) {
  auto r = handle().query(
      "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()");
  ASSERT_TRUE(r);
  // Without this count an empty result would let the loop below pass without checking anything.
  ASSERT_EQ(r->rows.size(), definition().size());
  for (const auto& row : r->rows) {
    EXPECT_EQ(row.str(1), "InnoDB") << row.str(0);
    EXPECT_EQ(row.str(2), "utf8mb4_unicode_ci") << row.str(0);
  }
  // A column can have a collation of its own that differs from its table's. Numbers and dates have
  // none and are left out by the IS NOT NULL condition.
  auto cols = column(handle(),
                     "SELECT CONCAT(TABLE_NAME, '.', COLUMN_NAME, ' ', COLLATION_NAME) FROM information_schema.COLUMNS "
                     "WHERE TABLE_SCHEMA = DATABASE() AND COLLATION_NAME IS NOT NULL "
                     "AND COLLATION_NAME <> 'utf8mb4_unicode_ci'");
  // The text after << is evaluated only on failure, when the list has at least one element.
  EXPECT_TRUE(cols.empty()) << cols.front();
  // The table's default is what a column added later gets when its migration names no character
  // set.
  for (const auto& [table, create] : createStatements(handle())) {
    EXPECT_NE(create.find("DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"), std::string::npos) << create;
  }
}

TEST_F(FreshSchema, KeysAndCascades) {
  // Indexes by name with their columns.
  auto idx = column(handle(),
                    "SELECT CONCAT(TABLE_NAME, '.', INDEX_NAME, '(', GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), "
                    "')', IF(NON_UNIQUE = 0, ' unique', '')) FROM information_schema.STATISTICS "
                    "WHERE TABLE_SCHEMA = DATABASE() GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE");
  // Each string has the form the query builds: table, index name, columns in index order, and "
  // unique" where it applies. Column order is part of the check, because activity's
  // (account_id,at) serves other lookups than (at,account_id) would. This loop asks only for
  // presence; an index not listed here does not fail it.
  for (std::string want : {
           "packages.uq_packages_name(name) unique", "accounts.uq_accounts_username(username) unique",
           "accounts.idx_accounts_package(package_id)", "accesses.uq_accesses_name(name) unique",
           "accesses.idx_accesses_account(account_id)", "accesses.idx_accesses_secret_hash(secret_hash)",
           "ssh_keys.uq_ssh_keys_scope(account_id,fingerprint,access_id) unique",
           "shares.uq_shares_token(token_hash) unique", "shares.idx_shares_account(account_id)",
           "activity.idx_activity_account(account_id,at)", "activity.idx_activity_at(at)",
           "settings.PRIMARY(name) unique", "users.uq_users_username(username) unique",
           "users.uq_users_email(email) unique", "login_history.idx_login_user(panel,username,created_at)",
           "impersonation_tickets.uq_ticket(ticket_hash) unique", "impersonation_tickets.idx_expires(expires_at)",
           "api_tokens.PRIMARY(id) unique", "notifications.idx_notif_inbox(panel,username,read_at,created_at)",
           "webhook_deliveries.idx_delivery_due(status,next_attempt_at)",
           "package_protocols.PRIMARY(package_id,protocol) unique", "panel_cron.uq_panel_cron_name(name) unique",
           "firewall_ports.uq_firewall_ports_name(name) unique", "firewall_ips.uq_firewall_ips_ip(ip) unique",
           "ipban_overrides.uq_ipban_overrides_jail(jail) unique", "backup_settings.PRIMARY(id) unique",
           "schema_migrations.PRIMARY(version) unique"})
    EXPECT_NE(std::find(idx.begin(), idx.end(), want), idx.end()) << want;
  // A key's fingerprint is unique only together with its account and access, so the index on the
  // fingerprint alone must be gone. Otherwise the same key could not be registered for two
  // accounts.
  EXPECT_TRUE(std::none_of(idx.begin(), idx.end(),
                           [](const std::string& s) { return s.starts_with("ssh_keys.uq_ssh_keys_fingerprint("); }));
  // The server picks the names of the two unnamed unique indexes, so they are counted instead of
  // looked up by name.
  EXPECT_EQ(std::count_if(idx.begin(), idx.end(), [](const std::string& s) { return s.starts_with("api_tokens."); }), 3)
      << "api_tokens: primary key, unique name, unique token_hash";

  auto fks = column(handle(),
                    "SELECT CONCAT(TABLE_NAME, '.', CONSTRAINT_NAME, ' -> ', REFERENCED_TABLE_NAME, ' ', DELETE_RULE) "
                    "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                    "ORDER BY TABLE_NAME, CONSTRAINT_NAME");
  // Unlike the indexes, this list is exact: a new foreign key must be added here, in order of
  // table and constraint name. A package in use refuses deletion; the other rules delete the
  // dependent rows.
  EXPECT_EQ(fks, (std::vector<std::string>{
                     "accesses.fk_accesses_account -> accounts CASCADE",
                     "accounts.fk_accounts_package -> packages RESTRICT",
                     "activity.fk_activity_account -> accounts CASCADE",
                     "package_protocols.fk_package_protocols_package -> packages CASCADE",
                     "shares.fk_shares_account -> accounts CASCADE",
                     "ssh_keys.fk_ssh_keys_access -> accesses CASCADE",
                     "ssh_keys.fk_ssh_keys_account -> accounts CASCADE",
                     "webhook_deliveries.fk_delivery_webhook -> webhooks CASCADE",
                 }));
}

TEST_F(FreshSchema, SeedsAndRunningAgainChangesNothing) {
  db::Handle& h = handle();
  // The fresh install had no accounts when this row was seeded, so the counter starts at 20000.
  EXPECT_EQ(one(h, "SELECT value FROM settings WHERE name = 'next_uid'"), "20000");
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM settings"), "1");

  migrate(h, embedded(), {});  // through the runner: nothing to do

  // Every file sent again from its first statement, as after a failure
  // half-way: each statement runs without harm and changes nothing.
  ASSERT_TRUE(h.exec("INSERT INTO packages (id, name) VALUES ('p-later', 'later')"));
  // This uid is above the counter, and the package was made after the protocol seed ran. Running
  // the files again must leave the counter at 20000 instead of moving it past 31000.
  ASSERT_TRUE(h.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                     "VALUES ('a-later', 'later', 'p-later', 31000, 'x')"));
  // A snapshot of the complete table definitions, compared again once all files have run a second
  // time.
  auto before = createStatements(h);
  for (const auto& m : embedded()) {
    // Sends the file's statements directly, without the runner, which would skip versions it has
    // already recorded.
    auto st = h.multi(m.SQL);
    EXPECT_TRUE(st) << m.Name << ": " << (st ? "" : st.error().message());
  }
  EXPECT_EQ(createStatements(h), before);
  EXPECT_EQ(one(h, "SELECT value FROM settings WHERE name = 'next_uid'"), "20000");
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM settings"), "1");
  // The protocol seed fills in what a package lacks, once: a second run of
  // its file adds nothing.
  std::string rows = one(h, "SELECT COUNT(*) FROM package_protocols");
  // The index starts at zero, so at(9) is file 0010. The loop above already ran it for p-later;
  // the count was taken after that and must stay the same now.
  ASSERT_TRUE(h.multi(embedded().at(9).SQL));
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM package_protocols"), rows);
}

TEST_F(FreshSchema, DeletionCascades) {
  db::Handle& h = handle();
  // Parents come before the rows that refer to them, or the foreign keys would refuse the inserts.
  // k1 and k2 share account and fingerprint and differ in access_id, which the three-column unique
  // key allows.
  for (const char* sql : {
           "INSERT INTO packages (id, name) VALUES ('p1', 'casc')",
           "INSERT INTO package_protocols (package_id, protocol) VALUES ('p1', 'sftp'), ('p1', 'rest')",
           "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) VALUES ('a1', 'alice', 'p1', 20001, 'x')",
           "INSERT INTO accesses (id, account_id, name, protocol) VALUES ('x1', 'a1', 'alice-web', 'webdav'), "
           "('x2', 'a1', 'alice-sftp', 'sftp')",
           "INSERT INTO ssh_keys (id, account_id, access_id, label, public_key, fingerprint) VALUES "
           "('k1', 'a1', NULL, 'own', 'ssh-ed25519 A', 'SHA256:a'), ('k2', 'a1', 'x2', 'acc', 'ssh-ed25519 A', 'SHA256:a')",
           "INSERT INTO shares (id, account_id, kind, path, token_hash, token_enc) VALUES "
           "('s1', 'a1', 'download', 'docs', REPEAT('a', 64), 'sealed')",
           "INSERT INTO activity (account_id, source, action) VALUES ('a1', 'webdav', 'upload')",
           "INSERT INTO notifications (id, panel, username, type) VALUES ('n1', 'user', 'alice', 'quota_warning')",
           "INSERT INTO login_history (id, panel, username, ip, session_id) VALUES ('l1', 'user', 'alice', '192.0.2.1', 's')",
           "INSERT INTO impersonation_tickets (account_id, ticket_hash, created_by, expires_at) "
           "VALUES ('a1', REPEAT('b', 64), 'admin', UTC_TIMESTAMP())",
           "INSERT INTO webhooks (id, name, event_types) VALUES ('w1', 'hook', 'all')",
           "INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload) VALUES ('d1', 'w1', 'http', 'x', '{}')",
       })
    ASSERT_TRUE(h.exec(sql)) << sql;

  // k2 hangs on access x2 and goes with it; k1 has no access and stays, although it belongs to the
  // same account.
  ASSERT_TRUE(h.exec("DELETE FROM accesses WHERE id = 'x2'"));
  // Reads the whole table, so it also depends on no other test leaving keys in this database.
  EXPECT_EQ(column(h, "SELECT id FROM ssh_keys"), (std::vector<std::string>{"k1"}));

  auto refused = h.exec("DELETE FROM packages WHERE id = 'p1'");
  ASSERT_FALSE(refused);
  // The server's error for deleting a parent row that is still referenced: account a1 uses the
  // package, and that foreign key is RESTRICT.
  EXPECT_EQ(refused.error().dbErrno(), 1451);

  ASSERT_TRUE(h.exec("DELETE FROM accounts WHERE id = 'a1'"));
  // After x2 and k2 are gone, the account still owns x1, k1, s1 and one activity row. Each table
  // has its own cascade from accounts, so a missing one shows up under its table's name.
  for (const char* t : {"accesses", "ssh_keys", "shares", "activity"})
    EXPECT_EQ(one(h, std::string("SELECT COUNT(*) FROM ") + t + " WHERE account_id = 'a1'"), "0") << t;
  // These tables have no foreign key to accounts. Notifications and logins carry just a username,
  // and the ticket holds the account's id as a plain value, so their rows outlive the account.
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM notifications WHERE id = 'n1'"), "1");
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM login_history WHERE id = 'l1'"), "1");
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM impersonation_tickets WHERE account_id = 'a1'"), "1");

  // The same statement that was refused above now works, because no account uses the package any
  // more. Its two protocol rows go with it.
  ASSERT_TRUE(h.exec("DELETE FROM packages WHERE id = 'p1'"));
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM package_protocols WHERE package_id = 'p1'"), "0");
  ASSERT_TRUE(h.exec("DELETE FROM webhooks WHERE id = 'w1'"));
  EXPECT_EQ(one(h, "SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = 'w1'"), "0");
}

TEST_F(FreshSchema, TakesTheLongestValuesTheCommandsStore) {
  // The server is strict: a value that does not fit fails instead of being cut.
  db::Handle& h = handle();
  // Exactly the width of the username columns in notifications and login_history, so both inserts
  // must just fit.
  std::string operatorName(64, 'o');
  // Far longer than the VARCHAR(100) of the header's key column; the value columns are TEXT and
  // must take it whole in both headers.
  std::string sealedHeader(1372, 'h');
  std::string sealedPassword(4000, 'p');
  ASSERT_TRUE(h.exec("INSERT INTO notifications (id, panel, username, type) VALUES ('n64', 'admin', ?, 't')",
                     {operatorName}));
  ASSERT_TRUE(h.exec("INSERT INTO login_history (id, panel, username, ip, session_id) VALUES ('l64', 'admin', ?, "
                     "'192.0.2.1', 's')",
                     {operatorName}));
  ASSERT_TRUE(h.exec("INSERT INTO webhooks (id, name, event_types, header1_value, header2_value) VALUES "
                     "('w-long', 'long', 'all', ?, ?)",
                     {sealedHeader, sealedHeader}));
  ASSERT_TRUE(h.exec("INSERT INTO smtp_settings (id, host, port, password, from_address) VALUES "
                     "('m1', 'smtp.example.com', 587, ?, 'a@example.com')",
                     {sealedPassword}));
  // LENGTH counts bytes. The value is plain ASCII, so the number equals its characters and shows
  // that nothing was cut.
  EXPECT_EQ(one(h, "SELECT LENGTH(header2_value) FROM webhooks WHERE id = 'w-long'"), "1372");
  // There is no WHERE clause, so this expects the row just inserted to be the only one in the
  // table.
  EXPECT_EQ(one(h, "SELECT LENGTH(password) FROM smtp_settings"), "4000");
  // One character more than the column holds. This also proves the strict mode that the other
  // inserts rely on: a lenient server would shorten the value and accept it.
  auto tooLong = h.exec("INSERT INTO login_history (id, panel, username, ip, session_id) VALUES ('l65', 'admin', ?, "
                        "'192.0.2.1', 's')",
                        {std::string(65, 'o')});
  EXPECT_FALSE(tooLong);
}

// An installation upgraded from an older release: the first files, data
// written by that release, then the rest.
class Upgrade : public ::testing::TestWithParam<int> {};

TEST_P(Upgrade, EndsWithTheFreshSchemaAndKeepsTheData) {
  // The number of files the older release had; files 1 to cut run before its data is written, the
  // others after.
  const int cut = GetParam();
  // Two databases, so that the upgraded schema can be compared with one built in a single pass.
  auto fresh = testdb::Create("schema_fresh");
  PELMORA_TESTDB_REQUIRE(fresh);
  auto old = testdb::Create("schema_upgrade");
  PELMORA_TESTDB_REQUIRE(old);
  auto all = embedded();
  // The list must be complete before begin() + cut is formed; a shorter list could put that
  // iterator past the end. A new migration changes this number and the range ends in this test and
  // in FreshSchema.
  ASSERT_EQ(all.size(), 18u);
  migrate(fresh.handle, all, range(1, 18));

  migrate(old.handle, std::vector<dbmigrate::Migration>(all.begin(), all.begin() + cut), range(1, cut));
  // These statements run right after file 3 in one of the cases, so they may name only columns
  // that exist by then. The key is stored without access_id for that reason.
  for (const char* sql : {
           "INSERT INTO packages (id, name) VALUES ('p-old', 'legacy')",
           "INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
           "VALUES ('a-old', 'olduser', 'p-old', 25000, '$2b$10$abcdefghijklmnopqrstuv')",
           "INSERT INTO ssh_keys (id, account_id, label, public_key, fingerprint) "
           "VALUES ('k-old', 'a-old', 'laptop', 'ssh-ed25519 AAAAC3Nza', 'SHA256:abc')",
       })
    ASSERT_TRUE(old.handle.exec(sql)) << sql;
  // Gets the full list, not just the rest: the versions already recorded are skipped. With cut 3
  // it must apply 4 to 18, with cut 9 it must apply 10 to 18.
  migrate(old.handle, all, range(cut + 1, 18));

  // SHOW CREATE TABLE also prints an AUTO_INCREMENT counter once a table has had rows. The data
  // above goes only into tables with text ids; a row in activity or impersonation_tickets would
  // make the two sides differ.
  EXPECT_EQ(createStatements(old.handle), createStatements(fresh.handle));

  // 0004 seeds the counter once, from the accounts it finds then.
  EXPECT_EQ(one(old.handle, "SELECT value FROM settings WHERE name = 'next_uid'"), cut < 4 ? "25001" : "20000");
  // 0010 gives an existing package the seven protocols of its time.
  EXPECT_EQ(column(old.handle, "SELECT CONCAT(protocol, ':', max_accesses) FROM package_protocols "
                               "WHERE package_id = 'p-old' ORDER BY protocol"),
            (std::vector<std::string>{"sftp:0", "scp:0", "rsync:0", "ftp:0", "webdav:0", "s3:0", "smb:0"}));
  // These three columns are not in the old release's insert, so the existing package must show
  // their defaults.
  EXPECT_EQ(one(old.handle, "SELECT CONCAT_WS(',', max_shares, down_kbps, up_kbps) FROM packages WHERE id = 'p-old'"),
            "50,0,0");
  // CONCAT_WS leaves out NULL arguments, so IFNULL is needed to make a missing email visible in
  // the result.
  EXPECT_EQ(one(old.handle, "SELECT CONCAT_WS(',', username, IFNULL(email, 'none'), uid, totp_failures) FROM accounts"),
            "olduser,none,25000,0");
  // The old key keeps its fingerprint and label and gets no access assigned.
  EXPECT_EQ(one(old.handle, "SELECT CONCAT_WS(',', IFNULL(access_id, 'none'), fingerprint, label) FROM ssh_keys"),
            "none,SHA256:abc,laptop");

  // A later run of 0004 leaves the counter alone, whatever the accounts.
  ASSERT_TRUE(old.handle.exec("INSERT INTO accounts (id, username, package_id, uid, panel_password_hash) "
                              "VALUES ('a-new', 'newuser', 'p-old', 40000, 'x')"));
  // Read just before the rerun because the value depends on cut. The new uid of 40000 lies above
  // both possible values, so seeding again from the accounts would change the counter.
  std::string counter = one(old.handle, "SELECT value FROM settings WHERE name = 'next_uid'");
  // at(3) is file 0004, as the list starts at zero.
  ASSERT_TRUE(old.handle.multi(all.at(3).SQL));
  EXPECT_EQ(one(old.handle, "SELECT value FROM settings WHERE name = 'next_uid'"), counter);
}

// 3 stops just before the uid counter is seeded and 9 just before the protocols are, so each seed
// meets existing data at least once. The names end in After3 and After9.
INSTANTIATE_TEST_SUITE_P(From, Upgrade, ::testing::Values(3, 9),
                         [](const auto& info) { return "After" + std::to_string(info.param); });

}  // namespace
}  // namespace pelmora::schema
