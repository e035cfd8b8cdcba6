// Faults a db test provokes on purpose: a table that is not there makes
// every statement that reads it fail, as an outage or a broken schema would,
// while the rest of the database keeps answering.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "internal/db/db.h"

namespace pelmora::testdb {

// Renames the table away for the life of the object and back at its end.
// The name comes from the test itself, never from outside.
class HiddenTable {
 public:
  HiddenTable(db::Handle& h, std::string table) : h_(h), table_(std::move(table)) {
    auto r = h_.exec("RENAME TABLE `" + table_ + "` TO `" + table_ + "_hidden`");
    EXPECT_TRUE(r) << "hiding " << table_ << ": " << (r ? "" : r.error().message());
    hidden_ = r.has_value();
  }
  HiddenTable(const HiddenTable&) = delete;
  HiddenTable& operator=(const HiddenTable&) = delete;
  ~HiddenTable() {
    if (!hidden_) return;
    auto r = h_.exec("RENAME TABLE `" + table_ + "_hidden` TO `" + table_ + "`");
    EXPECT_TRUE(r) << "restoring " << table_ << ": " << (r ? "" : r.error().message());
  }

 private:
  db::Handle& h_;
  std::string table_;
  bool hidden_ = false;
};

// Expects the command failure of a failed statement.
inline void ExpectQueryFailed(const Error& e, const std::string& what) {
  ASSERT_TRUE(e.app()) << what << ": plain failure: " << e.message();
  EXPECT_EQ(e.app()->code, "db_error") << what << ": " << e.message();
  EXPECT_EQ(e.app()->key, "db_query_failed") << what << ": " << e.message();
}

}  // namespace pelmora::testdb
