/*
 * Checks the timedatectl wrapper on its own: the date check, the parsing of show and
 * list-timezones output, and the wording of failures. A FakeRunner supplies canned output and
 * records the argument lists, so both directions are compared, what is sent and what is made of
 * the answer. The date check needs no runner and is a plain table of texts.
 */
#include "internal/systemclock/systemclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"

namespace pelmora::systemclock {
namespace {

using runner::exited;
using runner::FakeRunner;

struct DateTimeCase {
  const char* text;
  bool valid;
};

// The rejected texts fail at different checks. The "T" form is 19 characters long but has the
// wrong separator at position 10; "+026" has the right length and separators and fails on its
// digits; a trailing space or newline makes the length 20. Digits of another script take three
// bytes each in UTF-8, so that text is already too long.
TEST(ClockValidDateTime, OnlyRealCalendarTimesInTheOneForm) {
  const DateTimeCase cases[] = {
      {"2026-09-17 18:00:00", true},
      {"2028-02-29 12:00:00", true},   // leap year
      {"2000-02-29 00:00:00", true},   // divisible by 400
      {"2026-02-29 12:00:00", false},  // not a leap year
      {"1900-02-29 12:00:00", false},  // divisible by 100 only
      {"2026-02-30 12:00:00", false},
      {"2026-04-31 12:00:00", false},
      {"2026-12-31 23:59:59", true},
      {"2026-01-01 00:00:00", true},
      {"2026-00-10 12:00:00", false},
      {"2026-13-10 12:00:00", false},
      {"2026-01-00 12:00:00", false},
      {"2026-01-10 24:00:00", false},
      {"2026-01-10 23:60:00", false},
      {"2026-01-10 23:00:60", false},
      {"2026-09-17T18:00:00", false},
      {"2026-09-17 18:00", false},
      {"2026-09-17 18:00:00 ", false},
      {" 2026-09-17 18:00:00", false},
      {"2026-09-17 18:00:00\n", false},
      {"2026-9-17 18:00:00", false},
      {"2026-09-1a 18:00:00", false},
      {"+026-09-17 18:00:00", false},
      {"２０２６-09-17 18:00:00", false},  // digits of another script
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDateTime(c.text), c.valid) << c.text;
}

// One show output and the Status it must be read as; a property absent from the output is expected
// as empty or false.
struct ShowCase {
  const char* name;
  const char* output;
  Status want;
};

TEST(ClockGet, ReadsTheShowOutput) {
  const ShowCase cases[] = {
      {"all four",
       "Timezone=Europe/Paris\nNTP=yes\nNTPSynchronized=yes\nTimeUSec=Thu 2026-12-17 11:00:00 CET\n",
       {"Europe/Paris", true, true, "Thu 2026-12-17 11:00:00 CET"}},
      {"ntp no", "Timezone=UTC\nNTP=no\nNTPSynchronized=no\nTimeUSec=x\n", {"UTC", false, false, "x"}},
      {"ntp missing", "Timezone=UTC\nTimeUSec=x", {"UTC", false, false, "x"}},
      {"only yes is true", "NTP=Yes\nNTPSynchronized=true\n", {"", false, false, ""}},
      {"a line without = is skipped", "Timezone=UTC\ngarbage\nNTP=yes\n", {"UTC", true, false, ""}},
      {"a repeated key keeps the later value", "Timezone=UTC\nTimezone=Asia/Tokyo\nNTP=yes\nNTP=no\n",
       {"Asia/Tokyo", false, false, ""}},
      {"cut at the first =", "TimeUSec=a=b\n", {"", false, false, "a=b"}},
      {"surrounding blank lines", "\n\nTimezone=UTC\nNTP=yes\n\n", {"UTC", true, false, ""}},
      {"nothing", "", {"", false, false, ""}},
  };
  for (const auto& c : cases) {
    // A fresh runner for each case, so the call count below covers this case alone.
    FakeRunner fake;
    fake.on({"timedatectl", "show"}, exited(0, c.output));
    auto st = Get(fake);
    // The streamed message is evaluated only when the assertion fails, which is when an error
    // exists to be read.
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(st->Timezone, c.want.Timezone) << c.name;
    EXPECT_EQ(st->NTP, c.want.NTP) << c.name;
    EXPECT_EQ(st->NTPSynchronized, c.want.NTPSynchronized) << c.name;
    EXPECT_EQ(st->Time, c.want.Time) << c.name;
    // Fatal, because the next line indexes the first call.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"timedatectl", "show", "-p", "Timezone", "-p", "NTP", "-p",
                                                              "NTPSynchronized", "-p", "TimeUSec"}));
  }
}

TEST(ClockTimezones, KeepsTheOrderAndDropsBlankLines) {
  FakeRunner fake;
  // Has a blank line in the middle, a padded name and blank lines at the end; the names must come
  // out trimmed and unsorted.
  fake.on({"timedatectl", "list-timezones"}, exited(0, "Europe/Paris\n\n  America/New_York \nAfrica/Abidjan\n\n"));
  auto names = Timezones(fake);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"Europe/Paris", "America/New_York", "Africa/Abidjan"}));

  auto exact = ValidTimezone(fake, "Europe/Paris");
  auto folded = ValidTimezone(fake, "europe/paris");
  // Padding is removed from the listed name but not from the one asked about, so this does not
  // match.
  auto padded = ValidTimezone(fake, " America/New_York");
  ASSERT_TRUE(exact && folded && padded);
  EXPECT_TRUE(*exact);
  EXPECT_FALSE(*folded);
  EXPECT_FALSE(*padded);
}

// Every failed call names its sub-command, the cause and timedatectl's own
// words, whether it exited non-zero, was killed or never started.
TEST(ClockTimedatectl, FailuresNameTheSubCommandTheCauseAndTheOutput) {
  const std::string noSystemd = "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
  FakeRunner fake;
  fake.on({"timedatectl", "show"}, exited(1, "", noSystemd));
  fake.on({"timedatectl", "set-time"}, exited(1, "", "Failed to set time: Automatic time synchronization is enabled\n"));
  // Stands for a call that ran out of time; its message below gives the signal as the cause and
  // has no output to add.
  fake.on({"timedatectl", "set-ntp"}, runner::timedOut());
  fake.on({"timedatectl", "set-timezone"}, exited(0));

  auto st = Get(fake);
  ASSERT_FALSE(st);
  // The final newline of the output is trimmed in the message, hence the expected text without its
  // last character.
  EXPECT_EQ(st.error().message(), "timedatectl show: exit status 1: " + noSystemd.substr(0, noSystemd.size() - 1));
  auto set = SetTime(fake, "2026-09-17 18:00:00");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(),
            "timedatectl set-time: exit status 1: Failed to set time: Automatic time synchronization is enabled");
  auto ntp = SetNTP(fake, false);
  ASSERT_FALSE(ntp);
  EXPECT_EQ(ntp.error().message(), "timedatectl set-ntp: signal: killed");
  EXPECT_TRUE(SetTimezone(fake, "Europe/Paris"));

  FakeRunner none;
  // With the program absent there is no exit status or output, only the error of the failed start
  // after the sub-command's name.
  none.missing("timedatectl");
  auto zones = Timezones(none);
  ASSERT_FALSE(zones);
  EXPECT_EQ(zones.error().message(),
            "timedatectl list-timezones: exec: \"timedatectl\": executable file not found in $PATH");
  // An unreadable list is an error, not a "no": ValidTimezone hands on the failure of Timezones
  // with the same message.
  auto valid = ValidTimezone(none, "UTC");
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), zones.error().message());

  // Index 0 is the show call made by Get; the setters follow in the order they were called above.
  // The failed ones are recorded too.
  EXPECT_EQ(fake.argvs().at(1), (std::vector<std::string>{"timedatectl", "set-time", "2026-09-17 18:00:00"}));
  EXPECT_EQ(fake.argvs().at(2), (std::vector<std::string>{"timedatectl", "set-ntp", "false"}));
  EXPECT_EQ(fake.argvs().at(3), (std::vector<std::string>{"timedatectl", "set-timezone", "Europe/Paris"}));
}

}  // namespace
}  // namespace pelmora::systemclock
