/*
 * Checks the embedded SQL migrations in two ways. The first loads them from memory and from the
 * source folder and expects the same list in the same order. The second reads the SQL purely as
 * text: it is cut at semicolons and matched against pairs of patterns, one for a form that could
 * fail or repeat on a second run and one for its guarded form. No database takes part.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/dbmigrate/dbmigrate.h"
#include "internal/schema/embedded.h"

namespace pelmora::schema {
namespace {

// Cuts at each semicolon without looking at quotes or SQL comments, and keeps only what a
// semicolon ends: "a;b" gives just "a". Migrations therefore have to end their last statement with
// one to be seen here.
std::vector<std::string> statements(const std::string& sql) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < sql.size(); i++) {
    if (sql[i] != ';') continue;
    out.push_back(sql.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

TEST(EmbeddedSchema, IsTheSourceFolderAndLoads) {
  auto embedded = dbmigrate::Load(dbmigrate::MemTree(embeddedFiles()), "migrations");
  ASSERT_TRUE(embedded) << embedded.error().message();
  auto onDisk = dbmigrate::Load(dbmigrate::DirTree(PELMORA_SOURCE_DIR "/src/internal/schema"), "migrations");
  ASSERT_TRUE(onDisk) << onDisk.error().message();
  // The sizes are asserted, not just expected, because the loop below uses one index for both
  // lists.
  ASSERT_EQ(embedded->size(), 18u);
  ASSERT_EQ(embedded->size(), onDisk->size());
  for (size_t i = 0; i < embedded->size(); i++) {
    EXPECT_EQ((*embedded)[i].Name, (*onDisk)[i].Name);
    EXPECT_EQ((*embedded)[i].SQL, (*onDisk)[i].SQL) << (*embedded)[i].Name;
  }
  EXPECT_EQ((*embedded)[0].Name, "initial");
  EXPECT_EQ((*embedded)[16].Name, "rest_access");
}

// Every statement must be safe to run a second time (a file that failed
// half-way is sent again from its start), and every table names its
// character set and collation.
TEST(EmbeddedSchema, EveryStatementCanRunAgain) {
  auto migrations = dbmigrate::Load(dbmigrate::MemTree(embeddedFiles()), "migrations");
  ASSERT_TRUE(migrations);
  const RE2 create("(?i)\\bCREATE\\s+TABLE\\b");
  const RE2 createGuarded("(?i)\\bCREATE\\s+TABLE\\s+IF\\s+NOT\\s+EXISTS\\b");
  const RE2 charset("DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  const RE2 add("(?i)\\bADD\\s+(COLUMN|INDEX|KEY|UNIQUE)\\b");
  const RE2 addGuarded("(?i)\\bADD\\s+(COLUMN\\s+IF\\s+NOT\\s+EXISTS|INDEX\\s+IF\\s+NOT\\s+EXISTS|"
                       "UNIQUE\\s+KEY\\s+IF\\s+NOT\\s+EXISTS|KEY\\s+IF\\s+NOT\\s+EXISTS)\\b");
  const RE2 drop("(?i)\\bDROP\\s+(INDEX|FOREIGN\\s+KEY|COLUMN|TABLE)\\b");
  const RE2 dropGuarded("(?i)\\bDROP\\s+(INDEX|FOREIGN\\s+KEY|COLUMN|TABLE)\\s+IF\\s+EXISTS\\b");
  const RE2 insert("(?i)\\bINSERT\\b");
  const RE2 insertGuarded("(?i)\\bWHERE\\s+NOT\\s+EXISTS\\b");
  int tables = 0;
  for (const auto& m : *migrations) {
    for (const std::string& st : statements(m.SQL)) {
      std::string where = m.Name + ": " + st;
      if (RE2::PartialMatch(st, create)) {
        tables++;
        EXPECT_TRUE(RE2::PartialMatch(st, createGuarded)) << where;
        EXPECT_TRUE(RE2::PartialMatch(st, charset)) << where;
      }
      // One ALTER TABLE can add several things, so occurrences are counted: two ADD COLUMN of
      // which one has IF NOT EXISTS give 2 against 1 and fail. FindAndConsume moves the view
      // forward, hence the reset to the whole statement before the second count.
      int adds = 0, guarded = 0;
      re2::StringPiece in(st);
      while (RE2::FindAndConsume(&in, add)) adds++;
      in = st;
      while (RE2::FindAndConsume(&in, addGuarded)) guarded++;
      EXPECT_EQ(adds, guarded) << where;
      if (RE2::PartialMatch(st, drop)) {
        EXPECT_TRUE(RE2::PartialMatch(st, dropGuarded)) << where;
      }
      if (RE2::PartialMatch(st, insert)) {
        EXPECT_TRUE(RE2::PartialMatch(st, insertGuarded)) << where;
      }
    }
  }
  // Pinned so that a pattern which stopped matching cannot pass unnoticed; a migration that
  // creates a table has to raise it.
  EXPECT_EQ(tables, 21);
}

}  // namespace
}  // namespace pelmora::schema
