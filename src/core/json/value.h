// The values the system writes as JSON, and its one JSON writer.
//
// Kinds of object:
//  - Fields: a set of named fields (Go's map[string]any). A result item of
//    this kind is written with the envelope's item order ("id", the rest in
//    byte order, "state", "created_at", "updated_at"); nested inside a value
//    its keys are written in byte order.
//  - Record: members written in their declared order (a Go struct).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora::json {

class Value;
using Array = std::vector<Value>;

// Insertion-ordered storage for both object kinds; set() replaces a key.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<std::pair<std::string, Value>> init);
  Object& set(std::string key, Value v);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  bool empty() const;
  size_t size() const;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

struct Fields : Object {
  using Object::Object;
};
struct Record : Object {
  using Object::Object;
};

// A JSON number written with Go's float text (1e+06, 0.5).
struct Float {
  double v;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, Float, std::string, Array,
                               Fields, Record>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(uint64_t{i}) {}
  Value(unsigned long i) : v_(uint64_t{i}) {}
  Value(unsigned long long i) : v_(uint64_t{i}) {}
  Value(double d) : v_(Float{d}) {}
  Value(Float f) : v_(f) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Fields f) : v_(std::move(f)) {}
  Value(Record r) : v_(std::move(r)) {}
  // A list of anything that is itself a Value: std::vector<std::string> etc.
  template <class T>
    requires(!std::same_as<T, Value> && std::constructible_from<Value, const T&>)
  Value(const std::vector<T>& items) : v_(Array(items.begin(), items.end())) {}
  // A nullable column: null when empty.
  template <class T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }
  // Any other pointer would silently become a bool.
  template <class T>
  Value(T*) = delete;
  Value(char* s) : v_(std::string(s)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& as() {
    return std::get<T>(v_);
  }

 private:
  Storage v_;
};

// Defined once Value is complete (clang instantiates the pair type here).
inline bool Object::empty() const { return entries_.empty(); }
inline size_t Object::size() const { return entries_.size(); }

// How "<", ">" and "&" are written inside strings.
enum class Html { Plain, Escape };

// Compact JSON: Fields keys in byte order, Records in declared order, with
// Go's escaping (html decides "<", ">", "&"; U+2028/U+2029 always escaped,
// invalid UTF-8 as \ufffd). Compact(v) with Html::Escape is Go's json.Marshal.
std::string Compact(const Value& v, Html html = Html::Escape);

// Indented form (Go's json.Indent with two spaces): ": " after keys, [] and
// {} for empty containers. The envelope writer in cmd/output builds on it.
std::string Indented(const Value& v, Html html);

// JSON string literal of s (with quotes) under the given escaping.
std::string Quote(std::string_view s, Html html = Html::Escape);

// A result item in the envelope's order: "id", the other keys in byte order,
// "state", "created_at", "updated_at"; "<", ">", "&" escaped throughout and
// nested Fields in byte order.
std::string CompactItem(const Fields& f);

// Go's json.Indent(dst, compact, "", "  ") of valid JSON text.
std::string Indent(std::string_view compact);

}  // namespace pelmora::json
