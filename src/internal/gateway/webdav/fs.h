// What the WebDAV handler may do on disk: five operations, nothing else.
//
// The handler is written against FileSystem; the gateway binds it to the
// access's confined Space (SpaceFS), which resolves every name beneath the
// access's folder and refuses writes on a read-only access. Names are the
// handler's cleaned paths ("/a/b"). Nothing here hides the system's own
// ".pelmora-" names: on this protocol they are files like any other.
//
// Everything the handler builds on top (listing a folder, writing a file
// through a temporary one, copying a tree) goes through these operations and
// the files they open, so it stays inside the same confinement.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/fsaccess/file.h"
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

 private:
  const fsaccess::Space& space_;
};

// One entry of a folder as the folder itself records it (a link is a link).
struct Entry {
  std::string name;
  bool dir = false;
  bool link = false;
};

// The entries of a folder opened through OpenFile, "." and ".." left out,
// sorted by name.
Result<std::vector<Entry>> readDir(const fsaccess::File& dir);

// "/a/b" + "c" = "/a/b/c"; "/" + "c" = "/c".
std::string joinPath(std::string_view dir, std::string_view name);
// The last segment of a path ("" for "/").
std::string baseName(std::string_view path);

// Where writeFile takes its bytes from: up to n bytes into buf, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes the bytes into a ".pelmora-tmp-<16 hex>" file beside path, gives it
// mode, and renames it over path once the source has ended; path is never
// left with part of the content. On failure the temporary file is removed.
// Returns the bytes written.
Result<int64_t> writeFile(FileSystem& fs, const std::string& path, const ByteSource& source, mode_t mode);

}  // namespace pelmora::gateway::webdav
