// Help texts: the usage of a command, its flags, and the suggestions for a
// mistyped command word.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/tree_parts.h"
#include "core/text/ascii.h"
#include "core/text/go.h"

namespace pelmora::cmd {

namespace parts {

namespace {

using text::quote;

// Composes the help text of a command and the proposals for a mistyped word. Command::help puts
// the short help before usageText, which collects visible subcommands and flags and lets
// flagUsages set the flags in columns. suggestions compares the typed word with the visible names
// through editDistance, which counts the insertions, deletions and replacements between two texts
// and keeps only two rows of the table. Swapped neighbours therefore cost 2: "lits" is 2 away from
// "list".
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

// Needs two passes: the first builds the left parts and finds the widest, the second pads each to
// that width plus three spaces. The list is taken by value, so sorting leaves the caller's order
// alone.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both forms put the name in the same column: "  -x, --" and "      --" are eight characters
    // each.
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    switch (f->type) {
      case FlagType::String: left += " string"; break;
      case FlagType::Uint: left += " uint"; break;
      case FlagType::Int: left += " int"; break;
      case FlagType::Bool: break;
    }
    std::string right = f->usage;
    // A default is shown only if it differs from empty, 0 or false: 40 adds " (default 40)", 0
    // adds nothing.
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
  for (const auto& [left, right] : lines) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return trimRight(out);
}

}  // namespace

// Visible children, by name.
std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.children())
    if (!ch->spec().hidden) out.push_back(ch.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Proposes names at most two edits away, or beginning with the typed text, ignoring ASCII case:
// "fire" finds "firewall" as a prefix although it is four edits away. Without a match the result
// is empty, heading included.
std::string suggestions(const Command& root, std::string_view typed) {
  const std::string t = text::lowerASCII(typed);
  std::string out;
  for (const Command* c : visibleChildren(root)) {
    const std::string n = text::lowerASCII(c->name());
    if (editDistance(t, n) <= 2 || n.starts_with(t)) out += "\t" + c->name() + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string backquoteList(const Args& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    const bool plain = std::none_of(w.begin(), w.end(), [](char c) {
      // The cast matters where char is signed: bytes of UTF-8 letters would be negative, count as
      // control characters and force the quoted form.
      return c == '`' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    out += plain ? "`" + w + "`" : quote(w);
  }
  out += "]";
  return out;
}

std::string usageText(const Command& c) {
  std::string out = "Usage:";
  const auto children = visibleChildren(c);
  if (c.runnable()) {
    std::string line = c.parent() ? c.parent()->path() + " " + c.spec().use : c.spec().use;
    out += "\n  " + line + " [flags]";
  }
  // A command that both runs and has visible children gets two usage lines.
  if (!children.empty() || !c.runnable()) out += "\n  " + c.path() + " [command]";
  if (!children.empty()) {
    // Names are padded to at least 11 characters plus one space, so "migrate" is followed by five;
    // a longer name widens the column for all.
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

}  // namespace parts

std::string Command::help() const {
  std::string out;
  if (!spec_.short_help.empty()) out += parts::trimRight(spec_.short_help) + "\n\n";
  return out + parts::usageText(*this);
}

}  // namespace pelmora::cmd
