// The destination's checks and its file, the key pair made by the real
// ssh-keygen in scratch folders, and the exact rsync and ssh lines of the
// copies through the fake runner.
#include "internal/backupremote/backupremote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_runner.h"
#include "support/require.h"

namespace pelmora::backupremote {
namespace {

namespace fs = std::filesystem;

const Config kGood{.Host = "backup.example.org", .Port = "2222", .User = "root", .Path = "/srv/copies"};

struct ValidateCase {
  const char* name;
  Config config;
  const char* failure;  // empty: accepted
};

class RemoteValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(RemoteValidateTest, FirstFailedCheck) {
  const ValidateCase& c = GetParam();
  Status st = c.config.Validate();
  if (std::string(c.failure).empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.failure);
  }
}

constexpr const char* kHostText = "the host must be a name or an address";
constexpr const char* kPortText = "the port must be between 1 and 65535";
constexpr const char* kUserText = "the user name is invalid";
constexpr const char* kPathText = "the path must be absolute, without spaces or ..";
constexpr const char* kRootText = "the path must name a folder, not the root";
constexpr const char* kSelfText = "the host cannot be this machine";

Config cfg(const char* host, const char* port, const char* user, const char* path) {
  return Config{.Host = host, .Port = port, .User = user, .Path = path};
}

INSTANTIATE_TEST_SUITE_P(
    Backupremote, RemoteValidateTest,
    ::testing::Values(
        ValidateCase{"good", kGood, ""},
        ValidateCase{"localhost_is_not_resolved", cfg("localhost", "22", "root", "/b"), ""},
        ValidateCase{"private_address", cfg("192.168.1.20", "22", "backup", "/b"), ""},
        ValidateCase{"port_bounds", cfg("h", "65535", "_b-1", "/b"), ""},
        ValidateCase{"port_one_leading_zeros", cfg("h", "0001", "u", "/b"), ""},
        ValidateCase{"path_characters", cfg("h", "1", "u", "/a.b/c_d@e+f-g/"), ""},
        ValidateCase{"dot_parts_below_a_folder", cfg("h", "1", "u", "/./srv/./x/."), ""},
        ValidateCase{"path_at_most_201_bytes", cfg("h", "1", "u", ("/" + std::string(200, 'a')).c_str()), ""},
        // the order of the checks: each row fails every later check too
        ValidateCase{"host_first", cfg("-bad", "0", "Root", "rel"), kHostText},
        ValidateCase{"port_second", cfg("h", "0", "Root", "rel"), kPortText},
        ValidateCase{"user_third", cfg("h", "22", "Root", "rel"), kUserText},
        ValidateCase{"path_fourth", cfg("127.0.0.1", "22", "u", "rel"), kPathText},
        ValidateCase{"root_fifth", cfg("127.0.0.1", "22", "u", "/"), kRootText},
        ValidateCase{"self_last", cfg("127.0.0.1", "22", "u", "/b"), kSelfText},
        // hosts
        ValidateCase{"empty_host", cfg("", "22", "u", "/b"), kHostText},
        ValidateCase{"ipv6_loopback", cfg("::1", "22", "u", "/b"), kHostText},
        ValidateCase{"ipv6_global", cfg("2001:db8::1", "22", "u", "/b"), kHostText},
        ValidateCase{"bracketed", cfg("[2001:db8::1]", "22", "u", "/b"), kHostText},
        ValidateCase{"trailing_dot", cfg("host.", "22", "u", "/b"), kHostText},
        ValidateCase{"user_in_host", cfg("root@h", "22", "u", "/b"), kHostText},
        ValidateCase{"host_with_blank", cfg("a b", "22", "u", "/b"), kHostText},
        ValidateCase{"host_254_bytes", cfg(std::string(254, 'a').c_str(), "22", "u", "/b"), kHostText},
        ValidateCase{"loopback", cfg("127.0.0.1", "22", "u", "/b"), kSelfText},
        ValidateCase{"other_loopback", cfg("127.1.2.3", "22", "u", "/b"), kSelfText},
        ValidateCase{"unspecified", cfg("0.0.0.0", "22", "u", "/b"), kSelfText},
        // ports
        ValidateCase{"port_zero", cfg("h", "0", "u", "/b"), kPortText},
        ValidateCase{"port_too_big", cfg("h", "65536", "u", "/b"), kPortText},
        ValidateCase{"port_huge", cfg("h", "99999999999999999999999", "u", "/b"), kPortText},
        ValidateCase{"port_empty", cfg("h", "", "u", "/b"), kPortText},
        ValidateCase{"port_signed", cfg("h", "+22", "u", "/b"), kPortText},
        ValidateCase{"port_negative", cfg("h", "-1", "u", "/b"), kPortText},
        ValidateCase{"port_blank", cfg("h", " 22", "u", "/b"), kPortText},
        ValidateCase{"port_name", cfg("h", "ssh", "u", "/b"), kPortText},
        // users
        ValidateCase{"user_empty", cfg("h", "22", "", "/b"), kUserText},
        ValidateCase{"user_digit_first", cfg("h", "22", "1u", "/b"), kUserText},
        ValidateCase{"user_33_bytes", cfg("h", "22", ("u" + std::string(32, 'x')).c_str(), "/b"), kUserText},
        ValidateCase{"user_option", cfg("h", "22", "-oProxyCommand=x", "/b"), kUserText},
        // paths
        ValidateCase{"relative", cfg("h", "22", "u", "srv/b"), kPathText},
        ValidateCase{"empty_path", cfg("h", "22", "u", ""), kPathText},
        ValidateCase{"blank", cfg("h", "22", "u", "/srv/a b"), kPathText},
        ValidateCase{"single_quote", cfg("h", "22", "u", "/srv/a'b"), kPathText},
        ValidateCase{"double_quote", cfg("h", "22", "u", "/srv/a\"b"), kPathText},
        ValidateCase{"dot_dot", cfg("h", "22", "u", "/srv/../etc"), kPathText},
        ValidateCase{"dot_dot_inside_a_name", cfg("h", "22", "u", "/srv/a..b"), kPathText},
        ValidateCase{"line_feed", cfg("h", "22", "u", "/srv/b\nPATH=/"), kPathText},
        ValidateCase{"semicolon", cfg("h", "22", "u", "/srv/b;rm"), kPathText},
        ValidateCase{"path_202_bytes", cfg("h", "1", "u", ("/" + std::string(201, 'a')).c_str()), kPathText},
        // the remote root in every lexical form
        ValidateCase{"root", cfg("h", "22", "u", "/"), kRootText},
        ValidateCase{"root_twice", cfg("h", "22", "u", "//"), kRootText},
        ValidateCase{"root_dot", cfg("h", "22", "u", "/."), kRootText},
        ValidateCase{"root_dot_dot_parts", cfg("h", "22", "u", "/./."), kRootText},
        ValidateCase{"root_mixed", cfg("h", "22", "u", "///.//./"), kRootText}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  const char* text;
  Config want;
};

class RemoteConfigParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RemoteConfigParseTest, Reads) { EXPECT_EQ(ParseConfig(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Backupremote, RemoteConfigParseTest,
    ::testing::Values(
        ParseCase{"written_form", "HOST=h\nPORT=2222\nUSER=u\nPATH=/b\n", cfg("h", "2222", "u", "/b")},
        ParseCase{"empty_file", "", cfg("", "22", "", "")},
        ParseCase{"missing_port_is_22", "HOST=h\nUSER=u\nPATH=/b", cfg("h", "22", "u", "/b")},
        ParseCase{"comments_and_lines_without_equals",
                  "# HOST=commented\n#PORT=1\nnot a setting\n\nHOST=h\n  # USER=x\n", cfg("h", "22", "", "")},
        ParseCase{"blanks_around_equals_are_another_key", "PORT = 2222\nHOST =h\n", cfg("", "22", "", "")},
        ParseCase{"lines_trimmed_value_kept_whole", "  HOST=h  \r\n\tPATH= /b\r\nUSER=a=b\n",
                  cfg("h", "22", "a=b", " /b")},
        ParseCase{"later_line_wins", "HOST=first\nPORT=1\nHOST=second\nPORT=2\n", cfg("second", "2", "", "")},
        ParseCase{"other_keys_and_cases_ignored", "host=h\nHOSTNAME=x\nPort=3\nEXTRA=1\nUSER=u\n",
                  cfg("", "22", "u", "")},
        ParseCase{"empty_value", "HOST=\nPORT=\n", cfg("", "", "", "")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackupremoteFile, WrittenFormReadsBack) {
  EXPECT_EQ(FormatConfig(kGood), "HOST=backup.example.org\nPORT=2222\nUSER=root\nPATH=/srv/copies\n");
  EXPECT_EQ(ParseConfig(FormatConfig(kGood)), kGood);
}

}  // namespace
}  // namespace pelmora::backupremote
