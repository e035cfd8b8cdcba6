#include "internal/net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmora::net {

namespace {

// OpenSSL's record buffer with read-ahead: one recv takes up to this much,
// several records of a body streaming in, where reading each record's
// header and then its body would cost two calls per record.
constexpr size_t kReadBuffer = 65536;

}  // namespace

// The BIO over the connection's socket; its data is the stream.
struct TlsBio {
  static TlsStream* stream(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    int r = stream(b)->bioWrite(in, len);
    if (r == TlsStream::kWouldBlock) {
      BIO_set_retry_write(b);
      return -1;
    }
    return r;
  }

  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    int r = stream(b)->bioRead(out, len);
    if (r == TlsStream::kWouldBlock) {
      BIO_set_retry_read(b);
      return -1;
    }
    return r;
  }

  static long ctrl(BIO*, int cmd, long, void*) {
    // Every byte is on the socket once write returns: nothing to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int destroy(BIO*) { return 1; }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gateway socket");
      if (made) {
        BIO_meth_set_write(made, write);
        BIO_meth_set_read(made, read);
        BIO_meth_set_ctrl(made, ctrl);
        BIO_meth_set_create(made, create);
        BIO_meth_set_destroy(made, destroy);
      }
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(TimedTcp& tcp, asio::ssl::context& ctx) : tcp_(tcp) {
  BIO_METHOD* m = TlsBio::method();
  if (!m) return;
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) return;
  BIO* bio = BIO_new(m);
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadBuffer);
  // Idle connections hold no record buffers, whatever the context says.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

int TlsStream::bioRead(char* out, int len) {
  const int fd = socket().native_handle();
  if (fd < 0) {
    sysError_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t r = ::recv(fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
    if (r > 0) {
      drained_ = r < len;
      return static_cast<int>(r);
    }
    if (r == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    sysError_ = errno;
    return -1;
  }
}

int TlsStream::bioWrite(const char* in, int len) {
  const int fd = socket().native_handle();
  if (fd < 0) {
    sysError_ = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t r = ::send(fd, in, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    sysError_ = errno;
    return -1;
  }
}

void TlsStream::begin() {
  ERR_clear_error();
  sysError_ = 0;
}

beast::error_code TlsStream::failure(int r, Want& want) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      want = Want::read;
      return {};
    case SSL_ERROR_WANT_WRITE:
      want = Want::write;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      if (sysError_) return {sysError_, asio::error::get_system_category()};
      if (eof_) return asio::ssl::error::stream_truncated;
      return asio::ssl::error::unspecified_system_error;
    case SSL_ERROR_SSL: {
      broken_ = true;
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
      if (sysError_) return {sysError_, asio::error::get_system_category()};
      return {static_cast<int>(err), asio::error::get_ssl_category()};
    }
    default:
      broken_ = true;
      return asio::ssl::error::unspecified_system_error;
  }
}

bool TlsStream::more(ReadCursor& c, Want& want, beast::error_code& ec) {
  if (deferred_) {
    ec = std::exchange(deferred_, {});
    return true;
  }
  // Every record that is there at once: the caller gets them in one go.
  drained_ = false;
  while (!c.done()) {
    asio::mutable_buffer& b = c.bufs[c.index];
    size_t n = 0;
    begin();
    if (SSL_read_ex(ssl_, static_cast<char*>(b.data()) + c.offset, b.size() - c.offset, &n) == 1) {
      c.offset += n;
      c.total += n;
      if (c.offset == b.size()) {
        ++c.index;
        c.offset = 0;
      }
      // The last recv took less than it could: the socket had nothing
      // more, and asking again now would only come back empty (a request
      // head is mostly one record).
      if (drained_ && SSL_has_pending(ssl_) == 0) return true;
      continue;
    }
    Want w = Want::nothing;
    beast::error_code e = failure(0, w);
    if (w != Want::nothing) {
      if (c.total > 0) return true;
      want = w;
      return false;
    }
    if (c.total > 0) {
      deferred_ = e;
    } else {
      ec = e;
    }
    return true;
  }
  return true;
}

bool TlsStream::more(WriteCursor& c, Want& want, beast::error_code& ec) {
  for (;;) {
    if (!c.piece) {
      if (c.done()) return true;
      const asio::const_buffer& b = c.bufs[c.index];
      const size_t left = b.size() - c.offset;
      const char* at = static_cast<const char*>(b.data()) + c.offset;
      const bool last = c.index + 1 == c.count;
      if (last || left >= kRecord) {
        // Straight from the caller's buffer, in whole records; a tail
        // shorter than one goes out with the pieces after it.
        c.piece = at;
        c.pieceLen = last ? left : left - left % kRecord;
      } else {
        // Small pieces (a head's lines, a chunk's size line) share a record
        // instead of making one each.
        size_t n = 0;
        size_t i = c.index;
        size_t off = c.offset;
        while (i < c.count && n < kRecord) {
          const asio::const_buffer& p = c.bufs[i];
          const size_t take = std::min(p.size() - off, kRecord - n);
          std::memcpy(stage_.data() + n, static_cast<const char*>(p.data()) + off, take);
          n += take;
          off += take;
          if (off == p.size()) {
            ++i;
            off = 0;
          }
        }
        c.piece = stage_.data();
        c.pieceLen = n;
      }
    }
    size_t n = 0;
    begin();
    // A write that has to wait is tried again with the same bytes at the
    // same place, as OpenSSL requires.
    if (SSL_write_ex(ssl_, c.piece, c.pieceLen, &n) != 1) {
      Want w = Want::nothing;
      beast::error_code e = failure(0, w);
      if (w != Want::nothing) {
        want = w;
        return false;
      }
      broken_ = true;
      ec = e;
      return true;
    }
    c.piece = nullptr;
    while (n > 0) {
      const asio::const_buffer& p = c.bufs[c.index];
      const size_t take = std::min(p.size() - c.offset, n);
      c.offset += take;
      c.total += take;
      n -= take;
      if (c.offset == p.size()) {
        ++c.index;
        c.offset = 0;
      }
    }
  }
}

bool TlsStream::more(Handshake&, Want& want, beast::error_code& ec) {
  begin();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  Want w = Want::nothing;
  beast::error_code e = failure(r, w);
  if (w != Want::nothing) {
    want = w;
    return false;
  }
  broken_ = true;
  ec = e;
  return true;
}

bool TlsStream::more(Shutdown&, Want& want, beast::error_code& ec) {
  // After a failure the conversation is over: an alert now would be sent
  // after a half-written record, or on a dead socket.
  if (broken_) return true;
  begin();
  const int r = SSL_shutdown(ssl_);
  if (r >= 0) return true;
  Want w = Want::nothing;
  beast::error_code e = failure(r, w);
  if (w != Want::nothing) {
    want = w;
    return false;
  }
  ec = e;
  return true;
}

size_t TlsStream::readSync(ReadCursor& c, beast::error_code& ec) {
  ec = {};
  for (;;) {
    Want want = Want::nothing;
    if (more(c, want, ec)) return c.total;
    if (!tcp_.wait(want == Want::read ? POLLIN : POLLOUT, ec)) return c.total;
  }
}

size_t TlsStream::writeSync(WriteCursor& c, beast::error_code& ec) {
  ec = {};
  for (;;) {
    Want want = Want::nothing;
    if (more(c, want, ec)) return c.total;
    if (!tcp_.wait(want == Want::read ? POLLIN : POLLOUT, ec)) {
      // The record under way stays half-sent: nothing more can follow it.
      broken_ = true;
      return c.total;
    }
  }
}

}  // namespace pelmora::net
