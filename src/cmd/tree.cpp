// The command-line parser and the command tree (its flags, help texts and
// completion scripts have files of their own beside this one).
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
#include "cmd/tree_parts.h"
#include "core/text/go.h"

namespace pelmora::cmd {

std::string outputFormat = "text";
std::string actorFlag;
std::string clientIPFlag;

void parts::programmingError(const std::string& what) {
  std::fprintf(stderr, "pelmora: command tree: %s\n", what.c_str());
  std::abort();
}

namespace {

using text::quote;

void writeOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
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
    // An unknown name also gives true: in "--bogus version" the word version counts as a value, so
    // no command is found and parseFlags reports --bogus.
    return !(f && f->type == FlagType::Bool);
  }
  if (s.size() == 2 && s[0] == '-') {
    const Flag* f = c.lookupShort(s[1]);
    return !(f && f->type == FlagType::Bool);
  }
  return false;
}

// Tells whether args[i + 1] exists and goes with the flag at i. For "--output --account=x" the
// answer is no, and callers then skip the flag alone.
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
  // Skips by the same rules as commandWords, so the word removed is the one found there: from
  // "--output account account list" only the second account goes, since the first is a value.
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

// Where the search ended: command is never null, as the search starts at the root, rest holds the
// flags and words left over in their given order, and error is set only for an unknown word under
// the root.
struct Found {
  Command* command;
  Args rest;
  std::optional<std::string> error;
};

// Goes down one command per turn. For "--output json account create" the first turn takes out
// account, the second create, and rest ends as "--output json"; a word that names no child ends
// the walk and stays in rest.
Found findCommand(Command& root, const Args& args) {
  Command* c = &root;
  Args rest = args;
  for (;;) {
    // Worked out anew for each level, because a switch known only from c downward stops claiming
    // the next word once c is reached.
    const Args words = commandWords(*c, rest);
    if (words.empty()) break;
    Command* next = c->child(words[0]);
    if (!next) break;
    rest = withoutWord(*c, rest, words[0]);
    c = next;
  }
  // Only a root with subcommands and no exact word count refuses a leftover word. Under a group
  // the word stays: "account nosuch" ends at account, and parse answers with that group's help.
  if (c->parent() == nullptr && c->spec().exact_args < 0 && !c->children().empty()) {
    const Args words = commandWords(*c, rest);
    if (!words.empty())
      return {c, rest,
              "unknown command " + quote(words[0]) + " for " + quote(c->path()) + parts::suggestions(*c, words[0])};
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
        // All that follows "--" is positional, even "-alice" or "--bogus"; the "--" itself is
        // dropped.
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
        // A switch never takes the next word: "--force false" sets it to true and leaves false as
        // a positional word.
        value = "true";
      } else if (i < args.size() && !args[i].starts_with("--")) {
        value = args[i++];
      } else {
        return "flag needs an argument: " + s;
      }
      // Returning here keeps the flags set so far, and so an --output given before the bad flag
      // still holds when the error is printed.
      if (auto err = setFlag(*f, value)) return err;
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    // One letter per turn: "-hv" sets h, then v. A letter that needs a value takes the rest of the
    // word, so "-cls" gives c the value "ls", or else the next word.
    while (!shorts.empty()) {
      const char ch = shorts[0];
      Flag* f = mutableFlag(c.lookupShort(ch));
      if (!f)
        return "unknown shorthand flag: " + text::quoteRune(static_cast<unsigned char>(ch)) + " in -" +
               std::string(shorts);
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
        return "flag needs an argument: " + text::quoteRune(static_cast<unsigned char>(ch)) + " in -" +
               std::string(shorts);
      }
      if (auto err = setFlag(*f, value)) return err;
      shorts = next;
    }
  }
  return std::nullopt;
}

// Flag values and their changed marks outlive a parse, so without this walk over the whole tree a
// second parse would start with what the first one set.
void resetFlags(Command& c) {
  for (auto& f : c.flags().all()) f->reset();
  for (auto& f : c.persistentFlags().all()) f->reset();
  for (const auto& ch : c.children()) resetFlags(*ch);
}

std::vector<std::function<void(Tree&)>>& registry() {
  // Built on first use, so Registrar objects in other files can add to it during static
  // initialization, whichever file comes first.
  static std::vector<std::function<void(Tree&)>> fns;
  return fns;
}

}  // namespace

// ---- Command ----

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  local_.boolean(&helpFlag_, "help", false, "help for " + name()).shorthand = 'h';
  if (!spec_.version.empty()) local_.boolean(&versionFlag_, "version", false, "version for " + name()).shorthand = 'v';
}

// Takes the part before the first blank, so "help [command]" is named help; with no blank, find
// gives npos and the whole text is the name.
std::string Command::name() const { return spec_.use.substr(0, spec_.use.find(' ')); }

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

Command& Command::add(CommandSpec spec) {
  auto c = std::make_unique<Command>(std::move(spec));
  if (c->name().empty() || child(c->name()))
    parts::programmingError("command \"" + c->name() + "\" added twice to " + path());
  c->parent_ = this;
  children_.push_back(std::move(c));
  // The reference stays good when more children are added: children_ holds pointers, so the
  // Command itself does not move.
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
  // target is untyped, so the type must be tested before the cast below; an unknown or non-string
  // flag gives an empty string.
  if (!f || f->type != FlagType::String) return "";
  return *static_cast<const std::string*>(f->target);
}

bool Command::changed(std::string_view flag) const {
  const Flag* f = lookup(flag);
  return f && f->changed;
}

// ---- Tree ----

Tree::Tree(CommandSpec rootSpec) : root_(std::make_unique<Command>(std::move(rootSpec))) { addParserCommands(); }

void Tree::addParserCommands() {
  Command* root = root_.get();
  root->add({.use = "help [command]",
             .short_help = "Help about any command",
             .run = [root](Command&, const Args& topic) -> Status {
               const Found found = findCommand(*root, topic);
               if (found.error) {
                 writeOut(stderr, "Unknown help topic " + parts::backquoteList(topic) + "\n" + parts::usageText(*root));
               } else {
                 writeOut(stdout, found.command->help());
               }
               // Reached for an unknown topic too, so that case also exits with 0.
               return ok();
             }});
  Command& completion =
      root->add({.use = "completion", .short_help = "Generate the autocompletion script for the specified shell"});
  for (const parts::Shell& shell : parts::completionShells()) {
    completion.add({.use = shell.name,
                    .short_help = std::string("Generate the autocompletion script for ") + shell.name,
                    .run = [root, script = shell.script](Command&, const Args&) -> Status {
                      writeOut(stdout, script(*root));
                      return ok();
                    }});
  }
}

// Looks only at direct children of the root, so a command must have been added there before
// another registration asks for it.
Command& Tree::group(std::string_view name) {
  Command* c = root_->child(name);
  if (!c) parts::programmingError("no top-level command \"" + std::string(name) + "\"");
  return *c;
}

Invocation Tree::parse(const std::vector<std::string>& args) {
  resetFlags(*root_);
  Invocation inv;
  Found found = findCommand(*root_, args);
  inv.command = found.command;
  if (found.error) {
    // action keeps its initial value, Fail, on this and the other error returns.
    inv.error = *found.error;
    return inv;
  }
  Command& c = *found.command;
  if (auto err = parseFlags(c, found.rest, inv.args)) {
    inv.error = *err;
    return inv;
  }
  // Tested before the word count, so "sshKey authorized --help" shows help although the one word
  // is missing.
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
  // A negative exact_args means no fixed count; it must be ruled out before the cast, which would
  // turn it into a huge number.
  if (c.spec_.exact_args >= 0 && inv.args.size() != static_cast<size_t>(c.spec_.exact_args)) {
    inv.error =
        "accepts " + std::to_string(c.spec_.exact_args) + " arg(s), received " + std::to_string(inv.args.size());
    return inv;
  }
  inv.action = Invocation::Action::Run;
  return inv;
}

int Tree::execute(const std::vector<std::string>& args) {
  Invocation inv = parse(args);
  Command& c = *inv.command;
  switch (inv.action) {
    case Invocation::Action::Fail: PrintError(Error(inv.error)); return 1;
    case Invocation::Action::Help: writeOut(stdout, c.help()); return 0;
    case Invocation::Action::Version: writeOut(stdout, c.name() + " version " + c.spec_.version + "\n"); return 0;
    case Invocation::Action::Run: break;
  }
  // Climbs from c to the root and runs only the nearest hook. The hook is given c, the command
  // about to run, and not p, which owns it.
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
  // Runs in the order the registrars were constructed, which matters to functions that call
  // group().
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
