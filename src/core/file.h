// Reading a whole small file (a certificate, a key, a settings file, a
// /proc table) in one call.
//
// A failure keeps the errno of the step that failed, so a caller can tell
// "not there" (ENOENT, often a normal state) from "there but unreadable",
// and its text reads like Go's ("open /x: no such file or directory").
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>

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

}  // namespace pelmora
