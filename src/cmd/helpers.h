// Small routines that command handlers share: running work with an open
// database handle, reading secrets from standard input, making a text safe to
// store or show. None of them prints.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/db/db.h"
#include "internal/db/opener.h"

namespace pelmora::cmd {

using DBWork = std::function<Status(db::Handle&)>;

// The installed system's database (db::Open): the opener command files hand
// to their command modules.
Result<db::Handle> installedDB();

// db::withDB on the installed system's database: opens it, runs fn with
// the handle and closes it whatever fn returned. Only the failure of
// opening is its own: "db_error" / "db_connect_failed" / the failure's text.
Status withDB(const DBWork& fn);
// The same with another way of opening (tests).
Status withDB(const db::Opener& open, const DBWork& fn);

// The first line of the input, every CR and LF at its end removed; spaces
// and tabs at either end are kept. Empty input gives the empty text; a read
// failure ends the line like the end of input. Call it at most once per
// input: it may read past the line.
std::string readStdinLine(int fd = STDIN_FILENO);

// Exactly n lines of the input, each trimmed of white space at both ends,
// padded with empty texts when the input ends first. A line longer than
// 65,535 bytes stops the reading: it and every later entry are empty.
std::vector<std::string> readStdinLines(size_t n, int fd = STDIN_FILENO);

// Control characters (below U+0020 and U+007F) become spaces, invalid UTF-8
// bytes U+FFFD; then the text is cut to n bytes, even inside a character.
std::string clip(std::string_view s, size_t n);

// s for one line of text output: every control character (C0, DEL, C1)
// and the Unicode line and paragraph separators become a space, so a
// stored name can never break or forge a line; invalid UTF-8 bytes U+FFFD.
std::string lineText(std::string_view s);

}  // namespace pelmora::cmd
