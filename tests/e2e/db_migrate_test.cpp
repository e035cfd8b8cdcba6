// `db migrate` of the built executable against the installed system: the
// executable always reads the installed pelmora.conf and 127.0.0.1:3306.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora {
namespace {


support::ProcessOptions patient() {
  support::ProcessOptions o;
  o.timeout = std::chrono::minutes(5);  // a concurrent run may hold the lock for a minute
  return o;
}

TEST(DbMigrate, BringsTheInstalledSchemaUpToDateThenHasNothingToDo) {
  struct stat st;
  PELMORA_REQUIRE(::stat(config::ConfPath, &st) == 0,
                  std::string(config::ConfPath) + " is missing (no installed system here; scripts/setup makes one)");

  support::ProcessResult first = support::runPelmora({"db", "migrate", "--output=json"}, patient());
  ASSERT_EQ(first.startError, "");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto doc = nlohmann::json::parse(first.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << first.out;
  EXPECT_EQ(doc["success"], true);
  ASSERT_TRUE(doc["results"]["migration"].is_array()) << first.out;
  ASSERT_EQ(doc["results"]["migration"].size(), 1u);
  const auto& item = doc["results"]["migration"][0];
  EXPECT_EQ(item.size(), 2u) << first.out;
  EXPECT_EQ(item["total"], 18);
  ASSERT_TRUE(item["applied"].is_array());
  int last = 0;
  for (const auto& v : item["applied"]) {
    ASSERT_TRUE(v.is_number_integer()) << first.out;
    EXPECT_GT(v.get<int>(), last);
    EXPECT_LE(v.get<int>(), 18);
    last = v.get<int>();
  }

  support::ProcessResult text = support::runPelmora({"db", "migrate"}, patient());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "0 migration(s) applied, schema at 0018\n");
  EXPECT_EQ(text.err, "");

  support::ProcessResult json = support::runPelmora({"db", "migrate", "--output=json"}, patient());
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"results\": {\n"
            "    \"migration\": [\n"
            "      {\n"
            "        \"applied\": [],\n"
            "        \"total\": 18\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");

  auto h = db::Open();
  ASSERT_TRUE(h) << h.error().message();
  auto rows = h->query("SELECT COUNT(*), MAX(version) FROM schema_migrations");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows.at(0).str(0), "18");
  EXPECT_EQ(rows->rows.at(0).str(1), "18");
  h->close();
}

}  // namespace
}  // namespace pelmora
