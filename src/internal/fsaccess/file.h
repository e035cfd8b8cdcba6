// What a Space hands out: open files, file information and folder entries.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelmora::fsaccess {

// Information about one file, as stat(2) gives it.
struct FileInfo {
  std::string name;  // last part of the name looked at ("." for the folder itself)
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits
  struct timespec mtime {};
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  nlink_t nlink = 0;

  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  mode_t perm() const { return mode & 07777; }
  // Modification time in nanoseconds since the Unix epoch.
  int64_t mtimeNanos() const { return int64_t(mtime.tv_sec) * 1000000000 + mtime.tv_nsec; }

  static FileInfo from(std::string name, const struct stat& st);
};

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFMT bits of the entry itself (a link is a link)
  // The entry's own information (a link is not followed); nullopt when it
  // could not be read, for example because the entry went away meanwhile.
  std::optional<FileInfo> info;

  bool isDir() const { return S_ISDIR(type); }
  bool isRegular() const { return S_ISREG(type); }
  bool isSymlink() const { return S_ISLNK(type); }
};

// An entry as Space::ForEachEntry hands it, valid during the call only.
struct DirEntryView {
  std::string_view name;
  mode_t type = 0;  // S_IFMT bits of the entry itself (a link is a link); 0 when unknown
  // The entry's own information (a link is not followed) when it was asked
  // for and could be read.
  const struct stat* info = nullptr;
};

// An open file (or folder). Owns its descriptor; move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(int fd, std::string name, const struct stat& opened) : fd_(fd), name_(std::move(name)), opened_(opened) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), opened_(o.opened_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // The cleaned name the file was opened by.
  const std::string& name() const { return name_; }

  // Up to n bytes; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n);
  Result<size_t> readAt(char* buf, size_t n, int64_t offset);
  // Writes all of data (or fails).
  Result<size_t> write(std::string_view data);
  Result<size_t> writeAt(std::string_view data, int64_t offset);
  Result<int64_t> seek(int64_t offset, int whence);
  Result<FileInfo> stat() const;
  // What fstat gave as the Space opened the file, which it needed to check
  // the type anyway (a reader serving the file at once needs no second
  // call); nothing for a file opened otherwise. A file changed since
  // (written, or by anyone else) may differ: stat() asks again.
  const std::optional<struct stat>& openedStat() const { return opened_; }
  Status truncate(int64_t size);
  Status sync();
  Status close();

 private:
  int fd_ = -1;
  std::string name_;
  std::optional<struct stat> opened_;
};

}  // namespace pelmora::fsaccess
