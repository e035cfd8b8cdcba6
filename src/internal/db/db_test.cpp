/*
 * Checks the parts of the database layer that can be judged from values alone: generated ids, the
 * mapping of server errors to command failures, opening a handle from a settings file and reading
 * integers out of result cells. Each test makes what it needs itself, so they share no state.
 * Errors get their server number through setDbErrno, and rows are filled in directly.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/scratch.h"

namespace pelmora::db {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(NewID, FormatVersionAndVariant) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewID();
    // The length is asserted first because the fixed positions read below, up to id[23], must
    // exist.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        ASSERT_EQ(id[j], '-') << id;
      else
        ASSERT_TRUE(isLowerHex(id[j])) << id;
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // With 2000 draws, missing one of four equally likely values is practically impossible, so a
  // smaller set means the bits are not random.
  EXPECT_EQ(variants.size(), 4u);  // the two free bits of byte 8 are random
}

TEST(AsDuplicate, MapsOnlyTheServersOwn1062) {
  Error dup = Error("Error 1062 (23000): Duplicate entry 'a' for key 'name'").setDbErrno(1062);
  AppError c = asDuplicate(dup, "package_already_exists", "package \"a\" already exists");
  EXPECT_EQ(c.code, "conflict");
  EXPECT_EQ(c.key, "package_already_exists");
  EXPECT_EQ(c.msg, "package \"a\" already exists");
  EXPECT_TRUE(IsDuplicate(dup));

  struct Case {
    const char* name;
    Error err;
  };
  // Only the number set on the error counts, not its text. The checks after the loop pick cases by
  // index, so keep the order.
  const std::vector<Case> others = {
      {"another server error", Error("Error 1146 (42S02): Table 'x.t' doesn't exist").setDbErrno(1146)},
      {"a client failure", Error("Can't connect to server on '127.0.0.1' (111)")},
      {"text that merely looks like 1062", Error("Error 1062 (23000): Duplicate entry 'a' for key 'name'")},
      {"a wrapped duplicate", wrap(dup, "insert package")},
  };
  for (const auto& o : others) {
    AppError a = asDuplicate(o.err, "k", "m");
    EXPECT_EQ(a.code, "db_error") << o.name;
    EXPECT_EQ(a.key, "db_query_failed") << o.name;
    EXPECT_EQ(a.msg, o.err.message()) << o.name;
  }
  // IsDuplicate sees through a wrap, while asDuplicate above answers a wrapped duplicate with the
  // plain db_error.
  EXPECT_TRUE(IsDuplicate(wrap(dup, "insert package")));
  EXPECT_FALSE(IsDuplicate(others[0].err));
  EXPECT_FALSE(IsDuplicate(others[2].err));
}

TEST(OpenConf, ReadsTheSettingsFileAndContactsNoServer) {
  const support::Scratch scratch("pelmora-dbconf");
  const std::string dir = scratch.root().string();
  std::string path = dir + "/pelmora.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // OpenConf reads it.
  std::ofstream(path) << "DB_USER=\nDB_PASS=x\nDB_NAME=nothing_here\n";
  auto h = OpenConf(path);
  EXPECT_TRUE(h);
  if (h) h->close();

  auto missing = OpenConf(dir + "/none.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading " + dir + "/none.conf: open " + dir + "/none.conf: no such file or directory");
}

TEST(Row, Integers) {
  Row r{{std::string("20000"), std::nullopt, std::string("-5"), std::string("12x"), std::string("")}};
  EXPECT_EQ(r.i64(0).value(), 20000);
  EXPECT_EQ(r.u64(0).value(), 20000u);
  EXPECT_FALSE(r.i64(1));
  EXPECT_EQ(r.i64(2).value(), -5);
  // The cell holds -5, which i64 accepts and u64 must refuse instead of wrapping round.
  EXPECT_FALSE(r.u64(2));
  // Trailing text makes the whole cell fail; "12x" is not read as 12.
  EXPECT_FALSE(r.i64(3));
  EXPECT_FALSE(r.i64(4));
  EXPECT_TRUE(r.isNull(1));
  // str gives NULL as empty text, so only isNull tells the two apart.
  EXPECT_EQ(r.str(1), "");
}

}  // namespace
}  // namespace pelmora::db
