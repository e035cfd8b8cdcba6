// Lexical path handling, shared by every layer that takes a path from
// outside: the Space's names, the URL paths of the protocols, the folders
// the commands store, the login shell's arguments.
//
// Cleaning is purely textual: empty and "." parts are dropped and ".."
// removes the part before it. What a ".." may do at the top differs between
// callers, so it is named at each call (Above); nothing here looks at the
// disk, so links are the kernel's business (Space resolves beneath its root).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::fsaccess {

// What a ".." does that would climb above the top of the path.
enum class Above {
  // Dropped: the path stays at its top ("../../etc" is "etc"). Names inside
  // a Space and URL paths, where there is nothing above to reach.
  Stay,
  // Kept while the path is relative ("../a" stays "../a", "a/../../b" is
  // "../b"); dropped at the "/" of an absolute path. For paths resolved
  // later against a current folder.
  Keep,
  // The path is unusable: a stored folder that would leave its storage.
  Refuse,
};

// The parts of p after cleaning (an absolute path's leading "/" is no
// part); nothing only when Above::Refuse meets a ".." at the top.
std::optional<std::vector<std::string_view>> cleanParts(std::string_view p, Above above);

// The cleaned parts joined by "/", without a leading one; "" for the top.
std::optional<std::string> cleanRelative(std::string_view p, Above above);
// The name as a Space sees it: cleanRelative with Above::Stay, and "." for
// the top (so "/", "" and "../.." all name the folder itself).
std::string cleanName(std::string_view name);
// "/" followed by the cleaned parts ("/" for the top), Above::Stay, whether
// p began with "/" or not.
std::string cleanAbsolute(std::string_view p);

// "/a/b" + "c" = "/a/b/c"; "/" + "c" = "/c"; "" + "c" = "/c".
std::string joinPath(std::string_view dir, std::string_view name);
// The part after the last "/" ("" for a path ending in "/"; the whole path
// when it holds none).
std::string baseName(std::string_view path);

}  // namespace pelmora::fsaccess
