/*
 * Pins what an S3 client receives for a refusal, from both ends of the error path. The first tests
 * drive a value of the table through writeS3Error into a recorder and compare status, headers and
 * body exactly. The last feeds file-system failures to fsError and checks which value each one
 * becomes.
 */
#include "internal/gateway/s3/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/http/response_recorder.h"

namespace pelmora::gateway::s3 {
namespace {

TEST(S3ErrorAnswer, DocumentByteForByte) {
  http::Request r;
  r.method = "GET";
  r.path = "/bucket/missing.txt";
  http::ResponseRecorder w;
  // Set before the call: the check on the sent headers fails if the error answer drops what was
  // already there.
  w.header().set("Server", "pelmora");
  writeS3Error(w, r, S3Error::NoSuchKey);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/xml");
  EXPECT_EQ(w.sent.get("Server"), "pelmora");
  EXPECT_EQ(w.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The specified key "
            "does not exist.</Message><Resource>/bucket/missing.txt</Resource></Error>");

  // The ampersand must be escaped before the less-than sign, or the second entity's own ampersand
  // would be escaped again.
  EXPECT_EQ(errorDocument(S3Error::ReadOnly, "/b/a&<b"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>This access is "
            "read-only.</Message><Resource>/b/a&amp;&lt;b</Resource></Error>");
}

TEST(S3ErrorAnswer, HeadHasNoBody) {
  http::Request r;
  r.method = "HEAD";
  r.path = "/b/k";
  http::ResponseRecorder w;
  writeS3Error(w, r, S3Error::NoSuchKey);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/xml");
  EXPECT_EQ(w.body, "");
}

TEST(S3ErrorAnswer, TableValues) {
  // The enumerator ends in ID but the code on the wire in Id, so codes can't be derived from
  // enumerator names.
  EXPECT_EQ(errorText(S3Error::InvalidAccessKeyID),
            "InvalidAccessKeyId: The access key ID you provided does not exist.");
  EXPECT_EQ(info(S3Error::OperationAborted).status, 409);
  EXPECT_EQ(info(S3Error::NotImplemented).status, 501);
  EXPECT_EQ(info(S3Error::InvalidKey).code, "InvalidArgument");
  EXPECT_EQ(info(S3Error::AuthorizationQueryParams).code, "AuthorizationQueryParametersError");
}

TEST(S3FsError, Table) {
  struct Case {
    std::string name;
    Error err;
    FsOp op;
    S3Error want;
  };
  // The operation decides only for ENOTDIR, hence its two rows: NoSuchKey for a read,
  // OperationAborted for a write.
  const std::vector<Case> cases = {
      {"read-only", Error(fsaccess::ErrReadOnly), FsOp::Write, S3Error::ReadOnly},
      {"quota", fsaccess::sysError("write", "f", EDQUOT), FsOp::Write, S3Error::QuotaExceeded},
      {"no space", fsaccess::sysError("write", "f", ENOSPC), FsOp::Write, S3Error::QuotaExceeded},
      {"missing", fsaccess::sysError("open", "f", ENOENT), FsOp::Read, S3Error::NoSuchKey},
      // GET or DELETE of a/b where a is a file: missing, not a 500 clients retry.
      {"file on the way, read", fsaccess::sysError("open", "a/b", ENOTDIR), FsOp::Read, S3Error::NoSuchKey},
      {"file on the way, write", fsaccess::sysError("open", "a/b", ENOTDIR), FsOp::Write, S3Error::OperationAborted},
      {"folder in the way, write", fsaccess::sysError("rename", "a", EISDIR), FsOp::Write, S3Error::OperationAborted},
      {"exists", fsaccess::sysError("mkdir", "a", EEXIST), FsOp::Write, S3Error::OperationAborted},
      {"permission", fsaccess::sysError("open", "a", EACCES), FsOp::Read, S3Error::AccessDenied},
      {"link out of the access",
       rewrap(fsaccess::sysError("open", "a", EXDEV), "open a: path escapes").mark(fsaccess::ErrEscapes), FsOp::Read,
       S3Error::AccessDenied},
      {"other", fsaccess::sysError("read", "a", EIO), FsOp::Read, S3Error::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as code and message: ReadOnly and AccessDenied share a code, so comparing codes
    // alone would let one pass for the other. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(errorText(fsError(c.err, c.op)), errorText(c.want));
  }
}

}  // namespace
}  // namespace pelmora::gateway::s3
