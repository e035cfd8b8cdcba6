// A request's query string ("list-type=2&prefix=a%2Fb&acl"), read once.
//
// Pairs are split at "&" and each at its first "="; names and values are
// percent-decoded with "+" as a space, as HTML forms and the common clients
// encode them. Empty pieces ("a=1&&b=2") carry nothing and are dropped.
//
// The pairs are also kept exactly as sent and in their order, for what must
// see the query as the client wrote it: a signature's canonical query
// re-encodes the raw bytes itself, and "+" there is not a space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::gateway::http {

struct QueryPair {
  std::string rawName;   // as sent, before the first "="
  std::string rawValue;  // as sent, after the first "=" ("" when there is none)
  bool hasValue = false; // whether there was a "=" ("acl" versus "acl=")
  // Decoded. When either part holds a "%" without two hex digits after it,
  // decoded is false and both stay empty: such a pair is never looked up.
  std::string name;
  std::string value;
  bool decoded = false;
};

class Query {
 public:
  Query() = default;
  // rawQuery: what follows the "?", without it (Request::rawQuery).
  static Query Parse(std::string_view rawQuery);

  // The decoded value of the first pair with this decoded name; "" for a
  // name given without "=". Nothing when no pair has the name.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  // Whether some pair did not decode: the caller decides whether that is a
  // bad request (its protocol's error table) or a pair to ignore.
  bool malformed() const { return malformed_; }

  // Every non-empty pair, in the order sent.
  const std::vector<QueryPair>& pairs() const { return pairs_; }

 private:
  std::vector<QueryPair> pairs_;
  bool malformed_ = false;
};

// Percent-decoding of a query component: "+" is a space, "%2B" a plus.
// Nothing for a "%" without two hex digits.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace pelmora::gateway::http
