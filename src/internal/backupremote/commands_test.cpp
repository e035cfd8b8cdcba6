// The `backup remote` and `backup storage` commands without a database:
// their items and text lines, the failure keys, and refusals that write
// nothing.
#include "internal/backupremote/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fakes/fake_runner.h"
#include "support/require.h"

namespace pelmora::backupremote {
namespace {

namespace fs = std::filesystem;

// std::get throws when the value is not an object, which ends the test instead of reading a wrong
// alternative.
const json::Fields& fieldsOf(const json::Value& v) { return std::get<json::Fields>(v.storage()); }

// Reads one member as exactly T. A missing key marks the test failed and yields T{}, so the caller
// goes on without a null pointer; a member of another type throws from std::get.
template <class T>
T field(const json::Value& item, const char* key) {
  const json::Value* v = fieldsOf(item).find(key);
  EXPECT_NE(v, nullptr) << key;
  return v ? std::get<T>(v->storage()) : T{};
}
std::string textField(const json::Value& item, const char* key) { return field<std::string>(item, key); }

// Checks a command's failure by code and key, and by text when msg is given; an empty msg leaves
// the text unchecked. The assertions on r come first because the later lines dereference the
// AppError.
void expectFailure(const Result<Report>& r, const char* code, const char* key, const std::string& msg = {}) {
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().app()) << r.error().message();
  EXPECT_EQ(r.error().app()->code, code);
  EXPECT_EQ(r.error().app()->key, key);
  if (!msg.empty()) {
    EXPECT_EQ(r.error().message(), msg);
  }
}

// An opener for commands that must not reach the database.
db::Opener noDatabase() {
  // The recorded failure counts even if the command swallows the returned error, so a mere attempt
  // to open the database fails the test.
  return []() -> Result<db::Handle> {
    ADD_FAILURE() << "the database was opened";
    return fail("no database here");
  };
}

// Gives each test an empty temporary folder, so a test starts with no destination and no key pair
// unless it writes them itself.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmora-backupremote-cmd.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Without an argument no fake is set, and the commands then start the real ssh-keygen. Tests
  // that must not start programs pass a FakeRunner.
  Remote remote(runner::Runner* r = nullptr) const {
    return Remote({.configPath = root_ / "config/backup-remote.conf",
                   .keyDir = root_ / "ssh",
                   .dumpDir = root_ / "database",
                   .run = r});
  }
  // Looks for the two files that configuring leaves behind, the destination and the private key.
  // Folders made on the way do not count.
  bool nothingWritten() const {
    return !fs::exists(root_ / "config/backup-remote.conf") && !fs::exists(root_ / "ssh/backup_rsync");
  }
  fs::path root_;
};

TEST_F(RemoteCommands, ConfigureShowAndDelete) {
  PELMORA_REQUIRE_TOOL("ssh-keygen");
  const Config dest{.Host = "localhost", .Port = "2222", .User = "root", .Path = "/srv/copies"};
  auto made = ConfigureReport(remote(), dest);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->items.size(), 1u);
  const std::string key = textField(made->items[0], "public_key");
  EXPECT_TRUE(key.starts_with("ssh-ed25519 ")) << key;
  // The first pair is spelled out so that the braced list has a type to deduce; the others convert
  // to it.
  for (auto [field, want] :
       {std::pair{"host", "localhost"}, {"port", "2222"}, {"user", "root"}, {"path", "/srv/copies"}})
    EXPECT_EQ(textField(made->items[0], field), want) << field;
  EXPECT_EQ(made->text, "destination saved — add this public key to its authorized_keys:\n" + key);

  // Configuring again must keep the pair, since a new key would no longer match the one already
  // added to the remote's authorized_keys.
  auto again = ConfigureReport(remote(), dest);
  ASSERT_TRUE(again);
  EXPECT_EQ(textField(again->items[0], "public_key"), key);

  auto shown = ShowReport(remote());
  ASSERT_TRUE(shown);
  // The text line has no port; the item carries it, as checked below.
  EXPECT_EQ(shown->text, "root@localhost:/srv/copies");
  ASSERT_EQ(shown->items.size(), 1u);
  EXPECT_EQ(textField(shown->items[0], "public_key"), key);
  EXPECT_EQ(textField(shown->items[0], "port"), "2222");

  // without the key pair the destination shows with an empty key
  fs::remove(root_ / "ssh/backup_rsync.pub");
  // Only the .pub file was removed, so the private key is still there for the check after the
  // delete.
  shown = ShowReport(remote());
  ASSERT_TRUE(shown);
  EXPECT_EQ(textField(shown->items[0], "public_key"), "");

  auto removed = DeleteReport(remote());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->text, "destination removed");
  EXPECT_TRUE(removed->items.empty());
  // Deleting forgets the destination alone, so configuring it again can go on with the same key.
  EXPECT_TRUE(fs::exists(root_ / "ssh/backup_rsync")) << "the key pair stays";
  EXPECT_TRUE(DeleteReport(remote())) << "a second delete is no failure";

  shown = ShowReport(remote());
  ASSERT_TRUE(shown);
  // Having no destination is a success without items, not an error.
  EXPECT_TRUE(shown->items.empty());
  EXPECT_EQ(shown->text, "no remote destination configured");
}

TEST_F(RemoteCommands, NothingConfiguredCopiesNothing) {
  // The fresh folder has no destination file, so both commands must return before they reach the
  // runner or the database.
  runner::FakeRunner fake;  // every call would fail
  auto synced = SyncReport(remote(&fake), noDatabase());
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->text, "no remote destination configured");
  ASSERT_EQ(synced->items.size(), 1u);
  // The mirror reports a bool, while the files' copy below reports a count, so "nothing done" is
  // false in one and 0 in the other.
  EXPECT_EQ(field<bool>(synced->items[0], "synced"), false);

  auto storage = StorageSyncReport(remote(&fake), noDatabase(), root_ / "home");
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->text, "no remote destination configured");
  EXPECT_EQ(field<std::int64_t>(storage->items[0], "synced"), 0);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(RemoteCommands, RefusalsWriteNothing) {
  runner::FakeRunner fake;
  // A failing ssh-keygen lets a valid destination get as far as the key and no further, which
  // tells the two kinds of refusal apart.
  fake.on({"ssh-keygen"}, runner::exited(1, "", "no entropy\n"));
  struct Case {
    const char* name;
    Config config;
    const char* key;
    const char* msg;
  };
  // The first four cases break one rule of the destination each, and the last one is valid. The
  // path "/./." is refused because it comes down to the root once its dots are resolved.
  for (const Case& c : {
           Case{"loopback",
                {.Host = "127.0.0.1", .User = "root", .Path = "/b"},
                "invalid_remote",
                "the host cannot be this machine"},
           Case{"ipv6",
                {.Host = "::1", .User = "root", .Path = "/b"},
                "invalid_remote",
                "the host must be a name or an address"},
           Case{"root_path",
                {.Host = "h", .User = "root", .Path = "/./."},
                "invalid_remote",
                "the path must name a folder, not the root"},
           Case{"relative_path",
                {.Host = "h", .User = "root", .Path = "b"},
                "invalid_remote",
                "the path must be absolute, without spaces or .."},
           Case{"key_not_made",
                {.Host = "h", .User = "root", .Path = "/b"},
                "key_failed",
                "ssh-keygen: exit status 1: no entropy"},
       }) {
    auto r = ConfigureReport(remote(&fake), c.config);
    // Only the key's failure is a system error; a refused destination is a validation error. The
    // conversion to std::string makes this a comparison of text and not of pointers.
    expectFailure(r, c.key == std::string("key_failed") ? "system_error" : "validation_error", c.key, c.msg);
    EXPECT_TRUE(nothingWritten()) << c.name;
  }
  // Five cases and one call: the destination is checked before a key is made, so a refused one
  // leaves no key pair behind.
  EXPECT_EQ(fake.callsTo("ssh-keygen").size(), 1u) << "only the valid destination reached the key";

  // the file's folder cannot be made: the key stays, the file is not there
  PELMORA_REQUIRE_TOOL("ssh-keygen");
  // A regular file with the folder's name makes creating the folder fail, whatever rights the test
  // runs with.
  std::ofstream(root_ / "config") << "a file where the folder goes";
  auto unwritten = ConfigureReport(remote(), {.Host = "h", .User = "root", .Path = "/b"});
  // nothingWritten is not asked here, because the key pair is made before the file is written and
  // stays.
  expectFailure(unwritten, "system_error", "config_write_failed");
}

TEST_F(RemoteCommands, AnUnreadableFileFailsEveryReader) {
  // A folder in the file's place cannot be read as a file, even by root, whom permission bits
  // would not stop.
  fs::create_directories(root_ / "config/backup-remote.conf");
  expectFailure(ShowReport(remote()), "system_error", "config_read_failed");
  // noDatabase also shows that a failed read of the destination raises no notification, unlike a
  // failed copy.
  expectFailure(SyncReport(remote(), noDatabase()), "system_error", "config_read_failed");
  expectFailure(StorageSyncReport(remote(), noDatabase(), root_ / "home"), "system_error", "config_read_failed");
  expectFailure(DeleteReport(remote()), "system_error", "config_delete_failed");
}

// A hand-edited file is checked at each copy: the copy fails with the
// check's text and nothing runs.
TEST_F(RemoteCommands, AHandEditedDestinationFailsTheCopy) {
  fs::create_directories(root_ / "config");
  fs::create_directories(root_ / "ssh");
  std::ofstream(root_ / "ssh/backup_rsync") << "key";
  // The path "//" is the root written another way. ConfigureReport would refuse it, so only an
  // edit by hand can put it here.
  std::ofstream(root_ / "config/backup-remote.conf") << "HOST=backup.example.org\nUSER=root\nPATH=//\n";
  runner::FakeRunner fake;
  // Unlike noDatabase, this opener may be called, since a failed copy tries to notify the
  // operators. Its own failure must not replace the copy's error.
  const db::Opener unreachable = []() -> Result<db::Handle> { return fail("no database here"); };
  expectFailure(SyncReport(remote(&fake), unreachable), "system_error", "remote_sync_failed",
                "the path must name a folder, not the root");
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace pelmora::backupremote
