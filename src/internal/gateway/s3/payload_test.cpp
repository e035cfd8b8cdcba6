// Request bodies through payload(): every form of payload hash, and the
// aws-chunked streams of tests/support/clients/s3_chunk_fixtures.py (signed apart
// from our own code, AWS's documented example among them) as one table.
#include "internal/gateway/s3/payload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "internal/gateway/s3/chunked.h"
#include "support/clients/python.h"

namespace pelmora::gateway::s3 {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name, hash, seed, keyHex, date, scope, expect;
  size_t length = 0;
  std::string sha256;
};

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return lowerHex(md, n);
}

class Payloads : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelmora-chunks-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = new fs::path(tmpl);
    const std::string script = (fs::path(PELMORA_SOURCE_DIR) / "tests/support/clients/s3_chunk_fixtures.py").string();
    auto out = testsupport::runPython("import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n",
                                      "", {script, dir_->string()});
    if (!out || out->status != 0) {
      why_ = new std::string(out ? out->err : out.error().message());
      return;
    }
    std::ifstream in(*dir_ / "cases.tsv");
    std::string line;
    cases_ = new std::vector<Case>;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
      if (f.size() != 9) continue;
      cases_->push_back(Case{.name = f[0], .hash = f[1], .seed = f[2], .keyHex = f[3], .date = f[4], .scope = f[5],
                             .expect = f[6], .length = size_t(std::stoull(f[7])), .sha256 = f[8]});
    }
  }
  static void TearDownTestSuite() {
    if (dir_) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
    }
    delete dir_;
    delete cases_;
    delete why_;
    dir_ = nullptr;
    cases_ = nullptr;
    why_ = nullptr;
  }
  void SetUp() override {
    PELMORA_REQUIRE_PYTHON("hmac", "hashlib");
    ASSERT_EQ(why_, nullptr) << *why_;
    ASSERT_NE(cases_, nullptr);
    ASSERT_GT(cases_->size(), 30u);
  }

  static std::string body(const Case& c) {
    std::ifstream in(*dir_ / (c.name + ".body"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A request whose body source hands out at most `piece` bytes per read and
  // counts what it handed out.
  static http::Request request(std::shared_ptr<std::string> data, size_t piece, std::shared_ptr<size_t> pos) {
    http::Request r;
    r.method = "PUT";
    r.contentLength = int64_t(data->size());
    r.body = [data, piece, pos](std::span<char> buf) -> IoResult {
      const size_t n = std::min({buf.size(), data->size() - *pos, piece});
      std::copy_n(data->data() + *pos, n, buf.data());
      *pos += n;
      return {n, {}};
    };
    return r;
  }

  static SigResult sigOf(const Case& c) {
    SigResult s;
    s.AccessKey = "bob-s3";
    s.PayloadHash = c.hash;
    if (c.seed != "-") {
      s.Seed = c.seed;
      s.SigningKey = unhex(c.keyHex);
      s.AmzDate = c.date;
      s.Scope = c.scope;
    }
    return s;
  }

  static inline fs::path* dir_ = nullptr;
  static inline std::vector<Case>* cases_ = nullptr;
  static inline std::string* why_ = nullptr;
};

struct Read {
  std::string code = "ok";  // "ok", an S3 code, or "InternalError:<failure text>"
  std::string content;
  size_t handedBeforeFailure = 0;
};

Read readAll(http::Request& r, const SigResult& sig, size_t readSize) {
  Read o;
  auto p = payload(r, sig);
  if (!p) {
    o.code = std::string(info(p.error()).code);
    return o;
  }
  std::vector<char> buf(readSize);
  while (true) {
    auto n = p->reader(buf.data(), buf.size());
    if (!n) {
      auto s3 = bodyFailure(n.error());
      o.code = s3 ? std::string(info(*s3).code) : "not a body failure";
      if (s3 == S3Error::Internal) o.code += ":" + n.error().message();
      o.handedBeforeFailure = o.content.size();
      // A failed reader stays failed.
      auto again = p->reader(buf.data(), buf.size());
      if (again) o.code += " (then read on)";
      return o;
    }
    if (*n == 0) break;
    o.content.append(buf.data(), *n);
  }
  if (auto bad = p->check()) o.code = std::string(info(*bad).code);
  return o;
}

TEST_F(Payloads, FixtureTable) {
  // What a signature failure may have handed on: the verified chunks before
  // the one that failed, and of that one anything but its last byte (its
  // check comes with the read of that byte, so the reader never reports the
  // end of such a body). {verified bytes, size of the failing chunk}.
  const std::map<std::string, std::pair<size_t, size_t>> failing = {
      {"aws-example-tampered", {65536, 1024}}, {"five-bytes-changed", {0, 5}},  {"replayed-signature", {5, 6}},
      {"final-chunk-signature-wrong", {11, 0}}, {"chunk-without-signature", {0, 5}},
  };
  for (const Case& c : *cases_) {
    SCOPED_TRACE(c.name);
    auto data = std::make_shared<std::string>(body(c));
    // A connection that hands out a few bytes at a time, and one that gives
    // whole buffers; small and large reads of the content.
    for (auto [piece, readSize] : {std::pair<size_t, size_t>{7, 1000}, {1 << 20, 256 * 1024}}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      auto pos = std::make_shared<size_t>(0);
      http::Request r = request(data, piece, pos);
      Read o = readAll(r, sigOf(c), readSize);
      EXPECT_EQ(o.code, c.expect);
      if (c.expect == "ok") {
        EXPECT_EQ(o.content.size(), c.length);
        EXPECT_EQ(sha256Hex(o.content), c.sha256);
      }
      if (c.expect == "SignatureDoesNotMatch") {
        ASSERT_TRUE(failing.contains(c.name));
        const auto [verified, size] = failing.at(c.name);
        EXPECT_GE(o.handedBeforeFailure, verified);
        EXPECT_LE(o.handedBeforeFailure, verified + (size ? size - 1 : 0));
      }
      // A refused payload hash is refused before the body is touched.
      if (c.expect == "InvalidArgument") {
        EXPECT_EQ(*pos, 0u);
      }
    }
  }
}

// A signed chunk was held whole (up to 16 MiB) before its check: its data
// must pass on as it arrives, the check coming at the chunk's end.
TEST_F(Payloads, ChunkDataPassesOnAsItArrives) {
  auto it = std::find_if(cases_->begin(), cases_->end(), [](const Case& c) { return c.name == "chunk-of-16MiB"; });
  ASSERT_NE(it, cases_->end());
  auto data = std::make_shared<std::string>(body(*it));
  auto pos = std::make_shared<size_t>(0);
  http::Request r = request(data, 1 << 20, pos);
  auto p = payload(r, sigOf(*it));
  ASSERT_TRUE(p);
  std::vector<char> buf(256 * 1024);
  size_t total = 0, mostRead = 0;
  while (true) {
    const size_t before = *pos;
    auto n = p->reader(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    mostRead = std::max(mostRead, *pos - before);
    total += *n;
    // Never more than a buffer ahead of what was handed on.
    EXPECT_LE(*pos, total + 2 * (1 << 20)) << "after " << total << " bytes";
  }
  EXPECT_EQ(total, it->length);
  EXPECT_LE(mostRead, size_t(1) << 20);
}

// A stream of small chunks reached the writer one chunk per read (a write
// to the disk each): the chunks already here fill one read together.
TEST(ChunkedReads, SmallChunksAlreadyHereFillOneRead) {
  std::string content, stream;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk(1000, char('a' + i % 26));
    content += chunk;
    stream += "3e8\r\n" + chunk + "\r\n";
  }
  stream += "0\r\nx-amz-checksum-crc32:AAAAAA==\r\n\r\n";
  size_t pos = 0;
  fsaccess::Reader source = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, stream.size() - pos);
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return k;
  };
  fsaccess::Reader r = chunkedReader(source, std::nullopt);
  std::vector<char> buf(256 * 1024);
  std::string got;
  std::vector<size_t> reads;
  while (true) {
    auto n = r(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    reads.push_back(*n);
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == content);
  // 200,000 bytes of content: a few reads of many chunks each.
  EXPECT_LE(reads.size(), 5u);
  EXPECT_GT(reads.front(), 30000u);
}

}  // namespace
}  // namespace pelmora::gateway::s3
