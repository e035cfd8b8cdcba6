// The TLS layer of a gateway connection: OpenSSL reading and writing the
// connection's socket itself.
//
// Asio's own TLS stream puts a buffer pair between OpenSSL and the socket:
// every received byte goes socket -> the engine's input buffer -> the pair
// -> SSL_read, and every sent byte the same way back, one copy more each
// way than needed. Here the SSL object's BIO calls recv and send on the
// descriptor (non-blocking, MSG_NOSIGNAL), so a record goes from the socket
// into OpenSSL's record buffer and from there, decrypted, into the caller's
// buffer; on the way out the caller's bytes are encrypted into records of
// 16 KiB and sent from there.
//
// The stream offers what the connection's users need of a stream:
//   - read_some/write_some, synchronous and bounded by the TCP layer's
//     limits (TimedTcp::syncLimits: a deadline and the cut flag, waiting in
//     poll slices), so Beast's read_header/read_some and asio::write work on
//     it; a read fills the caller's buffers with every record that is there
//     at once, a write sends every byte it is given;
//   - async_read_some/async_write_some/async_handshake/async_shutdown on the
//     connection's io_context, waiting with the socket's async_wait, for
//     Conn::once and the HTTP/2 loop; a handler never runs inside the call
//     that starts its operation.
// Errors keep the meaning Asio's stream gives them: asio::error::eof for the
// peer's close alert, asio::ssl::error::stream_truncated for a peer that
// closed the socket without one, the system error of a failed socket call
// (operation_aborted when the socket was closed under a waiting operation),
// an error of the SSL category for a broken TLS conversation, and the TCP
// layer's beast::error::timeout for a synchronous call past its deadline. An
// error found after a read has already taken bytes is kept for the next call,
// so the bytes are not lost with it.
//
// One thread uses the stream at a time (the connection's); a read and a
// write may be pending together on the io_context (the HTTP/2 loop), since
// no OpenSSL call runs while an operation waits. The stream does not move:
// its BIO points at it.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <utility>

#include "internal/net/asio.h"
#include "internal/net/timed_tcp.h"

namespace pelmora::net {

class TlsStream {
 public:
  using executor_type = TimedTcp::executor_type;
  using next_layer_type = TimedTcp;

  // The largest plaintext of one outgoing record.
  static constexpr size_t kRecord = 16384;

  // Speaks TLS over tcp, which must outlive the stream (the connection
  // holds both), with an SSL object made from ctx, as the server. Check
  // valid() before use: OpenSSL can fail to allocate.
  TlsStream(TimedTcp& tcp, asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  SSL* native_handle() { return ssl_; }
  TimedTcp& next_layer() { return tcp_; }
  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  // Decrypted bytes a read would return at once.
  bool pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ReadCursor c(buffers);
    return readSync(c, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    WriteCursor c(buffers);
    return writeSync(c, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // handler(error_code, bytes)
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    Op<ReadCursor, std::decay_t<Handler>>{this, ReadCursor(buffers), std::forward<Handler>(handler)}.run(true);
  }
  // handler(error_code, bytes): done when every byte is sent or on error.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    Op<WriteCursor, std::decay_t<Handler>>{this, WriteCursor(buffers), std::forward<Handler>(handler)}.run(true);
  }
  // The server's handshake as far as it goes with what the socket holds:
  // true once it is over (ec says how), false when it waits for the peer's
  // bytes (wantWrite false) or for room on the socket (wantWrite true).
  bool handshakeNow(bool& wantWrite, beast::error_code& ec) {
    Handshake h;
    Want want = Want::nothing;
    ec = {};
    if (more(h, want, ec)) return true;
    wantWrite = want == Want::write;
    return false;
  }
  // handler(error_code); the stream is always the server.
  template <class Handler>
  void async_handshake(asio::ssl::stream_base::handshake_type, Handler&& handler) {
    Op<Handshake, Unary<std::decay_t<Handler>>>{this, Handshake{}, {std::forward<Handler>(handler)}}.run(true);
  }
  // handler(error_code): sends the close alert. It does not wait for the
  // peer's: the connection's close drains the socket for a moment anyway.
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    Op<Shutdown, Unary<std::decay_t<Handler>>>{this, Shutdown{}, {std::forward<Handler>(handler)}}.run(true);
  }

 private:
  enum class Want { nothing, read, write };

  // Where a read or a write stands in its buffers.
  template <class Buffer>
  struct Cursor {
    std::array<Buffer, 16> bufs;
    size_t count = 0;
    size_t index = 0;   // the buffer being filled or sent
    size_t offset = 0;  // into bufs[index]
    size_t total = 0;   // bytes done so far

    template <class Buffers>
    explicit Cursor(const Buffers& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        Buffer b(*it);
        if (b.size() == 0) continue;
        if (count == bufs.size()) break;
        bufs[count++] = b;
      }
    }
    bool done() const { return index == count; }
  };
  using ReadCursor = Cursor<asio::mutable_buffer>;
  struct WriteCursor : Cursor<asio::const_buffer> {
    using Cursor::Cursor;
    // The bytes of the SSL_write under way (retried as they are after a
    // wait): a span of the caller's buffer, or small pieces gathered into
    // the stream's staging buffer so they go out as one record.
    const char* piece = nullptr;
    size_t pieceLen = 0;
  };
  struct Handshake {
    size_t total = 0;
  };
  struct Shutdown {
    size_t total = 0;
  };

  // Adapts a handler(error_code) to the (error_code, bytes) form.
  template <class Handler>
  struct Unary {
    Handler h;
    void operator()(const beast::error_code& ec, size_t) { h(ec); }
  };

  // One asynchronous operation: try the OpenSSL calls, wait on the socket
  // for what they want, try again.
  template <class State, class Handler>
  struct Op {
    TlsStream* s;
    State state;
    Handler handler;

    void run(bool first) {
      Want want = Want::nothing;
      beast::error_code ec;
      if (!s->more(state, want, ec)) {
        auto kind = want == Want::read ? tcp::socket::wait_read : tcp::socket::wait_write;
        s->socket().async_wait(kind, [op = std::move(*this)](const beast::error_code& e) mutable {
          if (e) return op.handler(e, op.state.total);
          op.run(false);
        });
        return;
      }
      const size_t n = state.total;
      if (first) {
        asio::post(s->get_executor(), [h = std::move(handler), ec, n]() mutable { h(ec, n); });
      } else {
        handler(ec, n);
      }
    }
  };

  tcp::socket& socket() { return tcp_.lowest_layer(); }

  // Each does what can be done now: true when the operation is over (ec
  // says how), false when it must wait for want.
  bool more(ReadCursor& c, Want& want, beast::error_code& ec);
  bool more(WriteCursor& c, Want& want, beast::error_code& ec);
  bool more(Handshake& h, Want& want, beast::error_code& ec);
  bool more(Shutdown& h, Want& want, beast::error_code& ec);

  size_t readSync(ReadCursor& c, beast::error_code& ec);
  size_t writeSync(WriteCursor& c, beast::error_code& ec);

  // Before each OpenSSL call: nothing left over from the last one.
  void begin();
  // What a failed OpenSSL call (its return r) means: want set when it waits
  // for the socket, else the error.
  beast::error_code failure(int r, Want& want);

  // The socket calls of the BIO: bytes, 0 at the peer's end (reads), -1 on
  // failure (sysError_ says which), kWouldBlock when the socket is not ready.
  static constexpr int kWouldBlock = -2;
  friend struct TlsBio;
  int bioRead(char* out, int len);
  int bioWrite(const char* in, int len);

  TimedTcp& tcp_;
  SSL* ssl_ = nullptr;
  // What the BIO saw: the peer's end of the stream, a failed socket call.
  bool eof_ = false;
  int sysError_ = 0;
  // The last recv returned less than it was asked for.
  bool drained_ = false;
  // A fatal error: nothing more is sent (no close alert after it).
  bool broken_ = false;
  // An error a read met after it had taken bytes, for the next call.
  beast::error_code deferred_;
  // Where small pieces are gathered into a record: written before every
  // read of it, so not cleared at the start; a connection's memory then
  // holds only the pages its answers' heads touch, not the whole record.
  std::array<char, kRecord> stage_;
};

}  // namespace pelmora::net
