// What every system-configuration step of `db migrate` does with the host's
// files and services: generated files written only when their bytes differ,
// in-place edits of the installer's files with an undo record each, the
// service's own check with the edits put back when it fails, and the one
// reload when it passes. Every step is best effort: these helpers answer
// booleans and optionals, never errors to report.
//
// Every write, generated or edited, goes through core's replaceFile: the new
// bytes are written beside the file and renamed over it, with the file's
// mode and owner, so a write that fails midway (a full disk) leaves the old
// file whole, and a service never reads a torn site, pool or smb.conf.
//
// A step's shape:
//
//   sysmigrate::Edits edits;
//   auto raw = readWholeFile(site);              // skip the site on failure
//   Edited e = withSomething(*raw);
//   if (e.changed && edits.edit(site, *raw, e.text) && !passes(run, NginxTest))
//     edits.restoreAll();                        // nothing reloaded
//   else if (!edits.empty()) runQuietly(run, NginxReload);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runner/runner.h"

namespace pelmora::sysmigrate {

// A text transformation's answer: the new text and whether it differs.
struct Edited {
  std::string text;
  bool changed = false;
};

// What an edit does at a path that is a symbolic link. The installer's
// smb.conf and panel sites are the operator's to keep as links (root's files
// in root's folders): their edits and undos go to the file the link leads to
// (core's replaceFile with followLink) and the link stays; a dangling link,
// or one to anything but a regular file, is refused. Every other file an
// edit touches keeps the plain rule: a link there is replaced by a file.
enum class AtLink { replace, follow };

// The undo record of one in-place edit: the file's bytes and permission bits
// as they were before it, and whether the edit went through a link.
struct Saved {
  std::string path;
  std::string raw;
  mode_t mode = 0;
  AtLink at = AtLink::replace;
};

// The bytes of a file an edit may reach through a link (AtLink::follow):
// nothing when the path, or the file its link leads to, is no regular file,
// so a link to a folder or a pipe is refused before a read could wait on it.
std::optional<std::string> readLinkable(const std::string& path);

// Reads the file; when its bytes equal content, writes nothing and answers
// false. Otherwise replaces it whole: a new file gets mode, an existing one
// keeps its own mode and owner. Answers whether the write succeeded.
bool writeIfChanged(const std::string& path, std::string_view content, mode_t mode);

// The lowest nine bits of the file's mode (links followed), or nothing when
// it cannot be read.
std::optional<mode_t> permBits(const std::string& path);

// Writes text over the file that held raw, with the file's permission bits,
// and answers its undo record; nothing when the mode cannot be read (the file
// is then left alone) or the write failed.
std::optional<Saved> editInPlace(const std::string& path, const std::string& raw, std::string_view text,
                                 AtLink at = AtLink::replace);

// Puts the recorded bytes and mode back; answers whether it did.
bool restore(const Saved& saved);

// The undo records of one step, put back together when its check fails.
class Edits {
 public:
  // editInPlace, keeping the record; answers whether the file was written.
  bool edit(const std::string& path, const std::string& raw, std::string_view text, AtLink at = AtLink::replace);
  // Every recorded file back, in the order they were edited.
  void restoreAll() const;
  bool empty() const { return saved_.empty(); }
  const std::vector<Saved>& saved() const { return saved_; }

 private:
  std::vector<Saved> saved_;
};

// The services' checks and reloads. The argument vectors are the host's;
// a layout may name others.
using Argv = std::vector<std::string>;
inline const Argv NginxTest = {"nginx", "-t"};
inline const Argv NginxReload = {"systemctl", "reload", "nginx"};
inline const Argv SambaTest = {"testparm", "-s"};
inline const Argv SambaReload = {"smbcontrol", "smbd", "reload-config"};

// Runs the program (argument list, no shell) and answers whether it ran and
// exited 0; its output is ignored.
bool passes(runner::Runner& run, const Argv& argv, std::chrono::milliseconds timeout = std::chrono::minutes(2));
// The same, for a program whose outcome nobody looks at (a reload).
void runQuietly(runner::Runner& run, const Argv& argv, std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The text cut after each LF: joining the pieces gives the text back, a last
// line without LF included.
std::vector<std::string_view> splitLines(std::string_view text);

// The text without its surrounding blanks, tabs, CR and LF.
std::string_view trimBlank(std::string_view s);

// Paths matching a shell pattern, level by level, each folder's matches in
// byte order ('*' matching names that begin with a dot too); folders that
// cannot be read match nothing.
std::vector<std::string> globPaths(const std::string& pattern);

// The one exclusive lock held around the steps of a `db migrate`, so two runs
// never edit the same files side by side: an flock on a file outside /etc,
// waited for at most `wait`. Released when the object goes.
class HostLock {
 public:
  static std::optional<HostLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);
  HostLock(HostLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HostLock& operator=(HostLock&&) = delete;
  HostLock(const HostLock&) = delete;
  ~HostLock();

 private:
  explicit HostLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pelmora::sysmigrate
