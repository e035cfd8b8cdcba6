/*
 * Compresses to and decompresses from a file descriptor with zlib, holding only fixed-size
 * buffers. The writer pushes each piece of input through drain, which passes full or partial
 * output to the descriptor; without finish the stream has no trailer. The reader refills its input
 * through fill, lets inflate check each member's trailer, and goes on through restart if more
 * bytes follow. Its flags carry that state from one read call to the next, and VerifyGzip is
 * simply a read to the end that drops the data.
 */
#include "internal/dbbackup/gzip.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/file.h"

namespace pelmora::dbbackup {

namespace {

constexpr std::size_t kBuf = 128 * 1024;

// write may take only part of the buffer, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
Status writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + errnoText(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

// zlib leaves msg null for some codes, so the number stands in.
std::string zText(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

GzipWriter::GzipWriter(int fd) : fd_(fd), out_(kBuf, '\0') {
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  ready_ = ::deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ready_) ::deflateEnd(&z_);
}

Status GzipWriter::drain(int flush) {
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    int rc = ::deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return fail("gzip: " + zText(z_, rc));
    if (auto st = writeAll(fd_, out_.data(), out_.size() - z_.avail_out); !st) return st;
    // Without Z_FINISH, room left in the output means deflate has used all its input; a full
    // buffer may hide more. When finishing, only Z_STREAM_END shows that the trailer is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return ok();
  }
}

Status GzipWriter::write(std::string_view data) {
  if (!ready_) return fail("gzip: the compressor could not be set up");
  while (!data.empty()) {
    // zlib counts in uInt. With 32 bits, 5 GiB go in as 4294967295 bytes and then 1073741825.
    const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(n);
    if (auto st = drain(Z_NO_FLUSH); !st) return st;
    data.remove_prefix(n);
  }
  return ok();
}

Status GzipWriter::finish() {
  if (!ready_) return fail("gzip: the compressor could not be set up");
  z_.next_in = nullptr;
  z_.avail_in = 0;
  return drain(Z_FINISH);
}

GzipReader::GzipReader(int fd) : fd_(fd), in_(kBuf, '\0') {
  ready_ = ::inflateInit2(&z_, 15 + 16) == Z_OK && ::inflateGetHeader(&z_, &head_) == Z_OK;
}

GzipReader::~GzipReader() {
  if (ready_) ::inflateEnd(&z_);
}

Status GzipReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, in_.data(), in_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read: " + errnoText(errno));
    }
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(n);
    if (n == 0) eof_ = true;
    return ok();
  }
}

Status GzipReader::restart() {
  // Keeps the unread input: the next member begins there.
  if (::inflateReset(&z_) != Z_OK) return fail("gzip: the decompressor could not be reset");
  // inflateReset also drops the request for the header, so it is made again; head_.done then
  // speaks of the new member.
  head_ = {};
  if (::inflateGetHeader(&z_, &head_) != Z_OK) return fail("gzip: the decompressor could not be reset");
  return ok();
}

Result<std::size_t> GzipReader::read(char* buf, std::size_t room) {
  if (!ready_) return fail("gzip: the decompressor could not be set up");
  if (ended_ || room == 0) return 0;
  room = std::min<std::size_t>(room, std::numeric_limits<uInt>::max());
  z_.next_out = reinterpret_cast<Bytef*>(buf);
  z_.avail_out = static_cast<uInt>(room);
  auto failure = [&](std::string cause) -> Result<std::size_t> {
    Error e(std::move(cause));
    // done becomes 1 once a header is whole. Only the first member's header decides whether this
    // is a gzip file at all.
    if (firstHeader_ && head_.done != 1) e.mark(ErrNotGzip);
    return fail(std::move(e));
  };
  // Returns as soon as some output exists, so a short count does not mean the end. A member that
  // ends without output keeps the loop running, since 0 is reserved for the end of the file.
  while (z_.avail_out == room) {
    if (memberEnd_) {
      // Another member may follow (as gzip writes concatenated files);
      // the end of the file is the end of the stream.
      if (z_.avail_in == 0)
        if (auto st = fill(); !st) return fail(std::move(st.error()));
      if (z_.avail_in == 0) {
        ended_ = true;
        return 0;
      }
      if (auto st = restart(); !st) return fail(std::move(st.error()));
      memberEnd_ = false;
    }
    if (z_.avail_in == 0 && !eof_)
      if (auto st = fill(); !st) return fail(std::move(st.error()));
    const uInt before = z_.avail_in;
    int rc = ::inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      memberEnd_ = true;
      firstHeader_ = false;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // Progress is input used or output made, and either is reason enough to go round again.
      if (z_.avail_in != before || z_.avail_out != room) continue;
      // No progress: more input is needed, and there may be none.
      if (z_.avail_in == 0 && eof_) return failure("unexpected end of file");
      if (z_.avail_in == 0) continue;
      return failure("gzip: " + zText(z_, rc));
    }
    if (!firstHeader_ && head_.done != 1) return failure("bytes after the end of the gzip stream");
    return failure(zText(z_, rc));
  }
  return room - z_.avail_out;
}

// Leaves the descriptor's offset at the end of the file, so a caller has to rewind before reading
// it again.
Result<std::uint64_t> VerifyGzip(int fd) {
  GzipReader r(fd);
  std::string buf(kBuf, '\0');
  std::uint64_t total = 0;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return total;
    total += *n;
  }
}

}  // namespace pelmora::dbbackup
