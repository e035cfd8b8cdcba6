#include "core/diag/scrub.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::diag {
namespace {

struct ScrubCase {
  const char* name;
  std::string in;
  std::string masked;  // with Mask
  std::string raw;     // without
};

// Known identifiers of every case: an account inside a longer e-mail, a
// host, a domain, an access login.
Scrubber withKnown(bool mask) {
  Scrubber s(mask);
  s.Add("USER", {"alice"});
  s.Add("EMAIL", {"alice@example.org"});
  s.Add("DOMAIN", {"panel.example.org"});
  s.Add("HOST", {"srv-42"});
  return s;
}

class ScrubTable : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubTable, BothForms) {
  const ScrubCase& c = GetParam();
  Scrubber masked = withKnown(true), raw = withKnown(false);
  EXPECT_EQ(masked.Apply(c.in), c.masked);
  EXPECT_EQ(raw.Apply(c.in), c.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubTable,
    ::testing::Values(
        ScrubCase{"AuthorizationHeader", "Authorization: Basic dXNlcjpwYXNz\nnext", "Authorization: [REDACTED]\nnext",
                  "Authorization: [REDACTED]\nnext"},
        ScrubCase{"CookieHeader", "set-cookie=abc; path=/", "set-cookie=[REDACTED]", "set-cookie=[REDACTED]"},
        ScrubCase{"UrlPassword", "fetch https://bob:s3cr%21t@files.test/x", "fetch https://bob:[REDACTED]@files.test/x",
                  "fetch https://bob:[REDACTED]@files.test/x"},
        ScrubCase{"DbPassLine", "DB_PASS=hunter2\nDB_USER=pelmora", "DB_PASS=[REDACTED]\nDB_USER=pelmora",
                  "DB_PASS=[REDACTED]\nDB_USER=pelmora"},
        // The value stops at the first blank: " 2" is left as ordinary text.
        ScrubCase{"PasswordWithBlank", "password=hunter 2", "password=[REDACTED] 2", "password=[REDACTED] 2"},
        ScrubCase{"QuotedJsonSecret", R"({"api_key": "k-77", "x": 1})", R"({"api_key": "[REDACTED]", "x": 1})",
                  R"({"api_key": "[REDACTED]", "x": 1})"},
        // The key word followed by more of the name before the separator.
        ScrubCase{"KeyWordNotLast",
                  "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG\nSECRET_KEY=short\n\"token_hash\": \"ab12\"",
                  "aws_secret_access_key = [REDACTED]\nSECRET_KEY=[REDACTED]\n\"token_hash\": \"[REDACTED]\"",
                  "aws_secret_access_key = [REDACTED]\nSECRET_KEY=[REDACTED]\n\"token_hash\": \"[REDACTED]\""},
        ScrubCase{"Bearer", "got bearer abcdefgh123 then", "got bearer [REDACTED] then", "got bearer [REDACTED] then"},
        ScrubCase{"DashP", "mariadb-dump -uroot -pS3cret db", "mariadb-dump -uroot -p[REDACTED] db",
                  "mariadb-dump -uroot -p[REDACTED] db"},
        ScrubCase{"KeyBlock", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb",
                  "a\n[REDACTED PRIVATE KEY]\nb", "a\n[REDACTED PRIVATE KEY]\nb"},
        ScrubCase{"OpensshKeyBlock", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----\n",
                  "[REDACTED PRIVATE KEY]\n", "[REDACTED PRIVATE KEY]\n"},
        ScrubCase{"EncryptedKeyBlockEndDiffers",
                  "x -----BEGIN ENCRYPTED PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY----- y",
                  "x [REDACTED PRIVATE KEY] y", "x [REDACTED PRIVATE KEY] y"},
        ScrubCase{"UnterminatedKeyBlock", "keep\n-----BEGIN PRIVATE KEY-----\nMIIE\nmore lines\nuntil the end",
                  "keep\n[REDACTED PRIVATE KEY]", "keep\n[REDACTED PRIVATE KEY]"},
        ScrubCase{"TwoKeyBlocks",
                  "-----BEGIN EC PRIVATE KEY-----\n1\n-----END EC PRIVATE KEY-----\nmid\n"
                  "-----BEGIN PRIVATE KEY-----\n2\n-----END PRIVATE KEY-----",
                  "[REDACTED PRIVATE KEY]\nmid\n[REDACTED PRIVATE KEY]",
                  "[REDACTED PRIVATE KEY]\nmid\n[REDACTED PRIVATE KEY]"},
        ScrubCase{"UuidToken", "id 0b8e7c2e-59a4-4c4a-9d43-6fa1a3cfe0b1 end", "id [TOKEN] end", "id [TOKEN] end"},
        ScrubCase{"LongWordStays", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn",
                  "abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
        ScrubCase{"ShortDigitRunStays", "abc123", "abc123", "abc123"},
        ScrubCase{"KnownLongestFirst", "mail alice@example.org for alice", "mail EMAIL#1 for USER#1",
                  "mail alice@example.org for alice"},
        ScrubCase{"Domain", "https://panel.example.org/admin", "https://DOMAIN#1/admin",
                  "https://panel.example.org/admin"},
        ScrubCase{"EmailsShareAliasAcrossCase", "Bob@Mail.test and bob@mail.test", "EMAIL#1 and EMAIL#1",
                  "Bob@Mail.test and bob@mail.test"},
        ScrubCase{"Ipv4SameAlias", "from 10.0.0.5 to 10.0.0.6 again 10.0.0.5", "from IP#1 to IP#2 again IP#1",
                  "from 10.0.0.5 to 10.0.0.6 again 10.0.0.5"},
        ScrubCase{"Ipv4Kept", "127.0.0.1 0.0.0.0 1.2.3.456", "127.0.0.1 0.0.0.0 1.2.3.456",
                  "127.0.0.1 0.0.0.0 1.2.3.456"},
        ScrubCase{"Ipv6", "[2001:DB8::1]:22 and ::1 and 2001:db8::1", "[IPV6#1]:22 and ::1 and IPV6#1",
                  "[2001:DB8::1]:22 and ::1 and 2001:db8::1"},
        ScrubCase{"NotAddresses", "std::string at 09:26:53", "std::string at 09:26:53", "std::string at 09:26:53"},
        ScrubCase{"JournalHosts",
                  "2025-03-14T09:26:53+0100 web-1 sshd[12]: x\nMar 14 09:26:53 web-2 kernel: y\n"
                  "2025-03-14T09:27:00+0100 web-1 cron[3]: z",
                  "2025-03-14T09:26:53+0100 HOST#1 sshd[12]: x\nMar 14 09:26:53 HOST#2 kernel: y\n"
                  "2025-03-14T09:27:00+0100 HOST#1 cron[3]: z",
                  "2025-03-14T09:26:53+0100 web-1 sshd[12]: x\nMar 14 09:26:53 web-2 kernel: y\n"
                  "2025-03-14T09:27:00+0100 web-1 cron[3]: z"},
        ScrubCase{"KnownHostBeforeJournalHosts", "Mar  4 09:26:53 srv-42 kernel: oops",
                  "Mar  4 09:26:53 HOST#1 kernel: oops", "Mar  4 09:26:53 srv-42 kernel: oops"}),
    [](const ::testing::TestParamInfo<ScrubCase>& p) { return std::string(p.param.name); });

// Aliases are numbered per kind in the order they are first needed: the
// known values (longest first), then hosts, e-mails and addresses in the
// order they occur.
TEST(Scrubber, AliasOrder) {
  Scrubber s(true);
  s.Add("USER", {"carol", "  dave  ", "al", "evangeline"});
  EXPECT_EQ(s.Apply("dave carol evangeline x@y.test 192.168.1.9 carol"),
            "USER#3 USER#2 USER#1 EMAIL#1 IP#1 USER#2");
  // The same value under another kind is another alias; a new one goes on
  // from the kind's last number.
  EXPECT_EQ(s.alias("ACCESS", "carol"), "ACCESS#1");
  EXPECT_EQ(s.alias("USER", "carol"), "USER#2");
  EXPECT_EQ(s.alias("USER", "zed"), "USER#4");
}

TEST(Scrubber, ShortValuesAreNotRegistered) {
  Scrubber s(true);
  s.Add("USER", {"bo", " b ", "", "bob"});
  EXPECT_EQ(s.Apply("bo b bob"), "bo b USER#1");
}

TEST(Scrubber, OverlappingKnownValuesLongestFirst) {
  Scrubber s(true);
  s.Add("ACCESS", {"alice-ftp"});
  s.Add("USER", {"alice"});
  s.Add("ACCESS", {"alice-ftp-2"});
  EXPECT_EQ(s.Apply("alice-ftp-2 alice-ftp alice"), "ACCESS#1 ACCESS#2 USER#1");
}

TEST(Scrubber, RemoveSecretsKeepsIdentifiers) {
  EXPECT_EQ(Scrubber::RemoveSecrets("alice@example.org 10.0.0.5 password=x1 token 0b8e7c2e59a44c4a9d436fa1a3cfe0b1zz"),
            "alice@example.org 10.0.0.5 password=[REDACTED] token [TOKEN]");
}

}  // namespace
}  // namespace pelmora::diag
