// Where an account's files live. Every component builds the path here, from
// the homes folder and the username, never from the Linux user's home field
// (which an operator could have changed).
#pragma once

#include <string>
#include <string_view>

namespace pelmora::linuxuser {

// The folder of every account's home on an installed system.
inline constexpr std::string_view DefaultHomeRoot = "/home";

// <homeRoot>/<username>/storage.
std::string StorageDir(std::string_view homeRoot, std::string_view username);

}  // namespace pelmora::linuxuser
