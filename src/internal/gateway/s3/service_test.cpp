// The S3 handler over a real folder: signed requests through ServeHTTP with
// a stand-in access store and event log, answers recorded in memory, the
// disk checked after each request.
#include "internal/gateway/s3/service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/secret/base64.h"
#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/s3/objects.h"
#include "internal/identity/runas_internal.h"
#include "support/clients/s3_sign.h"
#include "support/deep_tree.h"
#include "support/gateway/account_path_fakes.h"
#include "support/gateway/s3_handler.h"

namespace pelmora::gateway::s3 {
namespace {

namespace fs = std::filesystem;

using support::md5B64;
using support::md5Hex;
using support::slurp;
using support::spit;
using support::s3handler::kKey;
using support::s3handler::kSecret;
using Answer = support::S3Answer;

// One request spelled out with designated initializers. The defaults give a request signed with
// the right secret over an unsigned payload, so a test names only the field it wants to vary.
struct ServiceReq {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool sign = true;
  std::string secret = kSecret;
  // Goes into X-Amz-Content-Sha256 as it stands. Putting the hash of some other text here is how a
  // test gets a body that does not match its announced sum.
  std::string payloadHash = std::string(UnsignedPayload);
};

class S3Handler : public support::S3HandlerFixture {
 protected:
  // The payload hash and the extra headers go in before signS3 sees the request; a header added
  // after signing would not be in what was signed. With sign off, the request goes out anonymous.
  // The announced length is the real size of the body.
  Answer call(const ServiceReq& q) {
    http::Request r = request(q.method, q.target);
    r.headers.set("X-Amz-Content-Sha256", q.payloadHash);
    for (const auto& [n, v] : q.headers) r.headers.add(n, v);
    if (q.sign) support::signS3(r, {.key = kKey, .secret = q.secret});
    // A body handed out a few bytes at a time.
    return serve(r, q.body, int64_t(q.body.size()), 7);
  }
  // Leaves payloadHash at its default, so a test that needs the body checked against a SHA-256 has
  // to use call() instead; Content-MD5 can be passed here as a header.
  Answer put(const std::string& target, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({.method = "PUT", .target = target, .headers = std::move(headers), .body = body});
  }
  Answer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({.method = "GET", .target = target, .headers = std::move(headers)});
  }
};

// The steps build on each other: the bucket made first holds the object, and the deletes at the
// end need both to be there.
TEST_F(S3Handler, BucketsAndObjectsRoundTrip) {
  EXPECT_EQ(put("/bkt", "").status, 200);
  EXPECT_EQ(put("/bkt", "").code(), "BucketAlreadyOwnedByYou");
  EXPECT_EQ(put("/My-Bucket", "").code(), "InvalidBucketName");
  // Placed on the disk behind the service's back: a plain file, a name with a space and a dot
  // folder. None of the three may show up as a bucket in the listing below.
  spit(storage() / "afile", "x");
  fs::create_directories(storage() / "bad name");
  fs::create_directories(storage() / ".hidden");
  Answer list = get("/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<Name>bkt</Name>"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("afile"), std::string::npos);
  EXPECT_EQ(list.body.find("bad name"), std::string::npos);
  EXPECT_EQ(list.body.find(".hidden"), std::string::npos);
  EXPECT_NE(list.body.find("<Owner><ID>bob-s3</ID><DisplayName>bob-s3</DisplayName></Owner>"), std::string::npos);
  EXPECT_EQ(call({.method = "PUT", .target = "/"}).code(), "MethodNotAllowed");

  const std::string content = "hello, objects";
  // The escapes decode to the key "a b?.txt". The question mark has to travel as %3F, since a bare
  // one would start the query and cut the key short.
  Answer p = put("/bkt/a%20b%3F.txt", content, {{"Content-MD5", md5B64(content)}});
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.headers.get("ETag"), "\"" + md5Hex(content) + "\"");
  EXPECT_EQ(slurp(storage() / "bkt" / "a b?.txt"), content);

  Answer g = get("/bkt/a%20b%3F.txt");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, content);
  EXPECT_EQ(g.headers.get("ETag"), "\"" + md5Hex(content) + "\"");
  EXPECT_EQ(g.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(g.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(g.headers.get("Server"), "pelmora");
  EXPECT_EQ(g.headers.get("x-amz-request-id").size(), 16u);

  // The object has 14 bytes and "hello, " takes the first seven (0 to 6), so an open range from 7
  // returns "objects".
  Answer ranged = get("/bkt/a%20b%3F.txt", {{"Range", "bytes=7-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "objects");

  // An answer to HEAD carries no body, so there is no error document to read a code from and only
  // the status can tell.
  Answer head = call({.method = "HEAD", .target = "/bkt/missing"});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(call({.method = "HEAD", .target = "/bkt"}).headers.get("x-amz-bucket-region"), "us-east-1");
  EXPECT_NE(get("/bkt?location").body.find("<LocationConstraint xmlns="), std::string::npos);
  EXPECT_EQ(get("/nobucket/x").code(), "NoSuchBucket");

  // A bucket that still holds an object is refused. Once the object is gone the same request
  // succeeds, and the bucket's folder leaves the disk with it.
  EXPECT_EQ(call({.method = "DELETE", .target = "/bkt"}).code(), "BucketNotEmpty");
  EXPECT_EQ(call({.method = "DELETE", .target = "/bkt/a%20b%3F.txt"}).status, 204);
  EXPECT_EQ(call({.method = "DELETE", .target = "/bkt/a%20b%3F.txt"}).status, 204);  // missing: still 204
  EXPECT_EQ(call({.method = "DELETE", .target = "/bkt"}).status, 204);
  EXPECT_FALSE(fs::exists(storage() / "bkt"));
}

// A GET looks at the bucket only once the object can't be had: whichever
// look fails, a missing bucket still answers before a missing key.
TEST_F(S3Handler, MissingBucketAnswersBeforeMissingKey) {
  ASSERT_EQ(put("/bkt", "").status, 200);
  spit(storage() / "afile", "x");
  spit(storage() / "bkt" / "f", "x");
  fs::create_directories(storage() / "bkt" / "dir");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a handler
  // that simply opened whatever it found would hang instead of answering NoSuchKey.
  ASSERT_EQ(::mkfifo((storage() / "bkt" / "pipe").c_str(), 0644), 0);
  // "/afile" is a file where a bucket folder should be, so it counts as no bucket. "/bkt/f/x" goes
  // through a file inside a real bucket, so there it is the key that is missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nobucket/x", "NoSuchBucket"}, {"/nobucket/x/", "NoSuchBucket"}, {"/afile/x", "NoSuchBucket"},
      {"/afile/x/", "NoSuchBucket"},   {"/bkt/missing", "NoSuchKey"},    {"/bkt/dir", "NoSuchKey"},
      {"/bkt/dir/", "NoSuchKey"},      {"/bkt/pipe", "NoSuchKey"},       {"/bkt/f/x", "NoSuchKey"},
  };
  for (const auto& [target, code] : cases) EXPECT_EQ(get(target).code(), code) << target;
  // The counterpart to the table: a plain file in the same bucket is still served, so the refusals
  // above come from the targets themselves.
  EXPECT_EQ(get("/bkt/f").status, 200);
}

// A PUT whose folder is in place takes it as proof of the bucket and makes
// nothing; otherwise the bucket answers first and the folders are made.
TEST_F(S3Handler, PutIntoAFolderThatIsThereOrNot) {
  ASSERT_EQ(put("/bkt", "").status, 200);
  fs::create_directories(storage() / "bkt" / "in" / "place");
  spit(storage() / "afile", "x");
  // An empty "made" means the PUT is refused and there is no file to read back.
  struct Case {
    std::string target;
    int status;
    std::string made;  // the object's file, relative to the storage
  };
  // The first three rows cover a folder already there, a folder to be made and the bucket's own
  // top level. The last three have no bucket behind them, the final one because a file has its
  // name.
  const std::vector<Case> cases = {
      {"/bkt/in/place/a", 200, "bkt/in/place/a"},
      {"/bkt/in/new/b", 200, "bkt/in/new/b"},
      {"/bkt/c", 200, "bkt/c"},
      {"/nobucket/in/place/d", 404, ""},
      {"/nobucket/e", 404, ""},
      {"/afile/f/g", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = put(c.target, "body");
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    if (!c.made.empty()) {
      EXPECT_EQ(slurp(storage() / c.made), "body") << c.target;
    }
  }
  // Two refused rows named this bucket, one of them with folders in its key. Making parent folders
  // before checking the bucket would have left it behind.
  EXPECT_FALSE(fs::exists(storage() / "nobucket"));

  accesses_->access->session.ReadOnly = true;
  // Again a folder in place, the bucket's top level and a folder that would have to be made: the
  // refusal must come before the shortcut for existing folders as well as before any folder is
  // created.
  for (const char* target : {"/bkt/in/place/h", "/bkt/i", "/bkt/other/j"}) {
    Answer a = put(target, "body");
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_NE(a.body.find("This access is read-only."), std::string::npos) << target << ": " << a.body;
  }
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "in" / "place" / "h"));
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "other"));
}

// A key ending in a slash stands for a folder on the disk. It can be made and deleted through the
// service but is never served as an object.
TEST_F(S3Handler, FolderMarkersAndParentsOfDeletedKeys) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  Answer dir = put("/bk1/dir/", "");
  EXPECT_EQ(dir.status, 200);
  EXPECT_EQ(dir.headers.get("ETag"), "\"d41d8cd98f00b204e9800998ecf8427e\"");
  EXPECT_TRUE(fs::is_directory(storage() / "bk1" / "dir"));
  EXPECT_EQ(get("/bk1/dir/").code(), "NoSuchKey");
  EXPECT_EQ(get("/bk1/dir").code(), "NoSuchKey");
  // Without the slash the key names an object that does not exist, which answers 204 like any
  // missing key and must leave the folder alone. Only the request with the slash removes it.
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk1/dir"}).status, 204);
  EXPECT_TRUE(fs::is_directory(storage() / "bk1" / "dir"));
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk1/dir/"}).status, 204);
  EXPECT_FALSE(fs::exists(storage() / "bk1" / "dir"));

  // Deleting the one object under x/y empties both folders, and they go with it. The clearing
  // stops at the bucket, which stays even with nothing left in it.
  ASSERT_EQ(put("/bk1/x/y/z.txt", "z").status, 200);
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk1/x/y/z.txt"}).status, 204);
  EXPECT_FALSE(fs::exists(storage() / "bk1" / "x"));
  EXPECT_TRUE(fs::is_directory(storage() / "bk1"));
}

// GET or DELETE of a/b where a is a file answered 500, which clients retry.
TEST_F(S3Handler, AFileOnTheWayIsAMissingKeyToReadsAndAConflictToWrites) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/a", "file").status, 200);
  EXPECT_EQ(get("/bk1/a/b").code(), "NoSuchKey");
  // Nothing can exist below a file, so the delete has nothing to do and reports success, the same
  // as for other missing keys.
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk1/a/b"}).status, 204);
  Answer w = put("/bk1/a/b", "x");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.code(), "OperationAborted");
  // The reverse clash: the key itself names an existing folder. Writing the object would have to
  // replace the folder, so it is refused as a conflict too.
  fs::create_directories(storage() / "bk1" / "d" / "inner");
  EXPECT_EQ(put("/bk1/d", "x").code(), "OperationAborted");
  EXPECT_EQ(slurp(storage() / "bk1" / "a"), "file");
}

// Object "k" is written once and then attacked by a row of bad uploads. Its content is read back
// after the one good overwrite and again at the end, so a refusal that still wrote something shows
// up.
TEST_F(S3Handler, RefusedBodiesLeaveThePreviousObject) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/k", "old").status, 200);
  // The header carries the MD5 of "other" while the body is "new", so the mismatch can be known
  // only after the body has been read. The next request does the same with the SHA-256 of the
  // payload.
  EXPECT_EQ(put("/bk1/k", "new", {{"Content-MD5", md5B64("other")}}).code(), "BadDigest");
  EXPECT_EQ(call({.method = "PUT", .target = "/bk1/k", .body = "new", .payloadHash = hexSHA256("other")}).code(),
            "BadDigest");
  // The same body with its true hash is accepted and becomes the content that the later refusals
  // must leave in place.
  EXPECT_EQ(call({.method = "PUT", .target = "/bk1/k", .body = "new", .payloadHash = hexSHA256("new")}).status, 200);
  EXPECT_EQ(slurp(storage() / "bk1" / "k"), "new");
  // A SHA-256 in hex has 64 digits and this has 63, so the header itself is invalid and the answer
  // differs from that for a sum that merely does not match.
  EXPECT_EQ(call({.method = "PUT", .target = "/bk1/k", .body = "x", .payloadHash = std::string(63, 'a')}).code(),
            "InvalidArgument");
  // "x" is no aws-chunked stream: it ends inside its first chunk header.
  EXPECT_EQ(
      call({.method = "PUT", .target = "/bk1/k", .body = "x", .payloadHash = "STREAMING-UNSIGNED-PAYLOAD-TRAILER"})
          .code(),
      "IncompleteBody");
  // A client that asked not to overwrite is never overwritten.
  EXPECT_EQ(put("/bk1/k", "newer", {{"If-None-Match", "*"}}).code(), "NotImplemented");
  EXPECT_EQ(put("/bk1/k", "newer", {{"If-Match", "\"abc\""}}).code(), "NotImplemented");
  EXPECT_EQ(slurp(storage() / "bk1" / "k"), "new");
  // Looks through the whole storage, not just the bucket, because a temporary file left by any
  // refused upload would be a leak wherever it lay.
  for (const auto& e : fs::recursive_directory_iterator(storage()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
}

TEST_F(S3Handler, ETagFollowsTheFileItWasWrittenWith) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/k", "content").status, 200);
  const fs::path f = storage() / "bk1" / "k";
  char attr[256];
  // The attribute can be read only where the file system under the test folder supports user
  // attributes. Elsewhere there is nothing to compare, and the test is skipped rather than failed.
  ssize_t n = ::getxattr(f.c_str(), "user.pelmora.etag", attr, sizeof attr);
  if (n < 0) GTEST_SKIP() << "no user attributes on " << dir_;
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Seconds and the nanosecond part are joined into one count of nanoseconds, the unit the ETag
  // functions take. The cast comes before the multiplication so that it is done in 64 bits.
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The size and time are the renamed file's own: the sum was stored on it.
  EXPECT_EQ(std::string(attr, size_t(n)), etagAttrText(md5Hex("content"), st.st_size, mtime));

  // Changed by another tool: the stale attribute no longer counts.
  spit(f, "changed!");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const int64_t mtime2 = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // With the stored sum out of date, the ETag is the MD5 of the text "size-mtime", here "8-"
  // followed by the new time, and not the MD5 of the content.
  EXPECT_EQ(get("/bk1/k").headers.get("ETag"),
            "\"" + md5Hex(std::to_string(st.st_size) + "-" + std::to_string(mtime2)) + "\"");
  // The same fallback with fixed numbers: size 1024 and 1704067200 seconds give the text
  // "1024-1704067200000000000". The LL suffix matters, since the product is about 1.7e18 and would
  // overflow a 32-bit int.
  EXPECT_EQ(etagFrom("", 1024, 1704067200LL * 1000000000), md5Hex("1024-1704067200000000000"));
}

// Clients read a failed condition, an unsatisfiable range and a part
// number by the S3 error document's code; these were a bare 412, a plain-text
// 416 and the whole object for every part number.
TEST_F(S3Handler, ReadRefusalsAreErrorDocuments) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/k", "0123456789").status, 200);
  // The rows for matching conditions need the tag exactly as the service sends it, quotes
  // included, so it is taken from an answer instead of being worked out here.
  const std::string etag = get("/bk1/k").headers.get("ETag");
  // An empty code means that no error document is expected. That covers successes and the 304, and
  // also refused HEAD requests, whose answers have no body.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code, contentRange, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/bk1/k", {{"If-Match", "\"other\""}}, 412, "PreconditionFailed", "", ""},
      {"HEAD", "/bk1/k", {{"If-Match", "\"other\""}}, 412, "", "", ""},
      {"GET", "/bk1/k", {{"If-Match", etag}}, 200, "", "", "0123456789"},
      {"GET", "/bk1/k", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, "PreconditionFailed", "", ""},
      {"GET", "/bk1/k", {{"If-None-Match", etag}}, 304, "", "", ""},
      {"GET", "/bk1/k", {{"Range", "bytes=10-"}}, 416, "InvalidRange", "bytes */10", ""},
      {"GET", "/bk1/k", {{"Range", "bytes=8-"}}, 206, "", "bytes 8-9/10", "89"},
      {"GET", "/bk1/k?partNumber=2", {}, 400, "InvalidPart", "", ""},
      {"HEAD", "/bk1/k?partNumber=3", {}, 400, "", "", ""},
      {"GET", "/bk1/k?partNumber=1", {}, 200, "", "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers[0].first));
    Answer a = call({.method = c.method, .target = c.target, .headers = c.headers});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.headers.get("Content-Range"), c.contentRange);
    // The body is compared only for successful answers. The 304 and the refused HEAD rows are
    // judged by status, code and Content-Range.
    if (c.code.empty() && c.status < 300) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.headers.get("Content-Type"), "application/xml");
    }
  }
}

// Shows how the source header is taken apart. The keys "a b?.txt" and "a b" differ only from the
// question mark on, so a source split in the wrong place would copy the wrong text or find
// nothing.
TEST_F(S3Handler, CopySources) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/a%20b%3F.txt", "question").status, 200);
  ASSERT_EQ(put("/bk1/a%20b", "plain").status, 200);
  // boto3 sends a key's "?" as %3F: it belongs to the key, not to a query.
  Answer c = put("/bk1/c1", "", {{"x-amz-copy-source", "bk1/a%20b%3F.txt"}});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(slurp(storage() / "bk1" / "c1"), "question");
  EXPECT_NE(c.body.find("<CopyObjectResult><LastModified>"), std::string::npos);
  EXPECT_NE(c.body.find(md5Hex("question")), std::string::npos);
  // Here the question mark is bare, so it ends the key and starts a query: "a b" is copied and the
  // version number does not stop the request. The leading slash before the bucket is accepted as
  // well.
  EXPECT_EQ(put("/bk1/c2", "", {{"x-amz-copy-source", "/bk1/a%20b?versionId=3"}}).status, 200);
  EXPECT_EQ(slurp(storage() / "bk1" / "c2"), "plain");
  // A well-formed source that does not exist is a missing key. The three after it are invalid as
  // written: a ".." segment, an escape that is not hex, and a bucket without a key.
  EXPECT_EQ(put("/bk1/c3", "", {{"x-amz-copy-source", "bk1/missing"}}).code(), "NoSuchKey");
  EXPECT_EQ(put("/bk1/c3", "", {{"x-amz-copy-source", "bk1/x/../a"}}).code(), "InvalidArgument");
  EXPECT_EQ(put("/bk1/c3", "", {{"x-amz-copy-source", "bk1/%zz"}}).code(), "InvalidArgument");
  EXPECT_EQ(put("/bk1/c3", "", {{"x-amz-copy-source", "bk1"}}).code(), "InvalidArgument");

  // rclone copies an object onto itself to set its times.
  const std::string before = get("/bk1/c1").headers.get("ETag");
  // Source and target are the same file, so content and ETag must both come through unchanged;
  // emptying the target before reading the source would lose the object.
  ASSERT_EQ(put("/bk1/c1", "", {{"x-amz-copy-source", "bk1/c1"}}).status, 200);
  EXPECT_EQ(slurp(storage() / "bk1" / "c1"), "question");
  EXPECT_EQ(get("/bk1/c1").headers.get("ETag"), before);
}

// A conditional copy was carried out whatever its condition said (the
// conformance suite's copy with a matching If-None-Match copied): the
// conditions are refused, and nothing is written.
TEST_F(S3Handler, ConditionalCopiesAreRefusedNotIgnored) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/src", "source").status, 200);
  const std::string etag = get("/bk1/src").headers.get("ETag");
  // The modified-since condition would hold for a file written just now, while the other three
  // would not. All four are refused alike, so the answer does not depend on how a condition turns
  // out.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-amz-copy-source-if-match", "\"0123\""},
           {"x-amz-copy-source-if-none-match", etag},
           {"x-amz-copy-source-if-modified-since", "Sat, 01 Jan 2000 00:00:00 GMT"},
           {"x-amz-copy-source-if-unmodified-since", "Sat, 01 Jan 2000 00:00:00 GMT"}}) {
    Answer a = put("/bk1/dst", "", {{"x-amz-copy-source", "bk1/src"}, {name, value}});
    EXPECT_EQ(a.status, 501) << name;
    EXPECT_EQ(a.code(), "NotImplemented") << name;
    EXPECT_FALSE(fs::exists(storage() / "bk1" / "dst")) << name;
  }
  // The same copy without a condition goes through, which pins the 501 answers on the extra header
  // and not on the source or the target.
  EXPECT_EQ(put("/bk1/dst", "", {{"x-amz-copy-source", "bk1/src"}}).status, 200);
}

// Checking emptiness, then removing everything, lost a file written in
// between: the removal goes bottom-up and stops at any file.
TEST_F(S3Handler, DeleteBucketRemovesOnlyWhatHoldsNoContent) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  // Everything put in this bucket counts as empty: nested folders, a leftover temporary file, a
  // link and a pipe. None of it is an object a client could have listed.
  fs::create_directories(storage() / "bk1" / "e1" / "e2");
  spit(storage() / "bk1" / "e1" / ".pelmora-tmp-0011223344556677", "partial");
  // The link must be removed as a link. Following it would reach a file outside the storage, which
  // is why that file is checked after the bucket has gone.
  fs::create_symlink("/etc/passwd", storage() / "bk1" / "link");
  ASSERT_EQ(::mkfifo((storage() / "bk1" / "e1" / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk1"}).status, 204);
  EXPECT_FALSE(fs::exists(storage() / "bk1"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // The second bucket has its only file two folders down, so a check of the top level alone would
  // take it for empty.
  ASSERT_EQ(put("/bk2", "").status, 200);
  fs::create_directories(storage() / "bk2" / "a" / "b");
  spit(storage() / "bk2" / "a" / "b" / "deep.txt", "keep");
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk2"}).code(), "BucketNotEmpty");
  EXPECT_EQ(slurp(storage() / "bk2" / "a" / "b" / "deep.txt"), "keep");
}

// A 20,000-level tree, made by paths under 4,096 bytes, took the daemon
// down: the listing and the bucket removal recursed once per level (stack
// overflow) and held a descriptor or two per level (EMFILE). Both now walk
// folder by folder with a bounded number of descriptors open.
TEST_F(S3Handler, TreesDeeperThanAnyPathListAndGoWithBoundedDescriptors) {
  constexpr int kLevels = 20000;
  const std::string content = "at the bottom";
  ASSERT_EQ(put("/deep", "").status, 200);
  // The path to the bottom is about 40,000 bytes, far over what one system call accepts on Linux,
  // so the tree is built by a helper instead of through spit or create_directories.
  support::makeDeepTree(storage() / "deep", "d", kLevels, &content);
  std::string key;
  for (int i = 0; i < kLevels; i++) key += "d/";
  key += "leaf.txt";

  // Measures the most descriptors open while the request runs. It is stopped right after the
  // answer, and the limit depends on OpenLevels alone, so one descriptor per level would exceed it
  // many times over.
  support::DescriptorPeak listing;
  const Answer list = get("/deep?list-type=2");
  EXPECT_LT(listing.stop(), 2 * fsaccess::OpenLevels);
  // Only the start of the body is printed, since the one key in it is already 40,008 bytes long.
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  EXPECT_EQ(list.tag("KeyCount"), "1");
  EXPECT_NE(list.body.find("<Key>" + key + "</Key>"), std::string::npos);
  EXPECT_NE(list.body.find("<Size>" + std::to_string(content.size()) + "</Size>"), std::string::npos);

  // A bucket holding a file at the bottom is refused whole, nothing removed.
  support::DescriptorPeak refusing;
  EXPECT_EQ(call({.method = "DELETE", .target = "/deep"}).code(), "BucketNotEmpty");
  EXPECT_LT(refusing.stop(), 2 * fsaccess::OpenLevels);
  // Counts the levels still standing and looks for the file at the bottom, because a removal that
  // gave up halfway would also have answered BucketNotEmpty.
  const support::DeepTreeShape kept = support::deepTreeShape(storage() / "deep", "d", true);
  EXPECT_EQ(kept.levels, kLevels);
  EXPECT_TRUE(kept.leaf);

  // Without the file, the whole tree goes.
  support::DescriptorPeak removing;
  EXPECT_EQ(call({.method = "DELETE", .target = "/deep"}).status, 204);
  EXPECT_LT(removing.stop(), 2 * fsaccess::OpenLevels);
  // Looks at the name itself without following links, so even a dangling link left in the bucket's
  // place would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(storage() / "deep")));
  support::removeDeepTree(storage(), "deep");  // what a failure left
}

// A refused bucket removal had already changed things: a bucket that is a
// link to another was emptied through it (one "dot -> ." wiped the whole
// storage) before the answer OperationAborted, and a bucket holding a link
// and a file lost the link before BucketNotEmpty. Each leaves the storage
// exactly as it was.
TEST_F(S3Handler, RefusedBucketRemovalsChangeNothing) {
  ASSERT_EQ(put("/other", "").status, 200);
  fs::create_directories(storage() / "other" / "sub");
  // The links are awkward on purpose: this one dangles, "dot" leads back to the storage itself,
  // and the one in "mixed" leads to the folder it lies in.
  fs::create_symlink("../x", storage() / "other" / "sub" / "ln");
  fs::create_symlink("other", storage() / "lk2");
  fs::create_symlink(".", storage() / "dot");
  ASSERT_EQ(put("/mixed", "").status, 200);
  fs::create_directories(storage() / "mixed" / "a");
  fs::create_symlink("../a", storage() / "mixed" / "a" / "ln");
  fs::create_directories(storage() / "mixed" / "z");
  spit(storage() / "mixed" / "z" / "file.txt", "keep");

  // Sorted because a directory is read in no fixed order. Links are marked so that one replaced by
  // a real file or folder shows. The iterator does not follow links to folders by default, so
  // "dot" cannot send it round in circles.
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(storage()); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().lexically_relative(storage()).string() + (it->is_symlink() ? " link" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = snapshot();
  // The steps above make ten entries. The lower bound keeps an empty snapshot from matching
  // another empty one and passing for no change.
  ASSERT_GE(before.size(), 9u);
  const struct {
    std::string bucket, code;
  } cases[] = {{"lk2", "AccessDenied"}, {"dot", "AccessDenied"}, {"mixed", "BucketNotEmpty"}};
  // Each answer is checked against the one snapshot taken before the first request, so damage from
  // any of the three removals fails its own round.
  for (const auto& c : cases) {
    EXPECT_EQ(call({.method = "DELETE", .target = "/" + c.bucket}).code(), c.code) << c.bucket;
    EXPECT_EQ(snapshot(), before) << c.bucket;
  }
}

// With no writer at the other end, opening the pipe to read would normally block. Both ways of
// reading an object are tried, the plain GET and the source of a copy.
TEST_F(S3Handler, PipesAreNoObjects) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(::mkfifo((storage() / "bk1" / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(get("/bk1/fifo").code(), "NoSuchKey");
  EXPECT_EQ(put("/bk1/c", "", {{"x-amz-copy-source", "bk1/fifo"}}).code(), "NoSuchKey");
}

TEST_F(S3Handler, ReadOnlyAccess) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/k", "v").status, 200);
  // Set only after the bucket and object exist, since from here on the service refuses to make
  // them.
  accesses_->access->session.ReadOnly = true;
  // The requests in the braces run in the order written, and all five are done before the first
  // answer is checked.
  for (Answer a : {put("/bk1/k", "w"), put("/bk2", ""), put("/bk1/c", "", {{"x-amz-copy-source", "bk1/k"}}),
                   call({.method = "DELETE", .target = "/bk1/k"}), call({.method = "DELETE", .target = "/bk1"})}) {
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("This access is read-only."), std::string::npos) << a.body;
  }
  // Reading is still allowed, and the old value shows that neither the overwrite nor the two
  // deletes took effect behind their 403.
  EXPECT_EQ(get("/bk1/k").body, "v");
}

TEST_F(S3Handler, RefusedLogins) {
  // A wrong secret: one line, one event.
  Answer wrong = call({.method = "GET", .target = "/", .secret = "guess"});
  EXPECT_EQ(wrong.code(), "SignatureDoesNotMatch");
  // The access store is told the peer's address with its port, while the event below carries the
  // IP alone.
  EXPECT_EQ(accesses_->failures, std::vector<std::string>{"192.0.2.7:5000"});
  auto failed = events_->of(activity::action::LoginFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Login, kKey);
  EXPECT_EQ(failed[0].IP, "192.0.2.7");
  EXPECT_TRUE(failed[0].Failed);

  // Anonymous: refused, no line.
  EXPECT_EQ(call({.method = "GET", .target = "/", .sign = false}).code(), "AccessDenied");
  EXPECT_EQ(accesses_->failures.size(), 1u);

  // The database not answering is no failed login.
  accesses_->broken = true;
  Answer down = get("/");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.code(), "InternalError");
  EXPECT_EQ(accesses_->failures.size(), 1u);
  EXPECT_EQ(events_->of(activity::action::LoginFailed).size(), 1u);
  accesses_->broken = false;

  // Unlike the anonymous request, this one names a known access and signs correctly, so being
  // turned away does count as a failed login and the tally goes from one to two.
  accesses_->access->enabled = false;
  EXPECT_EQ(get("/").code(), "AccessDenied");
  EXPECT_EQ(accesses_->failures.size(), 2u);
  // The access is restored before the next step. Left disabled, it would be refused for that
  // reason and the locked vault would not be tested.
  accesses_->access->enabled = true;

  // An encrypted access needs its storage mounted. With the right secret and an open access, the
  // missing mount is the only thing left to refuse, and it has a code of its own.
  accesses_->access->session.Encrypted = true;
  mounted_ = false;
  Answer locked = get("/");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.code(), "VaultLocked");
}

TEST_F(S3Handler, AnAccessFolderLeadingOutIsDenied) {
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", storage() / "away");
  // The access's folder is a name inside the storage, but the link behind it leads out, so
  // checking the name alone would let the request through.
  accesses_->access->session.Folder = "away";
  Answer a = get("/");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "AccessDenied");
}

TEST_F(S3Handler, AMissingAccessFolderIsAnInternalErrorOnAConnectionThatStays) {
  accesses_->access->session.Folder = "gone";
  Answer a = get("/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "InternalError");
  // The failure is confined to this request, so the client is not told to drop the connection. A
  // failed identity switch, tested next, is treated differently.
  EXPECT_FALSE(a.headers.has("Connection"));
}

TEST_F(S3Handler, AFailedIdentitySwitchIsLoggedAndAnswered500OnAClosedConnection) {
  // The bucket is made while switching identity still works; after the next line even this request
  // would fail.
  ASSERT_EQ(put("/bk1", "").status, 200);
  ids_ = support::uidNeverApplied;
  // Capturing covers just the one request, and the text is fetched before any check so that the
  // test's own messages do not end up in it.
  testing::internal::CaptureStderr();
  Answer a = put("/bk1/k", "0123456789");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code(), "InternalError");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/xml");
  // A thread whose identity is in doubt should not go on to serve the same client, so the answer
  // also ends the connection.
  EXPECT_EQ(a.headers.get("Connection"), "close");
  EXPECT_NE(log.find(" s3 bob-s3: the thread identity did not change to 1000\n"), std::string::npos) << log;
  // The switch fails before anything is written: no file appears, and the history has no upload
  // for it.
  EXPECT_FALSE(fs::exists(storage() / "bk1/k"));
  EXPECT_TRUE(events_->of(activity::action::Upload).empty());
}

// One request of each kind is sent first and the events are counted afterwards, so the counts also
// show which requests must add nothing.
TEST_F(S3Handler, HistoryEvents) {
  ASSERT_EQ(put("/bk1", "").status, 200);
  ASSERT_EQ(put("/bk1/k", "0123456789").status, 200);
  ASSERT_EQ(get("/bk1/k").status, 200);
  ASSERT_EQ(get("/bk1/k", {{"Range", "bytes=0-"}}).status, 206);
  ASSERT_EQ(get("/bk1/k", {{"Range", "bytes=5-"}}).status, 206);
  ASSERT_EQ(put("/bk1/c", "", {{"x-amz-copy-source", "bk1/k"}}).status, 200);
  ASSERT_EQ(call({.method = "DELETE", .target = "/bk1/c"}).status, 204);
  EXPECT_EQ(get("/bk1/missing").status, 404);

  auto up = events_->of(activity::action::Upload);
  // The bucket's creation and the copy are also PUT requests, yet neither may be recorded as an
  // upload.
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Path, "bk1/k");
  EXPECT_EQ(up[0].Bytes, 10);
  EXPECT_EQ(up[0].Source, "s3");
  auto down = events_->of(activity::action::Download);
  // Three reads succeeded but two downloads are expected. The full read and the range from byte 0
  // take the object from its start; the range from byte 5 picks it up in the middle. The read of a
  // missing key adds nothing either.
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].Bytes, 10);
  auto copy = events_->of(activity::action::Copy);
  ASSERT_EQ(copy.size(), 1u);
  // For a copy, the detail names the source the content came from.
  EXPECT_EQ(copy[0].Detail, "bk1/k");
  EXPECT_EQ(events_->of(activity::action::Delete).size(), 1u);
  EXPECT_GE(events_->of(activity::action::Login).size(), 1u);
}

// Several creations of one bucket at once: exactly one wins.
TEST_F(S3Handler, ConcurrentBucketCreationHasOneWinner) {
  std::vector<int> statuses(6);
  std::vector<std::thread> ts;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed.
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (size_t i = 0; i < statuses.size(); ++i) ts.emplace_back([&, i] { statuses[i] = put("/race", "").status; });
  // The threads must be finished before the counts below read what they wrote.
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
}

}  // namespace
}  // namespace pelmora::gateway::s3

namespace pelmora::gateway::s3 {
namespace {

// The listing's keys and common prefixes in the order written, prefixes
// marked with a leading "+".
std::vector<std::string> listed(const std::string& body) {
  std::vector<std::string> out;
  // The 5 is the length of "<Key>". For "<Key>a.txt</Key>" at position 0 the closing tag is at 10,
  // so 10 - 0 - 5 gives the five characters of the key.
  for (size_t i = 0; (i = body.find("<Key>", i)) != std::string::npos; i += 5)
    out.push_back(body.substr(i + 5, body.find("</Key>", i) - i - 5));
  // The 24 is the length of the two opening tags together. Prefixes are gathered in a second pass,
  // so they follow the keys in the result wherever they stood in the answer.
  for (size_t i = 0; (i = body.find("<CommonPrefixes><Prefix>", i)) != std::string::npos; i += 24)
    out.push_back("+" + body.substr(i + 24, body.find("</Prefix>", i + 24) - i - 24));
  return out;
}
std::string tag(const std::string& body, const std::string& name) {
  const size_t i = body.find("<" + name + ">");
  if (i == std::string::npos) return "<none>";
  const size_t from = i + name.size() + 2;
  return body.substr(from, body.find("</" + name + ">", from) - from);
}

// A bucket with exactly three listable objects, surrounded by things that must not appear as keys:
// an empty folder, links to a file and to a folder, a reserved folder with a file in it, and a
// pipe.
class S3Listing : public S3Handler {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the put on the next line already goes through its
    // handler.
    S3Handler::SetUp();
    ASSERT_EQ(put("/bkt", "").status, 200);
    spit(storage() / "bkt" / "a.txt", "a");
    spit(storage() / "bkt" / "d" / "b.txt", "bb");
    spit(storage() / "bkt" / "d" / "e" / "c.txt", "ccc");
    fs::create_directories(storage() / "bkt" / "empty");
    fs::create_symlink("a.txt", storage() / "bkt" / "link");
    fs::create_symlink("d", storage() / "bkt" / "dlink");
    spit(storage() / "bkt" / ".pelmora-trash" / "x", "x");
    ASSERT_EQ(::mkfifo((storage() / "bkt" / "fifo").c_str(), 0644), 0);
  }
};

TEST_F(S3Listing, Table) {
  // The truncated field is looked at only when no error code is expected; a row with a code is
  // done once the code matches.
  struct Case {
    std::string query;
    std::vector<std::string> want;
    std::string truncated = "false";
    std::string code = "";
  };
  // Without a delimiter the empty folder stays out; with one it shows as the prefix "empty/".
  // Starting after "d/b.txt" with a delimiter does not give "d/" again, although d/e/c.txt
  // follows, because "d/" itself sorts before the starting point. The marker "d/" in turn sorts
  // before "d/b.txt", so both keys below it are listed.
  const std::vector<Case> cases = {
      {"list-type=2", {"a.txt", "d/b.txt", "d/e/c.txt"}},
      {"", {"a.txt", "d/b.txt", "d/e/c.txt"}},
      {"list-type=2&delimiter=/", {"a.txt", "+d/", "+empty/"}},
      {"list-type=2&prefix=d/&delimiter=/", {"d/b.txt", "+d/e/"}},
      {"list-type=2&prefix=d", {"d/b.txt", "d/e/c.txt"}},
      {"prefix=d/e&delimiter=/", {"+d/e/"}},
      {"list-type=2&max-keys=2", {"a.txt", "d/b.txt"}, "true"},
      {"list-type=2&max-keys=0", {}, "true"},
      {"max-keys=5000", {"a.txt", "d/b.txt", "d/e/c.txt"}},
      {"max-keys=123456789012345678901234567890", {"a.txt", "d/b.txt", "d/e/c.txt"}},
      {"marker=a.txt", {"d/b.txt", "d/e/c.txt"}},
      {"marker=d/", {"d/b.txt", "d/e/c.txt"}},
      {"list-type=2&start-after=d/b.txt", {"d/e/c.txt"}},
      {"list-type=2&start-after=d/b.txt&delimiter=/", {"+empty/"}},
      // No key can lie below a reserved, empty or "." segment.
      {"list-type=2&prefix=.pelmora-trash/&delimiter=/", {}},
      {"list-type=2&prefix=.pelmora-trash/", {}},
      {"list-type=2&prefix=d//&delimiter=/", {}},
      {"list-type=2&prefix=./d/&delimiter=/", {}},
      {"list-type=2&prefix=dlink/&delimiter=/", {}},
      {"list-type=2&prefix=../x", {}, "", "InvalidArgument"},
      {"delimiter=,", {}, "", "InvalidArgument"},
      {"list-type=2&continuation-token=***", {}, "", "InvalidArgument"},
      {"max-keys=-1", {}, "", "InvalidArgument"},
      {"max-keys=abc", {}, "", "InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = get("/bkt?" + c.query);
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code);
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(listed(a.body), c.want) << a.body;
    EXPECT_EQ(tag(a.body, "IsTruncated"), c.truncated);
  }
  Answer zero = get("/bkt?list-type=2&max-keys=0");
  EXPECT_EQ(tag(zero.body, "MaxKeys"), "0");
  EXPECT_EQ(tag(zero.body, "KeyCount"), "<none>");
  // The number is far beyond 64 bits, so it must be cut to the limit of 1000 and not refused or
  // wrapped round to something small.
  EXPECT_EQ(tag(get("/bkt?max-keys=99999999999999999999999999999").body, "MaxKeys"), "1000");
  Answer v2 = get("/bkt?list-type=2");
  EXPECT_EQ(tag(v2.body, "KeyCount"), "3");
  EXPECT_NE(v2.body.find("<Contents><Key>a.txt</Key><LastModified>"), std::string::npos);
  EXPECT_NE(v2.body.find("<Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>"), std::string::npos);
  // Pins the order of the elements as well as their values. The second form accepts the same run
  // anywhere in the body, so text ahead of the root element does not matter.
  EXPECT_TRUE(v2.body.starts_with("<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt"
                                  "</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                                  "<KeyCount>3</KeyCount><Contents>") ||
              v2.body.find("<Name>bkt</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                           "<KeyCount>3</KeyCount><Contents>") != std::string::npos)
      << v2.body;

  // Truncated v1 without a delimiter has no NextMarker; with one it has.
  EXPECT_EQ(tag(get("/bkt?max-keys=1").body, "NextMarker"), "<none>");
  EXPECT_EQ(tag(get("/bkt?max-keys=1&delimiter=/").body, "NextMarker"), "a.txt");
  // A token continues after the last key.
  Answer first = get("/bkt?list-type=2&max-keys=2");
  // Three keys in pages of two leave one for the second page, and that page must report itself as
  // the last.
  Answer next = get("/bkt?list-type=2&continuation-token=" + tag(first.body, "NextContinuationToken"));
  EXPECT_EQ(listed(next.body), std::vector<std::string>{"d/e/c.txt"});
  EXPECT_EQ(tag(next.body, "IsTruncated"), "false");
  EXPECT_EQ(get("/nobucket?list-type=2").code(), "NoSuchBucket");
}

TEST_F(S3Listing, KeysComeInByteOrder) {
  // The bytes after "d" sort as "-", ".", "/", "0", so the keys inside folder d belong between
  // "d.txt" and "d0". Visiting entries by bare name would put the folder's content first.
  for (const char* k : {"d-x", "d.txt", "d0"}) spit(storage() / "bkt" / k, "x");
  EXPECT_EQ(listed(get("/bkt?list-type=2").body),
            (std::vector<std::string>{"a.txt", "d-x", "d.txt", "d/b.txt", "d/e/c.txt", "d0"}));
  // The prefixes stand last here because listed() collects them after the keys, not because they
  // sort there.
  EXPECT_EQ(listed(get("/bkt?list-type=2&delimiter=/").body),
            (std::vector<std::string>{"a.txt", "d-x", "d.txt", "d0", "+d/", "+empty/"}));
}

TEST_F(S3Listing, EveryPageTogetherIsTheWholeListing) {
  // The fixed seed gives the same tree on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int i = 0; i < 80; ++i) {
    std::string p = "t";
    // Zero to three folders named a to e are put below "t". The files still never collide, because
    // each carries its own number.
    for (int depth = int(rng() % 4); depth > 0; --depth) p += "/" + std::string(1, char('a' + rng() % 5));
    spit(storage() / "bkt" / p / ("f" + std::to_string(i)), "x");
    // Nine of the rounds also leave folders without files. With a delimiter such folders can show
    // as prefixes, so page breaks have to cope with them too.
    if (i % 9 == 0) fs::create_directories(storage() / "bkt" / p / "hollow" / "deeper");
  }
  for (const std::string delim : {"", "&delimiter=/"}) {
    for (const std::string prefix : {"", "t/", "t/a/"}) {
      const std::string base = "/bkt?prefix=" + prefix + delim;
      const auto whole = listed(get(base + "&list-type=2").body);
      // If the prefix matched nothing, the comparisons below would hold for empty lists and prove
      // nothing.
      ASSERT_FALSE(whole.empty());
      // A page size of 1 puts a break after every single entry; 7 puts breaks at uneven places.
      for (int pageSize : {1, 7}) {
        SCOPED_TRACE(base + " pages of " + std::to_string(pageSize));
        std::vector<std::string> v2, v1;
        std::string token, marker;
        // Stops a listing that never reports its end. The longest one has 83 entries, the 80 files
        // made here and three from the fixture, so 200 pages are enough even at one entry each.
        for (int guard = 0; guard < 200; ++guard) {
          Answer a = get(base + "&list-type=2&max-keys=" + std::to_string(pageSize) +
                         (token.empty() ? "" : "&continuation-token=" + token));
          auto got = listed(a.body);
          v2.insert(v2.end(), got.begin(), got.end());
          if (tag(a.body, "IsTruncated") != "true") break;
          token = tag(a.body, "NextContinuationToken");
        }
        for (int guard = 0; guard < 200; ++guard) {
          Answer a = get(base + "&max-keys=" + std::to_string(pageSize) + (marker.empty() ? "" : "&marker=" + marker));
          auto got = listed(a.body);
          v1.insert(v1.end(), got.begin(), got.end());
          if (tag(a.body, "IsTruncated") != "true") break;
          const std::string nextMarker = tag(a.body, "NextMarker");
          // Without a delimiter there is no NextMarker, and the client goes on from the last key
          // it received. The page then holds only keys, so the greatest one is the last.
          marker = nextMarker != "<none>" ? nextMarker : *std::max_element(got.begin(), got.end());
        }
        // Pages list keys then prefixes each: compare as sets in order of keys.
        auto sorted = [](std::vector<std::string> v) {
          // The mark is dropped so that keys and prefixes sort together by name alone.
          for (auto& s : v)
            if (s.starts_with("+")) s = s.substr(1);
          std::sort(v.begin(), v.end());
          return v;
        };
        // These are full sorted lists with repeats kept, so an entry given on two pages fails the
        // test just as a lost one does.
        EXPECT_EQ(sorted(v2), sorted(whole));
        EXPECT_EQ(sorted(v1), sorted(whole));
      }
    }
  }
}

TEST_F(S3Listing, UrlEncodingKeepsEveryByte) {
  spit(storage() / "bkt" / "a b" / "c+d.txt", "x");
  // The byte 0xFF cannot occur in UTF-8 text, so an XML answer can carry this name only in its
  // escaped form.
  spit(storage() / "bkt" / "bad\xff.bin", "x");
  Answer a = get("/bkt?list-type=2&encoding-type=url&prefix=a%20b/");
  // The space and the plus are escaped while the slash stays as it is. The prefix arrives escaped
  // in the query, is matched decoded, and is escaped again in the answer.
  EXPECT_EQ(listed(a.body), std::vector<std::string>{"a%20b/c%2Bd.txt"});
  EXPECT_EQ(tag(a.body, "Prefix"), "a%20b/");
  EXPECT_EQ(tag(a.body, "EncodingType"), "url");
  EXPECT_EQ(listed(get("/bkt?list-type=2&encoding-type=url&prefix=bad").body), std::vector<std::string>{"bad%FF.bin"});
}

// Batch deletes against the bucket set up for the listing tests, so a key such as a.txt is there
// to be removed or spared.
class S3Batch : public S3Listing {
 protected:
  // Both sums are taken from the very text that is sent, so a refusal in these tests comes from
  // the XML and not from a digest.
  Answer batch(const std::string& xml) {
    return call({.method = "POST",
                 .target = "/bkt?delete",
                 .headers = {{"Content-MD5", md5B64(xml)}},
                 .body = xml,
                 .payloadHash = hexSHA256(xml)});
  }
  // Keys are put into the XML as they are, so a key containing "&" or "<" would need escaping by
  // the caller.
  static std::string objects(const std::vector<std::string>& keys, bool quiet = false) {
    std::string out = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (quiet) out += "<Quiet>true</Quiet>";
    for (const auto& k : keys) out += "<Object><Key>" + k + "</Key></Object>";
    return out + "</Delete>";
  }
};

TEST_F(S3Batch, EachKeyHasItsOwnOutcome) {
  // The invalid key stands second, between two good ones: the later keys must still be handled,
  // and the answer lists the deletions first and the error after them. A key that never existed is
  // reported as deleted.
  Answer a = batch(objects({"a.txt", "../x", "d/b.txt", "never-was"}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Deleted><Key>a.txt</Key>"
                        "</Deleted><Deleted><Key>d/b.txt</Key></Deleted><Deleted><Key>never-was</Key></Deleted>"
                        "<Error><Key>../x</Key><Code>InvalidArgument</Code><Message>The object key is not valid."
                        "</Message></Error></DeleteResult>"),
            std::string::npos)
      << a.body;
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "a.txt"));
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "d" / "b.txt"));
  EXPECT_TRUE(fs::exists(storage() / "bkt" / "d" / "e" / "c.txt"));

  // Quiet mode drops the successes from the answer but still carries them out and reports errors.
  Answer quiet = batch(objects({"d/e/c.txt", "a//b"}, true));
  EXPECT_EQ(quiet.body.find("<Deleted>"), std::string::npos) << quiet.body;
  EXPECT_NE(quiet.body.find("<Error><Key>a//b</Key>"), std::string::npos) << quiet.body;
  // With d/b.txt already gone, c.txt was the last file under d, so both emptied folders are
  // cleared just as after a single delete.
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "d"));
}

// A key of blanks alone (" ") was read as an empty key, so its batch delete
// failed (unseen in quiet mode) and the bucket could never be removed. The
// namespace may also come bound to a prefix, and text may come as CDATA.
TEST_F(S3Batch, KeysOfBlanksPrefixedNamesAndCdata) {
  // Besides the names of blanks alone there are names with a blank at either end, which trimming
  // would turn into a different key.
  for (const std::string k : {" ", "  ", "_ ", " _", "\t"}) spit(storage() / "bkt" / k, "x");
  Answer a = batch(objects({" ", "  ", "_ ", " _", "\t"}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("<Error>"), std::string::npos) << a.body;
  // The blanks have to come back unchanged in the answer too, or the client could not tell which
  // key is meant.
  EXPECT_NE(a.body.find("<Deleted><Key> </Key></Deleted><Deleted><Key>  </Key></Deleted>"), std::string::npos)
      << a.body;
  for (const std::string k : {" ", "  ", "_ ", " _", "\t"}) EXPECT_FALSE(fs::exists(storage() / "bkt" / k)) << k;

  Answer p = batch(
      "<s3:Delete xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"><s3:Quiet>true</s3:Quiet>"
      "<s3:Object><s3:Key><![CDATA[a.txt]]></s3:Key></s3:Object></s3:Delete>");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body.find("<Deleted>"), std::string::npos) << "quiet: " << p.body;
  EXPECT_FALSE(fs::exists(storage() / "bkt" / "a.txt"));
  // An XML document has a single root element, so a second one makes the whole body invalid.
  EXPECT_EQ(batch("<Delete/><Delete/>").code(), "MalformedXML");
}

TEST_F(S3Batch, LimitsAndMalformedBodies) {
  // One key more than the 1,000 that a batch may hold.
  std::vector<std::string> many(1001);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "k" + std::to_string(i);
  // The first key is one that exists. If the batch were worked through until the limit was hit,
  // this file would be gone.
  many[0] = "a.txt";
  EXPECT_EQ(batch(objects(many)).code(), "MalformedXML");
  EXPECT_TRUE(fs::exists(storage() / "bkt" / "a.txt"));
  EXPECT_EQ(batch("<Delete></Delete>").code(), "MalformedXML");
  EXPECT_EQ(batch("<Delete><Object><Key>a.txt</Key>").code(), "MalformedXML");
  // Sent without batch(), so that the announced hash can belong to another text. The file named in
  // the body must survive, which means that the body is checked before anything is deleted.
  EXPECT_EQ(call({.method = "POST", .target = "/bkt?delete", .body = objects({"a.txt"}), .payloadHash = hexSHA256("x")})
                .code(),
            "BadDigest");
  EXPECT_TRUE(fs::exists(storage() / "bkt" / "a.txt"));

  // 1,000 keys of 1,024 bytes: over 1 MB of XML, still one valid batch.
  std::vector<std::string> long1000;
  for (int i = 0; i < 1000; ++i) {
    std::string k;
    // Four folders of 200 letters and a slash make 804 bytes. Each part stays under the 255 bytes
    // that Linux file systems commonly allow for one name.
    for (char c : {'a', 'b', 'c', 'd'}) k += std::string(200, c) + "/";
    std::string tail = std::to_string(i);
    // Fills the key up to exactly 1,024 bytes and ends it with its number to keep it unique: key 7
    // gets 219 letters and "7", key 999 gets 217 letters and "999".
    k += std::string(1024 - k.size() - tail.size(), 'e') + tail;
    long1000.push_back(k);
  }
  const std::string big = objects(long1000);
  // The keys alone come to 1,024,000 bytes, short of 1,048,576. The 28 bytes of tags around each
  // one carry the body over it, and this check keeps the test from slipping below that size
  // unnoticed.
  ASSERT_GT(big.size(), 1048576u);
  Answer a = batch(big);
  EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
  size_t deleted = 0;
  for (size_t i = 0; (i = a.body.find("<Deleted>", i)) != std::string::npos; ++i) ++deleted;
  // None of these keys exists on the disk, and a missing key counts as deleted, so each of them
  // has to be reported.
  EXPECT_EQ(deleted, 1000u);
}

}  // namespace
}  // namespace pelmora::gateway::s3
