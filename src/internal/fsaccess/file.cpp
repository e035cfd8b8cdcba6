/*
 * Wraps the plain descriptor calls so that a failure becomes a sysError with the step, the file's
 * name and the errno, which errnoOf() can give back. Reads return after one successful call and
 * may be short, while writes loop until all the data is out. read, write and seek share the
 * descriptor's file position; readAt and writeAt leave it alone.
 */
#include "internal/fsaccess/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsaccess/errors.h"

namespace pelmora::fsaccess {

FileInfo FileInfo::from(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = st.st_mtim;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.ino = st.st_ino;
  fi.dev = st.st_dev;
  fi.nlink = st.st_nlink;
  return fi;
}

// Closes the descriptor held so far, then takes o's and leaves -1 there so that only one of the
// two closes it. Without the check, assigning a File to itself would close the descriptor it
// keeps.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    opened_ = o.opened_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    return fail(sysError("read", name_, errno));
  }
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, offset);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    return fail(sysError("read", name_, errno));
  }
}

Result<size_t> File::write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd_, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", name_, errno));
    }
    done += size_t(w);
  }
  return done;
}

Result<size_t> File::writeAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // After a short write the rest goes on behind it: 10 bytes at offset 100 of which 4 were taken
    // leave 6 for offset 104.
    ssize_t w = ::pwrite(fd_, data.data() + done, data.size() - done, offset + int64_t(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", name_, errno));
    }
    done += size_t(w);
  }
  return done;
}

Result<int64_t> File::seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return fail(sysError("seek", name_, errno));
  return int64_t(r);
}

Result<FileInfo> File::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(sysError("stat", name_, errno));
  // "a/b.txt" gives "b.txt"; a name without a slash stays whole.
  std::string base = name_;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  return FileInfo::from(base, st);
}

Status File::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return fail(sysError("truncate", name_, errno));
  return ok();
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(sysError("sync", name_, errno));
  return ok();
}

Status File::close() {
  if (fd_ < 0) return fail(sysError("close", name_, EBADF));
  int fd = fd_;
  // Cleared before the call, so the destructor can't close the same number again after it was
  // given to another file. A second close() gets EBADF.
  fd_ = -1;
  // Linux frees the descriptor even when close reports an error: never retry.
  if (::close(fd) != 0) return fail(sysError("close", name_, errno));
  return ok();
}

}  // namespace pelmora::fsaccess
