// The connection's own TLS stream at its edges: records that arrive in
// pieces, a peer that ends with or without the close alert, deadlines and
// cuts during waits, and a write larger than the socket takes at once.
//
// The server side is a Conn on a loopback socket, served on a thread of its
// own; the client is an SSL object over memory BIOs, so the test decides
// exactly which bytes reach the socket, and when.
#include "internal/net/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/net/conn.h"

namespace pelmora::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server context with a self-signed P-256 certificate made in memory.
std::unique_ptr<asio::ssl::context> serverContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stream.test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  X509_free(x);
  EVP_PKEY_free(key);
  return ctx;
}

// A server Conn and the client's raw socket, connected over loopback.
struct Pair {
  std::shared_ptr<Conn> conn = std::make_shared<Conn>("test");
  int client = -1;

  // rcvbuf, when given, is the client's receive buffer (set before the
  // connect, so the window stays small).
  explicit Pair(int rcvbuf = 0) {
    int lis = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(lis, 1), 0);
    ::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    int fd = ::accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lis);
    beast::error_code ec;
    conn->socket().assign(tcp::v4(), fd, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// The client's TLS: what it writes lands in out (for the test to send),
// what the socket brings goes in through in.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  int fd;
  // Every byte received, for looking at the records.
  std::string wire;

  explicit Client(int fd_, bool tls12 = false) : fd(fd_) {
    if (tls12) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    }
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // What the SSL object wrote and nobody has sent.
  std::string take() {
    std::string s(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
    if (!s.empty()) BIO_read(out, s.data(), static_cast<int>(s.size()));
    return s;
  }
  void send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      raw.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool receive() {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    wire.append(buf, static_cast<size_t>(n));
    BIO_write(in, buf, static_cast<int>(n));
    return true;
  }
  bool handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl);
      send(take());
      if (r == 1) return true;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receive()) return false;
    }
  }
  // The records of plain, not sent.
  std::string seal(std::string_view plain) {
    int r = SSL_write(ssl, plain.data(), static_cast<int>(plain.size()));
    EXPECT_EQ(r, static_cast<int>(plain.size())) << ERR_error_string(ERR_get_error(), nullptr);
    return take();
  }
  std::string closeAlert() {
    SSL_shutdown(ssl);
    return take();
  }
  // Reads until n bytes of plaintext came.
  std::string read(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !receive()) break;
    }
    return got;
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Runs the server's part on a thread of its own.
struct Server {
  std::thread t;
  template <class F>
  explicit Server(F&& f) : t(std::forward<F>(f)) {}
  ~Server() {
    if (t.joinable()) t.join();
  }
};

// Server-side reads, both ways the gateway reads.
enum class Mode { sync, async };

beast::error_code readSome(Conn& c, Mode m, char* p, size_t n, size_t& got, Clock::time_point deadline) {
  got = 0;
  if (m == Mode::sync)
    return c.sync(deadline, [&](auto& s, beast::error_code& ec) { got = s.read_some(asio::buffer(p, n), ec); });
  return c.once(
      deadline, [&](auto& s, auto&& done) { s.async_read_some(asio::buffer(p, n), done); }, &got);
}

// Everything until an error: the bytes and the error.
std::pair<std::string, beast::error_code> readAll(Conn& c, Mode m, Clock::time_point deadline) {
  std::string all;
  char buf[70000];
  for (;;) {
    size_t got = 0;
    auto ec = readSome(c, m, buf, sizeof buf, got, deadline);
    all.append(buf, got);
    if (ec) return {all, ec};
  }
}

TEST(TlsStream, ARecordSplitAcrossReadsArrivesWhole) {
  auto ctx = serverContext();
  for (Mode m : {Mode::sync, Mode::async}) {
    SCOPED_TRACE(m == Mode::sync ? "sync" : "async");
    Pair p;
    const std::string plain = pattern(40000);
    std::string got;
    beast::error_code hs, end;
    bool readableAfterPart = false;
    {
      Server srv([&] {
        auto deadline = Clock::now() + 10s;
        hs = p.conn->startTLS(*ctx, deadline);
        if (hs) return;
        // A small first read leaves the rest of the record decrypted and
        // waiting, which readable must see.
        char small[10];
        size_t n = 0;
        end = readSome(*p.conn, m, small, sizeof small, n, deadline);
        got.append(small, n);
        readableAfterPart = p.conn->readable();
        auto [rest, ec] = readAll(*p.conn, m, deadline);
        got += rest;
        end = ec;
      });
      Client cl(p.client);
      ASSERT_TRUE(cl.handshake());
      std::string raw = cl.seal(plain);
      raw += cl.closeAlert();
      // The first record's header a byte at a time, then cuts inside the
      // header and the body of the next ones.
      size_t at = 0;
      for (size_t piece : {1, 1, 1, 1, 1, 3, 5000, 11390, 16405, 2, 3}) {
        cl.send(raw.substr(at, piece));
        at += piece;
        std::this_thread::sleep_for(15ms);
      }
      cl.send(raw.substr(at));
    }
    EXPECT_FALSE(hs) << hs.message();
    EXPECT_TRUE(readableAfterPart);
    EXPECT_EQ(got.size(), plain.size());
    EXPECT_TRUE(got == plain);
    EXPECT_EQ(end, asio::error::eof) << end.message();
  }
}

// The end of the peer's stream keeps the meaning server.cpp and the FTP
// data path map: the alert is eof, a bare close is truncation; the bytes
// before either still arrive.
TEST(TlsStream, ThePeersEndKeepsItsMeaning) {
  enum class Ending { alert, bareClose, cutInsideARecord };
  struct Case {
    const char* name;
    Ending ending;
    beast::error_code want;
  };
  const Case cases[] = {
      {"close alert", Ending::alert, asio::error::eof},
      {"close without the alert", Ending::bareClose, asio::ssl::error::stream_truncated},
      {"close inside a record", Ending::cutInsideARecord, asio::ssl::error::stream_truncated},
  };
  auto ctx = serverContext();
  for (const Case& tc : cases) {
    for (Mode m : {Mode::sync, Mode::async}) {
      SCOPED_TRACE(std::string(tc.name) + (m == Mode::sync ? " sync" : " async"));
      Pair p;
      std::string got;
      beast::error_code end;
      {
        Server srv([&] {
          auto deadline = Clock::now() + 10s;
          if (auto ec = p.conn->startTLS(*ctx, deadline)) {
            end = ec;
            return;
          }
          std::tie(got, end) = readAll(*p.conn, m, deadline);
        });
        Client cl(p.client);
        ASSERT_TRUE(cl.handshake());
        std::string raw = cl.seal("the last words");
        if (tc.ending == Ending::alert) raw += cl.closeAlert();
        if (tc.ending == Ending::cutInsideARecord) raw += cl.seal(pattern(3000)).substr(0, 1500);
        // Both in one segment: the error comes right behind the bytes.
        cl.send(raw);
        ::shutdown(p.client, SHUT_WR);
      }
      EXPECT_EQ(got, "the last words");
      EXPECT_EQ(end, tc.want) << end.message();
    }
  }
}

// Each wait that finds nothing ends at its deadline: a client that opens
// and says nothing, one that stops in the middle of its hello, and a stalled
// read of either kind.
TEST(TlsStream, AStalledWaitEndsAtItsDeadline) {
  enum class Stall { silentHandshake, halfHello, syncRead, asyncRead };
  struct Case {
    const char* name;
    Stall stall;
  };
  const Case cases[] = {
      {"handshake, nothing sent", Stall::silentHandshake},
      {"handshake, half a hello", Stall::halfHello},
      {"synchronous read", Stall::syncRead},
      {"asynchronous read", Stall::asyncRead},
  };
  auto ctx = serverContext();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    beast::error_code ec;
    Clock::duration took{};
    {
      Server srv([&] {
        const bool inHandshake = tc.stall == Stall::silentHandshake || tc.stall == Stall::halfHello;
        auto t0 = Clock::now();
        if (inHandshake) {
          ec = p.conn->startTLS(*ctx, t0 + 300ms);
        } else {
          if (auto hs = p.conn->startTLS(*ctx, t0 + 10s)) {
            ec = hs;
            return;
          }
          t0 = Clock::now();
          char buf[100];
          size_t n = 0;
          ec =
              readSome(*p.conn, tc.stall == Stall::syncRead ? Mode::sync : Mode::async, buf, sizeof buf, n, t0 + 300ms);
        }
        took = Clock::now() - t0;
      });
      Client cl(p.client);
      if (tc.stall == Stall::halfHello) {
        SSL_do_handshake(cl.ssl);
        std::string hello = cl.take();
        cl.send(hello.substr(0, hello.size() / 2));
      } else if (tc.stall != Stall::silentHandshake) {
        ASSERT_TRUE(cl.handshake());
      }
    }
    EXPECT_EQ(ec, beast::error::timeout) << ec.message();
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
  }
}

// A cut from another thread (the listener's stop) ends whatever the
// connection waits for: a read of either kind, and a write the client does
// not take.
TEST(TlsStream, ACutFromAnotherThreadEndsAWait) {
  enum class Wait { syncRead, asyncRead, write };
  struct Case {
    const char* name;
    Wait wait;
  };
  const Case cases[] = {
      {"synchronous read", Wait::syncRead},
      {"asynchronous read", Wait::asyncRead},
      {"write to a full window", Wait::write},
  };
  auto ctx = serverContext();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p(tc.wait == Wait::write ? 4096 : 0);
    beast::error_code ec;
    Clock::duration took{};
    std::atomic<bool> waiting{false};
    {
      Server srv([&] {
        if (auto hs = p.conn->startTLS(*ctx, Clock::now() + 10s)) {
          ec = hs;
          return;
        }
        waiting = true;
        const auto t0 = Clock::now();
        const auto deadline = t0 + 30s;
        if (tc.wait == Wait::write) {
          const std::string big = pattern(8 << 20);
          ec = p.conn->writeAll(asio::buffer(big), deadline);
        } else {
          char buf[100];
          size_t n = 0;
          ec = readSome(*p.conn, tc.wait == Wait::syncRead ? Mode::sync : Mode::async, buf, sizeof buf, n, deadline);
        }
        took = Clock::now() - t0;
      });
      Client cl(p.client);
      ASSERT_TRUE(cl.handshake());
      while (!waiting) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
      p.conn->cut();
    }
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    // Well before the wait's own 30 s deadline (a loaded machine may take
    // seconds to run the threads involved).
    EXPECT_LT(took, 15s);
  }
}

// A write far larger than the socket takes at once waits for the client
// and goes on where it stopped; what arrives is every byte in order, in
// records of 16 KiB, with the small pieces around the body sharing records
// instead of making one each.
TEST(TlsStream, ALargeWriteGoesOutWholeInFullRecords) {
  auto ctx = serverContext();
  Pair p(8192);
  const std::string body = pattern((4 << 20) + 123);
  const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n", "Content-Type: x\r\n\r\n", body, "\r\n", "0\r\n\r\n"};
  std::string want;
  for (const auto& s : pieces) want += s;
  beast::error_code ec;
  {
    Server srv([&] {
      if (auto hs = p.conn->startTLS(*ctx, Clock::now() + 10s)) {
        ec = hs;
        return;
      }
      std::vector<asio::const_buffer> bufs;
      for (const auto& s : pieces) bufs.push_back(asio::buffer(s));
      ec = p.conn->writeAll(bufs, Clock::now() + 20s);
    });
    Client cl(p.client, /*tls12=*/true);
    ASSERT_TRUE(cl.handshake());
    // The server fills the window and has to wait.
    std::this_thread::sleep_for(300ms);
    const std::string got = cl.read(want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    // TLS 1.2 with AES-GCM: each record is a 5-byte header, an 8-byte
    // nonce, the plaintext and a 16-byte tag; the handshake's records are
    // of other types.
    std::vector<size_t> plainLengths;
    for (size_t at = 0; at + 5 <= cl.wire.size();) {
      const auto* h = reinterpret_cast<const unsigned char*>(cl.wire.data() + at);
      const size_t len = (size_t{h[3]} << 8) | h[4];
      if (h[0] == 23) plainLengths.push_back(len - 24);
      at += 5 + len;
    }
    const size_t records = (want.size() + TlsStream::kRecord - 1) / TlsStream::kRecord;
    ASSERT_EQ(plainLengths.size(), records);
    for (size_t i = 0; i + 1 < plainLengths.size(); ++i) ASSERT_EQ(plainLengths[i], TlsStream::kRecord) << i;
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace pelmora::net
