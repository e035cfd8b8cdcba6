// Multipart uploads and aws-chunked bodies through the S3 handler over a
// real folder: signed requests through ServeHTTP, the disk checked after
// each request.
#include "internal/gateway/s3/multipart.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/secret/base64.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/identity/runas_internal.h"
#include "internal/gateway/s3/service.h"
#include "support/clients/s3_chunked.h"
#include "support/gateway/s3_handler.h"
#include "support/clients/s3_sign.h"
#include "support/peak_memory.h"

namespace pelmora::gateway::s3 {
namespace {

namespace fs = std::filesystem;

using support::md5Hex;
using support::md5Raw;
using support::slurp;
using support::spit;
using support::s3handler::kKey;
using support::s3handler::kSecret;
using Answer = support::S3Answer;

// How the body travels.
enum class Body { Plain, Signed, SignedTrailer, UnsignedTrailer };

// One request as a test states it. The default initialisers let a test name only the fields it
// needs. call() reads body for the Plain form and pieces for the aws-chunked forms; the other of
// the two is ignored.
struct Req {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  Body form = Body::Plain;
  // For the aws-chunked forms: the content in these pieces, and a change
  // made to the encoded body after signing.
  std::vector<std::string> pieces{};
  std::function<void(std::string&)> tamper{};
};

// The ETag of parts joined: the MD5 of their MD5s, "-", their number.
std::string multipartETag(const std::vector<std::string>& parts) {
  // The outer MD5 runs over the raw 16-byte digests, not their hex text. Two parts give an MD5
  // over 32 bytes followed by "-2".
  std::string raws;
  for (const auto& p : parts) raws += md5Raw(p);
  return md5Hex(raws) + "-" + std::to_string(parts.size());
}

// The directory iterator holds a descriptor of its own while it counts, so each result includes
// that one. Comparing two results cancels it out.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends signed requests through call(), which the create, part and complete helpers build on, and
// reads the disk to see what they did. stagePart is the exception: it writes to the staging folder
// without a request.
class Multipart : public support::S3HandlerFixture {
 protected:
  void SetUp() override {
    support::S3HandlerFixture::SetUp();
    // The bucket is made straight on disk. bucketExists only asks that a folder stands at the
    // name, so no CreateBucket request is needed first.
    fs::create_directories(storage() / "bk");
  }
  void TearDown() override {
    // The hook outlives a single test, and the lambdas put in it capture that test's locals by
    // reference. Clearing it here also covers a test that left early through an ASSERT, where a
    // later completion would otherwise call into a dead stack frame.
    detail::joinHook = {};
    support::S3HandlerFixture::TearDown();
  }

  // Staging lies at the storage root beside the buckets, not inside one. Each upload has a folder
  // named by its id, holding "target" and one file per part named by its number.
  fs::path staging(const std::string& id) const { return storage() / ".pelmora-uploads" / id; }

  // The order matters: headers first, then the signature, then the encoded body, then the
  // tampering. The chunk signatures are derived from the signed request, and a change made after
  // them is one they do not cover.
  Answer call(const Req& q) {
    http::Request r = request(q.method, q.target);
    std::string hash = std::string(UnsignedPayload);
    if (q.form == Body::Signed) hash = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
    if (q.form == Body::SignedTrailer) hash = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
    if (q.form == Body::UnsignedTrailer) hash = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
    r.headers.set("X-Amz-Content-Sha256", hash);
    // The declared length counts the content alone, without chunk headers or trailers: pieces of
    // 65536, 65536 and 4 bytes declare 131076.
    size_t decoded = 0;
    for (const auto& p : q.pieces) decoded += p.size();
    if (q.form != Body::Plain) {
      r.headers.set("Content-Encoding", "aws-chunked");
      r.headers.set("X-Amz-Decoded-Content-Length", std::to_string(decoded));
      if (q.form != Body::Signed) r.headers.set("X-Amz-Trailer", "x-amz-checksum-crc32");
    }
    for (const auto& [n, v] : q.headers) r.headers.add(n, v);
    support::signS3(r, {.key = kKey, .secret = kSecret});
    std::string data = q.body;
    if (q.form != Body::Plain) {
      // Must follow signS3, since the chain is taken from the request as signed. The unsigned
      // trailer form passes no chain, so its chunks carry no signatures.
      const ChunkChain chain = support::chainOf(r, kSecret);
      const std::vector<std::string> trailer =
          q.form == Body::Signed ? std::vector<std::string>{} : std::vector<std::string>{"x-amz-checksum-crc32:AAAAAA=="};
      data = support::awsChunked(q.pieces, q.form == Body::UnsignedTrailer ? nullptr : &chain, trailer);
    }
    if (q.tamper) q.tamper(data);
    // Only a plain body passes its real length. The encoded forms pass -1, and their content size
    // travels in X-Amz-Decoded-Content-Length instead.
    const int64_t length = q.form == Body::Plain ? int64_t(data.size()) : -1;
    return serve(r, std::move(data), length, 4093);
  }

  std::string create(const std::string& key = "big.bin") {
    Answer a = call({.method = "POST", .target = "/bk/" + key + "?uploads"});
    // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a
    // value. After a failure the caller still goes on with whatever id the answer held.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.tag("UploadId");
  }
  // The part number is text, and goes into the query as given, so that a test can send forms no
  // integer could express, such as "01", "1e3" or nothing.
  Answer part(const std::string& id, const std::string& n, const std::string& data, const std::string& key = "big.bin") {
    return call({.method = "PUT", .target = "/bk/" + key + "?partNumber=" + n + "&uploadId=" + id, .body = data});
  }
  // ETags go in exactly as given, so the caller decides whether they are quoted, bare or empty.
  // extra is repeated inside every Part element, and an empty list gives a root element without
  // parts.
  static std::string completion(const std::vector<std::pair<int, std::string>>& parts, const std::string& extra = "") {
    std::string x = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& [n, etag] : parts)
      x += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag>" + extra + "</Part>";
    return x + "</CompleteMultipartUpload>";
  }
  Answer complete(const std::string& id, const std::string& body, const std::string& key = "big.bin",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call({.method = "POST", .target = "/bk/" + key + "?uploadId=" + id, .headers = std::move(headers), .body = body});
  }
  // A part put straight on disk with its ETag attribute, as a part upload
  // leaves it (for the uploads of thousands of parts).
  void stagePart(const std::string& id, int n, const std::string& data) {
    const fs::path p = staging(id) / std::to_string(n);
    spit(p, data);
    struct stat st {};
    // An ASSERT in a helper leaves only the helper: the test calling it carries on, with the
    // failure recorded.
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The stat has to come after the write, because etagFrom trusts a stored sum only while the
    // size and the modification time in nanoseconds both match the file. Setting the attribute
    // afterwards does not move the modification time. For the data "1," the text is the MD5, then
    // ":2:", then the time.
    const std::string v = etagAttrText(md5Hex(data), st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    ASSERT_EQ(::setxattr(p.c_str(), std::string(ETagAttr).c_str(), v.data(), v.size(), 0), 0);
  }
};

TEST_F(Multipart, PartsJoinedInOrderWithTheirETag) {
  const std::string p1(5 * 1024 * 1024 + 3, 'x'), p2 = "the last part";
  const std::string id = create();
  ASSERT_EQ(id.size(), 32u);
  // The target file ties the id to one bucket and key. UploadsThatDoNotExist shows what a request
  // for another key gets.
  EXPECT_EQ(slurp(staging(id) / "target"), "bk/big.bin");
  // Staged parts are private to the owner, 0700 for the folder and 0600 for the file, while the
  // finished object below is expected at 0644.
  EXPECT_EQ(fs::status(staging(id)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(staging(id) / "target").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Answer a1 = part(id, "1", p1), a2 = part(id, "2", p2);
  ASSERT_EQ(a1.status, 200) << a1.body;
  EXPECT_EQ(a1.headers.get("ETag"), "\"" + md5Hex(p1) + "\"");
  EXPECT_EQ(a1.body, "");
  EXPECT_EQ(a2.headers.get("ETag"), "\"" + md5Hex(p2) + "\"");

  Answer listed = call({.method = "GET", .target = "/bk/big.bin?uploadId=" + id});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.tag("UploadId"), id);
  EXPECT_NE(listed.body.find("<Part><PartNumber>1</PartNumber><LastModified>"), std::string::npos) << listed.body;
  // The text searched for runs on to the closing tag of the list, so part 2 must be the last
  // entry. Its size is 13, the length of "the last part", and the quotes of its ETag arrive
  // escaped as XML.
  EXPECT_NE(listed.body.find("<ETag>&quot;" + md5Hex(p2) + "&quot;</ETag><Size>13</Size></Part></ListPartsResult>"),
            std::string::npos)
      << listed.body;
  EXPECT_EQ(call({.method = "HEAD", .target = "/bk/big.bin?uploadId=" + id}).status, 200);

  // One ETag is sent quoted and the other bare; both must match the stored sums.
  Answer done = complete(id, completion({{1, "\"" + md5Hex(p1) + "\""}, {2, md5Hex(p2)}}));
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string etag = multipartETag({p1, p2});
  EXPECT_EQ(done.tag("ETag"), "&quot;" + etag + "&quot;");
  EXPECT_EQ(done.tag("Key"), "big.bin");
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), p1 + p2);
  EXPECT_FALSE(fs::exists(staging(id)));
  // The id's folder goes, but the staging root itself stays, empty.
  EXPECT_TRUE(fs::is_empty(storage() / ".pelmora-uploads"));
  Answer got = call({.method = "HEAD", .target = "/bk/big.bin"});
  // This also shows that the attribute was stored to fit the final file. etagFrom returns the
  // joined ETag only while size and modification time match, and otherwise falls back to an MD5 of
  // those two numbers, which has no "-2" at its end.
  EXPECT_EQ(got.headers.get("ETag"), "\"" + etag + "\"");
  EXPECT_EQ(fs::status(storage() / "bk" / "big.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The completion is the one upload event, without a byte count; the
  // parts record nothing.
  std::vector<activity::Event> uploads;
  for (const auto& e : events_->logged)
    if (e.Action == activity::action::Upload) uploads.push_back(e);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Path, "bk/big.bin");
  EXPECT_EQ(uploads[0].Bytes, 0);

  // Listing the buckets never shows the staging folder.
  Answer buckets = call({.method = "GET", .target = "/"});
  EXPECT_EQ(buckets.body.find("pelmora-uploads"), std::string::npos);
}

// A completion sent again after its answer was lost was answered
// NoSuchUpload, and the client aborted an upload that had completed. Only
// the same list of parts, over the object it made, answers done again.
TEST_F(Multipart, ARepeatedCompletionOfTheSamePartsAnswersDoneAgain) {
  const std::string id = create();
  ASSERT_EQ(part(id, "1", std::string(5 * 1024 * 1024, 'a')).status, 200);
  ASSERT_EQ(part(id, "2", "tail").status, 200);
  const std::string body = completion({{1, md5Hex(std::string(5 * 1024 * 1024, 'a'))}, {2, "\"" + md5Hex("tail") + "\""}});
  Answer first = complete(id, body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(fs::exists(staging(id)));

  Answer again = complete(id, body);
  EXPECT_EQ(again.status, 200) << again.body;
  // The whole document must be the same, so a client can't tell the repeat from the first answer.
  EXPECT_EQ(again.body, first.body);

  // Another list, another key, a malformed id: still no such upload.
  EXPECT_EQ(complete(id, completion({{1, md5Hex(std::string(5 * 1024 * 1024, 'a'))}, {2, md5Hex("other")}})).code(),
            "NoSuchUpload");
  EXPECT_EQ(complete(id, body, "elsewhere.bin").code(), "NoSuchUpload");
  // An open upload accepts empty ETags, as CompletionRefusals shows. Once the parts are gone an
  // empty ETag no longer says which bytes were meant, so the repeat is not recognised.
  EXPECT_EQ(complete(id, completion({{1, ""}, {2, ""}})).code(), "NoSuchUpload");
  EXPECT_EQ(complete("not-an-id", body).code(), "NoSuchUpload");
  // The object written over since: what the parts made is gone.
  ASSERT_EQ(call({.method = "PUT", .target = "/bk/big.bin", .body = "new"}).status, 200);
  // The plain PUT replaced the object and with it the joined ETag. Answering 200 here would tell
  // the client that its parts are in place when the object holds "new".
  EXPECT_EQ(complete(id, body).code(), "NoSuchUpload");
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "new");
}

// Pairs each spelling of a part number with the file name it must be stored under. Leading zeros
// are dropped, so "01" lands on "1". Signs, exponents, a leading space (%20) and a number too
// large for 64 bits are refused with the same message as 0 and 10001, the values just outside the
// range.
TEST_F(Multipart, PartNumbers) {
  const std::string id = create();
  struct Case {
    std::string given;
    std::string stored;  // "" when refused
  };
  for (const Case& c : std::vector<Case>{{"1", "1"},
                                         {"10000", "10000"},
                                         {"01", "1"},
                                         {"0", ""},
                                         {"10001", ""},
                                         {"+5", ""},
                                         {"1e3", ""},
                                         {"-1", ""},
                                         {"", ""},
                                         {"99999999999999999999", ""},
                                         {"%201", ""}}) {
    SCOPED_TRACE(c.given);
    Answer a = part(id, c.given, "part " + c.given);
    if (c.stored.empty()) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.code(), "InvalidArgument");
      EXPECT_EQ(a.message(), "Part number must be an integer between 1 and 10000.");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(slurp(staging(id) / c.stored), "part " + c.given);
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(staging(id))) names.push_back(e.path().filename());
  // A directory is read in no fixed order, so the names are sorted before comparing. The sort is
  // by text, which puts "10000" before "target".
  std::sort(names.begin(), names.end());
  // The exact list proves two things at once: no refused number left a file behind, and "01" did
  // not become a second file beside "1".
  EXPECT_EQ(names, (std::vector<std::string>{"1", "10000", "target"}));
  // A part sent again replaces the earlier one ("01" after "1").
  EXPECT_EQ(slurp(staging(id) / "1"), "part 01");
}

TEST_F(Multipart, UploadsThatDoNotExist) {
  const std::string id = create();
  ASSERT_EQ(part(id, "1", "one").status, 200);
  // Bound to one key: another key, a malformed id, a made-up one.
  EXPECT_EQ(part(id, "1", "x", "other.bin").code(), "NoSuchUpload");
  EXPECT_EQ(call({.method = "GET", .target = "/bk/other.bin?uploadId=" + id}).code(), "NoSuchUpload");
  EXPECT_EQ(complete(id, completion({{1, ""}}), "other.bin").code(), "NoSuchUpload");
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk/other.bin?uploadId=" + id}).code(), "NoSuchUpload");
  // The id names a folder, so one with a path in it must not be followed: this one would lead out
  // of the staging root.
  EXPECT_EQ(part("../" + id, "1", "x").code(), "NoSuchUpload");
  EXPECT_EQ(part(std::string(32, 'A'), "1", "x").code(), "NoSuchUpload");
  EXPECT_EQ(part(std::string(32, 'a'), "1", "x").code(), "NoSuchUpload");
  EXPECT_EQ(call({.method = "GET", .target = "/bk/big.bin?uploadId="}).code(), "NoSuchUpload");
  // The refused requests above included an abort and a completion for the wrong key. Neither may
  // touch the upload that the id really belongs to.
  EXPECT_TRUE(fs::exists(staging(id) / "1"));

  EXPECT_EQ(call({.method = "DELETE", .target = "/bk/big.bin?uploadId=" + id}).status, 204);
  EXPECT_FALSE(fs::exists(staging(id)));
  EXPECT_EQ(call({.method = "DELETE", .target = "/bk/big.bin?uploadId=" + id}).code(), "NoSuchUpload");
  // A part that arrives after the abort must not bring the staging folder back; nothing would then
  // be left to complete or abort it.
  EXPECT_EQ(part(id, "1", "one").code(), "NoSuchUpload");
  EXPECT_EQ(complete(id, completion({{1, ""}})).code(), "NoSuchUpload");
  EXPECT_FALSE(fs::exists(staging(id)));

  EXPECT_EQ(call({.method = "POST", .target = "/nobucket/k?uploads"}).code(), "NoSuchBucket");
  // The staging root is a folder beside the buckets, so its name has to be refused as a bucket
  // name, or its contents could be read as objects.
  EXPECT_EQ(call({.method = "GET", .target = "/.pelmora-uploads"}).code(), "InvalidBucketName");
  EXPECT_EQ(call({.method = "GET", .target = "/.pelmora-uploads/" + id + "/target"}).code(), "InvalidBucketName");
}

// All the cases share one upload, so every refusal must leave it usable for the next case and for
// the successful completion at the end.
TEST_F(Multipart, CompletionRefusals) {
  const std::string id = create();
  const std::string e1 = md5Hex("one"), e2 = md5Hex("two"), e3 = md5Hex("three");
  ASSERT_EQ(part(id, "1", "one").status, 200);
  ASSERT_EQ(part(id, "2", "two").status, 200);
  ASSERT_EQ(part(id, "3", "three").status, 200);
  spit(storage() / "bk" / "big.bin", "the old object");
  struct Case {
    std::string name;
    std::string body;
    std::string code;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  // The codes depend on what is wrong: a number below 1 or not above the one before it is a matter
  // of order, a number past 10000 or never uploaded is a missing part, and a body that can't be
  // read as a list of parts is malformed. In "wrong etag" part 2 exists but is listed with the sum
  // of part 1.
  for (const Case& c : std::vector<Case>{
           {"descending", completion({{2, e2}, {1, e1}}), "InvalidPartOrder"},
           {"repeated", completion({{1, e1}, {1, e1}}), "InvalidPartOrder"},
           {"part zero", completion({{0, ""}, {1, e1}}), "InvalidPartOrder"},
           {"wrong etag", completion({{1, e1}, {2, e1}}), "InvalidPart"},
           {"never sent", completion({{1, e1}, {4, ""}}), "InvalidPart"},
           {"past the last number", completion({{1, e1}, {10001, ""}}), "InvalidPart"},
           {"no parts", completion({}), "MalformedXML"},
           {"not XML", "<CompleteMultipartUpload><Part>", "MalformedXML"},
           {"number not a number", "<C><Part><PartNumber>x</PartNumber></Part></C>", "MalformedXML"},
           {"over 4 MiB", completion({{1, e1}}, std::string(4 * 1024 * 1024, ' ')), "MalformedXML"},
           {"If-None-Match", completion({{1, e1}}), "NotImplemented", {{"If-None-Match", "*"}}},
           {"If-Match", completion({{1, e1}}), "NotImplemented", {{"If-Match", "\"abc\""}}},
           {"Content-MD5 of another body", completion({{1, e1}}), "BadDigest",
            {{"Content-MD5", secret::EncodeStdBase64(md5Raw("other"))}}},
       }) {
    SCOPED_TRACE(c.name);
    Answer a = complete(id, c.body, "big.bin", c.headers);
    EXPECT_EQ(a.code(), c.code) << a.body;
    // The upload stays open with its parts; the object is as it was.
    EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "the old object");
    // Part 3 is listed by none of the cases, yet it must survive them too.
    EXPECT_TRUE(fs::exists(staging(id) / "3"));
  }

  // ETags quoted (even twice), or empty; parts 1 and 3 with 2 never listed.
  const std::string body13 = completion({{1, "\"\"" + e1 + "\""}, {3, ""}});
  // Content-MD5 is the base64 of the raw digest, and here it covers the XML that is sent, not the
  // object being joined.
  Answer done = complete(id, body13, "big.bin", {{"Content-MD5", secret::EncodeStdBase64(md5Raw(body13))}});
  ASSERT_EQ(done.status, 200) << done.body;
  // Part 2 was uploaded but not listed, so it is left out of the object and the ETag counts two
  // parts, not three. A first part of 3 bytes is accepted: no minimum part size applies.
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "onethree");
  EXPECT_EQ(done.tag("ETag"), "&quot;" + multipartETag({"one", "three"}) + "&quot;");
  EXPECT_FALSE(fs::exists(staging(id)));
}

TEST_F(Multipart, ElementNamesMatchedWhateverTheirNamespace) {
  const std::string id = create();
  ASSERT_EQ(part(id, "1", "one").status, 200);
  ASSERT_EQ(part(id, "3", "three").status, 200);
  // Three tolerances in one body: spaces around the number are trimmed, the unknown checksum
  // element is skipped, and elements under a prefix bound to another namespace still count. Part 2
  // never existed, so gaps in the numbering are allowed as well.
  Answer done = complete(id, "<CompleteMultipartUpload><Part><PartNumber> 1 </PartNumber><ETag>\"" + md5Hex("one") +
                                 "\"</ETag><ChecksumCRC32>AAAAAA==</ChecksumCRC32></Part><x:Part xmlns:x=\"urn:other\">"
                                 "<x:PartNumber>3</x:PartNumber><x:ETag></x:ETag></x:Part></CompleteMultipartUpload>");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "onethree");
}

TEST_F(Multipart, PartCopyIsNotImplemented) {
  // It stored the empty body as the part: a copy of a large object became
  // an empty object reported as success.
  spit(storage() / "bk" / "src.bin", "source bytes");
  const std::string id = create();
  // The source exists, so the refusal comes from the copy header and not from a missing object.
  Answer a = call({.method = "PUT",
                   .target = "/bk/big.bin?partNumber=1&uploadId=" + id,
                   .headers = {{"x-amz-copy-source", "bk/src.bin"}}});
  EXPECT_EQ(a.code(), "NotImplemented");
  EXPECT_FALSE(fs::exists(staging(id) / "1"));
}

TEST_F(Multipart, ReadOnlyAccess) {
  const std::string id = create();
  ASSERT_EQ(part(id, "1", "one").status, 200);
  // Set only after the upload and its first part are in place, so that the refusals below concern
  // an upload that really exists.
  accesses_->access->session.ReadOnly = true;
  // The braced list runs all four requests, in the order written, before the loop checks the first
  // answer.
  for (Answer a : {call({.method = "POST", .target = "/bk/k?uploads"}), part(id, "2", "two"),
                   complete(id, completion({{1, ""}})),
                   call({.method = "DELETE", .target = "/bk/big.bin?uploadId=" + id})}) {
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.message(), "This access is read-only.");
  }
  // Listing the parts changes nothing, so read-only access still allows it.
  EXPECT_EQ(call({.method = "GET", .target = "/bk/big.bin?uploadId=" + id}).status, 200);
  EXPECT_TRUE(fs::exists(staging(id) / "1"));
  EXPECT_FALSE(fs::exists(storage() / "bk" / "big.bin"));
}

TEST_F(Multipart, BucketRemovedBeforeCompletionIsNotMadeAgain) {
  ASSERT_TRUE(fs::create_directories(storage() / "gone"));
  Answer c = call({.method = "POST", .target = "/gone/k?uploads"});
  const std::string id = c.tag("UploadId");
  ASSERT_EQ(call({.method = "PUT", .target = "/gone/k?partNumber=1&uploadId=" + id, .body = "x"}).status, 200);
  // The part lies in staging, outside the bucket, so the bucket counts as empty and may go while
  // the upload is still open.
  ASSERT_EQ(call({.method = "DELETE", .target = "/gone"}).status, 204);
  Answer a = call({.method = "POST", .target = "/gone/k?uploadId=" + id, .body = completion({{1, ""}})});
  // The bucket has to be looked for before the object's folders are made. Making parents with
  // MkdirAll, as makeParents does for a copy, would create the bucket again along with them.
  EXPECT_EQ(a.code(), "NoSuchBucket");
  EXPECT_FALSE(fs::exists(storage() / "gone"));
}

// 10,000 parts listed with the checksum elements current clients add: about
// 1.4 MB, which the old 1 MiB limit refused.
TEST_F(Multipart, TenThousandPartsWithChecksums) {
  const std::string id = create();
  std::vector<std::pair<int, std::string>> listed;
  std::string expected;
  // Each part holds its own number and a comma, so the object must read "1,2,3," and so on.
  // Joining in the order of file names would put 10 straight after 1 and show at once.
  for (int n = 1; n <= MaxPartNumber; ++n) {
    const std::string data = std::to_string(n) + ",";
    stagePart(id, n, data);
    expected += data;
    listed.emplace_back(n, "\"" + md5Hex(data) + "\"");
  }
  const std::string body = completion(listed, "<ChecksumCRC32>AAAAAA==</ChecksumCRC32>");
  // Guards the test itself: a body under 1 MiB would have passed the old limit and proved nothing.
  ASSERT_GT(body.size(), size_t(1024 * 1024));
  Answer done = complete(id, body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(done.tag("ETag").ends_with("-10000&quot;"));
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), expected);
}

// A completion of 4 MiB of "<a/>" took about 230 MB of the daemon, a node
// of the reader per element before anything looked at the shape; twenty at
// once took it past 2 GB. It is refused from its bytes.
TEST_F(Multipart, AnElementFloodIsRefusedBeforeItIsKept) {
  const std::string id = create();
  // The loop leaves 64 bytes of room and the closing tag takes 26, so the body stays under
  // MaxCompleteBody. That matters because a body over the limit also answers MalformedXML, and the
  // test would then pass for the wrong reason.
  std::string body = "<CompleteMultipartUpload>";
  body.reserve(MaxCompleteBody);
  while (body.size() + 64 < MaxCompleteBody) body += "<a/>";
  body += "</CompleteMultipartUpload>";
  Answer a;
  auto grew = support::peakGrowth([&] { a = complete(id, body); });
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "MalformedXML");
  ASSERT_TRUE(grew) << "the peak resident memory could not be reset or read";
  // For a body of 4 MiB the bound is 64 MiB. The growth measured includes the test's own copies,
  // one in Req and one in call(), since the handler runs in this process.
  EXPECT_LT(*grew, 16 * body.size()) << "bytes at the peak, for a body of " << body.size();
}

// Every listed part was opened and held: 10,000 descriptors for one
// request. Parts are checked and joined one at a time.
TEST_F(Multipart, TwoThousandPartsHeldOneAtATime) {
  const std::string id = create();
  std::vector<std::pair<int, std::string>> listed;
  std::vector<std::string> datas;
  for (int n = 1; n <= 2000; ++n) {
    // The letter changes from each part to the next and repeats after 26, so two neighbours joined
    // in the wrong order would change the object.
    datas.push_back(std::string(1024, char('a' + n % 26)));
    stagePart(id, n, datas.back());
    listed.emplace_back(n, md5Hex(datas.back()));
  }
  // Taken once the parts are staged and before the completion starts, so the difference is what
  // the completion itself holds open.
  const size_t baseline = openDescriptors();
  size_t most = 0;
  detail::joinHook = [&](detail::JoinStage, int) { most = std::max(most, openDescriptors()); };
  Answer done = complete(id, completion(listed));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.tag("ETag"), "&quot;" + multipartETag(datas) + "&quot;");
  // Proves that the hook ran. Without this, a hook that was never called would leave most at 0 and
  // satisfy the bound below.
  EXPECT_GT(most, 0u);
  // Holding every part open would put the count near baseline + 2000; the small constant leaves
  // room for the few files that one join needs.
  EXPECT_LE(most, baseline + 8);
  EXPECT_EQ(fs::file_size(storage() / "bk" / "big.bin"), 2000u * 1024u);
}

// A part that changes between its check and the join: the ETag would no
// longer describe the bytes. InvalidPart, the object unchanged, the upload
// still open.
TEST_F(Multipart, PartChangedDuringCompletion) {
  const std::string id = create();
  ASSERT_EQ(part(id, "1", "one").status, 200);
  ASSERT_EQ(part(id, "2", "two").status, 200);
  spit(storage() / "bk" / "big.bin", "the old object");
  const fs::path p2 = staging(id) / "2";
  struct Case {
    std::string name;
    detail::JoinStage stage;
    std::function<void()> change;
  };
  for (const Case& c : std::vector<Case>{
           {"removed by an abort", detail::JoinStage::Checked, [&] { fs::remove_all(staging(id)); }},
           {"replaced after the checks", detail::JoinStage::Checked,
            [&] {
              // Written beside the part and renamed over it, so the name leads to a different
              // file. "TWO" is as long as "two", so the size gives nothing away.
              spit(staging(id) / "new", "TWO");
              fs::rename(staging(id) / "new", p2);
            }},
           {"changed in place while part 1 was joined", detail::JoinStage::Joined,
            [&] {
              // Opening for both reading and writing keeps the existing content, so the same file
              // changes under its name with its size unchanged.
              std::fstream f(p2, std::ios::in | std::ios::out | std::ios::binary);
              f.seekp(0);
              f << "TWO";
              f.close();
              // As a writer's clock would move it (file times here can
              // stay within one tick of the part's own write).
              fs::last_write_time(p2, fs::last_write_time(p2) + std::chrono::seconds(1));
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Part 2 as a fresh upload left it.
    if (!fs::exists(staging(id))) {
      // After the abort case the folder is rebuilt by hand under the same id. The target file must
      // hold the bucket and key again, or the part uploads that follow would not find their
      // upload.
      fs::create_directories(staging(id));
      spit(staging(id) / "target", "bk/big.bin");
      ASSERT_EQ(part(id, "1", "one").status, 200);
    }
    ASSERT_EQ(part(id, "2", "two").status, 200);
    bool fired = false;
    // The hook can be called more than once during a completion. fired makes the change happen a
    // single time, at the first call for the chosen stage, and shows afterwards that the stage was
    // reached.
    detail::joinHook = [&](detail::JoinStage s, int) {
      if (s != c.stage || fired) return;
      fired = true;
      c.change();
    };
    Answer a = complete(id, completion({{1, md5Hex("one")}, {2, md5Hex("two")}}));
    // Cleared before the checks, so that the requests of the next case run without it.
    detail::joinHook = {};
    EXPECT_TRUE(fired);
    EXPECT_EQ(a.code(), "InvalidPart") << a.body;
    EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "the old object");
    // A join given up midway must also remove its temporary file from the bucket.
    for (const auto& e : fs::directory_iterator(storage() / "bk"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
  }
  // Retried with the part as it now is: the ETag follows the bytes.
  ASSERT_EQ(part(id, "2", "TWO").status, 200);
  Answer done = complete(id, completion({{1, ""}, {2, md5Hex("TWO")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), "oneTWO");
  EXPECT_EQ(done.tag("ETag"), "&quot;" + multipartETag({"one", "TWO"}) + "&quot;");
}

// An abort and a completion at once: the completion either wins whole (the
// object is the join, with its ETag) or fails leaving the object as it was;
// the staging folder is gone either way.
TEST_F(Multipart, AbortRacingCompletion) {
  const std::string p1(256 * 1024, '1'), p2(256 * 1024, '2');
  int completed = 0, refused = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Starting without the object lets a refused round check that nothing was created.
    fs::remove(storage() / "bk" / "big.bin");
    const std::string id = create();
    ASSERT_EQ(part(id, "1", p1).status, 200);
    ASSERT_EQ(part(id, "2", p2).status, 200);
    Answer fin, ab;
    // Both threads spin on this flag, so they start close together and the time taken to create
    // them does not decide the race.
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) std::this_thread::yield();
      fin = complete(id, completion({{1, ""}, {2, ""}}));
    });
    std::thread t2([&] {
      while (!go) std::this_thread::yield();
      // Even rounds abort at once. Odd rounds wait 200 microseconds times the round, from 200 in
      // round 1 to 2200 in round 11, so the abort falls at different points of the completion.
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      ab = call({.method = "DELETE", .target = "/bk/big.bin?uploadId=" + id});
    });
    go = true;
    t1.join();
    t2.join();
    // NoSuchUpload is the right answer for the abort when the completion had already finished and
    // removed the folder.
    EXPECT_TRUE(ab.status == 204 || ab.code() == "NoSuchUpload") << ab.body;
    if (fin.status == 200) {
      ++completed;
      EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), p1 + p2);
      EXPECT_EQ(fin.tag("ETag"), "&quot;" + multipartETag({p1, p2}) + "&quot;");
    } else {
      ++refused;
      EXPECT_TRUE(fin.code() == "NoSuchUpload" || fin.code() == "InvalidPart") << fin.body;
      EXPECT_FALSE(fs::exists(storage() / "bk" / "big.bin"));
    }
    EXPECT_FALSE(fs::exists(staging(id)));
  }
  // Only the total is fixed. How the rounds divide depends on timing, so neither outcome is
  // required to occur.
  EXPECT_EQ(completed + refused, 12);
}

// Several parts of one upload at once, each its own file.
TEST_F(Multipart, PartsInParallel) {
  const std::string id = create();
  std::vector<std::string> datas;
  // Every part differs in both length and letter, so bytes mixed between parts or a wrong order
  // would show in the object.
  for (int n = 1; n <= 8; ++n) datas.push_back(std::string(100 * 1024 + n, char('A' + n)));
  std::vector<std::thread> ts;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<int> statuses(8);
  for (int n = 1; n <= 8; ++n)
    ts.emplace_back([&, n] { statuses[n - 1] = part(id, std::to_string(n), datas[n - 1]).status; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 8);
  std::vector<std::pair<int, std::string>> listed;
  for (int n = 1; n <= 8; ++n) listed.emplace_back(n, md5Hex(datas[n - 1]));
  Answer done = complete(id, completion(listed));
  ASSERT_EQ(done.status, 200) << done.body;
  std::string all;
  for (const auto& d : datas) all += d;
  EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), all);
}

// The aws-chunked forms current SDKs send, for an object and for a part.
TEST_F(Multipart, AwsChunkedBodies) {
  const std::vector<std::string> pieces = {std::string(64 * 1024, 'a'), std::string(64 * 1024, 'b'), "tail"};
  const std::string content = pieces[0] + pieces[1] + pieces[2];
  for (Body form : {Body::Signed, Body::SignedTrailer, Body::UnsignedTrailer}) {
    SCOPED_TRACE(int(form));
    Answer put = call({.method = "PUT", .target = "/bk/obj", .form = form, .pieces = pieces});
    ASSERT_EQ(put.status, 200) << put.body;
    // The ETag is that of the decoded content; chunk headers and trailers must not reach the hash
    // or the file.
    EXPECT_EQ(put.headers.get("ETag"), "\"" + md5Hex(content) + "\"");
    EXPECT_EQ(slurp(storage() / "bk" / "obj"), content);

    const std::string id = create();
    Answer p = call({.method = "PUT", .target = "/bk/big.bin?partNumber=1&uploadId=" + id, .form = form, .pieces = pieces});
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.headers.get("ETag"), "\"" + md5Hex(content) + "\"");
    // The completion's XML travels in the same chunked form, so the body of a POST has to be
    // decoded as well.
    Answer done = call({.method = "POST",
                        .target = "/bk/big.bin?uploadId=" + id,
                        .form = form,
                        .pieces = {completion({{1, md5Hex(content)}})}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(slurp(storage() / "bk" / "big.bin"), content);
    // Removed so that the next form can't pass on the object this one made.
    fs::remove(storage() / "bk" / "big.bin");
  }
}

// A changed chunk byte or a replayed chunk signature: SignatureDoesNotMatch,
// and nothing of the body reaches the object, the part or the batch.
TEST_F(Multipart, BadChunksChangeNothing) {
  spit(storage() / "bk" / "obj", "the old object");
  const std::vector<std::string> pieces = {std::string(70000, 'a'), std::string(70000, 'b')};
  auto flipByte = [](std::string& body) { body[body.size() / 2] ^= 1; };
  auto replay = [](std::string& body) {
    // The second chunk carries the first one's signature.
    const size_t first = body.find("chunk-signature=") + 16;
    const size_t second = body.find("chunk-signature=", first) + 16;
    body.replace(second, 64, body.substr(first, 64));
  };
  for (const auto& [name, tamper] :
       std::vector<std::pair<std::string, std::function<void(std::string&)>>>{{"byte", flipByte}, {"replay", replay}}) {
    SCOPED_TRACE(name);
    Answer a = call({.method = "PUT", .target = "/bk/obj", .form = Body::Signed, .pieces = pieces, .tamper = tamper});
    EXPECT_EQ(a.code(), "SignatureDoesNotMatch") << a.body;
    // writeBody passes the failure on through its reader before the file is renamed into place, so
    // the old object is never replaced.
    EXPECT_EQ(slurp(storage() / "bk" / "obj"), "the old object");

    const std::string id = create();
    Answer p = call({.method = "PUT",
                     .target = "/bk/big.bin?partNumber=1&uploadId=" + id,
                     .form = Body::SignedTrailer,
                     .pieces = pieces,
                     .tamper = tamper});
    EXPECT_EQ(p.code(), "SignatureDoesNotMatch");
    EXPECT_FALSE(fs::exists(staging(id) / "1"));

    // The first piece already holds the complete instruction to delete obj, and in the replay case
    // only the second piece is bad. The batch must therefore wait for the whole body to be
    // verified before it deletes anything.
    std::vector<std::string> batch = {"<Delete><Object><Key>obj</Key></Object>" + std::string(70000, ' '),
                                      std::string(70000, ' ') + "</Delete>"};
    Answer d = call({.method = "POST", .target = "/bk?delete", .form = Body::Signed, .pieces = batch, .tamper = tamper});
    EXPECT_EQ(d.code(), "SignatureDoesNotMatch");
    EXPECT_TRUE(fs::exists(storage() / "bk" / "obj"));
  }
  // Walks the whole storage, staging included, since both the object writes and the part writes
  // failed midway.
  for (const auto& e : fs::recursive_directory_iterator(storage()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
  // An early end of the stream is IncompleteBody.
  Answer cut = call({.method = "PUT",
                     .target = "/bk/obj",
                     .form = Body::Signed,
                     .pieces = pieces,
                     .tamper = [](std::string& b) { b.resize(b.size() - 200); }});
  EXPECT_EQ(cut.code(), "IncompleteBody");
  EXPECT_EQ(slurp(storage() / "bk" / "obj"), "the old object");
}

}  // namespace
}  // namespace pelmora::gateway::s3
