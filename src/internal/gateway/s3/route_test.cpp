/*
 * Checks the routing rules by calling them directly with keys, bucket names and whole requests, no
 * server involved. The two tables hold an input and the answer wanted, and a loop runs each row
 * under a trace that names it, so a failed row is identified and the rows after it still run. The
 * request table splits its paths into bucket and key by the same rule ServeHTTP uses, so a change
 * to that split has to be made in both places.
 */
#include "internal/gateway/s3/route.h"

#include <gtest/gtest.h>

#include "internal/fsaccess/reserved.h"

namespace pelmora::gateway::s3 {
namespace {

// An empty want means the key is accepted, since validKey returns the error and not a verdict.
// Rows sit on both sides of each limit, so moving a bound by one breaks a row.
TEST(S3ValidKey, Table) {
  struct Case {
    std::string key;
    std::optional<S3Error> want;
  };
  // 255 bytes in one segment pass and 256 do not; 1024 pass the length limit but fail as a
  // segment, while 1025 fail on length first. "a//" loses one slash and leaves "a/", whose last
  // segment is empty. The NUL key is built with an explicit length because a plain literal would
  // end at "a". "a.pelmora-x" passes because the reserved prefix does not start the segment.
  const std::vector<Case> cases = {
      {"a.txt", std::nullopt},
      {"dir/", std::nullopt},
      {"a/b/c d?.txt", std::nullopt},
      {"ünï/x", std::nullopt},
      {std::string(255, 'x'), std::nullopt},
      {std::string(1024, 'x'), S3Error::InvalidKey},  // one segment of 1024 bytes
      {std::string(1025, 'x'), S3Error::KeyTooLong},
      {"a//b", S3Error::InvalidKey},
      {"/a", S3Error::InvalidKey},
      {"a/./b", S3Error::InvalidKey},
      {"a/../b", S3Error::InvalidKey},
      {"..", S3Error::InvalidKey},
      {std::string("a\0b", 3), S3Error::InvalidKey},
      {std::string(256, 'x'), S3Error::InvalidKey},
      {"a/.pelmora-tmp-0011223344556677", S3Error::InvalidKey},
      {".pelmora-trash/x", S3Error::InvalidKey},
      {"a.pelmora-x", std::nullopt},
      {"/", S3Error::InvalidKey},
      {"a//", S3Error::InvalidKey},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the keys of a thousand bytes do not flood the failure output.
    SCOPED_TRACE(c.key.substr(0, 40));
    auto got = validKey(c.key);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // A mismatch in presence is already reported above and does not stop the test, so both sides
    // are checked before either is dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// "My_Bucket" breaks the strict form twice, by its capitals and its underscore; "My-Bucket" breaks
// it by the capitals alone, so each rule is seen to count. "ab" is too short, and "ab-" is long
// enough but ends in a hyphen.
TEST(S3BucketNames, LenientAndStrict) {
  EXPECT_TRUE(bucketLenient("My_Bucket"));
  EXPECT_FALSE(bucketStrict("My_Bucket"));
  EXPECT_FALSE(bucketStrict("My-Bucket"));
  EXPECT_TRUE(bucketStrict("my-bucket.1"));
  EXPECT_FALSE(bucketStrict("ab"));
  EXPECT_FALSE(bucketStrict("ab-"));
  EXPECT_FALSE(bucketLenient(".hidden"));
  EXPECT_FALSE(bucketLenient("a b"));
  EXPECT_TRUE(bucketLenient(std::string(63, 'a')));
  EXPECT_FALSE(bucketLenient(std::string(64, 'a')));
  EXPECT_FALSE(bucketLenient(""));
}

// Each row is one request and the Op or S3Error it must give. Rows that differ in a single
// parameter or header pin down the order of the checks in the routing tables, so a reordering
// there shows up here.
TEST(S3Route, Table) {
  struct Case {
    // The path is given as already decoded, while the query is raw text that Query::Parse decodes,
    // which is why only the query holds "%2F".
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<Op, S3Error> want;
  };
  // The spelling of the inputs matters. "uploads=" and a bare "uploadId" show that presence counts
  // and not the value, "True" that the bucket lock header is compared without regard to case, and
  // the capitalised customer key header that names are matched the same way. An empty copy source
  // is a plain PutObject.
  const std::vector<Case> cases = {
      {"GET", "/", "", {}, Op::ListBuckets},
      {"PUT", "/", "", {}, S3Error::MethodNotAllowed},
      {"GET", "/.hidden", "", {}, S3Error::InvalidBucketName},
      {"DELETE", "/" + std::string(64, 'a') + "/k", "", {}, S3Error::InvalidBucketName},
      {"PUT", "/My_Bucket", "", {}, Op::CreateBucket},  // routed; createBucket refuses the name
      {"GET", "/bk", "location", {}, Op::Location},
      {"GET", "/bk", "versioning", {}, S3Error::NotImplemented},
      {"GET", "/bk", "uploads", {}, S3Error::NotImplemented},
      {"GET", "/bk", "list-type=2", {}, Op::ListObjects},
      {"GET", "/bk", "list-type=2&prefix=a%2F&delimiter=%2F&encoding-type=url&max-keys=5&continuation-token=x"
              "&start-after=a&fetch-owner=true",
       {}, Op::ListObjects},
      {"GET", "/bk", "marker=a&x-id=ListObjects", {}, Op::ListObjects},
      {"GET", "/bk", "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=ab", {}, Op::ListObjects},
      // A sub-resource no route serves was answered with a listing.
      {"GET", "/bk", "ownershipControls", {}, S3Error::NotImplemented},
      {"GET", "/bk", "policyStatus", {}, S3Error::NotImplemented},
      {"GET", "/bk", "list-type=2&object-lock", {}, S3Error::NotImplemented},
      // Object lock was accepted and ignored: the client believed its
      // objects locked.
      {"PUT", "/bk", "", {{"x-amz-bucket-object-lock-enabled", "True"}}, S3Error::NotImplemented},
      {"PUT", "/bk", "", {{"x-amz-bucket-object-lock-enabled", "false"}}, Op::CreateBucket},
      {"PUT", "/bk/k", "", {{"x-amz-object-lock-mode", "GOVERNANCE"}}, S3Error::NotImplemented},
      {"PUT", "/bk/k", "", {{"x-amz-copy-source", "bk/a"}, {"x-amz-object-lock-legal-hold", "ON"}},
       S3Error::NotImplemented},
      {"POST", "/bk/k", "uploads", {{"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"}},
       S3Error::NotImplemented},
      {"PUT", "/bk", "acl", {}, S3Error::NotImplemented},
      // Presigned bucket creation and deletion carry their signature in the query.
      {"PUT", "/bk", "X-Amz-Algorithm=AWS4-HMAC-SHA256", {}, S3Error::NotImplemented},
      {"DELETE", "/bk", "X-Amz-Algorithm=AWS4-HMAC-SHA256", {}, S3Error::NotImplemented},
      {"HEAD", "/bk", "x=1", {}, Op::HeadBucket},
      {"POST", "/bk", "delete", {}, Op::DeleteObjects},
      {"POST", "/bk", "", {}, S3Error::MethodNotAllowed},
      {"DELETE", "/bk", "", {}, Op::DeleteBucket},
      {"PATCH", "/bk", "", {}, S3Error::MethodNotAllowed},
      {"GET", "/bk/k", "", {}, Op::GetObject},
      {"HEAD", "/bk/k", "uploadId=1", {}, Op::ListParts},
      {"GET", "/bk/k", "acl", {}, S3Error::NotImplemented},
      {"PUT", "/bk/k", "tagging", {}, S3Error::NotImplemented},
      {"PUT", "/bk/k", "partNumber=1&uploadId=2", {}, Op::UploadPart},
      // UploadPartCopy made an empty part reported as success.
      {"PUT", "/bk/k", "partNumber=1&uploadId=2", {{"x-amz-copy-source", "bk/a"}}, S3Error::NotImplemented},
      {"PUT", "/bk/k", "uploadId=2", {}, Op::PutObject},
      {"GET", "/bk/k", "uploadId", {}, Op::ListParts},
      {"POST", "/bk/k", "uploads=", {}, Op::CreateUpload},
      {"GET", "/.pelmora-uploads", "", {}, S3Error::InvalidBucketName},
      {"PUT", "/.pelmora-uploads/x/target", "", {}, S3Error::InvalidBucketName},
      {"PUT", "/bk/.pelmora-uploads/1", "partNumber=1&uploadId=2", {}, S3Error::InvalidKey},
      {"PUT", "/bk/k", "partNumber=1", {}, Op::PutObject},
      {"PUT", "/bk/k", "", {{"x-amz-copy-source", "bk/a"}}, Op::CopyObject},
      {"PUT", "/bk/k", "", {{"x-amz-copy-source", ""}}, Op::PutObject},
      {"POST", "/bk/k", "uploads", {}, Op::CreateUpload},
      {"POST", "/bk/k", "uploadId=1", {}, Op::CompleteUpload},
      {"POST", "/bk/k", "", {}, S3Error::NotImplemented},
      {"DELETE", "/bk/k", "uploadId=1", {}, Op::AbortUpload},
      {"DELETE", "/bk/k", "", {}, Op::DeleteObject},
      {"OPTIONS", "/bk/k", "", {}, S3Error::MethodNotAllowed},
      // A customer's encryption key was ignored: the object was kept in clear
      // and the write reported as success.
      {"PUT", "/bk/k", "", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}}, S3Error::NotImplemented},
      {"PUT", "/bk/k", "partNumber=1&uploadId=2", {{"X-Amz-Server-Side-Encryption-Customer-Key", "a2V5"}},
       S3Error::NotImplemented},
      {"PUT", "/bk/k", "", {{"x-amz-copy-source", "bk/a"}, {"x-amz-server-side-encryption-customer-key-md5", "bWQ1"}},
       S3Error::NotImplemented},
      {"POST", "/bk/k", "uploads", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       S3Error::NotImplemented},
      // Reads and completions carry no bytes to encrypt; encryption with the
      // server's own keys holds no key the client relies on, and stays accepted.
      {"GET", "/bk/k", "", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}}, Op::GetObject},
      {"POST", "/bk/k", "uploadId=1", {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       Op::CompleteUpload},
      {"PUT", "/bk/k", "", {{"x-amz-server-side-encryption", "AES256"}}, Op::PutObject},
      {"GET", "/bk/a//b", "", {}, S3Error::InvalidKey},
      {"GET", "/bk/" + std::string(1025, 'k'), "", {}, S3Error::KeyTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 40) + "?" + c.query);
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    for (const auto& [n, v] : c.headers) r.headers.add(n, v);
    // Drops the leading "/", so each path in the table needs at least that character: substr(1) on
    // an empty string throws. The views stay valid because c outlives them.
    std::string_view rest = std::string_view(c.path).substr(1);
    const size_t slash = rest.find('/');
    // "/bk/a//b" gives bucket "bk" and key "a//b", the split being at the first slash alone. "/bk"
    // has no slash left, so substr(0, npos) is the whole name and the key is empty.
    auto got = route(r, rest.substr(0, slash), slash == std::string_view::npos ? "" : rest.substr(slash + 1),
                     http::Query::Parse(c.query));
    // Comparing variants checks the alternative as well as the value, so an Op never equals an
    // S3Error with the same number.
    EXPECT_EQ(got, c.want);
  }
}

// The prefix counts at the start of any segment, first or nested, and not in the middle of one, as
// in "x.pelmora-".
TEST(ReservedPath, AnySegment) {
  EXPECT_TRUE(fsaccess::reservedPath(".pelmora-tmp-1"));
  EXPECT_TRUE(fsaccess::reservedPath("a/.pelmora-trash/b"));
  EXPECT_FALSE(fsaccess::reservedPath("a/x.pelmora-/b"));
  // An empty path is not reserved, so validKey has to refuse the empty key by a test of its own.
  EXPECT_FALSE(fsaccess::reservedPath(""));
}

}  // namespace
}  // namespace pelmora::gateway::s3
