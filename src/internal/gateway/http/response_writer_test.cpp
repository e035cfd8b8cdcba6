/*
 * Checks the exact bytes an Http1Writer puts on a connection, and the state it reports afterwards,
 * by driving it against an in-memory wire instead of a socket. The Framing table runs a handler,
 * calls finish() and compares the split header and body. The separate tests cover sequences whose
 * intermediate results matter: refused bytes, failed sends, aborts, file sends and buffers reused
 * between answers. In each test the wire is declared before the writer, so it outlives the writer
 * that sends through it.
 */
#include "internal/gateway/http/response_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace pelmora::gateway::http {
namespace {

// The connection side: collects what is sent; can fail from a given send on.
struct FakeWire : Wire {
  // Bytes of successful sends, joined without a mark between them, so a test sees the stream as a
  // client would read it.
  std::string out;
  // Counts failed attempts too, which lets a test show that nothing was even tried after a
  // failure.
  int sends = 0;
  int failFrom = -1;  // the index of the first send that fails
  bool stop = false;
  bool abandons = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::error_code send(std::span<const std::string_view> pieces) override {
    // Compared before counting: failFrom = 1 lets send 0 through and fails send 1 and those after
    // it. A failing send adds nothing to out, and -1 turns failing off.
    if (failFrom >= 0 && sends >= failFrom) {
      ++sends;
      return std::make_error_code(std::errc::broken_pipe);
    }
    ++sends;
    for (std::string_view p : pieces) out += p;
    return {};
  }
  bool stopping() const override { return stop; }
  bool abandonsBody() const override { return abandons; }
  void setReadDeadline(std::chrono::steady_clock::time_point at) override { deadline = at; }
};

// An answer taken apart for comparison. Date depends on the clock, so it is counted instead of
// kept; a missing or doubled one still shows in dates.
struct Sent {
  std::vector<std::string> head;  // status line and fields, without Date
  int dates = 0;
  std::string body;
};

// Cuts at the first blank line and leaves the body raw, with chunk sizes still in it, so that
// tests can check the framing itself. Output without a blank line goes wholly to body, and the
// empty head then fails a comparison of heads.
Sent split(const std::string& out) {
  Sent s;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) {
    s.body = out;
    return s;
  }
  std::string_view head(out.data(), end);
  for (size_t at = 0; at <= head.size();) {
    size_t nl = head.find("\r\n", at);
    std::string line(head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    // rfind from position 0 is a prefix test: it can match at the start of the line and nowhere
    // else.
    if (line.rfind("Date: ", 0) == 0)
      ++s.dates;
    else
      s.head.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 2;
  }
  // The 4 skips the blank line's "\r\n\r\n", which belongs to neither part.
  s.body = out.substr(end + 4);
  return s;
}

// The version is written as two digits: 11 for HTTP/1.1, 10 for HTTP/1.0.
Request request(std::string method = "GET", int version = 11) {
  Request r;
  r.method = std::move(method);
  r.version = version;
  return r;
}

// One row of the table. The defaults describe an ordinary kept-alive GET, so a row names just what
// differs from that. Designated initialisers must follow the order of these fields.
struct FramingCase {
  std::string name;
  std::string method = "GET";
  int version = 11;
  bool keepAlive = true;
  bool stopping = false;
  bool abandonsBody = false;
  std::function<void(Http1Writer&)> handler;
  std::vector<std::string> head = {};
  std::string body = "";
  // The expected keepAlive() after finish(), while the field keepAlive above is what the writer is
  // told at the start.
  bool keep = true;
};

// 20000 is 4e20 in hexadecimal, the chunk size that the chunked case expects.
const std::string big(20000, 'b');  // past the buffer: sent before the handler ends

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, WritesTheAnswer) {
  const FramingCase& c = GetParam();
  FakeWire wire;
  wire.stop = c.stopping;
  wire.abandons = c.abandonsBody;
  Request req = request(c.method, c.version);
  Http1Writer w(wire, req, c.keepAlive);
  c.handler(w);
  // A small body is held back until here, so the wire must not be read earlier.
  w.finish();
  Sent s = split(wire.out);
  EXPECT_EQ(s.head, c.head);
  EXPECT_EQ(s.dates, 1);
  EXPECT_EQ(s.body, c.body);
  EXPECT_EQ(w.keepAlive(), c.keep);
  // Closing is not failing: the cases that end the connection, even the one short of its declared
  // length, must leave failed() false.
  EXPECT_FALSE(w.failed());
}

// The name of a case becomes part of its test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ResponseWriter, Framing,
    testing::Values(
        FramingCase{.name = "small_body_gets_a_length",
             .handler = [](Http1Writer& w) {
               w.header().set("Content-Type", "text/plain");
               // Two writes of 3 and 2 bytes must give one Content-Length of 5, which works
               // because the header waits until the whole body is known.
               w.writeString("hel");
               w.writeString("lo");
             },
             .head = {"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 5"},
             .body = "hello"},
        FramingCase{.name = "nothing_written_is_an_empty_200",
             .handler = [](Http1Writer&) {},
             .head = {"HTTP/1.1 200 OK", "Content-Length: 0"}},
        FramingCase{.name = "long_body_of_unknown_length_is_chunked",
             .handler = [](Http1Writer& w) { w.writeString(big); },
             .head = {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"},
             .body = "4e20\r\n" + big + "\r\n0\r\n\r\n"},
        FramingCase{.name = "flush_commits_to_chunks",
             .handler = [](Http1Writer& w) {
               w.writeHeader(207);
               // Nothing is buffered yet, so the header goes out alone. A chunk of size zero here
               // would tell the client that the body has ended.
               w.flush();
               // The length was still unknown when the header left, so even two bytes go out as a
               // chunk: "2", then "ab", then the final chunk.
               w.writeString("ab");
             },
             .head = {"HTTP/1.1 207 Multi-Status", "Transfer-Encoding: chunked"},
             .body = "2\r\nab\r\n0\r\n\r\n"},
        FramingCase{.name = "http10_long_body_ends_with_the_connection",
             .version = 10,
             .handler = [](Http1Writer& w) { w.writeString(big); },
             .head = {"HTTP/1.1 200 OK", "Connection: close"},
             .body = big,
             .keep = false},
        FramingCase{.name = "http10_kept_alive_is_told_so",
             .version = 10,
             .handler = [](Http1Writer& w) { w.writeString("x"); },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 1", "Connection: keep-alive"},
             .body = "x"},
        FramingCase{.name = "declared_length_is_kept",
             .handler = [](Http1Writer& w) {
               // The declared length equals the body, so the bytes go out unchunked although they
               // overflow the buffer.
               w.header().set("Content-Length", "20000");
               w.writeString(big);
             },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 20000"},
             .body = big},
        FramingCase{.name = "short_of_the_declared_length_closes",
             .handler = [](Http1Writer& w) {
               // Only 5 of 10 bytes arrive. The client still waits for the other 5 and would take
               // the next answer for them, so the connection must not be reused.
               w.header().set("Content-Length", "10");
               w.writeString("12345");
             },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 10"},
             .body = "12345",
             .keep = false},
        FramingCase{.name = "unparsable_declared_length_is_dropped",
             .handler = [](Http1Writer& w) {
               // A value that is not a number is thrown away and the length is counted as if none
               // had been set, giving 3 for "abc".
               w.header().set("Content-Length", "12x");
               w.writeString("abc");
             },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 3"},
             .body = "abc"},
        FramingCase{.name = "head_counts_the_body_it_does_not_send",
             .method = "HEAD",
             .handler = [](Http1Writer& w) { w.writeString(big); },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 20000"}},
        FramingCase{.name = "head_keeps_a_declared_length",
             .method = "HEAD",
             .handler = [](Http1Writer& w) { w.header().set("Content-Length", "42"); },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 42"}},
        FramingCase{.name = "no_content_has_no_body_or_length",
             .handler = [](Http1Writer& w) {
               // A 204 has no body by definition, so both the declared length and the three bytes
               // written must vanish.
               w.header().set("Content-Length", "3");
               w.writeHeader(204);
               w.writeString("abc");
             },
             .head = {"HTTP/1.1 204 No Content"}},
        FramingCase{.name = "not_modified_keeps_its_length_but_no_body",
             .handler = [](Http1Writer& w) {
               // Unlike a 204, a 304 may state the length of the content it stands for, so the
               // field stays and the bytes are dropped.
               w.header().set("Content-Length", "3");
               w.writeHeader(304);
               w.writeString("abc");
             },
             .head = {"HTTP/1.1 304 Not Modified", "Content-Length: 3"}},
        FramingCase{.name = "handler_asks_to_close",
             .handler = [](Http1Writer& w) {
               // The handler's own field must appear once, not doubled by the writer, and must
               // also make keepAlive() false.
               w.header().set("Connection", "close");
               w.writeString("x");
             },
             .head = {"HTTP/1.1 200 OK", "Connection: close", "Content-Length: 1"},
             .body = "x",
             .keep = false},
        FramingCase{.name = "client_did_not_keep_alive",
             .keepAlive = false,
             .handler = [](Http1Writer& w) { w.writeString("x"); },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 1", "Connection: close"},
             .body = "x",
             .keep = false},
        FramingCase{.name = "stopping_server_closes",
             .stopping = true,
             .handler = [](Http1Writer& w) { w.writeString("x"); },
             .head = {"HTTP/1.1 200 OK", "Content-Length: 1", "Connection: close"},
             .body = "x",
             .keep = false},
        // A refusal before the body of an "Expect: 100-continue" request
        // kept the connection alive in its header while the server closed
        // it: boto3 reused it and read a stale status.
        FramingCase{.name = "abandoned_body_closes",
             .abandonsBody = true,
             .handler = [](Http1Writer& w) {
               w.writeHeader(400);
               w.writeString("x");
             },
             .head = {"HTTP/1.1 400 Bad Request", "Content-Length: 1", "Connection: close"},
             .body = "x",
             .keep = false},
        FramingCase{.name = "first_status_counts_interim_ignored_odd_is_500",
             .handler = [](Http1Writer& w) {
               // The 100 is interim and does not take the status. The 1000 is out of range,
               // becomes 500 and settles the answer, so the 404 comes too late.
               w.writeHeader(100);
               w.writeHeader(1000);
               w.writeHeader(404);
             },
             .head = {"HTTP/1.1 500 Internal Server Error", "Content-Length: 0"}},
        FramingCase{.name = "fields_cannot_smuggle_fields",
             .handler = [](Http1Writer& w) {
               // CR and LF each turn into a space, hence the two spaces in the expected "a
               // X-Evil: 1": the text stays inside the value and starts no new field.
               w.header().set("X-Note", "a\r\nX-Evil: 1");
               // A space or a colon in a name would change how the line is parsed, so these two
               // fields are expected to be missing.
               w.header().set("Bad Name", "v");
               w.header().set("X:Colon", "v");
               // The fixture expects exactly one Date, so the handler's must not come on top of
               // the writer's.
               w.header().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
             },
             .head = {"HTTP/1.1 200 OK", "X-Note: a  X-Evil: 1", "Content-Length: 0"}},
        FramingCase{.name = "changes_after_the_header_went_out_have_no_effect",
             .handler = [](Http1Writer& w) {
               w.writeHeader(201);
               // The header leaves here, without X-Late. No body follows, so the rest of the
               // answer is just the final chunk.
               w.flush();
               w.header().set("X-Late", "1");
             },
             .head = {"HTTP/1.1 201 Created", "Transfer-Encoding: chunked"},
             .body = "0\r\n\r\n"}),
    [](const testing::TestParamInfo<FramingCase>& i) { return i.param.name; });

TEST(ResponseWriter, BytesPastTheDeclaredLengthAreRefused) {
  FakeWire wire;
  Request req = request();
  Http1Writer w(wire, req, true);
  w.header().set("Content-Length", "5");
  // Of 11 bytes the first 5 fit. The call reports both the count taken and the error, so a caller
  // must look at n even when ec is set.
  IoResult r = w.writeString("hello world");
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.ec, std::errc::value_too_large);
  // With the declared length used up, a further write takes nothing and gives the same error.
  r = w.writeString("!");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.ec, std::errc::value_too_large);
  w.finish();
  EXPECT_EQ(split(wire.out).body, "hello");
  // The client got exactly the length it was promised, so refusing the excess does not cost the
  // connection.
  EXPECT_TRUE(w.keepAlive());
}

TEST(ResponseWriter, AFailedWriteEndsTheAnswer) {
  FakeWire wire;
  wire.failFrom = 1;  // the header and the first chunk go out; the next write fails
  Request req = request();
  Http1Writer w(wire, req, true);
  // Larger than the buffer, so the write itself reaches the wire as send 0, together with the
  // header.
  ASSERT_FALSE(w.writeString(big).ec);
  IoResult r = w.writeString(big);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.ec, std::errc::broken_pipe);
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.keepAlive());
  // Taken after the failure, because the wire counts failed attempts as well.
  const int sends = wire.sends;
  // Nothing more reaches the wire: no further chunk, no chunked end.
  EXPECT_EQ(w.writeString("x").ec, std::errc::broken_pipe);
  EXPECT_EQ(w.flush(), std::errc::broken_pipe);
  w.finish();
  EXPECT_EQ(wire.sends, sends);
  // Without the final chunk the client can tell that the body was cut.
  EXPECT_EQ(wire.out.find("0\r\n\r\n"), std::string::npos);
}

TEST(ResponseWriter, AHeaderThatCannotBeSentFailsTheAnswer) {
  FakeWire wire;
  wire.failFrom = 0;
  Request req = request();
  Http1Writer w(wire, req, true);
  // Five bytes stay in the buffer, so the failure shows when finish() sends the header.
  w.writeString("small");
  w.finish();
  EXPECT_TRUE(w.failed());
  // The attempt commits the answer although no byte got out, so no other status can be chosen
  // afterwards.
  EXPECT_TRUE(w.committed());
  EXPECT_FALSE(w.keepAlive());
  EXPECT_EQ(wire.out, "");
}

TEST(ResponseWriter, InternalErrorBeforeAndAfterTheHeader) {
  {
    FakeWire wire;
    Request req = request();
    Http1Writer w(wire, req, true);
    // Set for the answer that was given up; the 500 must start from fresh fields and not carry it.
    w.header().set("X-Partial", "1");
    w.internalError();
    w.finish();
    Sent s = split(wire.out);
    EXPECT_EQ(s.head, (std::vector<std::string>{"HTTP/1.1 500 Internal Server Error",
                                                "Content-Type: text/plain; charset=utf-8", "Content-Length: 25",
                                                "Connection: close"}));
    // The text has 25 characters, which is the Content-Length expected above.
    EXPECT_EQ(s.body, "500 Internal Server Error");
    EXPECT_FALSE(w.keepAlive());
  }
  {
    // Once an answer has begun, the only honest ending is to close.
    FakeWire wire;
    Request req = request();
    Http1Writer w(wire, req, true);
    w.writeHeader(200);
    // Puts the 200 on the wire, so internalError() can no longer replace the status and must leave
    // both the bytes and status() as they are.
    w.flush();
    const std::string before = wire.out;
    w.internalError();
    EXPECT_EQ(wire.out, before);
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.keepAlive());
  }
}

TEST(ResponseWriter, ReadDeadlineGoesToTheConnection) {
  FakeWire wire;
  Request req = request();
  Http1Writer w(wire, req, true);
  const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  w.setReadDeadline(at);
  // An unset optional compares unequal to a time, so this also proves that the call was passed on.
  EXPECT_EQ(wire.deadline, at);
}

// A handler that gives up mid-answer: the client must see a cut transfer,
// never the final chunk that would make a broken archive look complete.
TEST(ResponseWriter, AbortEndsWithoutTheFinalChunkAndCloses) {
  FakeWire wire;
  Request r = request();
  Http1Writer w(wire, r, true);
  // Seven bytes, still in the buffer when abort() is called.
  w.writeString("partial");
  // What was buffered is still delivered, as the chunk "7", "partial". Writes after this must
  // fail, and finish() must not add the final chunk.
  w.abort();
  EXPECT_TRUE(w.write(std::span<const char>("x", 1)).ec);
  w.finish();
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.keepAlive());
  Sent s = split(wire.out);
  EXPECT_NE(std::find(s.head.begin(), s.head.end(), "Transfer-Encoding: chunked"), s.head.end());
  EXPECT_EQ(s.body, "7\r\npartial\r\n");
}

TEST(ResponseWriter, AbortWithADeclaredLengthLeavesItShort) {
  FakeWire wire;
  Request r = request();
  Http1Writer w(wire, r, true);
  w.header().set("Content-Length", "100");
  w.writeString("partial");
  // Sends the 7 buffered bytes of the 100 promised; the missing 93 and the closed connection tell
  // the client that the body is incomplete.
  w.abort();
  w.finish();
  Sent s = split(wire.out);
  EXPECT_NE(std::find(s.head.begin(), s.head.end(), "Content-Length: 100"), s.head.end());
  EXPECT_EQ(s.body, "partial");
  EXPECT_FALSE(w.keepAlive());
}

TEST(ResponseWriter, AbortBeforeTheStatusSendsNothing) {
  FakeWire wire;
  Request r = request();
  Http1Writer w(wire, r, true);
  // Nothing was written, so there is no header to send, and finish() must not make up an empty
  // 200.
  w.abort();
  w.finish();
  EXPECT_EQ(wire.out, "");
  EXPECT_TRUE(w.failed());
}

// A wire that can send files: the file's bytes are read with pread and
// appended as send would append them; a send of pieces counts as one.
struct FileWire : FakeWire {
  bool canSendFile = true;
  // The default is the largest size_t, which cuts nothing. The cut applies to each call
  // separately.
  size_t fileCut = static_cast<size_t>(-1);  // the file "ends" after this many bytes
  std::error_code fileError;                 // every file send fails with this
  int fileSends = 0;

  IoResult sendFile(std::span<const std::string_view> pieces, int fd, uint64_t offset, size_t length) override {
    // The base class stands for a wire without file sends; the tests expect
    // operation_not_supported and no byte sent from it.
    if (!canSendFile) return Wire::sendFile(pieces, fd, offset, length);
    // Pieces go ahead of the file's bytes. If they fail, the count of file bytes is 0.
    if (!pieces.empty())
      if (auto ec = send(pieces)) return {0, ec};
    // A call without file bytes returns before the counter, so it does not show up in fileSends.
    if (length == 0) return {};
    ++fileSends;
    if (fileError) return {0, fileError};
    std::string buf(std::min(length, fileCut), '\0');
    // pread takes its own offset and leaves the descriptor's position alone, so the order of calls
    // does not matter.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return {0, std::error_code(errno, std::generic_category())};
    out.append(buf.data(), static_cast<size_t>(n));
    return {static_cast<size_t>(n), {}};
  }
};

// A temporary file holding "0123456789" repeated.
struct DigitsFile {
  int fd = -1;
  std::string data;
  // The name is removed right after creation; the open descriptor alone keeps the file, and
  // closing it in the destructor frees it even when a test fails.
  explicit DigitsFile(size_t n) {
    char tmpl[] = "/tmp/pelmora-writer-XXXXXX";
    fd = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // Byte i holds the digit i % 10, and data keeps the same bytes in memory to compare answers
    // with.
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('0' + i % 10));
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~DigitsFile() { ::close(fd); }
};

// The same answer written once with file sends and once with plain writes
// comes out byte for byte the same, whatever the wire can do.
TEST(ResponseWriter, AFileSentThroughTheWireIsTheAnswerWritesWouldGive) {
  DigitsFile f(50000);
  // Builds one answer by the chosen route and returns its head, without Date, and its body, so
  // that the runs can be compared as pairs.
  auto answer = [&](bool viaFile, bool wireCan) {
    FileWire wire;
    wire.canSendFile = wireCan;
    Request r = request();
    Http1Writer w(wire, r, true);
    // 6 bytes of "[head]" plus the 50000 of the file.
    w.header().set("Content-Length", "50006");
    w.writeString("[head]");  // buffered: must go before the file's bytes
    // The part of the file not yet sent; it shrinks as either route takes bytes.
    std::string_view rest(f.data);
    if (viaFile) {
      IoResult got = w.writeFile(f.fd, 0, 30000);
      // A refusal must report 0 bytes, so rest stays whole and the writes below send the file from
      // its start.
      if (got.ec == std::errc::operation_not_supported) {
        EXPECT_EQ(got.n, 0u);
      } else {
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.n, 30000u);
        rest.remove_prefix(30000);
      }
    }
    // Bytes 30000 to 39999 go by a plain write between two file sends; they must leave before the
    // second one or the body would be out of order.
    w.writeString(std::string(rest.substr(0, 10000)));
    rest.remove_prefix(10000);
    if (viaFile && wireCan) {
      EXPECT_EQ(w.writeFile(f.fd, 40000, 10000).n, 10000u);
    } else {
      w.writeString(std::string(rest));
    }
    w.finish();
    // Two when the wire can: one send for the first 30000 bytes and one for the last 10000.
    EXPECT_EQ(wire.fileSends, viaFile && wireCan ? 2 : 0);
    EXPECT_TRUE(w.keepAlive());
    Sent s = split(wire.out);
    EXPECT_EQ(s.dates, 1);
    return std::make_pair(s.head, s.body);
  };
  const auto plain = answer(false, true);
  EXPECT_EQ(plain.second, "[head]" + f.data);
  EXPECT_EQ(answer(true, true), plain);
  // A wire that can't (TLS) sends nothing for the attempt.
  EXPECT_EQ(answer(true, false), plain);
}

TEST(ResponseWriter, WhenAFileCannotGoThroughTheWire) {
  DigitsFile f(100);
  // Local to this test and hides the table's struct of the same name.
  struct FramingCase {
    std::string name;
    std::string method = "GET";
    std::string length = "100";  // "" sends none: chunked
    int status = 200;
  };
  for (const FramingCase& c : std::vector<FramingCase>{{.name = "chunked", .length = ""},
                                         {.name = "HEAD", .method = "HEAD"},
                                         {.name = "no body", .status = 304}}) {
    SCOPED_TRACE(c.name);
    FileWire wire;
    Request r = request(c.method);
    Http1Writer w(wire, r, true);
    // Left out for the chunked case, where raw file bytes would lack their chunk framing.
    if (!c.length.empty()) w.header().set("Content-Length", c.length);
    w.writeHeader(c.status);
    // The refusal must come before anything is sent or committed, so that the caller can still
    // fall back to write().
    IoResult got = w.writeFile(f.fd, 0, 100);
    EXPECT_EQ(got.ec, std::errc::operation_not_supported);
    EXPECT_EQ(got.n, 0u);
    EXPECT_EQ(wire.out, "");
    EXPECT_FALSE(w.failed());
    EXPECT_FALSE(w.committed());
  }
}

TEST(ResponseWriter, FileBytesPastTheDeclaredLengthAreRefused) {
  DigitsFile f(100);
  FileWire wire;
  Request r = request();
  Http1Writer w(wire, r, true);
  w.header().set("Content-Length", "30");
  w.writeString("abcde");
  IoResult got = w.writeFile(f.fd, 0, 100);
  // 30 declared less the 5 already written leaves room for 25 bytes of the file.
  EXPECT_EQ(got.n, 25u);
  EXPECT_EQ(got.ec, std::errc::value_too_large);
  w.finish();
  EXPECT_EQ(split(wire.out).body, "abcde" + f.data.substr(0, 25));
  // The declared 30 bytes did go out, so the connection stays usable.
  EXPECT_TRUE(w.keepAlive());
}

TEST(ResponseWriter, AFileThatEndsEarlyLeavesTheAnswerShortAndCloses) {
  DigitsFile f(100);
  FileWire wire;
  wire.fileCut = 40;
  Request r = request();
  Http1Writer w(wire, r, true);
  w.header().set("Content-Length", "100");
  IoResult got = w.writeFile(f.fd, 0, 100);
  // An early end is reported as a short count without an error, so a caller must compare n with
  // what it asked for.
  EXPECT_EQ(got.n, 40u);
  EXPECT_FALSE(got.ec);
  w.finish();
  EXPECT_EQ(split(wire.out).body, f.data.substr(0, 40));
  EXPECT_FALSE(w.keepAlive()) << "a short body must end its connection";
}

TEST(ResponseWriter, AFailedFileSendEndsTheAnswer) {
  DigitsFile f(100);
  FileWire wire;
  wire.fileError = std::make_error_code(std::errc::broken_pipe);
  Request r = request();
  Http1Writer w(wire, r, true);
  w.header().set("Content-Length", "100");
  EXPECT_EQ(w.writeFile(f.fd, 0, 100).ec, std::errc::broken_pipe);
  EXPECT_TRUE(w.failed());
  // The error sticks: a later plain write gets the same one.
  EXPECT_EQ(w.write(std::span<const char>("x", 1)).ec, std::errc::broken_pipe);
  EXPECT_FALSE(w.keepAlive());
}

// Answers on one thread reuse the buffers of the one before (its head's
// fields, its body buffer): nothing of an earlier answer may show in a later
// one, whether it had more fields, a longer body, or failed half-way.
TEST(ResponseWriter, ALaterAnswerOnTheThreadCarriesNothingOfAnEarlierOne) {
  auto r = request();
  // A small answer with one field of its own, run after each disturbing answer below; comparing
  // the whole head shows any leftover.
  auto later = [&r] {
    FakeWire wire;
    Http1Writer w(wire, r, true);
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    EXPECT_FALSE(w.writeString("later").ec);
    w.finish();
    Sent got = split(wire.out);
    EXPECT_EQ(got.head, (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 5"}));
    EXPECT_EQ(got.dates, 1);
    EXPECT_EQ(got.body, "later");
  };
  {
    FakeWire wire;
    Http1Writer w(wire, r, true);
    // Twelve long fields, so a reused list of fields that is not cut back would show them in the
    // next answer.
    for (int i = 0; i < 12; ++i) w.header().set("X-Earlier-" + std::to_string(i), std::string(40, 'a' + i));
    w.header().set("Content-Type", "application/x-long-earlier-type; charset=utf-8");
    w.writeHeader(207);
    ASSERT_FALSE(w.writeString(std::string(9000, 'e')).ec);
    w.finish();
  }
  later();
  {
    FakeWire wire;
    // The header's send fails, so this body fills the buffer without being delivered; the next
    // answer must not send it.
    wire.failFrom = 0;
    Http1Writer w(wire, r, true);
    w.header().set("X-Failed", std::string(40, 'x'));
    w.writeHeader(200);
    (void)w.writeString(std::string(3000, 'f'));
    w.finish();
    EXPECT_TRUE(w.failed());
  }
  later();
}
}  // namespace
}  // namespace pelmora::gateway::http
