/*
 * Tests the lookups on small tables written to a folder of each test's own. The helpers build
 * records byte by byte in the layout the search expects, so a test states its ranges as plain
 * addresses. Files must be written before the first lookup on a Tables, since it loads once and
 * does not look again.
 */
#include "internal/geoip/geoip.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace pelmora::geoip {
namespace {

namespace fs = std::filesystem;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
uint32_t v4(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}
// 4 + 4 + 2 bytes; the code must have exactly two characters or every later record is shifted.
std::string rec4(uint32_t first, uint32_t last, const char* code) { return be32(first) + be32(last) + code; }
// Bytes left out of the braces are zero, so four of them are enough for 2001:db8::.
std::string addr6(std::array<uint8_t, 16> b) { return std::string(b.begin(), b.end()); }

class GeoipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("geoip-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// The format's examples: edges of a range, below the first, a gap, above the
// last, a mapped address, texts that are no bare address.
TEST_F(GeoipTest, LookupTable) {
  write("country_ipv4.bin", rec4(v4(1, 0, 0, 0), v4(1, 0, 0, 255), "AU") +
                                rec4(v4(2, 0, 0, 0), v4(2, 0, 0, 9), "FR") +
                                rec4(v4(127, 0, 0, 0), v4(127, 255, 255, 255), "ZZ"));
  Tables t(dir_.string());
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0.0", "AU"},       {"1.0.0.255", "AU"},  {"1.0.1.0", ""},       {"0.255.255.255", ""},
      {"2.0.0.10", ""},        {"2.0.0.9", "FR"},    {"200.1.1.1", ""},     {"::ffff:1.0.0.7", "AU"},
      {"127.0.0.1", "ZZ"},     {"1.0.0.7:80", ""},   {"[::1]", ""},         {"fe80::1%eth0", ""},
      {"", ""},                {"nonsense", ""},     {" 1.0.0.7", ""},
  };
  for (auto [addr, want] : cases) {
    auto got = t.Lookup(addr);
    EXPECT_EQ(got.value_or(""), want) << addr;
  }
}

TEST_F(GeoipTest, IPv6AndMissingFiles) {
  // This one has loaded its empty tables by the time the IPv6 file is written, so the second half
  // needs a new Tables.
  Tables none(dir_.string());
  EXPECT_FALSE(none.Lookup("1.0.0.1"));
  EXPECT_FALSE(none.Lookup("2001:db8::1"));
  EXPECT_FALSE(none.NameOf("FR"));

  write("country_ipv6.bin", addr6({0x20, 0x01, 0x0d, 0xb8}) +
                                addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff}) +
                                "DE");
  Tables t(dir_.string());
  EXPECT_EQ(t.Lookup("2001:db8::1").value_or(""), "DE");
  EXPECT_EQ(t.Lookup("2001:db8:0:ffff::").value_or(""), "DE");
  // One past the range: its third group is 1, where the last address has 0.
  EXPECT_FALSE(t.Lookup("2001:db8:1::"));
  EXPECT_FALSE(t.Lookup("::1"));
  // no IPv4 file: IPv4 lookups are not found, IPv6 still works
  EXPECT_FALSE(t.Lookup("1.0.0.1"));
}

// The number of records is the size divided by 10: 25 bytes are two records.
TEST_F(GeoipTest, TrailingPartialRecordIgnored) {
  // The five loose bytes would start a range at 5.0.0.0. 25 / 10 gives 2, so the search never
  // reaches them.
  write("country_ipv4.bin", rec4(v4(1, 0, 0, 0), v4(1, 0, 0, 255), "AU") + rec4(v4(3, 0, 0, 0), v4(3, 0, 0, 5), "US") +
                                std::string("\x05\x00\x00\x00\x05", 5));
  Tables t(dir_.string());
  EXPECT_EQ(t.Lookup("3.0.0.5").value_or(""), "US");
  EXPECT_FALSE(t.Lookup("5.0.0.0"));
  EXPECT_FALSE(t.Lookup("9.9.9.9"));
}

TEST_F(GeoipTest, NamesAndAddCountry) {
  // XX has a range but no entry in the names, which gives the case of a code without a name.
  write("country_ipv4.bin", rec4(v4(1, 0, 0, 0), v4(1, 0, 0, 255), "AU") + rec4(v4(2, 0, 0, 0), v4(2, 0, 0, 9), "XX"));
  write("country_names.json", R"({"AU": {"fr": "Australie", "en": "Australia", "other": 1}, "au": 5})");
  Tables t(dir_.string());
  ASSERT_TRUE(t.NameOf("AU"));
  EXPECT_EQ(t.NameOf("AU")->FR, "Australie");
  // The "au" entry is a number and is skipped at loading, and asking for it does not fall back on
  // "AU".
  EXPECT_FALSE(t.NameOf("au"));

  json::Fields known, codeOnly, unknown;
  addCountry(known, "1.0.0.1", t);
  addCountry(codeOnly, "2.0.0.1", t);
  addCountry(unknown, "9.9.9.9", t);
  ASSERT_TRUE(known.contains("country_name"));
  EXPECT_EQ(json::Compact(*known.find("country_code")), "\"AU\"");
  // The text has en first although addCountry puts fr first, so the comparison rests on the order
  // Compact writes.
  EXPECT_EQ(json::Compact(*known.find("country_name")), R"({"en":"Australia","fr":"Australie"})");
  EXPECT_TRUE(codeOnly.contains("country_code"));
  EXPECT_FALSE(codeOnly.contains("country_name"));
  EXPECT_TRUE(unknown.empty());
}

TEST_F(GeoipTest, UndecodableNamesGiveNoNames) {
  // Broken JSON leaves the map empty, so asking for a name gives nothing instead of throwing.
  write("country_names.json", "{not json");
  Tables t(dir_.string());
  EXPECT_FALSE(t.NameOf("AU"));
}

}  // namespace
}  // namespace pelmora::geoip
