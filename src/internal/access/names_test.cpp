// What createAccess refuses before it reads anything, the folder rules and
// the secret forms; none of it needs a database or the host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/secret.h"
#include "internal/access/access.h"
#include "internal/secretbox/secretbox.h"

namespace pelmora::access {
namespace {

// One row of the table below: the four request fields, then what the refusal must carry. No row
// sets anything else of the request, so a refusal can come from these fields alone.
struct Refusal {
  std::string username, name, protocol, path;
  std::string key;  // empty: passes every check before the database
  // Left empty, the wording goes unchecked and only the code and the key are compared.
  std::string msg = "";
};

// Names the case in test listings.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.protocol << " " << c.username << "-" << c.name << " path=" << testing::PrintToString(c.path);
}

// The fixture holds no state; the body takes its row from GetParam().
class CreateRefuses : public testing::TestWithParam<Refusal> {};

// A handle that was never opened: any statement fails, so a case that gets
// past the checks reaches the account look-up and fails there, as the
// database failure it is (never as a missing account).
TEST_P(CreateRefuses, BeforeTheDatabase) {
  const Refusal& c = GetParam();
  db::Handle none;
  Env env;
  auto r = createAccess(none, {.Username = c.username, .Name = c.name, .Protocol = c.protocol, .Path = c.path}, env);
  // An assertion rather than an expectation, because the lines below read error(), which a
  // successful result does not hold.
  ASSERT_FALSE(r);
  const auto& app = r.error().app();
  ASSERT_TRUE(app) << r.error().message();
  // A request that passes the checks cannot succeed here, so passing is shown by the kind of
  // failure: the look-up on the unopened handle gives db_query_failed. The return keeps such a row
  // away from the comparison with an empty key.
  if (c.key.empty()) {
    EXPECT_EQ(app->code, "db_error") << app->msg;
    EXPECT_EQ(app->key, "db_query_failed") << app->msg;
    return;
  }
  EXPECT_EQ(app->code, "validation_error");
  EXPECT_EQ(app->key, c.key);
  if (!c.msg.empty()) {
    EXPECT_EQ(app->msg, c.msg);
  }
}

// Both names keep within the 1-32 characters allowed for the name itself, so just the joined
// length can decide. With "bob", k28 gives 3 + 1 + 28 = 32 characters, the longest login accepted.
const std::string k29(29, 'n');
const std::string k28(28, 'n');

// Accepted rows sit next to refused ones so that a limit moved by one breaks a row: k28 and k29,
// 512 and 513 characters. The folder rules differ by protocol, hence the same text under two of
// them: "a:b" is refused for sftp and accepted for webdav, and an accented letter is accepted for
// sftp and refused for smb.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateRefuses,
    testing::Values(
        Refusal{"alice", "backup", "sftp", "", ""},
        Refusal{"alice", "2nd", "sftp", "", ""},
        Refusal{"alice", "Backup", "sftp", "", "invalid_access_name", "name must be 1-32 characters of a-z, 0-9, _ or -"},
        Refusal{"alice", "-x", "sftp", "", "invalid_access_name", "name must be 1-32 characters of a-z, 0-9, _ or -"},
        Refusal{"alice", "_x", "sftp", "", "invalid_access_name"},
        Refusal{"alice", "", "sftp", "", "invalid_access_name"},
        Refusal{"alice", "a.b", "sftp", "", "invalid_access_name"},
        // 3 + 1 + 29 = 33 characters, one too many for a login.
        Refusal{"bob", k29, "sftp", "", "invalid_access_name", "username-name must be 3-32 characters"},
        Refusal{"bob", k28, "sftp", "", ""},
        Refusal{"", "backup", "sftp", "", "invalid_access_name", "username-name must be 3-32 characters"},
        Refusal{"Alice", "backup", "sftp", "", "invalid_access_name", "username-name must be 3-32 characters"},
        Refusal{"alice", "backup", "SFTP", "", "protocol_not_supported",
                "the protocol must be \"sftp\", \"scp\", \"rsync\", \"smb\", \"webdav\", \"s3\", \"ftp\" or \"rest\""},
        Refusal{"alice", "backup", "http", "", "protocol_not_supported"},
        Refusal{"alice", "backup", "", "", "protocol_not_supported"},
        Refusal{"alice", "backup", "smb", "caf\xc3\xa9", "invalid_folder",
                "an SMB folder may only contain letters, digits, space and . _ @ + - /"},
        Refusal{"alice", "backup", "smb", "My Files/a.b@c+d-e_f", ""},
        Refusal{"alice", "backup", "smb", "docs ", "invalid_folder", "an SMB folder may not end in a blank"},
        Refusal{"alice", "backup", "sftp", "caf\xc3\xa9 & co", ""},
        Refusal{"alice", "backup", "sftp", "a:b", "invalid_folder"},
        Refusal{"alice", "backup", "rsync", "a\nb", "invalid_folder"},
        Refusal{"alice", "backup", "scp", "a\x7f", "invalid_folder"},
        Refusal{"alice", "backup", "webdav", "a:b", ""},
        Refusal{"alice", "backup", "ftp", "bad\xff", "invalid_folder", "the folder must be UTF-8 text"},
        Refusal{"alice", "backup", "webdav", std::string(513, 'x'), "invalid_folder",
                "the folder may be at most 512 characters"},
        Refusal{"alice", "backup", "webdav", std::string(512, 'x'), ""},
        // Counted in characters, as the column is.
        Refusal{"alice", "backup", "webdav", [] {
                  std::string s;
                  // Two bytes for one character, so the folder is 512 characters but 1024 bytes
                  // long. A limit counted in bytes would refuse it.
                  for (int i = 0; i < 512; i++) s += "\xc3\xa9";
                  return s;
                }(), ""},
        // Cleaned before it is measured.
        Refusal{"alice", "backup", "webdav", "../" + std::string(512, 'x') + "/..", ""},
        // The system's own folders are no access's, at any depth and after
        // cleaning; the prefix inside a name is no prefix.
        Refusal{"alice", "backup", "webdav", ".pelmora-trash", "invalid_folder",
                "the folder names a file or folder the system keeps for itself"},
        Refusal{"alice", "backup", "sftp", "docs/../.pelmora-trash/old", "invalid_folder"},
        Refusal{"alice", "backup", "s3", "/.pelmora-uploads", "invalid_folder"},
        Refusal{"alice", "backup", "ftp", "docs/.pelmora-tmp-1", "invalid_folder"},
        Refusal{"alice", "backup", "webdav", "docs/a.pelmora-x", ""},
        Refusal{"alice", "backup", "webdav", ".pelmora/x", ""}));

TEST(CleanFolder, TakesThePathAsAbsoluteAndDropsTheLeadingSlash) {
  // A ".." at the top has nothing to remove and is dropped. For "../x/./y/" the ".." goes, x
  // stays, "." goes, y stays and the closing slash is lost, which leaves "x/y".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"/", ""},          {".", ""},           {"../..", ""},        {"../../etc", "etc"},
      {"../x/./y/", "x/y"}, {"/a/../b", "b"}, {"a//b", "a/b"},     {"a/b/../../..", ""}, {"./.hidden", ".hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFolder(in), want) << in;
}

// Matching is exact: other case, a longer name, the empty string and a trailing blank are refused,
// so nothing is trimmed or folded before the comparison.
TEST(Protocols, ExactlyTheEightLowercaseNames) {
  for (const char* p : {"sftp", "scp", "rsync", "smb", "webdav", "s3", "ftp", "rest"}) EXPECT_TRUE(knownProtocol(p));
  for (const char* p : {"SFTP", "Ftp", "ftps", "", "s3 "}) EXPECT_FALSE(knownProtocol(p)) << p;
}

TEST(NewAccessSecret, RestTokenOrGeneratedPassword) {
  auto rest = newAccessSecret("rest");
  ASSERT_TRUE(rest);
  // The four characters of the prefix and 40 drawn from the alphabet. It must stop the test on
  // failure, since substr(4) throws on a string shorter than four.
  ASSERT_EQ(rest->size(), 44u);
  EXPECT_EQ(rest->substr(0, 4), "vxk_");
  for (char c : rest->substr(4)) EXPECT_NE(secret::kAlphabet.find(c), std::string_view::npos);
  for (const char* p : {"sftp", "smb", "ftp", "webdav", "s3"}) {
    auto pw = newAccessSecret(p);
    ASSERT_TRUE(pw);
    // The length of a generated password is not fixed, so the test pins its two ends, 23 and 27.
    EXPECT_GE(pw->size(), 23u) << p;
    EXPECT_LE(pw->size(), 27u) << p;
    EXPECT_NE(pw->substr(0, 4), "vxk_");
  }
}

TEST(GatewaySecret, EachProtocolKeepsItsCheckableForm) {
  // 32 bytes are accepted for sealing; the five-byte key in the next test is not.
  const std::string key(32, '\x07');
  auto keyFn = [&]() -> Result<config::Key> { return key; };

  auto rest = gatewaySecret("rest", "vxk_abc", keyFn);
  ASSERT_TRUE(rest);
  // This hash gives the same result for the same token, so it can be compared directly. The bcrypt
  // hashes further down are salted and need Verify.
  EXPECT_EQ(rest->secretHash, secret::Hash("vxk_abc"));
  EXPECT_FALSE(rest->secretEnc);

  auto s3 = gatewaySecret("s3", "s3cret", keyFn);
  ASSERT_TRUE(s3);
  EXPECT_FALSE(s3->secretHash);
  ASSERT_TRUE(s3->secretEnc);
  // Opening with the same key has to give the secret back, which a hash could not do.
  auto opened = secretbox::Open(key, *s3->secretEnc);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "s3cret");

  for (const char* p : {"ftp", "webdav"}) {
    auto c = gatewaySecret(p, "pw123", keyFn);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->secretHash);
    // The first seven characters name the bcrypt variant, 2b, and the cost, 10; what follows
    // changes with the salt.
    EXPECT_EQ(c->secretHash->substr(0, 7), "$2b$10$") << p;
    EXPECT_TRUE(bcrypt::Verify(*c->secretHash, "pw123"));
    EXPECT_FALSE(c->secretEnc);
  }
}

TEST(GatewaySecret, S3WithoutTheKeyFailsAsTheCommandSays) {
  // The key function itself fails here, and its message must reach the caller unchanged.
  auto r = gatewaySecret("s3", "x", []() -> Result<config::Key> { return fail("reading /x: no such file"); });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app());
  EXPECT_EQ(r.error().app()->key, "secret_key_unavailable");
  EXPECT_EQ(r.error().app()->msg, "reading /x: no such file");

  // Here the key function succeeds but returns five bytes, so the failure comes from sealing and
  // has its own key.
  auto shortKey = gatewaySecret("s3", "x", []() -> Result<config::Key> { return std::string("short"); });
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().app()->key, "seal_failed");
}

}  // namespace
}  // namespace pelmora::access
