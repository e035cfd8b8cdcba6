// Digests summed on the pool's threads: the same sums as one pass over the
// body however it is split, failures and abandoned bodies that leave the
// pool clean, the bound on the bodies it takes, and uploads through the S3
// handler with and without a pool giving the same answers and files.
#include "internal/gateway/s3/hasher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/s3/service.h"
#include "support/gateway/s3_handler.h"
#include "support/clients/s3_sign.h"

namespace pelmora::gateway::s3 {
namespace {

std::string oneShot(const EVP_MD* alg, std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, alg, nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string upperHex(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string bodyPattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

// Hands out data at most `piece` bytes a call; fails after `failAfter` bytes.
fsaccess::Reader pieceSource(std::shared_ptr<const std::string> data, size_t piece, size_t failAfter = SIZE_MAX) {
  auto pos = std::make_shared<size_t>(0);
  return [data, piece, failAfter, pos](char* buf, size_t n) -> Result<size_t> {
    if (*pos >= failAfter) return fail("the connection went away");
    const size_t take = std::min({n, piece, data->size() - *pos, failAfter - *pos});
    std::copy_n(data->data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

struct Digested {
  std::string content, md5, sha256;
  bool offThread = false;
};

Digested sumAll(HashPool* pool, const std::string& body, size_t piece, size_t readSize) {
  BodyDigests d(pool, pieceSource(std::make_shared<const std::string>(body), piece), {EVP_md5(), EVP_sha256()});
  Digested o;
  o.offThread = d.offThread();
  std::vector<char> buf(readSize);
  while (true) {
    auto n = d.read(buf.data(), buf.size());
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return o;
    }
    if (*n == 0) break;
    o.content.append(buf.data(), *n);
  }
  o.md5 = d.digest(0);
  o.sha256 = d.digest(1);
  return o;
}

TEST(BodyDigests, SameSumsHoweverTheBodyIsSplit) {
  HashPool one(1, 1), three(3, 3);
  // Sizes around a ring buffer's 256 KiB and past the whole ring (1 MiB);
  // sources that trickle or hand out more than a buffer; reads smaller and
  // larger than a ring buffer.
  for (size_t size : {size_t(0), size_t(1), size_t(256 * 1024), size_t(256 * 1024 + 1), size_t(1536 * 1024 + 3)}) {
    const std::string body = bodyPattern(size, unsigned(size));
    const std::string md5 = oneShot(EVP_md5(), body), sha = oneShot(EVP_sha256(), body);
    for (size_t piece : {size_t(997), size_t(1) << 20})
      for (size_t readSize : {size_t(4096), size_t(256 * 1024), size_t(1) << 20})
        for (HashPool* pool : {static_cast<HashPool*>(nullptr), &one, &three}) {
          SCOPED_TRACE("size " + std::to_string(size) + " piece " + std::to_string(piece) + " read " +
                       std::to_string(readSize) + (pool ? " pool" : " inline"));
          Digested o = sumAll(pool, body, piece, readSize);
          EXPECT_EQ(o.offThread, pool != nullptr);
          EXPECT_TRUE(o.content == body);
          EXPECT_EQ(lowerHex(o.md5), lowerHex(md5));
          EXPECT_EQ(lowerHex(o.sha256), lowerHex(sha));
        }
  }
}

// A connection cut mid-body, and a body given up while its pieces are still
// being summed (the file's write failed): the failure comes through as it
// was, the body goes without waiting for ever, the ring it borrowed is free
// again and the pool still sums the next body right.
TEST(BodyDigests, FailuresAndAbandonedBodiesLeaveThePoolClean) {
  HashPool pool(2, 1);
  const std::string body = bodyPattern(3 << 20, 7);
  {
    BodyDigests d(&pool, pieceSource(std::make_shared<const std::string>(body), 1 << 20, 700 * 1024),
                  {EVP_md5(), EVP_sha256()});
    ASSERT_TRUE(d.offThread());
    std::vector<char> buf(256 * 1024);
    size_t total = 0;
    Result<size_t> n = size_t(0);
    while ((n = d.read(buf.data(), buf.size())) && *n > 0) total += *n;
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "the connection went away");
    EXPECT_EQ(total, 700u * 1024);
  }
  for (int i = 0; i < 20; ++i) {
    BodyDigests d(&pool, pieceSource(std::make_shared<const std::string>(body), 1 << 20), {EVP_md5(), EVP_sha256()});
    ASSERT_TRUE(d.offThread()) << "the ring of an earlier body was never given back";
    std::vector<char> buf(256 * 1024);
    // Up to the whole ring handed over, then dropped at once.
    for (int k = 0; k <= i % 5; ++k) ASSERT_TRUE(d.read(buf.data(), buf.size()));
  }
  Digested o = sumAll(&pool, body, 1 << 20, 256 * 1024);
  EXPECT_TRUE(o.offThread);
  EXPECT_EQ(lowerHex(o.md5), lowerHex(oneShot(EVP_md5(), body)));
  EXPECT_EQ(lowerHex(o.sha256), lowerHex(oneShot(EVP_sha256(), body)));
}

// The pool lends rings to so many bodies at once; the others sum on their
// own thread. Many bodies at once, over fewer threads than bodies, each keep
// their own sums.
TEST(BodyDigests, BoundedBodiesAndManyAtOnce) {
  HashPool pool(2, 3);
  {
    const std::string body = bodyPattern(10, 1);
    BodyDigests a(&pool, pieceSource(std::make_shared<const std::string>(body), 10), {EVP_md5()});
    BodyDigests b(&pool, pieceSource(std::make_shared<const std::string>(body), 10), {EVP_md5()});
    BodyDigests c(&pool, pieceSource(std::make_shared<const std::string>(body), 10), {EVP_md5()});
    BodyDigests d(&pool, pieceSource(std::make_shared<const std::string>(body), 10), {EVP_md5()});
    EXPECT_TRUE(a.offThread() && b.offThread() && c.offThread());
    EXPECT_FALSE(d.offThread());
  }
  std::vector<std::thread> ts;
  std::atomic<int> right{0}, off{0};
  for (unsigned t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      const std::string body = bodyPattern(1200 * 1024 + t, t);
      Digested o = sumAll(&pool, body, 64 * 1024 + t, 256 * 1024);
      if (o.content == body && o.md5 == oneShot(EVP_md5(), body) && o.sha256 == oneShot(EVP_sha256(), body))
        ++right;
      if (o.offThread) ++off;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_GE(off.load(), 1);
}

// Uploads through the handler: the same answer and the same file with the
// pool as without, for every check an upload's sums decide.
class PooledUploads : public support::S3HandlerFixture {
 protected:
  void usePool(std::shared_ptr<HashPool> pool) {
    handler_ = std::make_unique<S3>(S3Options{.accesses = accesses_,
                                              .events = events_,
                                              .mounted = [this](const std::string&) { return mounted_; },
                                              .now = [] { return *parseAmzDate("20240301T120000Z"); },
                                              .hashing = std::move(pool)});
  }
  support::S3Answer put(const std::string& body, const std::string& sha, const std::string& md5, size_t step) {
    http::Request r = request("PUT", "/bk/obj");
    r.headers.set("X-Amz-Content-Sha256", sha);
    if (!md5.empty()) r.headers.set("Content-MD5", md5);
    support::signS3(r, {.key = support::s3handler::kKey, .secret = support::s3handler::kSecret});
    return serve(r, body, int64_t(body.size()), step);
  }
};

TEST_F(PooledUploads, SameAnswersAsOnTheConnectionThread) {
  const std::string body = bodyPattern(1300 * 1024 + 5, 3);
  const std::string sha = lowerHex(oneShot(EVP_sha256(), body));
  const std::string wrongSha = lowerHex(oneShot(EVP_sha256(), body + "x"));
  const std::string md5 = support::md5B64(body), wrongMD5 = support::md5B64(body + "x");
  struct Case {
    std::string name, sha, md5, code;
  };
  const std::vector<Case> cases = {
      {"signed", sha, "", ""},
      {"signed, upper-case hex", upperHex(sha), md5, ""},
      {"unsigned with Content-MD5", std::string(UnsignedPayload), md5, ""},
      {"other SHA-256", wrongSha, md5, "BadDigest"},
      {"other Content-MD5", sha, wrongMD5, "BadDigest"},
      {"unsigned, other Content-MD5", std::string(UnsignedPayload), wrongMD5, "BadDigest"},
  };
  for (bool pooled : {false, true}) {
    usePool(pooled ? std::make_shared<HashPool>(2, 2) : nullptr);
    for (const Case& c : cases)
      for (size_t step : {size_t(4093), size_t(1) << 20}) {
        SCOPED_TRACE(c.name + (pooled ? ", pooled" : ", inline") + ", step " + std::to_string(step));
        std::filesystem::create_directories(storage() / "bk");
        support::spit(storage() / "bk" / "obj", "the old object");
        support::S3Answer a = put(body, c.sha, c.md5, step);
        EXPECT_EQ(a.code(), c.code) << a.body;
        if (c.code.empty()) {
          EXPECT_EQ(a.status, 200);
          EXPECT_EQ(a.headers.get("ETag"), "\"" + support::md5Hex(body) + "\"");
          EXPECT_TRUE(support::slurp(storage() / "bk" / "obj") == body);
        } else {
          EXPECT_EQ(support::slurp(storage() / "bk" / "obj"), "the old object");
        }
        for (const auto& e : std::filesystem::directory_iterator(storage() / "bk"))
          EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
      }
  }
}

}  // namespace
}  // namespace pelmora::gateway::s3
