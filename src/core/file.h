// Reading a whole small file (a certificate, a key, a settings file, a
// /proc table) in one call, and replacing one whole.
//
// A failure keeps the errno of the step that failed, so a caller can tell
// "not there" (ENOENT, often a normal state) from "there but unreadable",
// and its text reads like Go's ("open /x: no such file or directory").
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace pelmora {

// strerror as the system's messages write it: a lower-case first letter,
// as Go's have it ("no such file or directory"), unless the text starts with
// an acronym.
std::string errnoText(int err);

struct FileError {
  int err = 0;          // the errno of the failed step (EFBIG past the limit)
  std::string message;  // "open /x: no such file or directory"

  Error error() const { return Error(message); }
};

// The bytes of the file at path, read to its end. A file longer than
// maxBytes is refused with EFBIG rather than cut, so a caller never works on
// part of a file it believes whole. Links are followed; a folder fails with
// EISDIR.
std::expected<std::string, FileError> readWholeFile(const std::string& path,
                                                    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Replaces the file at path with bytes: written to a new temporary file in
// the same folder (".<name>.tmp-XXXXXX", a unique name, so two writers never
// share one), synced, then renamed over path. A reader sees the old file or
// the new one, never a torn or empty one, and a failure at any step leaves
// the old file as it was and no temporary file behind.
//
// The new file keeps the mode and owner of the file it replaces; a file that
// did not exist gets newMode (and root's or the caller's owner). A path that
// names a symbolic link replaces the link itself, never its target.
struct ReplaceOptions {
  mode_t newMode = 0644;
};
std::expected<void, FileError> replaceFile(const std::string& path, std::string_view bytes,
                                           ReplaceOptions opts = {});

}  // namespace pelmora
