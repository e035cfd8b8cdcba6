/*
 * Runs the reader and the loaders against real files in a scratch directory and compares the
 * resulting map, settings or error text. Each case goes through the fixture's write helper, which
 * replaces the same file every time, so a case must be read before the next one is written. The
 * tests cover the line rules, the length limit, failures of open and read, the database defaults
 * and the secret key.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scratch.h"

namespace pelmora::config {
namespace {

class ConfFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& body) {
    std::string p = dir_ + "/pelmora.conf";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Binary mode keeps CR and LF as given.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
    return p;
  }

  // Must stay declared before dir_, whose initialiser reads it: members are built in declaration
  // order.
  support::Scratch scratch_{"pelmora-conf"};
  std::string dir_ = scratch_.root().string();
};

// want is the complete map and is compared whole, so an unexpected extra key fails a case just as
// a missing one does.
struct ReadCase {
  const char* name;
  std::string body;
  std::map<std::string, std::string> want;
};

TEST_F(ConfFileTest, ReadsLinesByTheFileRules) {
  const std::vector<ReadCase> cases = {
      {"plain", "DB_USER=alice\nDB_NAME=store\n", {{"DB_USER", "alice"}, {"DB_NAME", "store"}}},
      {"empty value kept as empty", "DB_USER=\n", {{"DB_USER", ""}}},
      {"outer spaces trimmed", "   DB_NAME=store  \t\n", {{"DB_NAME", "store"}}},
      {"space before = stays in the key", "DB_NAME =store\n", {{"DB_NAME ", "store"}}},
      {"space after = stays in the value", "DB_PASS= secret\n", {{"DB_PASS", " secret"}}},
      {"value keeps further = signs", "DB_PASS=a=b==c\n", {{"DB_PASS", "a=b==c"}}},
      {"quotes are part of the value", "DB_PASS=\"x y\"\n", {{"DB_PASS", "\"x y\""}}},
      {"no inline comment", "DB_PASS=abc # not a comment\n", {{"DB_PASS", "abc # not a comment"}}},
      {"comment lines ignored", "#SECRET_KEY=00\n  # DB_USER=x\nDB_NAME=n\n", {{"DB_NAME", "n"}}},
      {"blank lines and lines without = ignored", "\n   \nnot a setting\nDB_NAME=n\n", {{"DB_NAME", "n"}}},
      {"later line wins", "DB_USER=a\nDB_USER=b\n", {{"DB_USER", "b"}}},
      {"CR before LF dropped", "DB_USER=alice\r\nDB_PASS=pw\r\n", {{"DB_USER", "alice"}, {"DB_PASS", "pw"}}},
      {"last line without LF", "DB_USER=alice", {{"DB_USER", "alice"}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    ConfFile f = ReadConf(write(c.body));
    EXPECT_TRUE(f.ok()) << c.name << ": " << (f.err ? f.err->message() : "");
    EXPECT_EQ(f.values, c.want) << c.name;
  }
}

TEST_F(ConfFileTest, LineLengthLimit) {
  // 65,535 bytes before the line feed is the most a line may hold.
  std::string longest = "DB_PASS=" + std::string(MaxLineBytes - 8, 'x');
  // "DB_PASS=" takes 8 bytes, so 65,527 x's make the line exactly 65,535 bytes. It is also longer
  // than the reader's 16,384-byte buffer, so it has to be joined from several reads.
  ConfFile ok = ReadConf(write("DB_USER=a\n" + longest + "\nDB_NAME=n\n"));
  ASSERT_TRUE(ok.ok()) << ok.err->message();
  EXPECT_EQ(ok.values.at("DB_PASS").size(), MaxLineBytes - 8);
  EXPECT_EQ(ok.get("DB_NAME"), "n");

  // The same without a final line feed.
  ConfFile okLast = ReadConf(write(longest));
  EXPECT_TRUE(okLast.ok());

  // One byte more fails the whole read; what came before is still returned.
  for (const std::string& tail : {std::string("\n"), std::string("\r\n"), std::string()}) {
    // With "\r\n" the carriage return is itself the byte too many, so no "x" is added. With the
    // empty tail, DB_NAME=n simply runs on as part of the same long line.
    std::string body = "DB_USER=a\n" + longest + (tail == "\r\n" ? "" : "x") + tail + "DB_NAME=n\n";
    ConfFile bad = ReadConf(write(body));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.err->message(), "line 2 is longer than 65535 bytes");
    EXPECT_EQ(bad.get("DB_USER"), "a");
    // Reading stops at the long line, which is never parsed, so neither its key nor the one after
    // it gets into the map.
    EXPECT_FALSE(bad.values.contains("DB_NAME"));
    EXPECT_FALSE(bad.values.contains("DB_PASS"));
  }
}

TEST_F(ConfFileTest, MissingFileIsTheSystemsFailure) {
  ConfFile f = ReadConf(dir_ + "/none.conf");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.err->message(), "open " + dir_ + "/none.conf: no such file or directory");
  EXPECT_TRUE(f.values.empty());

  // A directory can be opened read-only, and it is the read that fails, so this reaches the second
  // error path of ReadConf.
  ConfFile d = ReadConf(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err->message(), "read " + dir_ + ": is a directory");
}

TEST_F(ConfFileTest, LoadFillsDefaults) {
  Config c = LoadFrom(write("DB_USER=\nDB_PASS=p=w\n DB_NAME=store \n"));
  EXPECT_EQ(c.DBHost, "127.0.0.1");
  EXPECT_EQ(c.DBPort, "3306");
  EXPECT_EQ(c.DBUser, "pelmora");  // empty counts as absent
  EXPECT_EQ(c.DBPass, "p=w");
  EXPECT_EQ(c.DBName, "store");

  Config none = LoadFrom(dir_ + "/none.conf");
  EXPECT_EQ(none.DBUser, "pelmora");
  EXPECT_EQ(none.DBPass, "");
  EXPECT_EQ(none.DBName, "pelmora");

  // "DB_NAME " is another key: the name falls back to the default.
  Config spaced = LoadFrom(write("DB_NAME =store\n"));
  EXPECT_EQ(spaced.DBName, "pelmora");
}

TEST_F(ConfFileTest, SecretKey) {
  const std::string bad =
      "SECRET_KEY must be 64 hexadecimal characters; run the installer again to generate it";
  const std::string hex64 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The case with a space still has 64 characters, 1 + 63, because the space after "=" stays in
  // the value; its length is right and only its content can be refused. The same holds for the 63
  // digits followed by "g".
  const std::vector<Case> cases = {
      {"mixed case 64", "SECRET_KEY=" + hex64 + "\n", true},
      {"upper case 64", "SECRET_KEY=" + std::string(64, 'F') + "\n", true},
      {"62 characters", "SECRET_KEY=" + hex64.substr(0, 62) + "\n", false},
      {"66 characters", "SECRET_KEY=" + hex64 + "ab\n", false},
      {"not hexadecimal", "SECRET_KEY=" + hex64.substr(0, 63) + "g\n", false},
      {"space inside the value", "SECRET_KEY= " + hex64.substr(0, 63) + "\n", false},
      {"commented out", "#SECRET_KEY=" + hex64 + "\n", false},
      {"missing", "DB_USER=x\n", false},
      {"empty", "SECRET_KEY=\n", false},
  };
  for (const auto& c : cases) {
    auto k = SecretKeyFrom(write(c.body));
    EXPECT_EQ(k.has_value(), c.ok) << c.name;
    // error() may be read only when there is no value; a key wrongly accepted has already been
    // reported by the check above.
    if (!c.ok && !k) {
      EXPECT_EQ(k.error().message(), bad) << c.name;
    }
  }
  auto k = SecretKeyFrom(write("SECRET_KEY=" + hex64 + "\n"));
  ASSERT_TRUE(k);
  ASSERT_EQ(k->size(), 32u);
  // Two digits make one byte: byte 10 comes from characters 20 and 21, "AA", and byte 31 from the
  // last pair, "ff".
  EXPECT_EQ(static_cast<unsigned char>((*k)[0]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>((*k)[10]), 0xaa);
  EXPECT_EQ(static_cast<unsigned char>((*k)[31]), 0xff);

  auto missing = SecretKeyFrom(dir_ + "/none.conf");
  ASSERT_FALSE(missing);
  // The path appears twice because SecretKeyFrom puts its own prefix before a message that already
  // names the file.
  EXPECT_EQ(missing.error().message(),
            "reading " + dir_ + "/none.conf: open " + dir_ + "/none.conf: no such file or directory");
}

}  // namespace
}  // namespace pelmora::config
