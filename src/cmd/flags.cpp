// Flags: their values from the command line and their defaults. Number and
// switch texts take base prefixes 0x/0o/0b/0 and "_" separators, as they
// always did, and are refused with the messages they always had.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/command.h"
#include "cmd/tree_parts.h"
#include "core/text/go.h"

namespace pelmora::cmd {

namespace {

using text::quote;

// Turns flag texts into typed values and stores them in the variables the flags point to. parseInt
// builds on parseUint, and both report through this enum, which numError turns into a message.
// Flag::set picks the parser by the flag's type and returns that message, or nothing on success.
// The target is an untyped pointer, so type, target and default must agree; the typed adders of
// FlagSet (str, u64, i64, boolean) see to that before they call add.
enum class NumErr { None, Syntax, Range };

// Checks only where underscores stand. `saw` remembers the last character's kind: '^' at the
// start, '0' for a digit or base prefix, '_' for an underscore, '!' for anything else. An
// underscore needs a digit or prefix before it and a digit after it: "1_000" and "0x_ff" pass,
// "_1", "1__0" and "1_" do not.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char l = static_cast<char>(s[1] | 0x20);
    if (l == 'b' || l == 'o' || l == 'x') {
      i = 2;
      saw = '0';
      hex = l == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Takes no sign; the prefix selects the base, so "0x1F" gives 31 and "017" gives 15. A prefix
// letter counts only with something behind it: "0x" is read as octal and refused at the x. A lone
// "0" leaves no digits and yields 0.
NumErr parseUint(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (l == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (l == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (l == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162, whose
  // tenfold exceeds UINT64_MAX.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    const char l = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) {
      out = UINT64_MAX;
      return NumErr::Range;
    }
    n *= base;
    const uint64_t n1 = n + d;
    // The product fitted, but adding the digit can still wrap around: 18446744073709551616 gets
    // past the cutoff test and is caught here, where the sum becomes 0.
    if (n1 < n) {
      out = UINT64_MAX;
      return NumErr::Range;
    }
    n = n1;
  }
  // Uses the text with its prefix, because an underscore directly after the prefix is allowed.
  if (underscores && !underscoreOK(s0)) return NumErr::Syntax;
  out = n;
  return NumErr::None;
}

NumErr parseInt(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::Syntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  const NumErr e = parseUint(s, un);
  // Only a syntax error ends here. On overflow parseUint has set un to UINT64_MAX, which is above
  // both limits below, so those tests report the range error.
  if (e == NumErr::Syntax) return e;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return NumErr::Range;
  if (neg && un > cutoff) return NumErr::Range;
  // The negative side reaches one further, to -9223372036854775808. Negating while still unsigned
  // keeps that value free of signed overflow.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumErr::None;
}

std::string numError(std::string_view fn, std::string_view num, NumErr e) {
  return "strconv." + std::string(fn) + ": parsing " + quote(num) + ": " +
         (e == NumErr::Syntax ? "invalid syntax" : "value out of range");
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

// Returns the error text, or nullopt when the value was taken. Numbers and switches are parsed
// into a local first, so a refused text leaves both the target and `changed` as they were.
std::optional<std::string> Flag::set(std::string_view value) {
  switch (type) {
    case FlagType::String: *static_cast<std::string*>(target) = std::string(value); break;
    case FlagType::Uint: {
      uint64_t n;
      if (const NumErr e = parseUint(value, n); e != NumErr::None) return numError("ParseUint", value, e);
      *static_cast<uint64_t*>(target) = n;
      break;
    }
    case FlagType::Int: {
      int64_t n;
      if (const NumErr e = parseInt(value, n); e != NumErr::None) return numError("ParseInt", value, e);
      *static_cast<int64_t*>(target) = n;
      break;
    }
    case FlagType::Bool: {
      const auto b = parseBool(value);
      if (!b) return numError("ParseBool", value, NumErr::Syntax);
      *static_cast<bool*>(target) = *b;
      break;
    }
  }
  // Set even when the given value equals the default; this is how a command tells a given flag
  // from an omitted one.
  changed = true;
  return std::nullopt;
}

void Flag::reset() {
  switch (type) {
    case FlagType::String: *static_cast<std::string*>(target) = std::get<std::string>(def); break;
    case FlagType::Uint: *static_cast<uint64_t*>(target) = std::get<uint64_t>(def); break;
    case FlagType::Int: *static_cast<int64_t*>(target) = std::get<int64_t>(def); break;
    case FlagType::Bool: *static_cast<bool*>(target) = std::get<bool>(def); break;
  }
  changed = false;
}

std::string Flag::display() const {
  if (shorthand) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// Applies the default at once through reset, so a target holds its default before any parsing,
// whatever its initializer said. The target must outlive the flag. Each Flag has its own
// allocation, so the returned reference stays valid when flags_ grows.
Flag& FlagSet::add(void* target, std::string name, FlagType type, std::string defText, decltype(Flag::def) def,
                   std::string usage) {
  if (name.empty() || find(name)) parts::programmingError("flag --" + name + " defined twice");
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = type;
  f->usage = std::move(usage);
  f->defText = std::move(defText);
  f->target = target;
  f->def = std::move(def);
  f->reset();
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::str(std::string* target, std::string name, std::string def, std::string usage) {
  // Copied first, since def itself is moved into the stored default.
  std::string text = def;
  return add(target, std::move(name), FlagType::String, std::move(text), std::move(def), std::move(usage));
}

Flag& FlagSet::u64(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  return add(target, std::move(name), FlagType::Uint, std::to_string(def), def, std::move(usage));
}

Flag& FlagSet::i64(int64_t* target, std::string name, int64_t def, std::string usage) {
  return add(target, std::move(name), FlagType::Int, std::to_string(def), def, std::move(usage));
}

Flag& FlagSet::boolean(bool* target, std::string name, bool def, std::string usage) {
  return add(target, std::move(name), FlagType::Bool, def ? "true" : "false", def, std::move(usage));
}

Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::findShort(char c) {
  // A flag without a shorthand holds 0, so a search for 0 would match the first such flag.
  if (!c) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

const Flag* FlagSet::find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }
const Flag* FlagSet::findShort(char c) const { return const_cast<FlagSet*>(this)->findShort(c); }

}  // namespace pelmora::cmd
