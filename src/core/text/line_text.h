// Texts made safe for one line of output or for a stored label: a stored
// name can never break or forge a line of a command's text output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora::text {

// Control characters (below U+0020 and U+007F) become spaces, invalid UTF-8
// bytes U+FFFD; then the text is cut to n bytes, even inside a character.
std::string clip(std::string_view s, size_t n);

// s for one line of text output: every control character (C0, DEL, C1)
// and the Unicode line and paragraph separators become a space, so a
// stored name can never break or forge a line; invalid UTF-8 bytes U+FFFD.
std::string lineText(std::string_view s);

}  // namespace pelmora::text
