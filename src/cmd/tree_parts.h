// What the files of the command tree share among themselves (the parser in
// tree.cpp, flags.cpp, help.cpp, completion.cpp); nothing outside cmd/
// includes it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

namespace pelmora::cmd::parts {

// A fault in how the commands were put together, found at start: the
// program stops.
[[noreturn]] void programmingError(const std::string& what);

// Visible children, by name.
std::vector<const Command*> visibleChildren(const Command& c);

// "\n\nDid you mean this?\n\t<name>\n..." for a mistyped command word under
// root, or nothing.
std::string suggestions(const Command& root, std::string_view typed);

// The usage block of a command's help.
std::string usageText(const Command& c);

// s without trailing blanks and line ends.
std::string trimRight(std::string s);

// "[`a` `b`]": a list of words as the help command names an unknown topic.
std::string backquoteList(const Args& words);

// The completion command's shells, each with its script of root's commands.
struct Shell {
  const char* name;
  std::string (*script)(const Command& root);
};
std::span<const Shell> completionShells();

}  // namespace pelmora::cmd::parts
