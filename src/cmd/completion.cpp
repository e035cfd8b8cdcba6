// The completion command's scripts for bash, fish, powershell and zsh.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "cmd/tree_parts.h"

namespace pelmora::cmd::parts {

namespace {

// A completion script lists the visible commands two levels deep; the
// names are plain words, so they need no quoting in any of the shells.
struct Names {
  std::vector<std::string> top;
  // Each group with its subcommands, in the order visibleChildren gives; a command without a
  // visible, plainly named child has no entry here, only one in top.
  std::vector<std::pair<std::string, std::vector<std::string>>> sub;
};

// The generators paste names straight into case patterns, word lists and quoted strings, so a
// space, quote or $ would break the script. The empty name needs its own test, since all_of is
// true for an empty string.
bool plainWord(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// For a root with account (create, list) and a childless version, top is {account, version} and
// sub holds only {account, {create, list}}. A command whose own name is not plain is skipped
// together with its children.
Names completionNames(const Command& root) {
  Names n;
  for (const Command* c : visibleChildren(root)) {
    if (!plainWord(c->name())) continue;
    n.top.push_back(c->name());
    std::vector<std::string> kids;
    for (const Command* k : visibleChildren(*c))
      if (plainWord(k->name())) kids.push_back(k->name());
    // An empty list would become @('') in the PowerShell table, offering a blank word.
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

// COMP_CWORD counts the program name as word 0, so 1 is the group and 2 its subcommand. Further
// on, words stays empty and compgen offers nothing.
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

// zsh counts words from 1 with the program name first, so the positions tested are one higher than
// in bash.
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
    s += "complete -c " + prog + " -n '__fish_seen_subcommand_from " + group + "' -a '" + join(kids, " ") + "'\n";
  return s;
}

std::string powershellScript(const std::string& prog, const Names& n) {
  std::string s = "# powershell completion for " + prog + "\n";
  s += "Register-ArgumentCompleter -Native -CommandName '" + prog + "' -ScriptBlock {\n";
  s += "  param($wordToComplete, $commandAst, $cursorPosition)\n  $tree = @{\n";
  // The '' key holds the top-level commands, looked up when no complete word precedes the cursor.
  s += "    '' = @('" + join(n.top, "', '") + "')\n";
  for (const auto& [group, kids] : n.sub) s += "    '" + group + "' = @('" + join(kids, "', '") + "')\n";
  s += "  }\n";
  s += "  $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n";
  // CommandElements includes the word being typed, which must not serve as a key: for "pelmora
  // account cr" this drops cr, leaving account as the key and cr as the prefix to match.
  s += "  if ($wordToComplete -ne '') { $words = @($words | Select-Object -SkipLast 1) }\n";
  s += "  $key = if ($words.Count -ge 1) { $words[0] } else { '' }\n";
  s += "  if ($words.Count -gt 1 -or -not $tree.ContainsKey($key)) { return }\n";
  s += "  $tree[$key] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n  }\n}\n";
  return s;
}

// Taking the generator as a template argument turns each one into a plain function of the root
// alone, the form the table below stores.
template <std::string (*Script)(const std::string&, const Names&)>
std::string scriptOf(const Command& root) {
  return Script(root.name(), completionNames(root));
}

constexpr Shell kShells[] = {{"bash", scriptOf<bashScript>},
                             {"fish", scriptOf<fishScript>},
                             {"powershell", scriptOf<powershellScript>},
                             {"zsh", scriptOf<zshScript>}};

}  // namespace

std::span<const Shell> completionShells() { return kShells; }

}  // namespace pelmora::cmd::parts
