/*
 * Reads, replaces, links, locks and appends to files through direct system calls, turning a failed
 * call into a value that holds its errno. Replacing runs through stageFile, which picks the real
 * target, writes and syncs a temporary beside it, and hands it to a StagedFile; commit() then
 * renames it into place. A non-empty tmp_ is the one sign that a temporary still needs removing,
 * so moves and commit() clear it. Both lock functions differ only in how they open the path and
 * share one waiting loop.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/fd.h"

namespace pelmora {

namespace {

// Takes errno as an argument, so its value is read before the string building here, which may
// change it.
std::unexpected<FileError> failure(const char* step, const std::string& path, int err) {
  return std::unexpected(FileError{err, std::string(step) + " " + path + ": " + errnoText(err), step});
}

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lowers the first letter only when the second is not a capital too: "Is a directory" becomes
  // "is a directory", while a text opening with two capitals stays as it is.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error errnoError(std::string_view step, int err) {
  std::string msg(step);
  msg += ": ";
  msg += errnoText(err);
  return Error(std::move(msg));
}

std::expected<std::string, FileError> readWholeFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failure("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path, errno);
    if (n == 0) return out;
    // out.size() never exceeds maxBytes, so the subtraction cannot wrap, whereas adding n to the
    // size could with the default limit. With maxBytes 39999 and a 40000-byte file, full reads of
    // 16384 leave 7231 allowed, and the last 7232 bytes give EFBIG.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return failure("read", path, EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, FileError> linkedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return failure("stat", path, errno);
  }
  if (!S_ISLNK(st.st_mode)) return path;
  // With a null buffer realpath allocates the result, which must be freed. It fails with ENOENT on
  // a dangling link and ELOOP on a loop.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return failure("follow", path, errno);
  std::string target(real);
  ::free(real);
  if (::stat(target.c_str(), &st) != 0) return failure("follow", path, errno);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                                     "follow " + path + ": leads to " + target + ", which is not a regular file",
                                     "follow"});
  return target;
}

std::expected<StagedFile, FileError> stageFile(const std::string& given, std::string_view bytes, ReplaceOptions opts) {
  std::string path = given;
  if (opts.followLink) {
    auto target = linkedFile(given);
    if (!target) return std::unexpected(std::move(target.error()));
    path = std::move(*target);
  }
  const std::size_t slash = path.rfind('/');
  // "x" gives "." and "x", "/x" gives "/" and "x", "a/b" gives "a" and "b". The temporary must
  // share the target's folder because rename cannot cross file systems.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  mode_t mode = opts.newMode & 07777;
  bool keepOwner = false;
  struct stat old {};
  // lstat, not stat: a link standing at path is not a regular file, so the new file takes newMode
  // and the caller's owner, not those of the link's target.
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISREG(old.st_mode)) {
      if (opts.keepMode) mode = old.st_mode & 07777;
      keepOwner = opts.keepOwner;
    }
  } else if (errno != ENOENT) {
    return failure("stat", path, errno);
  }

  std::string tmp = (dir == "/" ? std::string() : dir) + "/." + base + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return failure("create", tmp, errno);
  // The errno argument is evaluated before unlink runs, so the cause reported is that of the
  // failed step.
  auto undo = [&](const char* step, int err) {
    ::unlink(tmp.c_str());
    return failure(step, tmp, err);
  };
  // keepOwner is set only once lstat has filled old from a regular file, so the ids here are real.
  if (keepOwner && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return undo("chown", errno);
  // After the chown, which clears set-id bits.
  if (::fchmod(fd.get(), mode) != 0) return undo("chmod", errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo("write", errno);
    // A write that makes no progress would otherwise loop for ever.
    if (n == 0) return undo("write", EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before any rename, so that a crash cannot leave the target's name on bytes that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return undo("sync", errno);
  // release() gives up ownership first, so the destructor does not close the same number again.
  if (::close(fd.release()) != 0) return undo("close", errno);
  return StagedFile(path, dir, std::move(tmp));
}

// A moved-from string has no guaranteed value; exchange forces it empty, or the source's
// destructor could unlink the file now owned here.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)), dir_(std::move(o.dir_)), tmp_(std::exchange(o.tmp_, std::string())) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    target_ = std::move(o.target_);
    dir_ = std::move(o.dir_);
    tmp_ = std::exchange(o.tmp_, std::string());
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

std::expected<void, FileError> StagedFile::commit() {
  if (tmp_.empty()) return failure("rename", target_, EINVAL);
  // Cleared before the rename, so neither a second commit nor the destructor acts on this name
  // again.
  const std::string tmp = std::exchange(tmp_, std::string());
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure("rename", tmp, err);
  }
  // The rename itself is kept across a crash only once the folder is synced.
  Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

std::expected<void, FileError> replaceWithLink(const std::string& path, const std::string& target) {
  // A symbolic link has no mkstemp: the temporary name is reserved as an
  // empty file, then the link takes its place.
  std::string tmp = path + ".link-XXXXXX";
  const std::size_t slash = tmp.rfind('/');
  // "/a/site" becomes "/a/.site.link-XXXXXX"; the X's stay last, as mkostemp requires.
  tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return failure("create", tmp, errno);
  fd.reset();
  // symlink fails with EEXIST on a name that exists, so the placeholder has to go first.
  if (::unlink(tmp.c_str()) != 0) return failure("remove", tmp, errno);
  // Whatever holds the name after a failed symlink is not ours to remove.
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return failure("symlink", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure("rename", tmp, err);
  }
  return {};
}

std::expected<void, FileError> replaceFile(const std::string& path, std::string_view bytes, ReplaceOptions opts) {
  auto staged = stageFile(path, bytes, opts);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

namespace {

std::expected<Fd, LockFailure> flockHeld(Fd fd, LockWait wait) {
  // errno is still the caller's open here; a call placed between the two could overwrite it.
  if (!fd) return std::unexpected(LockFailure{LockFailure::Step::Open, errno});
  const auto deadline = std::chrono::steady_clock::now() + wait.bound;
  // flock has no timeout, so a bounded wait is made of non-blocking tries with sleeps between
  // them.
  const int how = wait.kind == LockWait::Kind::Forever ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd.get(), how) != 0) {
    const int err = errno;
    if (wait.kind == LockWait::Kind::Forever) {
      if (err == EINTR) continue;
      return std::unexpected(LockFailure{LockFailure::Step::Lock, err});
    }
    if (wait.kind == LockWait::Kind::Once) {
      if (err == EWOULDBLOCK) return std::unexpected(LockFailure{LockFailure::Step::Held, err});
      return std::unexpected(LockFailure{LockFailure::Step::Lock, err});
    }
    if (err != EWOULDBLOCK && err != EINTR) return std::unexpected(LockFailure{LockFailure::Step::Lock, err});
    // Checked after a try, so even a zero bound makes one attempt. With a bound of 60 ms and a
    // poll of 10 ms it retries about every 10 ms and gives up at the first failed try at or past
    // 60.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(LockFailure{LockFailure::Step::Held, EWOULDBLOCK});
    std::this_thread::sleep_for(wait.poll);
  }
  return fd;
}

}  // namespace

std::expected<Fd, LockFailure> lockFile(const std::string& path, LockWait wait) {
  // O_CLOEXEC matters for the lock itself: a program started with a copy of the descriptor would
  // keep the lock after this one closes it.
  return flockHeld(Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600)), wait);
}

std::expected<Fd, LockFailure> lockFolder(const std::string& path, LockWait wait) {
  return flockHeld(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), wait);
}

void appendLogLine(const std::string& path, std::string_view line, mode_t mode) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL proves this call made the file, so fchmod never alters the mode of an existing log.
    // EEXIST means another writer created it in between, and a plain open then serves.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) (void)::fchmod(fd, mode);
    else if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return;
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace pelmora
