// The command tree: a small parser with nested commands, long flags (and a few
// one-letter forms), persistent and hidden flags and hidden commands.
//
// Each command file registers its commands at start-up:
//
//   namespace {
//   std::string nameFlag;
//   Status runCreate(cmd::Command& c, const cmd::Args& args);
//   const cmd::Registrar reg([](cmd::Tree& t) {
//     cmd::Command& c = t.group("package").add({.use = "create",
//                                               .short_help = "Create a package",
//                                               .run = runCreate});
//     c.flags().str(&nameFlag, "name", "", "package name");
//   });
//   }  // namespace
//
// Handlers validate their own flags and may ask c.changed("name") whether a
// flag was given on the command line. A handler prints its result through
// PrintSuccess (cmd/output.h) and returns nothing, or returns one failure
// without printing it.
//
// Parsing follows the usual rules of such tools: "--name=value" or
// "--name value" (a value never begins with "--": "--name --other" is a
// missing value, not the value "--other"), booleans bare or "=true"/"=false",
// "-x" one-letter forms (also grouped, "-hv"), "--" ends the flags, flags and
// command words in any order, the last of a repeated flag wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace pelmora::cmd {

class Command;
using Args = std::vector<std::string>;
using Handler = std::function<Status(Command&, const Args&)>;

enum class FlagType { String, Uint, Int, Bool };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::String;
  std::string usage;
  bool hidden = false;
  std::string defText;  // the default as help shows it
  void* target = nullptr;
  bool changed = false;
  std::variant<std::string, uint64_t, int64_t, bool> def;

  // Parses the text as this flag's type and stores it; on failure returns
  // the conversion's own text (`strconv.ParseUint: parsing "x": invalid
  // syntax`) and leaves the value alone.
  std::optional<std::string> set(std::string_view value);
  // Back to the default, not given.
  void reset();
  // "--name", or "-c, --command" for a flag with a one-letter form.
  std::string display() const;
};

class FlagSet {
 public:
  Flag& str(std::string* target, std::string name, std::string def, std::string usage);
  Flag& u64(uint64_t* target, std::string name, uint64_t def, std::string usage);
  Flag& i64(int64_t* target, std::string name, int64_t def, std::string usage);
  Flag& boolean(bool* target, std::string name, bool def, std::string usage);

  Flag* find(std::string_view name);
  Flag* findShort(char c);
  const Flag* find(std::string_view name) const;
  const Flag* findShort(char c) const;
  std::vector<std::unique_ptr<Flag>>& all() { return flags_; }
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(void* target, std::string name, FlagType type, std::string defText, decltype(Flag::def) def,
            std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

struct CommandSpec {
  std::string use{};  // "create", or "authorized <username>"
  std::string short_help{};
  bool hidden = false;
  Handler run{};        // empty for a group
  int exact_args = -1;  // -1: stray positional words are ignored
  // Runs before the handler of this command and of every runnable command
  // below it (the nearest one up the tree wins); a failure stops the command.
  Handler pre_run{};
  // Set on the root only: gives it --version/-v.
  std::string version{};
};

class Command {
 public:
  explicit Command(CommandSpec spec);

  // The first word of `use`.
  std::string name() const;
  const CommandSpec& spec() const { return spec_; }
  bool runnable() const { return static_cast<bool>(spec_.run); }
  Command* parent() const { return parent_; }
  // "pelmora account create"
  std::string path() const;

  Command& add(CommandSpec spec);
  Command* child(std::string_view name) const;
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // Replaces the handler (a command registered early with a placeholder).
  void setRun(Handler run) { spec_.run = std::move(run); }

  FlagSet& flags() { return local_; }
  FlagSet& persistentFlags() { return persistent_; }
  const FlagSet& flags() const { return local_; }
  const FlagSet& persistentFlags() const { return persistent_; }

  // A flag this command accepts: its own, its persistent ones, then the
  // persistent ones of its ancestors.
  const Flag* lookup(std::string_view name) const;
  const Flag* lookupShort(char c) const;
  // Current value of a text flag this command accepts (empty when unknown).
  std::string stringFlag(std::string_view name) const;

  // Was the flag (local, or persistent of this command or an ancestor) given
  // on the command line?
  bool changed(std::string_view flag) const;

  // The help text of this command (what `--help` prints).
  std::string help() const;

 private:
  friend class Tree;
  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
};

// What the parser made of a command line, before anything runs.
struct Invocation {
  enum class Action { Run, Help, Version, Fail };
  Action action = Action::Fail;
  Command* command = nullptr;  // the command found (the root when none was)
  Args args;                   // positional words
  std::string error;           // the parser's message when action is Fail
};

// The whole tree: the root "pelmora" with its persistent flags and every
// top-level group of the system.
class Tree {
 public:
  Tree();
  // A tree with only the given root (plus the parser's own `help` and
  // `completion`), for tests of the parser.
  explicit Tree(CommandSpec rootSpec);
  Command& root() { return *root_; }
  // A top-level group (or any top-level command) by name; aborts when it
  // does not exist, since that is a programming mistake in a registrar.
  Command& group(std::string_view name);

  // Finds the command and parses the flags; every flag of the tree starts
  // from its default.
  Invocation parse(const std::vector<std::string>& args);

  // Parses argv (without the program name) and runs the command. Prints a
  // failure through PrintError; returns the exit status (0 or 1).
  int execute(const std::vector<std::string>& args);

 private:
  void addParserCommands();
  std::unique_ptr<Command> root_;
};

// Collects the registration functions of every command file; Execute runs
// them on a fresh Tree.
class Registrar {
 public:
  explicit Registrar(std::function<void(Tree&)> fn);
  static void applyAll(Tree& t);
};

// Process-wide values of the persistent flags.
extern std::string outputFormat;
extern std::string actorFlag;
extern std::string clientIPFlag;
// `portal --account`: the account every customer-space action is for.
extern std::string portalAccountFlag;

inline constexpr std::string_view Version = "0.3.24";

// Builds the tree, runs the registrars and executes argv[1..]. Returns the
// exit status.
int Execute(int argc, char** argv);

// PATH completed with the system folders (see main).
std::string withSystemPath(std::string_view path);

}  // namespace pelmora::cmd
