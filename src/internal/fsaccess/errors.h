// Failures of the confined folder layer.
//
// A failure of the file system reads like Go's *PathError ("mkdir a/b: file
// exists") and carries the errno it came from, so the protocols can map it to
// their own answers (not found, exists, no space, permission) without parsing
// text: errnoOf() gives it back.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/file.h"

namespace pelmora::fsaccess {

// Every operation that would change something in a read-only Space.
inline constexpr Sentinel ErrReadOnly{"storage is read-only"};

// Opening (or setting an attribute on) a pipe, socket or device: only regular
// files and folders are served, so nothing can block on a FIFO a customer made.
// Protocols answer it as "not permitted"; the failure carries EPERM too, so
// isPermission() holds for it.
inline constexpr Sentinel ErrNotRegular{"not a regular file or folder"};

// A name whose resolution would leave the folder (an absolute link, a link
// climbing out with ".."); the kernel's EXDEV of a confined look-up. The
// failure carries EXDEV too.
inline constexpr Sentinel ErrEscapes{"path escapes from parent"};

// "op name: reason" for an errno, marked so errnoOf() finds it.
Error sysError(std::string_view op, std::string_view name, int err);

// The errno a failure of this layer carries; 0 when it carries none.
int errnoOf(const Error& e);

// The common questions callers ask of a failure.
bool isNotExist(const Error& e);    // ENOENT
bool isExist(const Error& e);       // EEXIST
bool isPermission(const Error& e);  // EACCES, EPERM
bool isNoSpace(const Error& e);     // ENOSPC, EDQUOT

// Go's text for an errno ("no such file or directory"), shared with the
// rest of the system.
using pelmora::errnoText;

}  // namespace pelmora::fsaccess
