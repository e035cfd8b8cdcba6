// The `datetime` commands through the built binary, against a timedatectl
// stand-in that keeps its state in a file (this machine's own timedatectl
// cannot operate without systemd), and against the real one for its failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock/standins.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::datetime_e2e {
namespace {

using nlohmann::json;
using support::ProcessOptions;
using support::ProcessResult;

using support::clock::envelope;

// Returns the single entry under results[key]. A failed command or any other number of entries
// gives a null value, which then fails the caller's own comparison.
json only(const json& doc, const std::string& key = "datetime") {
  EXPECT_TRUE(doc.value("success", false)) << doc.dump();
  if (!doc.value("success", false) || doc["results"][key].size() != 1) return json();
  return doc["results"][key][0];
}

// The counterpart of only() for commands that must fail. A missing "success" counts as true and so
// fails the check, and a document without errors gives an empty key.
std::string keyOf(const json& doc) {
  EXPECT_FALSE(doc.value("success", true)) << doc.dump();
  return doc.is_object() && doc.contains("errors") ? doc["errors"].value("key", "") : "";
}

class DatetimeE2E : public testing::Test {
 protected:
  support::clock::StandIns tools{{"timedatectl"}};
  void SetUp() override { tools.write("clock", "timezone=UTC\nntp=yes\ntime=\n"); }
  json run(std::vector<std::string> args) {
    args.insert(args.begin(), "datetime");
    return envelope(args, tools.options());
  }
  std::string calls() const { return tools.read("timedatectl.calls"); }
};

TEST_F(DatetimeE2E, ReadAndSetTheClockZoneAndNtp) {
  json got = only(run({"get"}));
  EXPECT_EQ(got["timezone"], "UTC");
  EXPECT_EQ(got["ntp"], true);
  EXPECT_EQ(got["ntp_synchronized"], true);
  EXPECT_TRUE(got["time"].get<std::string>().ends_with(" UTC")) << got.dump();
  // The text form shows the same reading in the same form; the two runs
  // read the clock a moment apart (seconds, on a loaded machine).
  const std::string fromJSON = only(run({"get"}))["time"].get<std::string>() + " (UTC)\n";
  // Runs after the JSON form, so its reading can be equal or later but not earlier, which the
  // comparison below relies on.
  const std::string asText = support::runPelmora({"datetime", "get"}, tools.options()).out;
  const auto seconds = [](const std::string& text) -> std::optional<std::time_t> {
    std::tm tm{};
    // strptime returns the first character it did not read, or null on a mismatch. For "Tue
    // 2028-02-29 12:00:00 UTC (UTC)\n" it stops after the seconds, so the next line can demand the
    // exact remainder.
    const char* end = ::strptime(text.c_str(), "%a %Y-%m-%d %H:%M:%S", &tm);
    if (!end || std::string_view(end) != " UTC (UTC)\n") return std::nullopt;
    // timegm takes the fields as UTC, where mktime would apply the test machine's own zone.
    return ::timegm(&tm);
  };
  const auto a = seconds(fromJSON), b = seconds(asText);
  ASSERT_TRUE(a && b) << fromJSON << asText;
  EXPECT_GE(*b, *a) << fromJSON << asText;
  EXPECT_LE(*b - *a, 30) << fromJSON << asText;

  // By hand while NTP is on: refused before anything is asked to change.
  EXPECT_EQ(keyOf(run({"setTime", "--datetime=2028-02-29 12:00:00"})), "ntp_enabled");
  EXPECT_EQ(calls().find("set-time"), std::string::npos) << calls();

  EXPECT_EQ(only(run({"setNtp", "--enabled=false"})), json({{"ntp", false}, {"ntp_synchronized", false}}));
  EXPECT_EQ(support::runPelmora({"datetime", "setNtp", "--enabled=true"}, tools.options()).out,
            "NTP sync set to true\n");
  // Also covers the flag with its value as a separate argument. It has to leave NTP off, or the
  // setTime below would be refused with ntp_enabled as above.
  EXPECT_EQ(support::runPelmora({"datetime", "setNtp", "--enabled", "false"}, tools.options()).out,
            "NTP sync set to false\n");

  json set = only(run({"setTime", "--datetime", "2028-02-29 12:00:00"}));
  // 2028 is a leap year, so February 29 exists. The weekday was not part of the input and is
  // worked out from the date.
  EXPECT_EQ(set, json({{"time", "Tue 2028-02-29 12:00:00 UTC"}, {"timezone", "UTC"}}));
  // The newline in the search text makes sure that nothing follows the time in the call.
  EXPECT_NE(calls().find("set-time 2028-02-29 12:00:00\n"), std::string::npos) << calls();

  json zone = only(run({"setTimezone", "--timezone=Europe/Paris"}));
  EXPECT_EQ(zone, json({{"time", "Tue 2028-02-29 12:00:00 CET"}, {"timezone", "Europe/Paris"}}));
  EXPECT_EQ(support::runPelmora({"datetime", "setTimezone", "--timezone=Asia/Tokyo"}, tools.options()).out,
            "time zone set to \"Asia/Tokyo\"\n");

  json zones = run({"timezones"});
  ASSERT_TRUE(zones.value("success", false)) << zones.dump();
  const json& list = zones["results"]["timezones"];
  // tzdata.zi's zones and links, in the order timedatectl gave them
  EXPECT_EQ(list.size(), 447u + 151u);
  EXPECT_EQ(list[0], json({{"name", "Africa/Abidjan"}}));
  EXPECT_NE(std::find(list.begin(), list.end(), json({{"name", "Europe/Paris"}})), list.end());
  EXPECT_EQ(support::runPelmora({"datetime", "timezones"}, tools.options()).out, "598 time zone(s)\n");
}

TEST_F(DatetimeE2E, BadInputIsRefusedAndNothingChanges) {
  // NTP is off here, so that setTime cannot be refused with ntp_enabled in place of the error
  // under test.
  tools.write("clock", "timezone=Europe/Paris\nntp=no\ntime=2026-09-17 18:00:00\n");
  // February 30 does not exist, and a "T" between date and time is not accepted. The NTP switch
  // takes neither "True" nor "1", and zone names are case-sensitive. A missing time zone has a key
  // of its own, while a missing time shares the key of a malformed one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"setTime", "--datetime=2026-02-30 12:00:00"}, "invalid_datetime"},
      {{"setTime", "--datetime=2026-09-17T18:00:00"}, "invalid_datetime"},
      {{"setTime"}, "invalid_datetime"},
      {{"setNtp", "--enabled=True"}, "enabled_required"},
      {{"setNtp", "--enabled=1"}, "enabled_required"},
      {{"setNtp"}, "enabled_required"},
      {{"setTimezone", "--timezone=europe/paris"}, "invalid_timezone"},
      {{"setTimezone", "--timezone=../../etc/passwd"}, "invalid_timezone"},
      {{"setTimezone"}, "timezone_required"},
  };
  for (const auto& [args, key] : cases) {
    json doc = run(args);
    EXPECT_EQ(keyOf(doc), key) << args[0];
    EXPECT_EQ(doc["errors"].value("code", ""), "validation_error") << args[0];
  }
  EXPECT_EQ(run({"setTimezone", "--timezone=europe/paris"})["errors"]["msg"],
            "\"europe/paris\" is not a known time zone");
  EXPECT_EQ(tools.read("clock"), "timezone=Europe/Paris\nntp=no\ntime=2026-09-17 18:00:00\n");
  // "set-" matches the start of set-time, set-ntp and set-timezone alike, while calls that only
  // read remain allowed.
  EXPECT_EQ(calls().find("set-"), std::string::npos) << calls();
}

// This machine's own timedatectl: what `datetime get` answers is what it
// says, its failure included, in its own words.
TEST(DatetimeRealE2E, TheMachinesOwnTimedatectlAnswersOrFailsInItsOwnWords) {
  PELMORA_REQUIRE_TOOL("timedatectl");
  // The tool is asked directly first, and its exit status decides which half of the test applies
  // on this machine.
  ProcessResult own = support::runProcess(
      "timedatectl", {"show", "-p", "Timezone", "-p", "NTP", "-p", "NTPSynchronized", "-p", "TimeUSec"});
  json doc = envelope({"datetime", "get"}, {});
  if (own.status == 0) {
    // a machine booted with systemd: the zone and NTP switch as it shows them
    const json got = only(doc);
    // The newline closes the match, so a zone name that is only the beginning of the real one does
    // not pass.
    EXPECT_NE(own.out.find("Timezone=" + got.value("timezone", "") + "\n"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find(std::string("NTP=") + (got.value("ntp", false) ? "yes" : "no") + "\n"), std::string::npos)
        << own.out;
    return;
  }
  EXPECT_EQ(keyOf(doc), "timedatectl_failed");
  EXPECT_EQ(doc["errors"]["code"], "system_error");
  const std::string msg = doc["errors"].value("msg", "");
  // With an exit status of 1 the message has to begin "timedatectl show: exit status 1: ",
  // followed by the tool's own words.
  EXPECT_TRUE(msg.starts_with("timedatectl show: exit status " + std::to_string(own.status) + ": ")) << msg;
  // Both streams are joined because the words may be on either, and trailing newlines are dropped
  // so that they do not spoil the search.
  std::string words = own.out + own.err;
  while (!words.empty() && words.back() == '\n') words.pop_back();
  EXPECT_NE(msg.find(words), std::string::npos) << msg;

  // Without --output=json the failure goes to standard error with an "Error: " prefix, and the
  // exit status is still 1.
  ProcessResult text = support::runPelmora({"datetime", "timezones"});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.err.starts_with("Error: timedatectl list-timezones: exit status ")) << text.err;
}

}  // namespace
}  // namespace pelmora::datetime_e2e
