// What a run of the public S3 conformance suite's upload tests showed, kept
// as our own checks with real clients: the built binary's `gateway serve` on
// port 2080 against the installed system, and boto3 of both generations
// (Debian's 1.26 and the machine's own Python first on PATH).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/require.h"
#include "support/clients/s3_boto.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::runJSON;
using support::runPelmora;

constexpr uint16_t kPort = 2080;

using support::kBotoPrelude;

class S3ConformanceMultipart : public support::GatewayE2E {
 protected:
  S3ConformanceMultipart() : GatewayE2E("ecm") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    if (IsSkipped()) return;
    PELMORA_REQUIRE_PYTHON("boto3");
    user_ = makeAccount(makePackage());
    obj_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(obj_.password.empty());
    ASSERT_NO_FATAL_FAILURE(startGateway(kPort));
  }

  fs::path storage() const { return GatewayE2E::storage(user_); }

  json boto(const std::string& python, const std::string& script, const std::string& bucket) {
    support::ProcessOptions o;
    o.env = {"PYTHONWARNINGS=ignore"};
    o.timeout = std::chrono::seconds(300);
    auto r = support::runProcess(python, {"-c", kBotoPrelude + script, obj_.login, obj_.password, bucket}, o);
    EXPECT_EQ(r.status, 0) << python << ": " << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out << r.err;
    return doc;
  }

  std::string user_;
  support::AccessLogin obj_;
};

// Writes with a key of the customer's own were kept in clear and reported as
// success, so the client believed the object unreadable without its key.
// Now each is NotImplemented: the old object keeps its bytes, no upload is
// staged, and the parts of an upload begun without such a key stay its own.
TEST_F(S3ConformanceMultipart, CustomerKeyedWritesAreRefusedNotKeptInClear) {
  for (const std::string python : {"/usr/bin/python3", "python3"}) {
    SCOPED_TRACE(python);
    const std::string bucket = python == "python3" ? "ssec-current" : "ssec-debian";
    json doc = boto(python, R"PY(
import os
bucket = sys.argv[3]
ssec = {'SSECustomerAlgorithm': 'AES256', 'SSECustomerKey': os.urandom(32)}
s3.create_bucket(Bucket=bucket)
s3.put_object(Bucket=bucket, Key='k', Body=b'old')
up = s3.create_multipart_upload(Bucket=bucket, Key='m')['UploadId']
r = {
  'put': code(lambda: s3.put_object(Bucket=bucket, Key='k', Body=b'new', **ssec)),
  'copy': code(lambda: s3.copy_object(Bucket=bucket, Key='k', CopySource={'Bucket': bucket, 'Key': 'k'}, **ssec)),
  'create': code(lambda: s3.create_multipart_upload(Bucket=bucket, Key='k', **ssec)),
  'part': code(lambda: s3.upload_part(Bucket=bucket, Key='m', UploadId=up, PartNumber=1, Body=b'part', **ssec)),
}
r['parts'] = len(s3.list_parts(Bucket=bucket, Key='m', UploadId=up).get('Parts', []))
s3.abort_multipart_upload(Bucket=bucket, Key='m', UploadId=up)
r['body'] = s3.get_object(Bucket=bucket, Key='k')['Body'].read().decode()
print(json.dumps(r))
)PY",
                    bucket);
    EXPECT_EQ(doc["put"], "NotImplemented");
    EXPECT_EQ(doc["copy"], "NotImplemented");
    EXPECT_EQ(doc["create"], "NotImplemented");
    EXPECT_EQ(doc["part"], "NotImplemented");
    EXPECT_EQ(doc["parts"], 0);
    EXPECT_EQ(doc["body"], "old");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(storage() / ".pelmora-uploads", ec)) << ec.message();
  }
}

}  // namespace
}  // namespace pelmora
