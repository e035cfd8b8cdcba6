/*
 * Creates a throwaway database from the environment's login and ties its life to a Database
 * object. Create reads the login, connects without a database, creates one under a unique name and
 * opens a second connection to it; a failure on the way ends in `unavailable` instead of an
 * exception. The suite hooks keep one such object in a static slot that every Suite accessor
 * reads, so SetUpTestSuite must have run before they are used. Replacing or destroying the object
 * drops the database.
 */
#include "support/db/testdb.h"

#include <unistd.h>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/db/migrations.h"
#include "internal/schema/embedded.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace pelmora::testdb {
namespace {

// An empty variable counts as unset, so both give null.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Database names are built from letters, digits and "_" only, so they can be
// written into CREATE/DROP DATABASE (which take no parameters) safely.
std::string uniqueName(std::string_view suite) {
  // "AccountDb" becomes "accountdb", and other characters become "_". The cut at 32 keeps the
  // whole name, with its process id and 8 hex digits, under MariaDB's limit of 64 characters.
  std::string clean;
  for (char c : suite) {
    if (clean.size() >= 32) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    clean.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  }
  std::random_device rd;
  return fmt::format("pt_{}_{}_{:08x}", clean, ::getpid(), rd());
}

Database& suiteSlot() {
  static Database d;
  return d;
}

}  // namespace

Server ServerFromEnv() {
  Server s;
  const char* host = env("PELMORA_TEST_DB_HOST");
  const char* port = env("PELMORA_TEST_DB_PORT");
  const char* user = env("PELMORA_TEST_DB_USER");
  // Read without env(), since an empty password is valid and must not count as a missing setting.
  const char* pass = std::getenv("PELMORA_TEST_DB_PASS");
  for (auto [name, v] : {std::pair{"PELMORA_TEST_DB_HOST", host}, std::pair{"PELMORA_TEST_DB_PORT", port},
                         std::pair{"PELMORA_TEST_DB_USER", user}}) {
    if (!v) {
      s.unavailable = fmt::format("{} is not set (scripts/test starts the test server and sets it)", name);
      return s;
    }
  }
  unsigned p = 0;
  std::string_view ps(port);
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
  // The end check refuses trailing text: "3307x" parses as 3307 but stops before the "x".
  if (ec != std::errc() || end != ps.data() + ps.size() || p == 0 || p > 65535) {
    s.unavailable = fmt::format("PELMORA_TEST_DB_PORT is not a port: {}", port);
    return s;
  }
  s.settings = db::Settings{.host = host, .port = p, .user = user, .pass = pass ? pass : "", .name = ""};
  return s;
}

Database Create(std::string_view suite) {
  Database d;
  Server srv = ServerFromEnv();
  if (!srv.unavailable.empty()) {
    d.unavailable = srv.unavailable;
    return d;
  }
  auto admin = db::OpenWith(srv.settings);
  if (!admin) {
    d.unavailable = admin.error().message();
    return d;
  }
  std::string name = uniqueName(suite);
  auto made = admin->multi(
      fmt::format("CREATE DATABASE `{}` DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci", name));
  if (!made) {
    d.unavailable = fmt::format("creating database on {}:{} as {}: {}", srv.settings.host, srv.settings.port,
                                srv.settings.user, made.error().message());
    return d;
  }
  // Set before the second connection is tried: if that fails, the destructor still has the name
  // and login it needs to drop the database just made.
  d.admin_ = *admin;
  d.name = name;
  d.settings = srv.settings;
  d.settings.name = name;
  auto h = db::OpenWith(d.settings);
  if (!h) {
    d.unavailable = h.error().message();
    return d;
  }
  d.handle = *h;
  d.unavailable.clear();
  return d;
}

Database::Database(Database&& o) noexcept
    : name(std::move(o.name)),
      settings(std::move(o.settings)),
      handle(std::move(o.handle)),
      unavailable(std::move(o.unavailable)),
      admin_(std::move(o.admin_)) {
  // A moved-from string has no guaranteed content, so the name is cleared explicitly; otherwise
  // two destructors could drop the same database.
  o.name.clear();
  o.admin_ = db::Handle();
  o.unavailable = "moved away";
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    // The old database goes when this local leaves the block, after the new members are in place.
    Database gone(std::move(*this));  // drops what this held
    name = std::move(o.name);
    settings = std::move(o.settings);
    handle = std::move(o.handle);
    unavailable = std::move(o.unavailable);
    admin_ = std::move(o.admin_);
    o.name.clear();
    o.admin_ = db::Handle();
    o.unavailable = "moved away";
  }
  return *this;
}

Database::~Database() {
  if (handle.valid()) handle.close();
  if (!name.empty() && admin_.valid()) {
    (void)admin_.multi(fmt::format("DROP DATABASE IF EXISTS `{}`", name));
    admin_.close();
  }
}

void Suite::SetUpTestSuite() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
  suiteSlot() = Create(info ? info->name() : "suite");
}

// Assigning an empty Database drops the suite's one now, rather than at static destruction.
void Suite::TearDownTestSuite() { suiteSlot() = Database(); }

void Suite::SetUp() { PELMORA_TESTDB_REQUIRE(suiteSlot()); }

Database& Suite::database() { return suiteSlot(); }

std::string ApplySchema(db::Handle& h) {
  auto ms = dbmigrate::Load(dbmigrate::MemTree(schema::embeddedFiles()), "migrations");
  if (!ms) return ms.error().message();
  // The process id makes the lock name differ between test processes running at once.
  auto r = db::ApplyMigrations(h, "pelmora_test_schema_" + std::to_string(::getpid()), *ms);
  if (!r.status) return r.status.error().message();
  return "";
}

db::Rows Suite::rows(const std::string& sql, const std::vector<db::Param>& params) {
  auto r = handle().query(sql, params);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r ? *r : db::Rows{};
}

int64_t Suite::count(const std::string& sql, const std::vector<db::Param>& params) {
  auto r = rows(sql, params);
  // A failed query comes back from rows() without rows, so it also ends as -1, with the test
  // already marked failed.
  if (r.rows.size() != 1) return -1;
  return r.rows[0].i64(0).value_or(-1);
}

}  // namespace pelmora::testdb
