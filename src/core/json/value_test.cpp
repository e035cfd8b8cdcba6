/*
 * Pins the exact text the JSON writer produces, comparing whole strings so that a change in order,
 * escaping or spacing shows up. Most cases build a Value or an object, write it through Compact,
 * CompactItem or Indented, and compare the result with a literal; Quote and Indent are also called
 * directly on text. The expected strings are the output contract, so changing one means changing
 * what readers of the JSON receive.
 */
#include "core/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::json {
namespace {

struct StringCase {
  std::string in;
  std::string escaped;  // Html::Escape
  std::string plain;    // Html::Plain
};

TEST(JsonQuote, EscapesLikeEncodingJson) {
  // Two inputs depend on how C++ reads literals. The one starting with \x00 passes its length,
  // since a string built from a bare literal would end at the NUL. The one with \xff is split in
  // two because the following "b" is a hex digit and would be taken into the escape.
  const std::vector<StringCase> cases = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<b>&", R"("\u003cb\u003e\u0026")", R"("<b>&")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"caf\u00e9 \u4e16 \U0001F600", "\"caf\u00e9 \u4e16 \U0001F600\"",
       "\"caf\u00e9 \u4e16 \U0001F600\""},
      // A real U+FFFD stays as it is; only invalid bytes become \ufffd.
      {"\uFFFD", "\"\uFFFD\"", "\"\uFFFD\""},
      {"a\xff" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      // Each byte of a broken sequence on its own.
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Both modes run on each input; where the two columns are equal, the case shows that the Html
    // choice has no effect on it. The streamed text names the failing case.
    EXPECT_EQ(Quote(c.in, Html::Escape), c.escaped) << c.escaped;
    EXPECT_EQ(Quote(c.in, Html::Plain), c.plain) << c.plain;
  }
}

TEST(JsonCompact, NumbersAsEncodingJson) {
  // The literal's type picks the writer: 0 is stored as an integer, 0.0 as a Float. The powers of
  // ten sit on both sides of the format limits: 1e20 is still plain and 1e21 is not, 0.000001 is
  // plain and 1e-7 is not. Negative zero keeps its sign.
  const std::vector<std::pair<Value, std::string>> cases = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1e6, "1000000"},
      {1048576.0, "1048576"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Compact(v), want);
}

TEST(JsonCompact, ObjectsAndLists) {
  // Inserted out of order on purpose. The first bytes sort as B 0x42, _ 0x5f, a 0x61, b 0x62, z
  // 0x7a, and then the lead byte 0xc3 of the accented letter.
  Fields f{{"b", 1}, {"a", "x"}, {"B", true}, {"\u00e9", nullptr}, {"z", Array{}}, {"_", Fields{}}};
  // Byte order: upper case before "_" before lower case; bytes >= 0x80 last.
  EXPECT_EQ(Compact(f), R"({"B":true,"_":{},"a":"x","b":1,"z":[],"é":null})");

  // Order is decided by each object for itself, not inherited: the inner Record keeps y before x,
  // while the Fields inside the list is sorted to j, k.
  Record r{{"zeta", 1}, {"alpha", Record{{"y", 2}, {"x", 3}}}, {"list", Array{1, "two", Fields{{"k", 2}, {"j", 1}}}}};
  EXPECT_EQ(Compact(r), R"({"zeta":1,"alpha":{"y":2,"x":3},"list":[1,"two",{"j":1,"k":2}]})");

  // Keys are escaped like values.
  EXPECT_EQ(Compact(Fields{{"<k>", "&"}}), R"({"\u003ck\u003e":"\u0026"})");
  EXPECT_EQ(Compact(Fields{{"<k>", "&"}}, Html::Plain), R"({"<k>":"&"})");
}

TEST(JsonObject, SetReplacesInPlace) {
  Record r{{"a", 1}, {"b", 2}};
  // set() returns the object, so calls chain; "a" is replaced where it stands and "c" goes to the
  // end.
  r.set("a", 3).set("c", 4);
  EXPECT_EQ(Compact(r), R"({"a":3,"b":2,"c":4})");
  ASSERT_NE(r.find("b"), nullptr);
  // An int is stored as int64_t, so that is the type to ask for; as<T>() takes only the variant's
  // own alternatives.
  EXPECT_EQ(r.find("b")->as<int64_t>(), 2);
  EXPECT_FALSE(r.contains("d"));
  // A repeated key in a literal keeps the first position and the last value.
  EXPECT_EQ(Compact(Record{{"x", 1}, {"y", 2}, {"x", 3}}), R"({"x":3,"y":2})");
}

TEST(JsonValue, ConvenienceConstructors) {
  std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(Compact(Value(names)), R"(["a","b"])");
  // An empty list is written as [], whereas an empty optional becomes null.
  EXPECT_EQ(Compact(Value(std::vector<int>{})), "[]");
  EXPECT_EQ(Compact(Value(std::optional<std::string>{})), "null");
  EXPECT_EQ(Compact(Value(std::optional<int64_t>{7})), "7");
  EXPECT_EQ(Compact(Value(std::string_view("v"))), R"("v")");
  char buf[] = "mutable";
  // The array decays to char*, for which the plain constructor wins over the deleted pointer
  // template.
  EXPECT_EQ(Compact(Value(buf)), R"("mutable")");
  // An unsigned char promotes to int, and a float in the next check to double. Promotion ranks
  // above other conversions, so neither call is ambiguous or ends up as a bool.
  EXPECT_EQ(Compact(Value(static_cast<unsigned char>(200))), "200");
  EXPECT_EQ(Compact(Value(2.5f)), "2.5");
}

TEST(JsonIndent, MatchesGoIndent) {
  EXPECT_EQ(Indent("{}"), "{}");
  EXPECT_EQ(Indent("[]"), "[]");
  // Covers empty containers as members, which stay on one line, and three levels of nesting, where
  // each closing bracket returns to the indent of the line that opened it.
  EXPECT_EQ(Indent(R"({"a":[],"b":{},"c":[1,{"d":null}]})"),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Punctuation and escaped quotes inside strings are left alone.
  EXPECT_EQ(Indent(R"({"k:,{[":"v\"},]\\"})"), "{\n  \"k:,{[\": \"v\\\"},]\\\\\"\n}");
  // Whitespace outside strings is dropped, inside kept.
  EXPECT_EQ(Indent("[ 1 ,\n 2 , \" a \" ]"), "[\n  1,\n  2,\n  \" a \"\n]");
  // The outer list holds something and is broken over lines; the empty one inside it is not.
  EXPECT_EQ(Indented(Record{{"a", Array{Array{}}}}, Html::Plain), "{\n  \"a\": [\n    []\n  ]\n}");
}

TEST(JsonCompactItem, EnvelopeKeyOrder) {
  // The input order differs from the expected one, so writing members as inserted would fail.
  Fields f{{"updated_at", "u"}, {"name", "n"}, {"id", "i"}, {"state", "s"}, {"created_at", "c"}, {"alpha", 1}};
  EXPECT_EQ(CompactItem(f),
            R"({"id":"i","alpha":1,"name":"n","state":"s","created_at":"c","updated_at":"u"})");
  // Without "id", "state" and "created_at" the remaining keys close up, with no null in their
  // place; Z (0x5a) sorts before b (0x62).
  EXPECT_EQ(CompactItem(Fields{{"updated_at", 1}, {"b", 2}, {"Z", 3}}), R"({"Z":3,"b":2,"updated_at":1})");
  EXPECT_EQ(CompactItem(Fields{}), "{}");
  // Nested field sets: plain byte order (no id-first rule), escaped.
  EXPECT_EQ(CompactItem(Fields{{"x", Fields{{"state", 1}, {"id", "<"}, {"a", 2}}}}),
            R"({"x":{"a":2,"id":"\u003c","state":1}})");
}

}  // namespace
}  // namespace pelmora::json
