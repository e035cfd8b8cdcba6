// Schedule fields and what Debian's cron (3.0pl1, /usr/sbin/cron) does with a
// file in /etc/cron.d holding a line with that field in each of the five
// places (minute, hour, day of the month, month, day of the week), the other
// four "*": 'y' it runs the file's lines, '-' it ignores the whole file. Seen
// by running cron itself in a private mount namespace; the host test of
// panelcron runs them all again at one minute tick.
//
// The schedule check follows cron's verdict everywhere but for the rows with
// a why: cron runs them, but not as they are written (a range downwards, a
// number its int wraps), and the check refuses them where `checked` says.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::support {

struct CronField {
  const char* field;
  const char* verdict;    // five of 'y' / '-', minute to weekday
  const char* why{};      // set: the check refuses some that cron runs
  const char* checked{};  // with why: the check's verdict
};

// The five-field schedule with field at position (0 minute ... 4 weekday).
inline std::string scheduleWith(std::string_view field, std::size_t position) {
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i) out += ' ';
    out += i == position ? std::string(field) : std::string("*");
  }
  return out;
}

inline constexpr CronField cronFields[] = {
    {"*", "yyyyy"},
    {"0", "yy--y"},
    {"59", "y----"},
    {"60", "-----"},
    {"99", "-----"},
    {"7", "yyyyy"},
    {"8", "yyyy-"},
    {"13", "yyy--"},
    {"24", "y-y--"},
    {"32", "y----"},
    {"05", "yyyyy"},
    {"007", "yyyyy"},
    {"00", "yy--y"},
    {"000000000000000000000000000005", "yyyyy"},
    {"123456789012345678901234567890", "-----"},
    {"2147483648", "-----"},
    {"0-59", "y----"},
    {"0-60", "-----"},
    {"60-70", "-----"},
    {"2-2", "yyyyy"},
    {"0-0", "yy--y"},
    {"0-7", "yy--y"},
    {"7-7", "yyyyy"},
    {"1-05", "yyyyy"},
    {"5-000000000000000000000000000007", "yyyyy"},
    {"*/0", "-----"},
    {"*/1", "yyyyy"},
    {"*/05", "yyyyy"},
    {"*/59", "yyyyy"},
    {"*/60", "yyyyy"},
    {"*/99", "yyyyy"},
    {"*/1000000", "yyyyy"},
    {"*/000000000000000000000000000005", "yyyyy"},
    {"*/123456789012345678901234567890", "-----"},
    {"*/2147483648", "-----"},
    {"31-31/2147483617", "-----"},
    {"1-5/2", "yyyyy"},
    {"1-5/0", "-----"},
    {"1-5/99", "yyyyy"},
    {"5/2", "-----"},
    {"0/5", "-----"},
    // cron reads an item up to the first character that cannot continue it
    // and skips the rest of the field
    {"*/5/2", "yyyyy"},
    {"1-5/2/3", "yyyyy"},
    {"1-5-7", "yyyyy"},
    {"1-5-", "yyyyy"},
    {"*-5", "yyyyy"},
    {"*-", "yyyyy"},
    {"**", "yyyyy"},
    {"*5", "yyyyy"},
    {"5*", "yyyyy"},
    {"*/5*", "yyyyy"},
    {"*/5-", "yyyyy"},
    {"1-*", "-----"},
    {"*/*", "-----"},
    {"1-", "-----"},
    {"1-5/", "-----"},
    {"1/", "-----"},
    {"/5", "-----"},
    {"-1", "-----"},
    {"*/", "-----"},
    {"-", "-----"},
    {"--", "-----"},
    {"/", "-----"},
    {",", "-----"},
    {"1,,2", "-----"},
    {",1", "-----"},
    {"1,", "-----"},
    {"*/5,", "-----"},
    {"1-5/2,,", "-----"},
    {"*/5,99", "-----"},
    {"*,1", "yyyyy"},
    {"1,*", "yyyyy"},
    {"1-5,*/2", "yyyyy"},
    {"*/5,1", "yyyyy"},
    // cron runs these, but not as written
    {"5-1", "yyyyy", "a range runs upwards", "-----"},
    {"5-1/2", "yyyyy", "a range runs upwards", "-----"},
    {"1-5-7,99", "yyyyy", "every list item is within the field (cron skips all after 1-5)", "-----"},
    {"4294967301", "yyyyy", "cron's int wraps it to 5", "-----"},
    {"*/4294967297", "yyyyy", "cron's int wraps the step to 1", "-----"},
    {"*/2147483647", "yy--y", "a step past 2147483647 less the field's highest value", "-----"},
    {"31-31/2147483616", "y-y--", "a step past 2147483647 less the field's highest value", "--y--"},
};

}  // namespace pelmora::support
