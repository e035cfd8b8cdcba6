#include "internal/gateway/http/response_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal/gateway/http/date.h"

namespace pelmora::gateway::http {

namespace {

// sendfile has no MSG_NOSIGNAL: a client gone raises SIGPIPE in this
// thread, which would end the process. It is blocked while the file goes
// out, and one we caused is taken before the mask comes back.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockSigpipe() {
    if (raised_ && !wasPending_) {
      const timespec zero{};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  BlockSigpipe(const BlockSigpipe&) = delete;
  BlockSigpipe& operator=(const BlockSigpipe&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// The answer buffer of the last writer that finished on this thread: the
// next answer fills it again instead of allocating its own (an answer body
// of a few KiB is past what the allocator's per-thread cache keeps). At most
// one per thread, and no larger than an answer ever buffers.
thread_local std::string spareOut;

void takeSpare(std::string& out) {
  if (out.capacity() == 0 && spareOut.capacity() > 0) out.swap(spareOut);
}

void giveSpare(std::string& out) {
  if (out.capacity() > 2 * OutBuffer || out.capacity() <= spareOut.capacity()) return;
  out.clear();
  spareOut.swap(out);
}

// Likewise the fields of the last answer head sent on this thread: the next
// head is copied over them, into strings that already have their room.
thread_local Headers spareSent;

}  // namespace

void Http1Writer::writeHeader(int status) {
  if (status_ != 0) return;
  if (status >= 100 && status < 200) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  std::swap(sent_, spareSent);
  sent_ = hdr_;
}

IoResult Http1Writer::write(std::span<const char> data) {
  if (failed_) return {0, err_};
  if (status_ == 0) writeHeader(200);
  if (head_ || !bodyAllowed(status_)) {
    written_ += data.size();
    return {data.size(), {}};
  }
  size_t n = data.size();
  std::error_code over;
  if (auto cl = declaredLength(); cl >= 0 && written_ + n > static_cast<uint64_t>(cl)) {
    n = static_cast<size_t>(static_cast<uint64_t>(cl) - written_);
    over = std::make_error_code(std::errc::value_too_large);
  }
  std::span<const char> part = data.first(n);
  if (pending_.size() + part.size() <= OutBuffer) {
    takeSpare(pending_);
    pending_.append(part.data(), part.size());
  } else if (!sendOut(part, false)) {
    return {0, err_};
  }
  written_ += part.size();
  return {part.size(), over};
}

std::error_code Http1Writer::flush() {
  if (failed_) return err_;
  if (status_ == 0) writeHeader(200);
  if (!committed_ || !pending_.empty()) sendOut({}, false);
  return err_;
}

void Http1Writer::finish() {
  if (status_ == 0) writeHeader(200);
  if (failed_) return;
  if (!committed_ || !pending_.empty() || chunked_) sendOut({}, true);
  if (!head_ && bodyAllowed(status_) && declared_ >= 0 && written_ < static_cast<uint64_t>(declared_))
    keep_ = false;
  if (pending_.empty()) giveSpare(pending_);
  // Nothing reads the head once it is out.
  if (committed_ && sent_.fields().size() <= 32) std::swap(sent_, spareSent);
}

IoResult Http1Writer::writeFile(int fd, uint64_t offset, uint64_t length) {
  if (failed_) return {0, err_};
  if (status_ == 0) writeHeader(200);
  // A chunked body would need its chunk heads around the file's bytes, and a
  // HEAD or bodiless answer sends none: the caller's write covers those.
  if (head_ || !bodyAllowed(status_) || declaredLength() < 0)
    return {0, std::make_error_code(std::errc::operation_not_supported)};
  // Asked first: a wire that can't must not be handed the header.
  if (IoResult can = wire_.sendFile({}, fd, offset, 0); can.ec || length == 0) return can;
  uint64_t n = length;
  std::error_code over;
  if (written_ + n > static_cast<uint64_t>(declared_)) {
    n = static_cast<uint64_t>(declared_) - written_;
    over = std::make_error_code(std::errc::value_too_large);
  }
  if (n == 0) return {0, over};
  std::array<std::string_view, 2> pieces;
  size_t count = 0;
  std::string head;
  if (!committed_) {
    head = buildHeader(false);
    pieces[count++] = head;
    committed_ = true;
  }
  if (!pending_.empty()) pieces[count++] = pending_;
  IoResult r = wire_.sendFile(std::span<const std::string_view>(pieces.data(), count), fd, offset,
                              static_cast<size_t>(n));
  pending_.clear();
  if (r.ec == std::errc::operation_not_supported && r.n == 0) return r;
  written_ += r.n;
  if (r.ec) {
    failed_ = true;
    err_ = r.ec;
    return r;
  }
  if (r.n < n) return r;
  return {r.n, over};
}

IoResult sendFileTo(int sock, int fd, uint64_t offset, size_t length, std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& cut) {
  auto sysError = [] { return std::error_code(errno, std::generic_category()); };
  if (length == 0) return {};
  // sendfile has no per-call flag: without O_NONBLOCK a full window would
  // block past every deadline.
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0) return {0, sysError()};
  if (!(flags & O_NONBLOCK) && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return {0, sysError()};
  off_t at = static_cast<off_t>(offset);
  size_t sent = 0;
  BlockSigpipe guard;
  while (sent < length) {
    if (cut && cut()) return {sent, std::make_error_code(std::errc::operation_canceled)};
    ssize_t r = ::sendfile(sock, fd, &at, length - sent);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno == EPIPE) guard.raised();
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {sent, std::make_error_code(std::errc::timed_out)};
      pollfd p{.fd = sock, .events = POLLOUT, .revents = 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
      continue;
    }
    // A file system without splice support: the caller copies instead.
    if ((errno == EINVAL || errno == ENOSYS) && sent == 0)
      return {0, std::make_error_code(std::errc::operation_not_supported)};
    return {sent, sysError()};
  }
  return {sent, {}};
}

void Http1Writer::abort() {
  if (failed_) return;
  keep_ = false;
  if (status_ != 0) sendOut({}, false);
  failed_ = true;
  if (!err_) err_ = std::make_error_code(std::errc::connection_aborted);
}

void Http1Writer::internalError() {
  if (status_ != 0) {
    keep_ = false;
    return;
  }
  hdr_ = Headers();
  hdr_.set("Content-Type", "text/plain; charset=utf-8");
  writeHeader(500);
  writeString("500 Internal Server Error");
  keep_ = false;
}

int64_t Http1Writer::declaredLength() {
  if (!lengthKnown_) {
    lengthKnown_ = true;
    auto v = parseContentLength(sent_.get("Content-Length"));
    declared_ = v ? *v : -1;
  }
  return declared_;
}

std::string Http1Writer::buildHeader(bool final) {
  Headers& h = sent_;
  const bool bodyOK = bodyAllowed(status_);
  int64_t cl = declaredLength();
  if (!sent_.get("Content-Length").empty() && cl < 0) h.del("Content-Length");
  h.del("Transfer-Encoding");
  if (!bodyOK) {
    if (status_ != 304) h.del("Content-Length");
    declared_ = -1;
  } else if (cl < 0) {
    if (final && !head_) {
      declared_ = static_cast<int64_t>(pending_.size());
      h.set("Content-Length", std::to_string(declared_));
    } else if (final && head_ && written_ > 0) {
      h.set("Content-Length", std::to_string(written_));
    } else if (!head_) {
      if (req_.version >= 11) {
        chunked_ = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        keep_ = false;
      }
    }
  }
  if (!h.has("Date")) h.set("Date", httpDateNow());
  if (equalFold(h.get("Connection"), "close")) keep_ = false;
  if (wire_.stopping() || wire_.abandonsBody()) keep_ = false;
  if (!keep_)
    h.set("Connection", "close");
  else if (req_.version == 10)
    h.set("Connection", "keep-alive");

  // Sized once: the head is built without growing.
  const std::string_view reason = statusText(status_);
  size_t size = 9 + 4 + reason.size() + 2 + 2;
  for (const auto& f : h.fields()) size += f.name.size() + 2 + f.value.size() + 2;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& f : h.fields()) {
    if (!validFieldName(f.name)) continue;
    out += f.name;
    out += ": ";
    const size_t at = out.size();
    out += f.value;
    for (size_t i = at; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool Http1Writer::sendOut(std::span<const char> extra, bool final) {
  std::array<std::string_view, 6> pieces;
  size_t n = 0;
  std::string head;
  char chunkHead[24];
  if (!committed_) {
    head = buildHeader(final);
    pieces[n++] = head;
    committed_ = true;
  }
  const size_t bodyLen = pending_.size() + extra.size();
  if (bodyLen > 0) {
    if (chunked_) {
      int len = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", bodyLen);
      pieces[n++] = std::string_view(chunkHead, static_cast<size_t>(len));
    }
    if (!pending_.empty()) pieces[n++] = pending_;
    if (!extra.empty()) pieces[n++] = std::string_view(extra.data(), extra.size());
    if (chunked_) pieces[n++] = "\r\n";
  }
  if (final && chunked_) pieces[n++] = "0\r\n\r\n";
  if (n == 0) return true;
  auto ec = wire_.send(std::span<const std::string_view>(pieces.data(), n));
  pending_.clear();
  if (ec) {
    failed_ = true;
    err_ = ec;
    return false;
  }
  return true;
}

}  // namespace pelmora::gateway::http
