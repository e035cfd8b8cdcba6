// The command-line parser and the command tree.
//
// Messages and the order of checks match what operators and the panels have
// always seen from this tool: the command words are found first (flags
// skipped, with their values), then the flags of that command are parsed,
// then help, version, positional-word count, the pre-run hook and the
// handler, in that order.
#include "cmd/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "cmd/output.h"
#include "core/text/go.h"

namespace pelmora::cmd {

std::string outputFormat = "text";
std::string actorFlag;
std::string clientIPFlag;

namespace {

[[noreturn]] void programmingError(const std::string& what) {
  std::fprintf(stderr, "pelmora: command tree: %s\n", what.c_str());
  std::abort();
}

void writeOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// ---- Quoting as the messages have always shown values (%q) ----

using text::quote;

void appendEscapedRune(std::string& out, char32_t r, char q) {
  if (r == static_cast<char32_t>(q) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (text::isPrint(r)) {
    text::appendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < U' ' || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  }
  out += buf;
}

// One byte of a group of one-letter flags in single quotes (%q of a
// character): the byte stands for the code point of the same value.
std::string quoteChar(char c) {
  std::string out = "'";
  appendEscapedRune(out, static_cast<unsigned char>(c), '\'');
  out += '\'';
  return out;
}

// "[`a` `b`]": a list of words as the help command names an unknown topic.
std::string backquoteList(const Args& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    const bool plain = std::none_of(w.begin(), w.end(), [](char c) {
      return c == '`' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    out += plain ? "`" + w + "`" : quote(w);
  }
  out += "]";
  return out;
}

// ---- Number and switch texts: base prefixes 0x/0o/0b/0 and "_" separators
// are accepted, as they always were ----

enum class NumErr { None, Syntax, Range };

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
    if (n1 < n) {
      out = UINT64_MAX;
      return NumErr::Range;
    }
    n = n1;
  }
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
  if (e == NumErr::Syntax) return e;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return NumErr::Range;
  if (neg && un > cutoff) return NumErr::Range;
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

// ---- Finding the command ----

Flag* mutableFlag(const Flag* f) { return const_cast<Flag*>(f); }

// While the command words are looked for, a flag written without "=" is
// taken to carry the next word as its value unless it is a known switch;
// an unknown flag is assumed to need one, since only the flags of the
// commands reached so far are known. A word beginning with "--" is never a
// value: that would swallow the next flag ("--name --account=x").
bool swallowsNext(const Command& c, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) {
    const Flag* f = c.lookup(std::string_view(s).substr(2));
    return !(f && f->type == FlagType::Bool);
  }
  if (s.size() == 2 && s[0] == '-') {
    const Flag* f = c.lookupShort(s[1]);
    return !(f && f->type == FlagType::Bool);
  }
  return false;
}

bool isValueFor(const Command& c, const Args& args, size_t i) {
  return swallowsNext(c, args[i]) && i + 1 < args.size() && !args[i + 1].starts_with("--");
}

// The words of args that are neither flags nor flag values.
Args commandWords(const Command& c, const Args& args) {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (swallowsNext(c, s)) {
      if (isValueFor(c, args, i)) ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// args without the first occurrence of the command word w.
Args withoutWord(const Command& c, const Args& args, const std::string& w) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (swallowsNext(c, s)) {
      if (isValueFor(c, args, i)) ++i;
      continue;
    }
    if (!s.starts_with("-") && s == w) {
      Args out(args.begin(), args.begin() + static_cast<ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      if (a[i - 1] == b[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = std::min({prev[j], cur[j - 1], prev[j - 1]}) + 1;
      }
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Visible children, by name.
std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.children())
    if (!ch->spec().hidden) out.push_back(ch.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

std::string suggestions(const Command& root, std::string_view typed) {
  const std::string t = lower(typed);
  std::string out;
  for (const Command* c : visibleChildren(root)) {
    const std::string n = lower(c->name());
    if (editDistance(t, n) <= 2 || n.starts_with(t)) out += "\t" + c->name() + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

struct Found {
  Command* command;
  Args rest;
  std::optional<std::string> error;
};

Found findCommand(Command& root, const Args& args) {
  Command* c = &root;
  Args rest = args;
  for (;;) {
    const Args words = commandWords(*c, rest);
    if (words.empty()) break;
    Command* next = c->child(words[0]);
    if (!next) break;
    rest = withoutWord(*c, rest, words[0]);
    c = next;
  }
  if (c->parent() == nullptr && c->spec().exact_args < 0 && !c->children().empty()) {
    const Args words = commandWords(*c, rest);
    if (!words.empty())
      return {c, rest,
              "unknown command " + quote(words[0]) + " for " + quote(c->path()) +
                  suggestions(*c, words[0])};
  }
  return {c, rest, std::nullopt};
}

std::optional<std::string> setFlag(Flag& f, const std::string& value) {
  if (auto err = f.set(value))
    return "invalid argument " + quote(value) + " for " + quote(f.display()) + " flag: " + *err;
  return std::nullopt;
}

// Parses the flags of c in args; positional words go to `positional`.
std::optional<std::string> parseFlags(Command& c, const Args& args, Args& positional) {
  for (size_t i = 0; i < args.size();) {
    const std::string s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
        break;
      }
      const std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') return "bad flag syntax: " + s;
      const size_t eq = body.find('=');
      const std::string name(body.substr(0, eq));
      Flag* f = mutableFlag(c.lookup(name));
      if (!f) return "unknown flag: --" + name;
      std::string value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (f->type == FlagType::Bool) {
        value = "true";
      } else if (i < args.size() && !args[i].starts_with("--")) {
        value = args[i++];
      } else {
        return "flag needs an argument: " + s;
      }
      if (auto err = setFlag(*f, value)) return err;
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      const char ch = shorts[0];
      Flag* f = mutableFlag(c.lookupShort(ch));
      if (!f) return "unknown shorthand flag: " + quoteChar(ch) + " in -" + std::string(shorts);
      std::string value;
      std::string_view next = shorts.substr(1);
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        next = {};
      } else if (f->type == FlagType::Bool) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        next = {};
      } else if (i < args.size() && !args[i].starts_with("--")) {
        value = args[i++];
      } else {
        return "flag needs an argument: " + quoteChar(ch) + " in -" + std::string(shorts);
      }
      if (auto err = setFlag(*f, value)) return err;
      shorts = next;
    }
  }
  return std::nullopt;
}

void resetFlags(Command& c) {
  for (auto& f : c.flags().all()) f->reset();
  for (auto& f : c.persistentFlags().all()) f->reset();
  for (const auto& ch : c.children()) resetFlags(*ch);
}

// ---- Help ----

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                                    : "      --" + f->name;
    switch (f->type) {
      case FlagType::String: left += " string"; break;
      case FlagType::Uint: left += " uint"; break;
      case FlagType::Int: left += " int"; break;
      case FlagType::Bool: break;
    }
    std::string right = f->usage;
    switch (f->type) {
      case FlagType::String:
        if (!f->defText.empty()) right += " (default " + quote(f->defText) + ")";
        break;
      case FlagType::Uint:
      case FlagType::Int:
        if (f->defText != "0") right += " (default " + f->defText + ")";
        break;
      case FlagType::Bool:
        if (f->defText == "true") right += " (default true)";
        break;
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines)
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return trimRight(out);
}

std::string usageText(const Command& c) {
  std::string out = "Usage:";
  const auto children = visibleChildren(c);
  if (c.runnable()) {
    std::string line = c.parent() ? c.parent()->path() + " " + c.spec().use : c.spec().use;
    out += "\n  " + line + " [flags]";
  }
  if (!children.empty() || !c.runnable()) out += "\n  " + c.path() + " [command]";
  if (!children.empty()) {
    size_t pad = 11;
    for (const Command* ch : children) pad = std::max(pad, ch->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* ch : children) {
      const std::string n = ch->name();
      out += "\n  " + n + std::string(pad - n.size() + 1, ' ') + ch->spec().short_help;
    }
  }
  std::vector<const Flag*> local;
  for (const auto& f : c.flags().all())
    if (!f->hidden) local.push_back(f.get());
  for (const auto& f : c.persistentFlags().all())
    if (!f->hidden) local.push_back(f.get());
  if (!local.empty()) out += "\n\nFlags:\n" + flagUsages(local);
  std::vector<const Flag*> inherited;
  for (const Command* p = c.parent(); p; p = p->parent())
    for (const auto& f : p->persistentFlags().all())
      if (!f->hidden && c.lookup(f->name) == f.get()) inherited.push_back(f.get());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
  if (!children.empty() || !c.runnable())
    out += "\n\nUse \"" + c.path() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

// ---- The parser's own commands ----

// A completion script lists the visible commands two levels deep; the
// names are plain words, so they need no quoting in any of the shells.
struct Names {
  std::vector<std::string> top;
  std::vector<std::pair<std::string, std::vector<std::string>>> sub;
};

bool plainWord(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

Names completionNames(const Command& root) {
  Names n;
  for (const Command* c : visibleChildren(root)) {
    if (!plainWord(c->name())) continue;
    n.top.push_back(c->name());
    std::vector<std::string> kids;
    for (const Command* k : visibleChildren(*c))
      if (plainWord(k->name())) kids.push_back(k->name());
    if (!kids.empty()) n.sub.emplace_back(c->name(), std::move(kids));
  }
  return n;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string bashScript(const std::string& prog, const Names& n) {
  std::string s = "# bash completion for " + prog + "\n_" + prog + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" words=\"\"\n";
  s += "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n    words=\"" + join(n.top, " ") + "\"\n";
  s += "  elif [ \"$COMP_CWORD\" -eq 2 ]; then\n    case \"${COMP_WORDS[1]}\" in\n";
  for (const auto& [group, kids] : n.sub) s += "      " + group + ") words=\"" + join(kids, " ") + "\" ;;\n";
  s += "    esac\n  fi\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\n";
  s += "complete -F _" + prog + " " + prog + "\n";
  return s;
}

std::string zshScript(const std::string& prog, const Names& n) {
  std::string s = "#compdef " + prog + "\n_" + prog + "() {\n  local -a cmds\n";
  s += "  if (( CURRENT == 2 )); then\n    cmds=(" + join(n.top, " ") + ")\n";
  s += "  elif (( CURRENT == 3 )); then\n    case ${words[2]} in\n";
  for (const auto& [group, kids] : n.sub) s += "      " + group + ") cmds=(" + join(kids, " ") + ") ;;\n";
  s += "    esac\n  fi\n  compadd -a cmds\n}\ncompdef _" + prog + " " + prog + "\n";
  return s;
}

std::string fishScript(const std::string& prog, const Names& n) {
  std::string s = "# fish completion for " + prog + "\ncomplete -c " + prog + " -f\n";
  s += "complete -c " + prog + " -n '__fish_use_subcommand' -a '" + join(n.top, " ") + "'\n";
  for (const auto& [group, kids] : n.sub)
    s += "complete -c " + prog + " -n '__fish_seen_subcommand_from " + group + "' -a '" +
         join(kids, " ") + "'\n";
  return s;
}

std::string powershellScript(const std::string& prog, const Names& n) {
  std::string s = "# powershell completion for " + prog + "\n";
  s += "Register-ArgumentCompleter -Native -CommandName '" + prog + "' -ScriptBlock {\n";
  s += "  param($wordToComplete, $commandAst, $cursorPosition)\n  $tree = @{\n";
  s += "    '' = @('" + join(n.top, "', '") + "')\n";
  for (const auto& [group, kids] : n.sub) s += "    '" + group + "' = @('" + join(kids, "', '") + "')\n";
  s += "  }\n";
  s += "  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n";
  s += "  if ($wordToComplete -ne '') { $words = @($words | Select-Object -SkipLast 1) }\n";
  s += "  $key = if ($words.Count -ge 1) { $words[0] } else { '' }\n";
  s += "  if ($words.Count -gt 1 -or -not $tree.ContainsKey($key)) { return }\n";
  s += "  $tree[$key] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n  }\n}\n";
  return s;
}

std::vector<std::function<void(Tree&)>>& registry() {
  static std::vector<std::function<void(Tree&)>> fns;
  return fns;
}

}  // namespace

// ---- Flag and FlagSet ----

std::optional<std::string> Flag::set(std::string_view value) {
  switch (type) {
    case FlagType::String:
      *static_cast<std::string*>(target) = std::string(value);
      break;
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

Flag& FlagSet::add(void* target, std::string name, FlagType type, std::string defText, decltype(Flag::def) def,
                   std::string usage) {
  if (name.empty() || find(name)) programmingError("flag --" + name + " defined twice");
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
  if (!c) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

const Flag* FlagSet::find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }
const Flag* FlagSet::findShort(char c) const { return const_cast<FlagSet*>(this)->findShort(c); }

// ---- Command ----

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  local_.boolean(&helpFlag_, "help", false, "help for " + name()).shorthand = 'h';
  if (!spec_.version.empty())
    local_.boolean(&versionFlag_, "version", false, "version for " + name()).shorthand = 'v';
}

std::string Command::name() const { return spec_.use.substr(0, spec_.use.find(' ')); }

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

Command& Command::add(CommandSpec spec) {
  auto c = std::make_unique<Command>(std::move(spec));
  if (c->name().empty() || child(c->name())) programmingError("command \"" + c->name() + "\" added twice to " + path());
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

Command* Command::child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name() == name) return c.get();
  return nullptr;
}

const Flag* Command::lookup(std::string_view name) const {
  if (const Flag* f = local_.find(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (const Flag* f = c->persistent_.find(name)) return f;
  return nullptr;
}

const Flag* Command::lookupShort(char ch) const {
  if (const Flag* f = local_.findShort(ch)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (const Flag* f = c->persistent_.findShort(ch)) return f;
  return nullptr;
}

std::string Command::stringFlag(std::string_view name) const {
  const Flag* f = lookup(name);
  if (!f || f->type != FlagType::String) return "";
  return *static_cast<const std::string*>(f->target);
}

bool Command::changed(std::string_view flag) const {
  const Flag* f = lookup(flag);
  return f && f->changed;
}

std::string Command::help() const {
  std::string out;
  if (!spec_.short_help.empty()) out += trimRight(spec_.short_help) + "\n\n";
  return out + usageText(*this);
}

// ---- Tree ----

Tree::Tree(CommandSpec rootSpec) : root_(std::make_unique<Command>(std::move(rootSpec))) {
  addParserCommands();
}

void Tree::addParserCommands() {
  Command* root = root_.get();
  root->add({.use = "help [command]",
             .short_help = "Help about any command",
             .run = [root](Command&, const Args& topic) -> Status {
               const Found found = findCommand(*root, topic);
               if (found.error) {
                 writeOut(stderr, "Unknown help topic " + backquoteList(topic) + "\n" + usageText(*root));
               } else {
                 writeOut(stdout, found.command->help());
               }
               return ok();
             }});
  Command& completion =
      root->add({.use = "completion", .short_help = "Generate the autocompletion script for the specified shell"});
  using Script = std::string (*)(const std::string&, const Names&);
  const std::pair<const char*, Script> shells[] = {
      {"bash", bashScript}, {"fish", fishScript}, {"powershell", powershellScript}, {"zsh", zshScript}};
  for (const auto& [shell, script] : shells) {
    completion.add({.use = shell,
                    .short_help = std::string("Generate the autocompletion script for ") + shell,
                    .run = [root, script](Command&, const Args&) -> Status {
                      writeOut(stdout, script(root->name(), completionNames(*root)));
                      return ok();
                    }});
  }
}

Command& Tree::group(std::string_view name) {
  Command* c = root_->child(name);
  if (!c) programmingError("no top-level command \"" + std::string(name) + "\"");
  return *c;
}

Invocation Tree::parse(const std::vector<std::string>& args) {
  resetFlags(*root_);
  Invocation inv;
  Found found = findCommand(*root_, args);
  inv.command = found.command;
  if (found.error) {
    inv.error = *found.error;
    return inv;
  }
  Command& c = *found.command;
  if (auto err = parseFlags(c, found.rest, inv.args)) {
    inv.error = *err;
    return inv;
  }
  if (c.helpFlag_) {
    inv.action = Invocation::Action::Help;
    return inv;
  }
  if (!c.spec_.version.empty() && c.versionFlag_) {
    inv.action = Invocation::Action::Version;
    return inv;
  }
  if (!c.runnable()) {
    inv.action = Invocation::Action::Help;
    return inv;
  }
  if (c.spec_.exact_args >= 0 && inv.args.size() != static_cast<size_t>(c.spec_.exact_args)) {
    inv.error = "accepts " + std::to_string(c.spec_.exact_args) + " arg(s), received " +
                std::to_string(inv.args.size());
    return inv;
  }
  inv.action = Invocation::Action::Run;
  return inv;
}

int Tree::execute(const std::vector<std::string>& args) {
  Invocation inv = parse(args);
  Command& c = *inv.command;
  switch (inv.action) {
    case Invocation::Action::Fail:
      PrintError(Error(inv.error));
      return 1;
    case Invocation::Action::Help:
      writeOut(stdout, c.help());
      return 0;
    case Invocation::Action::Version:
      writeOut(stdout, c.name() + " version " + c.spec_.version + "\n");
      return 0;
    case Invocation::Action::Run:
      break;
  }
  for (Command* p = &c; p; p = p->parent_) {
    if (!p->spec_.pre_run) continue;
    if (Status st = p->spec_.pre_run(c, inv.args); !st) {
      PrintError(st.error());
      return 1;
    }
    break;
  }
  if (Status st = c.spec_.run(c, inv.args); !st) {
    PrintError(st.error());
    return 1;
  }
  return 0;
}

// ---- Registration and the entry ----

Registrar::Registrar(std::function<void(Tree&)> fn) { registry().push_back(std::move(fn)); }

void Registrar::applyAll(Tree& t) {
  for (const auto& fn : registry()) fn(t);
}

int Execute(int argc, char** argv) {
  Tree t;
  Registrar::applyAll(t);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return t.execute(args);
}

}  // namespace pelmora::cmd
