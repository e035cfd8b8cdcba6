#include "internal/gateway/http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::gateway::http {
namespace {

TEST(Query, FirstDecodedValueOfAName) {
  struct Case {
    std::string_view raw, name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "a", std::nullopt},
      {"a=1", "a", "1"},
      {"a=1&a=2", "a", "1"},  // the first wins
      {"b=1&a=2", "a", "2"},
      {"A=1", "a", std::nullopt},  // names are case-sensitive
      {"acl", "acl", ""},          // no "=": present, empty
      {"acl=", "acl", ""},
      {"a=x=y", "a", "x=y"},  // split at the first "="
      {"prefix=a%2Fb%20c", "prefix", "a/b c"},
      {"q=a+b", "q", "a b"},       // "+" is a space
      {"q=a%2Bb", "q", "a+b"},     // an escaped plus stays one
      {"my+key=v", "my key", "v"}, // names decode too
      {"a%3Db=1", "a=b", "1"},
      {"&&a=1&", "a", "1"},       // empty pieces carry nothing
      {"q=%E2%82%AC", "q", "\xE2\x82\xAC"},
      // A pair that does not decode is never found, and does not hide a
      // later good one.
      {"a=%zz&a=2", "a", "2"},
      {"a=%4", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const Query q = Query::Parse(c.raw);
    EXPECT_EQ(q.get(c.name), c.want) << "query \"" << c.raw << "\", name " << c.name;
    EXPECT_EQ(q.has(c.name), c.want.has_value()) << c.raw;
  }
}

TEST(Query, MalformedWhenAPairDoesNotDecode) {
  EXPECT_FALSE(Query::Parse("a=1&b=%41").malformed());
  EXPECT_TRUE(Query::Parse("a=1&b=%G1").malformed());
  EXPECT_TRUE(Query::Parse("%=1").malformed());
  EXPECT_TRUE(Query::Parse("a=100%").malformed());
}

// A signature's canonical query is built from the bytes the client sent, in
// its order: decoding must not be the only view kept.
TEST(Query, KeepsRawPairsInOrder) {
  const Query q = Query::Parse("z=1&acl&a=b%2Fc+d&&x=%zz&e=");
  struct Want {
    std::string rawName, rawValue;
    bool hasValue, decoded;
  };
  const std::vector<Want> want = {
      {"z", "1", true, true},   {"acl", "", false, true}, {"a", "b%2Fc+d", true, true},
      {"x", "%zz", true, false}, {"e", "", true, true},
  };
  ASSERT_EQ(q.pairs().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const QueryPair& p = q.pairs()[i];
    EXPECT_EQ(p.rawName, want[i].rawName) << i;
    EXPECT_EQ(p.rawValue, want[i].rawValue) << i;
    EXPECT_EQ(p.hasValue, want[i].hasValue) << i;
    EXPECT_EQ(p.decoded, want[i].decoded) << i;
  }
  EXPECT_EQ(q.pairs()[2].value, "b/c d");
  EXPECT_EQ(q.pairs()[3].name, "");
}

TEST(Query, Unescape) {
  EXPECT_EQ(queryUnescape("a+b%20c%2b"), "a b c+");
  EXPECT_EQ(queryUnescape(""), "");
  EXPECT_EQ(queryUnescape("%"), std::nullopt);
  EXPECT_EQ(queryUnescape("%2"), std::nullopt);
}

}  // namespace
}  // namespace pelmora::gateway::http
