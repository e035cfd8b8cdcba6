// gzip streams over a file descriptor, for the dumps: a writer that
// compresses as the dump tool's output arrives, and a reader that checks as
// it decompresses (each member's CRC-32 and length), so that a file whose
// end is missing or damaged is told apart from a whole one.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelmora::dbbackup {

// The reader's failure before a whole gzip header was read: the file is
// no gzip file at all (as opposed to one cut or damaged later).
inline constexpr Sentinel ErrNotGzip{"not a gzip stream"};

class GzipWriter {
 public:
  // Default compression level; fd stays the caller's.
  explicit GzipWriter(int fd);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view data);
  // Writes the rest and the trailer; once only.
  Status finish();

 private:
  Status drain(int flush);
  int fd_;
  z_stream z_{};
  bool ready_ = false;
  std::string out_;
};

class GzipReader {
 public:
  // Reads fd from where it stands; fd stays the caller's.
  explicit GzipReader(int fd);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to `room` decompressed bytes; 0 only at the end of the last member,
  // its checksum and length verified. A file that ends early, a damaged
  // member or bytes after the last member are failures; before the first
  // header is whole the failure is also ErrNotGzip.
  Result<std::size_t> read(char* buf, std::size_t room);

 private:
  Status fill();
  Status restart();
  int fd_;
  z_stream z_{};
  gz_header head_{};
  bool ready_ = false;
  bool eof_ = false;      // the file has no more bytes
  bool ended_ = false;    // the last member ended with its trailer
  bool memberEnd_ = false;  // a member ended; another may follow
  bool firstHeader_ = true;
  std::string in_;
};

// Reads the whole stream through the decompressor and checks it; the
// decompressed length on success.
Result<std::uint64_t> VerifyGzip(int fd);

}  // namespace pelmora::dbbackup
