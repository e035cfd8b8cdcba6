// Reading a whole small file (a certificate, a key, a settings file, a
// /proc table) in one call, and replacing one whole.
//
// A failure keeps the errno of the step that failed, so a caller can tell
// "not there" (ENOENT, often a normal state) from "there but unreadable",
// and its text reads like Go's ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <utility>

#include "core/error.h"
#include "core/fd.h"

namespace pelmora {

// strerror as the system's messages write it: a lower-case first letter,
// as Go's have it ("no such file or directory"), unless the text starts with
// an acronym.
std::string errnoText(int err);

// A failed system call as an error: "<step>: <errnoText>", the step naming
// the call and what it was made on ("open /x", "lock /etc/samba").
Error errnoError(std::string_view step, int err);

struct FileError {
  int err = 0;          // the errno of the failed step (EFBIG past the limit)
  std::string message;  // "open /x: no such file or directory"
  std::string step{};   // "open", "write", "rename", ...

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
// did not exist gets newMode (and root's or the caller's owner). A caller
// whose file must have one mode and owner whatever stood there before turns
// keepMode or keepOwner off: newMode, or the caller's owner, then holds for
// every write. A path that names a symbolic link replaces the link itself,
// never its target, unless followLink is set.
//
// followLink is for the few configuration files an operator may keep as a
// link (the installer's smb.conf and panel sites): the file the link leads
// to is replaced (the new bytes written beside that file and renamed over
// it, with its mode and owner) and the link stays. A dangling link, or one
// that leads to anything but a regular file, is refused naming the path.
// Every other caller leaves it off: a link where a certificate, a cron file
// or a key list belongs is never written through.
struct ReplaceOptions {
  mode_t newMode = 0644;
  bool keepMode = true;
  bool keepOwner = true;
  bool followLink = false;
};
std::expected<void, FileError> replaceFile(const std::string& path, std::string_view bytes,
                                           ReplaceOptions opts = {});

// Puts a symbolic link to target at path: made beside it under a new name
// and renamed over what stands there (a file, or a link itself, never a
// link's target), so the path names the old entry or the new link, never
// nothing. A failure leaves the old entry as it was and nothing beside it.
std::expected<void, FileError> replaceWithLink(const std::string& path, const std::string& target);

// The file a path that is a symbolic link leads to, through every link on
// the way (its real path), which must be a regular file; a path that is no
// link (a file, or nothing yet) is answered as it is. Failures name the
// path: "follow /x: no such file or directory" for a dangling link, "follow
// /x: leads to /y, which is not a regular file".
std::expected<std::string, FileError> linkedFile(const std::string& path);

// replaceFile in two steps, for a file that must be tried before it takes
// the old one's place (a ruleset a program loads first, say): stageFile
// writes and syncs the temporary file beside path, with the mode and owner
// replaceFile would give; commit() renames it over path. A staged file that
// is dropped without a commit is removed, so a refused or failed try leaves
// the old file as it was and nothing beside it.
class StagedFile {
 public:
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Where the new bytes are until the commit.
  const std::string& tempPath() const { return tmp_; }
  // Renames the temporary over the target; once only. A failed rename
  // removes the temporary too.
  std::expected<void, FileError> commit();

 private:
  friend std::expected<StagedFile, FileError> stageFile(const std::string&, std::string_view, ReplaceOptions);
  StagedFile(std::string target, std::string dir, std::string tmp)
      : target_(std::move(target)), dir_(std::move(dir)), tmp_(std::move(tmp)) {}
  std::string target_, dir_, tmp_;
};
std::expected<StagedFile, FileError> stageFile(const std::string& path, std::string_view bytes,
                                               ReplaceOptions opts = {});

// How long taking a lock waits while another holder has it: until it is
// free, not at all, or up to a bound (tried again every poll until then),
// so a holder stuck elsewhere never keeps the next caller for ever.
struct LockWait {
  enum class Kind { Forever, Once, Bounded };
  Kind kind = Kind::Forever;
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds poll{20};

  static LockWait forever() { return {}; }
  static LockWait once() { return {.kind = Kind::Once}; }
  static LockWait upTo(std::chrono::milliseconds bound,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    return {.kind = Kind::Bounded, .bound = bound, .poll = poll};
  }
};

// Why a lock was not taken: the open failed, the flock failed, or another
// holder still had it when the wait ended (err is EWOULDBLOCK then). Each
// caller words its own message for a lock still held.
struct LockFailure {
  enum class Step { Open, Lock, Held };
  Step step = Step::Open;
  int err = 0;

  // "open <path>: <cause>", or "lock <path>: <cause>" past the open.
  Error error(const std::string& path) const {
    return errnoError((step == Step::Open ? "open " : "lock ") + path, err);
  }
};

// An exclusive flock on the file at path (made 0600 when missing; a link
// there is refused), held while the descriptor lives: closing it releases
// the lock.
std::expected<Fd, LockFailure> lockFile(const std::string& path, LockWait wait);
// The same on a folder that stands, for a lock that adds no file beside
// what it guards.
std::expected<Fd, LockFailure> lockFolder(const std::string& path, LockWait wait);

// Appends one line (the caller's bytes, line feed included) to a log file in
// one write, so appends of separate openings never interleave inside a line;
// a missing file is made with `mode` whatever the umask says. Writes nothing
// for an empty path, and loses the line silently when the file cannot be
// opened or written: what a log records never decides a command's outcome.
void appendLogLine(const std::string& path, std::string_view line, mode_t mode = 0640);

}  // namespace pelmora
