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
#include "core/text/line_text.h"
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

// At most n bytes of the input, up to its end; a read failure is the
// failure "read stdin: <reason>".
Result<std::string> readStdinUpTo(size_t n, int fd = STDIN_FILENO);

// Writes every byte to standard output, retrying short writes: a reader such
// as sshd or the broker never gets half an answer without a failure here.
Status writeStdout(std::string_view bytes);

// The text cleaners of output and stored labels (core/text/line_text.h).
using text::clip;
using text::lineText;

}  // namespace pelmora::cmd
