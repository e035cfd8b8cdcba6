// What the WebDAV handler may do on disk: seven operations, nothing else.
//
// The handler is written against FileSystem; the gateway binds it to the
// access's confined Space (SpaceFS), which resolves every name beneath the
// access's folder and refuses writes on a read-only access. Names are the
// handler's cleaned paths ("/a/b"). Nothing here hides the system's own
// ".pelmora-" names: on this protocol they are files like any other.
//
// Everything the handler builds on top (copying a tree, say) goes through
// these operations and the files they open, so it stays inside the same
// confinement; writing through a temporary file is the Space's own Write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/fsaccess/file.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/space.h"

namespace pelmora::gateway::webdav {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Status Mkdir(std::string_view name, mode_t mode) = 0;
  // open(2) flags; the open file is what the handler reads, writes or lists.
  virtual Result<fsaccess::File> OpenFile(std::string_view name, int flags, mode_t mode) = 0;
  // Never removes the folder of the access itself.
  virtual Status RemoveAll(std::string_view name) = 0;
  virtual Status Rename(std::string_view oldName, std::string_view newName) = 0;
  // Symbolic links followed, inside the folder.
  virtual Result<fsaccess::FileInfo> Stat(std::string_view name) = 0;
  // The whole content replaced at once (Space::Write, with its modes).
  virtual Result<int64_t> Write(std::string_view name, const fsaccess::Reader& reader,
                                const fsaccess::WriteOptions& opt) = 0;
  // The entries of a folder in the order the file system gives them.
  virtual Result<std::vector<fsaccess::DirEntry>> ReadDir(std::string_view name) = 0;
  // Whether path (or the nearest folder above it that exists) lies in the
  // folder, links on both ways followed (fsaccess::liesWithin).
  virtual Result<bool> LiesWithin(std::string_view folder, std::string_view path) = 0;
};

// The adapter onto an open Space (davFS). The Space must outlive it.
class SpaceFS final : public FileSystem {
 public:
  explicit SpaceFS(const fsaccess::Space& space) : space_(space) {}
  Status Mkdir(std::string_view name, mode_t mode) override { return space_.Mkdir(name, mode); }
  Result<fsaccess::File> OpenFile(std::string_view name, int flags, mode_t mode) override {
    return space_.OpenFile(name, flags, mode);
  }
  Status RemoveAll(std::string_view name) override { return space_.RemoveAll(name); }
  Status Rename(std::string_view oldName, std::string_view newName) override {
    return space_.Rename(oldName, newName);
  }
  Result<fsaccess::FileInfo> Stat(std::string_view name) override { return space_.Stat(name); }
  Result<int64_t> Write(std::string_view name, const fsaccess::Reader& reader,
                        const fsaccess::WriteOptions& opt) override {
    return space_.Write(name, reader, opt);
  }
  Result<std::vector<fsaccess::DirEntry>> ReadDir(std::string_view name) override { return space_.ReadDir(name); }
  Result<bool> LiesWithin(std::string_view folder, std::string_view path) override {
    return fsaccess::liesWithin(space_, folder, path);
  }

 private:
  const fsaccess::Space& space_;
};

}  // namespace pelmora::gateway::webdav
