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
#include "support/net.h"
#include "support/process.h"
#include "support/python.h"
#include "support/require.h"
#include "support/storage_users.h"
#include "support/webdav/gateway.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::runJSON;
using support::runPelmora;

constexpr uint16_t kPort = 2080;

const std::string kBotoPrelude = R"PY(
import sys, json, urllib3
import boto3, botocore
from botocore.config import Config
urllib3.disable_warnings()
key, secret = sys.argv[1], sys.argv[2]
cfg = Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1})
s3 = boto3.client('s3', endpoint_url='https://127.0.0.1:2080', aws_access_key_id=key, aws_secret_access_key=secret,
                  region_name='us-east-1', verify=False, config=cfg)
def code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response['Error']['Code']
    return None
)PY";

class S3ConformanceMultipart : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
    PELMORA_REQUIRE_PYTHON("boto3");
    ASSERT_TRUE(support::portFree(kPort)) << "port 2080 is busy: stop what listens there before running these tests";
    pkg_ = support::uniqueName("ecm");
    ASSERT_TRUE(item(runJSON({"package", "create", "--name", pkg_}), "package").is_object());
    user_ = support::uniqueName("ecm");
    cleanup_->account(user_);
    ASSERT_TRUE(item(runJSON({"account", "create", "--username", user_, "--package", pkg_, "--email", "e2e@example.com"}),
                     "account")
                    .is_object());
    obj_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(obj_.password.empty());
    std::string why;
    gateway_ = support::Background::spawn(PELMORA_BIN, {"gateway", "serve"}, {}, &why);
    ASSERT_TRUE(gateway_) << why;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!support::portAnswers(kPort)) {
      ASSERT_TRUE(gateway_->running()) << "gateway serve ended: " << gateway_->err();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "port 2080 never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void TearDown() override {
    if (gateway_) {
      auto st = gateway_->stop(SIGTERM, std::chrono::seconds(40));
      EXPECT_TRUE(st.has_value()) << "gateway serve did not end after SIGTERM";
      gateway_.reset();
    }
    if (!user_.empty()) runPelmora({"account", "delete", "--username", user_, "--purge-data"});
    cleanup_.reset();
    if (!pkg_.empty()) runPelmora({"package", "delete", "--name", pkg_});
    if (db_.valid()) db_.close();
  }

  fs::path storage() const { return fs::path("/home") / user_ / "storage"; }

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

  db::Handle db_;
  std::string pkg_, user_;
  support::AccessLogin obj_;
  std::unique_ptr<support::Background> gateway_;
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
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
