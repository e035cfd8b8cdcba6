/*
 * Checks how a stored file is answered over HTTP: status, headers, body bytes and the error handed
 * back for plain, ranged and conditional requests. The fixture writes a small file with a fixed
 * modification time, opens it and wraps it as content. Tests build a request, pass it with a
 * caller's options to the serving code, and compare what the recorder took down. Most are tables
 * of rows run through one loop, with the row's name put in the failure trace. The large-content
 * test replaces the file with a read callback, so that it can count reads and make them fail, and
 * the last test runs planning and sending as two steps and compares them with the single call.
 */
#include "internal/gateway/http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "internal/gateway/http/response_recorder.h"
#include "support/scratch.h"

namespace pelmora::gateway::http {
namespace {

namespace fs = std::filesystem;

// The tables spell this size out as text, such as "bytes 990-999/1000" and a Content-Length of
// "1000", so changing it means changing those rows too. The last valid offset is 999.
constexpr size_t kSize = 1000;
// 2024-01-02 03:04:05.5 UTC: the half second shows that the date
// conditions compare whole seconds, as Last-Modified carries them.
constexpr time_t kModSec = 1704164645;
// This is kModSec with its half second dropped. The two must change together, and so must the
// nearby dates in the tests, which are chosen just before or after it.
constexpr const char* kLastModified = "Tue, 02 Jan 2024 03:04:05 GMT";
// The quotes are part of an entity tag, so they belong to the value compared with the header.
constexpr const char* kETag = "\"e1\"";

// Each byte follows from its offset, so an expected slice can be worked out by hand: offset 10 is
// 'k', and offset 998 is 'k' again because 998 % 26 is 10. The pattern repeats every 26 bytes.
std::string fixtureBytes() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "fixture.bin";
    // The stream is a temporary, closed and flushed at the end of this statement. That has to
    // happen before the time is set below, since a later write would move the modification time
    // again.
    std::ofstream(path_, std::ios::binary) << fixtureBytes();
    // The first entry is the access time and the second the modification time.
    timespec times[2] = {{kModSec, 500000000}, {kModSec, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    struct stat st{};
    // Taken after utimensat, so that st holds the fixed time and not the moment the file was
    // written.
    ASSERT_EQ(::fstat(fd_, &st), 0);
    content_ = fileContent(fd_, st);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, and then fd_ may still be
    // -1.
    if (fd_ >= 0) ::close(fd_);
  }

  static Request request(std::string method, const std::vector<std::pair<std::string, std::string>>& headers) {
    Request r;
    r.method = std::move(method);
    // No request line is parsed here, so the three forms of the target are set by hand to the same
    // value.
    r.target = r.path = r.rawPath = "/fixture.bin";
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  }

  ServeResult serve(ResponseRecorder& w, const Request& r, const ContentOptions& opt) {
    // The recorder has to be told about HEAD before anything is served. Tests that call
    // serveContent or sendContent directly skip this step, and they send GET only.
    w.head = r.method == "HEAD";
    return serveContent(w, r, opt, content_);
  }

  // Declared before dir_, whose initialiser calls scratch_.root(). Members are built in
  // declaration order, so moving this below dir_ would read an object not yet constructed.
  support::Scratch scratch_{"pelmora-serve"};
  fs::path dir_ = scratch_.root(), path_;
  int fd_ = -1;
  Content content_;
};

// Rows are filled by position, so a new field belongs at the end or in every row. The slice is
// half open while a Range header is inclusive: "bytes=0-99" pairs with {0, 100}.
struct ServeCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  // Expected body: the fixture's bytes [from, to), or none for an empty one.
  std::optional<std::pair<size_t, size_t>> slice;
  // Headers that must have exactly this value; "" means absent.
  std::map<std::string, std::string> expect;
};

TEST_F(ServeContentTest, RangesAndConditionsWithAnETag) {
  // One second before the file's time, the smallest step that whole-second dates can show.
  const std::string tooLate = "Tue, 02 Jan 2024 03:04:04 GMT";
  // Alone, this date would give a 304, as the file has not changed since. In its row the
  // If-None-Match tag differs and decides first, so the answer is 200.
  const std::string later = "Wed, 03 Jan 2024 00:00:00 GMT";
  const std::vector<ServeCase> cases = {
      {"whole", "GET", {}, 200, {{0, kSize}},
       {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}, {"Last-Modified", kLastModified},
        {"ETag", kETag}, {"Content-Type", "application/octet-stream"}, {"Content-Range", ""}}},
      {"head", "HEAD", {}, 200, std::nullopt, {{"Content-Length", "1000"}, {"ETag", kETag}}},
      {"first hundred", "GET", {{"Range", "bytes=0-99"}}, 206, {{0, 100}},
       {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}}},
      {"open end", "GET", {{"Range", "bytes=990-"}}, 206, {{990, 1000}}, {{"Content-Range", "bytes 990-999/1000"}}},
      {"suffix", "GET", {{"Range", "bytes=-10"}}, 206, {{990, 1000}}, {{"Content-Range", "bytes 990-999/1000"}}},
      {"suffix longer than the file", "GET", {{"Range", "bytes=-5000"}}, 206, {{0, 1000}},
       {{"Content-Range", "bytes 0-999/1000"}}},
      {"end past the file", "GET", {{"Range", "bytes=995-2000"}}, 206, {{995, 1000}},
       {{"Content-Range", "bytes 995-999/1000"}}},
      {"head of a range", "HEAD", {{"Range", "bytes=0-99"}}, 206, std::nullopt,
       {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}}},
      {"start past the end", "GET", {{"Range", "bytes=1000-"}}, 416, std::nullopt,
       {{"Content-Range", "bytes */1000"}, {"Content-Type", "text/plain; charset=utf-8"}, {"ETag", ""},
        {"Last-Modified", ""}}},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, std::nullopt, {{"Content-Range", "bytes */1000"}}},
      {"malformed range", "GET", {{"Range", "bytes=abc"}}, 416, std::nullopt, {{"Content-Range", ""}}},
      {"reversed range", "GET", {{"Range", "bytes=50-10"}}, 416, std::nullopt, {{"Content-Range", ""}}},
      {"unknown unit ignored", "GET", {{"Range", "items=0-5"}}, 200, {{0, kSize}}, {{"Content-Range", ""}}},
      {"ranges larger than the file", "GET", {{"Range", "bytes=0-999,0-999"}}, 200, {{0, kSize}},
       {{"Content-Range", ""}}},
      {"if-none-match hit", "GET", {{"If-None-Match", kETag}}, 304, std::nullopt,
       {{"ETag", kETag}, {"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", ""}}},
      {"if-none-match weak hit", "GET", {{"If-None-Match", "\"zz\", W/\"e1\""}}, 304, std::nullopt, {}},
      {"if-none-match star", "HEAD", {{"If-None-Match", "*"}}, 304, std::nullopt, {}},
      {"if-none-match miss", "GET", {{"If-None-Match", "\"other\""}}, 200, {{0, kSize}}, {}},
      {"if-none-match hit on a write", "POST", {{"If-None-Match", kETag}}, 412, std::nullopt, {}},
      {"if-match miss", "GET", {{"If-Match", "\"other\""}}, 412, std::nullopt, {{"Content-Range", ""}}},
      {"if-match weak tag never matches", "GET", {{"If-Match", "W/\"e1\""}}, 412, std::nullopt, {}},
      {"if-match hit", "GET", {{"If-Match", "\"x\", \"e1\""}}, 200, {{0, kSize}}, {}},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, {{0, kSize}}, {}},
      {"if-modified-since same second", "GET", {{"If-Modified-Since", kLastModified}}, 304, std::nullopt, {}},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", tooLate}}, 200, {{0, kSize}}, {}},
      {"if-none-match wins over the date", "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", later}}, 200, {{0, kSize}}, {}},
      {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", tooLate}}, 412, std::nullopt, {}},
      {"if-unmodified-since same second", "GET", {{"If-Unmodified-Since", kLastModified}}, 200, {{0, kSize}}, {}},
      {"if-match decides before the date", "GET", {{"If-Match", kETag}, {"If-Unmodified-Since", tooLate}}, 200,
       {{0, kSize}}, {}},
      {"if-range tag hit", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kETag}}, 206, {{0, 10}}, {}},
      {"if-range tag miss", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200, {{0, kSize}}, {}},
      {"if-range date hit", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206, {{0, 10}}, {}},
      {"if-range date miss", "GET", {{"Range", "bytes=0-9"}, {"If-Range", tooLate}}, 200, {{0, kSize}}, {}},
  };
  const std::string bytes = fixtureBytes();
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    Request r = request(c.method, c.headers);
    ServeResult res = serve(w, r, restDownload("fixture.bin", kETag));
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(res.status, c.status);
    // A 304, 412 or 416 is a complete answer, not a failure, so the error stays empty for these
    // rows as well.
    EXPECT_FALSE(res.ec);
    if (c.slice) {
      // substr takes a length, not an end: {990, 1000} becomes offset 990 and length 10.
      EXPECT_EQ(w.body, bytes.substr(c.slice->first, c.slice->second - c.slice->first));
      EXPECT_EQ(res.bytes, w.body.size());
    } else if (c.status != 416) {
      // The 416 rows are exempt because that answer is typed as plain text in the table, and its
      // body is not compared here.
      EXPECT_EQ(w.body, "");
    }
    for (const auto& [k, v] : c.expect) {
      // An empty expected value asks for the header to be missing, so a header sent with an empty
      // value fails too.
      if (v.empty())
        EXPECT_FALSE(w.sent.has(k)) << k << ": " << w.sent.get(k);
      else
        EXPECT_EQ(w.sent.get(k), v) << k;
    }
  }
}

// Splits a multipart/byteranges body into (part headers, part body) by its
// boundary, checking the framing on the way.
std::vector<std::pair<std::string, std::string>> parts(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  while (true) {
    size_t start = body.find(delim, pos);
    if (start == std::string::npos) break;
    start += delim.size();
    // The closing delimiter is the boundary followed by two more dashes, and nothing may come
    // after its line end.
    if (body.compare(start, 4, "--\r\n") == 0) {
      EXPECT_EQ(start + 4, body.size());
      break;
    }
    // Steps over the line end after the delimiter, to the first header of the part.
    start += 2;
    size_t headEnd = body.find("\r\n\r\n", start);
    // The line end before a delimiter belongs to the delimiter and not to the part, so it is part
    // of the search text and stays out of the body.
    size_t next = body.find("\r\n" + delim, headEnd);
    // With boundary B, the body "--B\r\nH\r\n\r\nab\r\n--B--\r\n" gives start 5, headEnd 6 and
    // next 12. The part's headers are "H", and its body starts at 10 with length 12 - 6 - 4 = 2,
    // which is "ab".
    out.emplace_back(body.substr(start, headEnd - start), body.substr(headEnd + 4, next - headEnd - 4));
    // Lands on the delimiter itself, so the next search finds it at once and the loop either takes
    // another part or sees the closing form.
    pos = next + 2;
  }
  return out;
}

TEST_F(ServeContentTest, SeveralRangesGoOutAsMultipart) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ResponseRecorder w;
    // The space after the first comma is deliberate input and must be accepted. The three ranges
    // ask for 2 + 3 + 2 = 7 bytes, well under the file's size, so they are not folded into a whole
    // answer.
    Request r = request(method, {{"Range", "bytes=0-1, 10-12,-2"}});
    serve(w, r, linkDownload("fixture.bin"));
    ASSERT_EQ(w.code, 206);
    const std::string ctype = w.sent.get("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // rfind with position 0 can match only at the start, which makes this a prefix test. It is
    // fatal because the next line cuts the prefix off by length.
    ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
    const std::string boundary = ctype.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    // In a multipart answer each part names its own range, so the outer headers must not name one.
    EXPECT_FALSE(w.sent.has("Content-Range"));
    if (std::string(method) == "HEAD") {
      EXPECT_EQ(w.body, "");
      // HEAD sends no body but still announces the length a body would have.
      EXPECT_GT(std::stoul(w.sent.get("Content-Length")), 0u);
      continue;
    }
    // The length has to cover the delimiters and part headers as well as the 7 bytes of content.
    EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(w.body.size()));
    auto ps = parts(w.body, boundary);
    // Fatal, since the lines below index three parts.
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].first, "Content-Range: bytes 0-1/1000\r\nContent-Type: application/octet-stream");
    EXPECT_EQ(ps[0].second, "ab");
    EXPECT_EQ(ps[1].first, "Content-Range: bytes 10-12/1000\r\nContent-Type: application/octet-stream");
    EXPECT_EQ(ps[1].second, "klm");
    EXPECT_EQ(ps[2].first, "Content-Range: bytes 998-999/1000\r\nContent-Type: application/octet-stream");
    // The suffix "-2" resolves to 1000 - 2 = 998, so the last part is bytes 998 and 999.
    EXPECT_EQ(ps[2].second, fixtureBytes().substr(998));
  }
}

// The exact headers each caller's download carries on a plain GET.
TEST_F(ServeContentTest, EachCallerSendsItsOwnHeaders) {
  struct Caller {
    const char* name;
    ContentOptions opt;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Caller> callers = {
      {"explorer", explorerDownload("fixture.bin"),
       {{"Content-Disposition", "attachment; filename*=UTF-8''fixture.bin"},
        {"Content-Type", "application/octet-stream"},
        {"Cache-Control", "no-store"},
        {"Last-Modified", kLastModified},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "1000"}}},
      {"rest", restDownload("fixture.bin", "\"abc-1\""),
       {{"Content-Disposition", "attachment; filename=fixture.bin"},
        {"Content-Type", "application/octet-stream"},
        {"ETag", "\"abc-1\""},
        {"Last-Modified", kLastModified},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "1000"}}},
      {"link", linkDownload("fixture.bin"),
       {{"Content-Disposition", "attachment; filename=fixture.bin"},
        {"Content-Type", "application/octet-stream"},
        {"Cache-Control", "private, no-store"},
        {"Last-Modified", kLastModified},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", "1000"}}},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    serve(w, request("GET", {}), c.opt);
    EXPECT_EQ(w.code, 200);
    std::map<std::string, std::string> got;
    for (const auto& f : w.sent.fields()) got[f.name] = f.value;
    // Comparing whole maps makes an extra header fail as surely as a missing or different one: an
    // ETag on the explorer answer, for instance, or a Cache-Control on the REST one.
    EXPECT_EQ(got, c.headers);
  }
}

TEST_F(ServeContentTest, ContentDispositionForms) {
  struct Row {
    std::string name;
    std::string explorer;  // Disposition::ExtendedUTF8
    std::string standard;  // Disposition::MediaType (REST and link pages)
  };
  // The extended form always percent-encodes UTF-8 bytes, so "é" becomes %C3%A9 and a space %20.
  // The media type form picks the simplest spelling that can hold the name: bare when every
  // character is allowed in a token, quoted with backslash escapes for spaces, separators or a
  // tab, and percent-encoded for non-ASCII text or a line break. That is why "50%*'.txt" is
  // escaped in one column and bare in the other.
  const std::vector<Row> rows = {
      {"report.pdf", "attachment; filename*=UTF-8''report.pdf", "attachment; filename=report.pdf"},
      {"my report.pdf", "attachment; filename*=UTF-8''my%20report.pdf", "attachment; filename=\"my report.pdf\""},
      {"a\"b\\c.txt", "attachment; filename*=UTF-8''a%22b%5Cc.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"été 2024.txt", "attachment; filename*=UTF-8''%C3%A9t%C3%A9%202024.txt",
       "attachment; filename*=utf-8''%C3%A9t%C3%A9%202024.txt"},
      {"k$&+:=@~_-.x", "attachment; filename*=UTF-8''k$&+:=@~_-.x", "attachment; filename=\"k$&+:=@~_-.x\""},
      {"a;b,c/d?e#f", "attachment; filename*=UTF-8''a%3Bb%2Cc%2Fd%3Fe%23f", "attachment; filename=\"a;b,c/d?e#f\""},
      {"tab\there", "attachment; filename*=UTF-8''tab%09here", "attachment; filename=\"tab\there\""},
      {"line\nbreak", "attachment; filename*=UTF-8''line%0Abreak", "attachment; filename*=utf-8''line%0Abreak"},
      {"50%*'.txt", "attachment; filename*=UTF-8''50%25%2A%27.txt", "attachment; filename=50%*'.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(contentDisposition(Disposition::ExtendedUTF8, r.name), r.explorer);
    EXPECT_EQ(contentDisposition(Disposition::MediaType, r.name), r.standard);
  }
  EXPECT_EQ(contentDisposition(Disposition::None, "x"), "");
  // A type with a space in it is not valid, and the result is an empty string, not a partly
  // formatted one.
  EXPECT_EQ(formatMediaType("bad type", {}), "");
  // The type and the parameter names come out in lower case.
  EXPECT_EQ(formatMediaType("Text/Plain", {{"Charset", "utf-8"}}), "text/plain; charset=utf-8");
}

TEST_F(ServeContentTest, WithoutAnETagOnlyTheDateDecides) {
  // The explorer's options carry no tag, so a request naming one can never match: If-None-Match
  // lets the file through, If-Match refuses it, and If-Range falls back to the whole file. The
  // star still hits, because it asks only whether the file exists, and dates work as usual.
  const std::vector<ServeCase> cases = {
      {"if-none-match cannot hit", "GET", {{"If-None-Match", "\"e1\""}}, 200, {{0, kSize}}, {{"ETag", ""}}},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, std::nullopt, {}},
      {"if-match cannot hit", "GET", {{"If-Match", "\"e1\""}}, 412, std::nullopt, {}},
      {"if-modified-since", "GET", {{"If-Modified-Since", kLastModified}}, 304, std::nullopt,
       {{"Last-Modified", kLastModified}, {"Content-Type", ""}}},
      {"if-range tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"e1\""}}, 200, {{0, kSize}}, {}},
      {"if-range date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206, {{0, 10}}, {}},
  };
  const std::string bytes = fixtureBytes();
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    serve(w, request(c.method, c.headers), explorerDownload("fixture.bin"));
    EXPECT_EQ(w.code, c.status);
    if (c.slice) {
      EXPECT_EQ(w.body, bytes.substr(c.slice->first, c.slice->second - c.slice->first));
    }
    for (const auto& [k, v] : c.expect) {
      if (v.empty())
        EXPECT_FALSE(w.sent.has(k)) << k;
      else
        EXPECT_EQ(w.sent.get(k), v) << k;
    }
  }
}

TEST_F(ServeContentTest, NoTimeMeansNoDateConditions) {
  ContentOptions opt = explorerDownload("fixture.bin");
  // The same If-Modified-Since gives a 304 in the test above. With the time switched off it must
  // be ignored, and the header must not be sent either.
  opt.lastModified = false;
  ResponseRecorder w;
  serve(w, request("GET", {{"If-Modified-Since", kLastModified}}), opt);
  EXPECT_EQ(w.code, 200);
  EXPECT_FALSE(w.sent.has("Last-Modified"));
}

TEST_F(ServeContentTest, MediaTypeGuess) {
  // The extension is matched without regard to case.
  EXPECT_EQ(typeByExtension("photo.PNG"), "image/png");
  // The dot in the directory name must not be taken for the start of the extension.
  EXPECT_EQ(typeByExtension("dir.d/page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension("noext"), "");
  EXPECT_EQ(typeByExtension("archive.unknown-ext-zz"), "");
  // The answer for .txt is checked only where the system's own type table exists, so the test does
  // not depend on that file being installed.
  if (fs::exists("/etc/mime.types")) {
    EXPECT_EQ(typeByExtension("notes.txt"), "text/plain; charset=utf-8");
  }

  // Strings with control or zero bytes are given an explicit length where a plain literal would
  // stop at the first zero: the PNG row is 8 signature bytes plus two zeros, 10 in all. Leading
  // spaces before the HTML marker are skipped, and empty content counts as text.
  const std::vector<std::pair<std::string, std::string>> sniff = {
      {"  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {std::string("PK\x03\x04rest", 8), "application/zip"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& [bytes, type] : sniff) EXPECT_EQ(detectContentType(bytes), type) << bytes;

  // No type given and no known extension: the first bytes decide.
  ContentOptions opt;
  // The name has no extension and opt sets no type, which leaves only the fixture's letters to
  // judge by.
  opt.name = "fixture";
  ResponseRecorder w;
  serve(w, request("GET", {}), opt);
  EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.sent.has("Content-Disposition"));
  EXPECT_FALSE(w.sent.has("Cache-Control"));
}

TEST_F(ServeContentTest, LargeContentIsReadInChunks) {
  // Twelve chunks of 256 KiB plus 17 bytes, so the last read has to be a short one.
  const uint64_t size = 3 * 1024 * 1024 + 17;
  size_t reads = 0, largest = 0;
  Content c;
  c.size = size;
  // The callback captures the counters by reference, and every later download in this test that
  // reads through c adds to them.
  c.readAt = [&](uint64_t off, std::span<char> buf) -> IoResult {
    ++reads;
    largest = std::max(largest, buf.size());
    // The minimum is taken in 64 bits before narrowing. The subtraction relies on off never being
    // past size.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    // A period of 251 does not divide the chunk size: 262144 % 251 is 100, so a chunk delivered
    // from the start of another one shows up as wrong bytes.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + i) % 251);
    return {n, {}};
  };
  ResponseRecorder w;
  Request r = request("GET", {});
  ServeResult res = serveContent(w, r, linkDownload("big.bin"), c);
  ASSERT_EQ(w.code, 200);
  ASSERT_EQ(w.body.size(), size);
  EXPECT_EQ(res.bytes, size);
  // Samples 768 positions instead of comparing three megabytes, and stops at the first mismatch.
  for (uint64_t i = 0; i < size; i += 4099) ASSERT_EQ(w.body[i], static_cast<char>(i % 251));
  EXPECT_LE(largest, 256u * 1024);
  // The quotient rounds down to 12, a lower bound on the reads needed.
  EXPECT_GE(reads, size / (256 * 1024));

  // A client gone mid-way stops the reading (and is no fault to log).
  testing::internal::CaptureStderr();
  ResponseRecorder gone;
  // Falls inside the second chunk, 37856 bytes past the first 262144, so the write fails after
  // part of that chunk is accepted.
  gone.failAfter = 300000;
  // The counter still holds the reads of the first download.
  reads = 0;
  res = serveContent(gone, r, linkDownload("big.bin"), c);
  EXPECT_TRUE(res.ec);
  EXPECT_EQ(res.bytes, 300000u);
  // Two chunks are enough to reach byte 300000, and a third read would mean that reading went on
  // after the failed write.
  EXPECT_LE(reads, 2u);

  // A file that fails or ends early while being read ends the answer with
  // the error.
  Content broken = c;
  broken.readAt = [&](uint64_t off, std::span<char> buf) -> IoResult {
    // Byte 524288 is where the third chunk begins. The reads at 0 and 262144 succeed in full,
    // which is why exactly 512 KiB arrives before the error.
    if (off >= 512 * 1024) return {0, std::make_error_code(std::errc::io_error)};
    // Delegates to c, which must stay unchanged and alive while broken is in use.
    return c.readAt(off, buf);
  };
  ResponseRecorder cut;
  res = serveContent(cut, r, linkDownload("big.bin"), broken);
  EXPECT_EQ(res.ec, std::make_error_code(std::errc::io_error));
  EXPECT_EQ(cut.body.size(), 512u * 1024);
  // The client cannot tell a cut answer from a whole one: the cause goes to
  // the log, once however many downloads meet it.
  ResponseRecorder again;
  (void)serveContent(again, r, linkDownload("big.bin"), broken);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" download: reading at byte 524288: "), std::string::npos) << err;
  // The first and the last match are the same, so the text occurs once although two downloads
  // failed. The capture began before the client that went away, so that case must not have logged
  // such a line either. The check above rules out both searches finding nothing.
  EXPECT_EQ(err.find("download:"), err.rfind("download:")) << err;
}

// The link pages count a download when the planned answer holds byte 0,
// whatever the Range header's spelling: these forms once fetched the whole
// file past a download limit because only the text "bytes=0-" was counted.
TEST_F(ServeContentTest, ThePlanTellsWhetherTheFirstByteGoesOut) {
  struct PlanCase {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool first;
  };
  // Both multi-range rows hold byte 0, but their sums differ. "bytes=1-,0-0" is 999 + 1 = 1000,
  // not more than the file, so it stays a 206 whose second range has the first byte.
  // "bytes=100-,0-999" is 900 + 1000 = 1900, so the whole file goes out as a 200. A failed
  // If-Range also sends everything, though the range itself began at 100.
  const std::vector<PlanCase> cases = {
      {"whole", "GET", {}, 200, true},
      {"from zero", "GET", {{"Range", "bytes=0-"}}, 206, true},
      {"first hundred", "GET", {{"Range", "bytes=0-99"}}, 206, true},
      {"resume", "GET", {{"Range", "bytes=100-"}}, 206, false},
      {"suffix holding the file", "GET", {{"Range", "bytes=-1000"}}, 206, true},
      {"suffix longer than the file", "GET", {{"Range", "bytes=-5000"}}, 206, true},
      {"tail only", "GET", {{"Range", "bytes=-10"}}, 206, false},
      {"zero in a later range", "GET", {{"Range", "bytes=1-,0-0"}}, 206, true},
      {"leading zeros", "GET", {{"Range", "bytes=00-"}}, 206, true},
      {"another unit", "GET", {{"Range", "items=100-"}}, 200, true},
      {"more than the whole", "GET", {{"Range", "bytes=100-,0-999"}}, 200, true},
      {"failed If-Range", "GET", {{"Range", "bytes=100-"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, true},
      {"held If-Range", "GET", {{"Range", "bytes=100-"}, {"If-Range", kLastModified}}, 206, false},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, false},
      {"invalid", "GET", {{"Range", "bytes=x"}}, 416, false},
      {"not modified", "GET", {{"If-Modified-Since", kLastModified}}, 304, false},
      {"precondition", "GET", {{"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 412, false},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request(c.method, c.headers);
    ResponseRecorder w;
    // Planning already puts headers into this recorder, so the plan has to be sent through the
    // same one, with the same request and options.
    ContentPlan plan = planContent(w.header(), r, linkDownload("fixture.bin"), content_);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.carriesFirstByte(), c.first);
    // Planning writes nothing; sending gives what serveContent gives.
    EXPECT_EQ(w.code, 0);
    ServeResult sent = sendContent(w, r, linkDownload("fixture.bin"), content_, plan);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(w.code, c.status);
    // A second recorder takes the answer of the single call, as the reference for the two steps.
    ResponseRecorder whole;
    serve(whole, r, linkDownload("fixture.bin"));
    EXPECT_EQ(whole.code, w.code);
    // A multipart body contains its boundary, and these two answers come from separate plans, so
    // only answers without one are compared byte for byte.
    if (plan.boundary.empty()) {
      EXPECT_EQ(whole.body, w.body);
    }
  }
}

}  // namespace
}  // namespace pelmora::gateway::http
