// Multipart uploads and aws-chunked bodies as customers send them: the built
// binary's `gateway serve` on port 2080 against the installed system, and
// real clients. Debian's awscli 2.9, boto3 1.26, s3cmd and rclone send
// plain or UNSIGNED-PAYLOAD bodies; the awscli 1.45 and boto3 1.43 of the
// machine's own Python (first on PATH) send STREAMING-UNSIGNED-PAYLOAD-
// TRAILER by default; a small client of our own (hmac, hashlib, ssl) sends
// the signed forms inside HTTP chunked encoding after Expect: 100-continue.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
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
using support::slurp;
using support::spit;

// Runs real S3 clients as child processes against a live gateway and compares three things: what
// the client reports, the ETags it gets, and the files found under the account's storage folder.
// The fixture's SetUp makes the account, then its S3 access, then starts the daemon; the tests
// only add buckets and local files. Its helpers expect exit status 0 and return the output, while
// the refusal checks use the variants that leave the status to the caller. At several points
// .pelmora-uploads is looked at on disk, since finished, refused and aborted uploads must leave
// nothing there. The port is also written out in the endpoint and client addresses, so they have
// to change together.
constexpr uint16_t kPort = 2080;
const std::string kEndpoint = "https://127.0.0.1:2080";
const std::string kChunkClient = std::string(PELMORA_SOURCE_DIR) + "/tests/support/clients/s3_chunk_client.py";

// The two generations of clients: Debian's, and the machine's own Python
// first on PATH.
struct Clients {
  // Goes into bucket names, local folder names and failure messages, so the two generations do not
  // collide and a failure says which one it was.
  std::string name;
  std::string aws;     // awscli
  std::string python;  // with boto3
};
// Absolute paths pin Debian's programs, while the bare names of the second set are looked up on
// PATH.
const Clients kDebian{"debian", "/usr/bin/aws", "/usr/bin/python3"};
const Clients kCurrent{"current", "aws", "python3"};

using support::kBotoPrelude;

// The same size and seed give the same bytes on every run. Only whole 8-byte words are filled, so
// a size that is no multiple of 8 ends in zero bytes: 12 MiB + 99 leaves its last three at zero.
std::string randomBytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937_64 rng(seed);
  // The bound keeps the 8-byte copy inside the string: for n = 1003 the last write starts at 992
  // and ends at 999.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// Counts the entries of the process's fd folder in /proc. The error_code forms are used so that
// nothing throws, because this runs in a sampler thread, where an escaping exception would end the
// test program. If the folder cannot be read, the count reached so far is returned, which may be
// 0.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The account, its access and the temporary folder are shared by a test's helpers. The helpers
// report with EXPECT, so a failed client does not end the test; callers assert on an answer
// themselves before they index into it.
class S3Multipart : public support::GatewayE2E {
 protected:
  S3Multipart() : GatewayE2E("emp") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    // A skip is not a fatal failure, so the assertion above lets it pass and it has to be asked
    // for separately.
    if (IsSkipped()) return;
    PELMORA_REQUIRE_PYTHON("boto3");
    user_ = makeAccount(makePackage());
    obj_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(obj_.password.empty());
    ASSERT_NO_FATAL_FAILURE(startGateway(kPort));
    tmp_ = temp();
  }

  // This declaration hides the base class's storage, so the call must be qualified to reach the
  // one that takes a user.
  fs::path storage() const { return GatewayE2E::storage(user_); }

  support::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                             std::vector<std::string> env = {}) {
    support::ProcessOptions o;
    o.env = std::move(env);
    // The bound holds for one child process and has to cover a 100 MiB transfer as well as the
    // script that sends 2,000 parts.
    o.timeout = std::chrono::seconds(600);
    return support::runProcess(program, args, o);
  }

  // awscli of one generation, 8 MiB parts (the default, said out loud).
  support::ProcessResult aws(const Clients& c, std::vector<std::string> args) {
    // Written anew on each call, so no test has to prepare it. The two spaces of indentation are
    // what puts the multipart settings under s3 in the CLI's format.
    spit(tmp_ / "aws-config", "[default]\nregion = us-east-1\ns3 =\n  multipart_threshold = 8MB\n  multipart_chunksize = 8MB\n");
    args.insert(args.begin(), {"--endpoint-url", kEndpoint, "--no-verify-ssl"});
    // Pointing the shared credentials file at /dev/null keeps profiles of the user running the
    // tests out of the result.
    return run(c.aws, args,
               {"AWS_ACCESS_KEY_ID=" + obj_.login, "AWS_SECRET_ACCESS_KEY=" + obj_.password,
                "AWS_CONFIG_FILE=" + (tmp_ / "aws-config").string(), "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                "PYTHONWARNINGS=ignore"});
  }
  // The arguments are passed on as a copy, so args[0] and args[1] still name the command in the
  // message, and at least two are needed. The output is returned even after a failure, which is
  // why callers parse it with exceptions off and check for an object.
  std::string awsOK(const Clients& c, std::vector<std::string> args) {
    auto r = aws(c, args);
    EXPECT_EQ(r.status, 0) << c.name << ": aws " << args[0] << " " << args[1] << ": " << r.out << r.err;
    return r.out;
  }

  // A boto3 script (after the prelude) with one generation's Python.
  std::string boto(const Clients& c, const std::string& script, const std::vector<std::string>& extra = {}) {
    // With -c, Python puts "-c" itself in sys.argv[0]: the login is argv[1], the secret argv[2],
    // and the extra arguments start at argv[3].
    std::vector<std::string> args = {"-c", kBotoPrelude + script, obj_.login, obj_.password};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(c.python, args, {"PYTHONWARNINGS=ignore"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.out << r.err;
    return r.out;
  }

  // The small client's answer to one aws-chunked request.
  json chunked(const std::string& form, const std::string& method, const std::string& target, const fs::path& data,
               size_t chunk, const std::string& tamper = "") {
    // An HTTP refusal is no failure of the client here: it must still exit with 0 and deliver the
    // status, such as 403, inside its JSON. The tamper word is left off entirely when empty.
    std::vector<std::string> args = {kChunkClient, "send", "127.0.0.1:2080", obj_.login, obj_.password, form, method,
                                     target, data.string(), std::to_string(chunk)};
    if (!tamper.empty()) args.push_back(tamper);
    auto r = run("/usr/bin/python3", args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }

  void diffTrees(const fs::path& a, const fs::path& b) {
    // diff -r exits with 0 only if both trees hold the same names with the same contents, so
    // missing and surplus files are caught too.
    auto r = run("diff", {"-r", a.string(), b.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string user_;
  support::AccessLogin obj_;
  fs::path tmp_;
};

// awscli of both generations: a 100 MiB cp in 8 MiB parts, a sync of a tree
// with large files, the s3api commands, and a copy above the multipart
// threshold (UploadPartCopy made an empty copy reported as success, and
// `mv` then deleted the source).
TEST_F(S3Multipart, AwsCliBothGenerations) {
  for (const Clients& c : {kDebian, kCurrent}) {
    SCOPED_TRACE(c.name);
    // Both generations use the same account one after the other, so the bucket name carries the
    // generation.
    const std::string bucket = "aws-" + c.name;
    awsOK(c, {"s3", "mb", "s3://" + bucket});
    const std::string big = randomBytes(100 * 1024 * 1024, 1);
    spit(tmp_ / "big", big);
    awsOK(c, {"s3", "cp", (tmp_ / "big").string(), "s3://" + bucket + "/big.bin"});
    json head = json::parse(awsOK(c, {"s3api", "head-object", "--bucket", bucket, "--key", "big.bin"}), nullptr, false);
    ASSERT_TRUE(head.is_object());
    // 100 MiB in parts of 8 MiB makes 12 full parts and one of 4 MiB, so the multipart ETag ends
    // in -13. The closing quote belongs to the ETag.
    EXPECT_TRUE(head["ETag"].get<std::string>().ends_with("-13\"")) << head.dump();
    EXPECT_EQ(head["ContentLength"], 100 * 1024 * 1024);
    awsOK(c, {"s3", "cp", "s3://" + bucket + "/big.bin", (tmp_ / "back").string()});
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100 MiB.
    EXPECT_TRUE(slurp(tmp_ / "back") == big);
    fs::remove(tmp_ / "back");

    // Copies above the threshold are refused, and nothing is lost.
    auto cp = aws(c, {"s3", "cp", "s3://" + bucket + "/big.bin", "s3://" + bucket + "/copy.bin"});
    EXPECT_NE(cp.status, 0) << cp.out << cp.err;
    EXPECT_FALSE(fs::exists(storage() / bucket / "copy.bin"));
    // mv is a copy followed by the deletion of its source, so the source survives only if the
    // client sees the copy fail.
    auto mv = aws(c, {"s3", "mv", "s3://" + bucket + "/big.bin", "s3://" + bucket + "/moved.bin"});
    EXPECT_NE(mv.status, 0) << mv.out << mv.err;
    EXPECT_FALSE(fs::exists(storage() / bucket / "moved.bin"));
    ASSERT_TRUE(fs::exists(storage() / bucket / "big.bin"));
    EXPECT_EQ(fs::file_size(storage() / bucket / "big.bin"), big.size());
    // The client opens a multipart upload before its first part copy is refused, so the upload's
    // folder has to be gone again by now.
    EXPECT_TRUE(fs::is_empty(storage() / ".pelmora-uploads")) << "the refused copies left uploads behind";

    // sync of a tree holding large files, up and back; listed and removed.
    const fs::path src = tmp_ / ("tree-" + c.name);
    // In 8 MiB parts this file takes three (8, 8, and 4 MiB + 5 bytes) and the next one two; the
    // five small ones stay under the threshold and go up in a single request each.
    spit(src / "large1.bin", randomBytes(20 * 1024 * 1024 + 5, 2));
    spit(src / "sub" / "large2.bin", randomBytes(9 * 1024 * 1024, 3));
    for (int i = 0; i < 5; ++i) spit(src / "sub" / ("small" + std::to_string(i)), randomBytes(1000 + i, 10 + i));
    awsOK(c, {"s3", "sync", src.string(), "s3://" + bucket + "/tree"});
    const std::string ls = awsOK(c, {"s3", "ls", "--recursive", "s3://" + bucket + "/tree"});
    // One line per object: two large files and five small ones.
    EXPECT_EQ(std::count(ls.begin(), ls.end(), '\n'), 7) << ls;
    awsOK(c, {"s3", "sync", "s3://" + bucket + "/tree", (tmp_ / ("back-" + c.name)).string()});
    diffTrees(src, tmp_ / ("back-" + c.name));
    // sync compares sizes and times; the objects are as large as the local files and newer, so the
    // second run has nothing to send and prints nothing.
    const std::string again = awsOK(c, {"s3", "sync", src.string(), "s3://" + bucket + "/tree"});
    EXPECT_EQ(again, "") << "a second sync moved files";
    awsOK(c, {"s3", "rm", "--recursive", "s3://" + bucket + "/tree"});

    // The s3api commands one by one.
    json up = json::parse(awsOK(c, {"s3api", "create-multipart-upload", "--bucket", bucket, "--key", "parts/x.bin"}),
                          nullptr, false);
    ASSERT_TRUE(up.is_object());
    const std::string id = up["UploadId"];
    // 5 MiB is the smallest size S3 documents for a part that is not the last; the second part, 15
    // bytes, is the last and may be shorter.
    const std::string p1 = randomBytes(5 * 1024 * 1024, 4), p2 = "the second part";
    spit(tmp_ / "p1", p1);
    spit(tmp_ / "p2", p2);
    json e1 = json::parse(awsOK(c, {"s3api", "upload-part", "--bucket", bucket, "--key", "parts/x.bin", "--part-number",
                                    "1", "--upload-id", id, "--body", (tmp_ / "p1").string()}),
                          nullptr, false);
    json e2 = json::parse(awsOK(c, {"s3api", "upload-part", "--bucket", bucket, "--key", "parts/x.bin", "--part-number",
                                    "2", "--upload-id", id, "--body", (tmp_ / "p2").string()}),
                          nullptr, false);
    ASSERT_TRUE(e1.is_object() && e2.is_object());
    json parts = json::parse(
        awsOK(c, {"s3api", "list-parts", "--bucket", bucket, "--key", "parts/x.bin", "--upload-id", id}), nullptr, false);
    ASSERT_TRUE(parts.is_object());
    ASSERT_EQ(parts["Parts"].size(), 2u);
    EXPECT_EQ(parts["Parts"][1]["Size"], p2.size());
    EXPECT_EQ(parts["Parts"][0]["ETag"], e1["ETag"]);
    // The ETags are passed back exactly as received, with their own quotes, which dump() escapes
    // for the file.
    json doc = {{"Parts", json::array({{{"PartNumber", 1}, {"ETag", e1["ETag"]}}, {{"PartNumber", 2}, {"ETag", e2["ETag"]}}})}};
    spit(tmp_ / "mpu.json", doc.dump());
    awsOK(c, {"s3api", "complete-multipart-upload", "--bucket", bucket, "--key", "parts/x.bin", "--upload-id", id,
              "--multipart-upload", "file://" + (tmp_ / "mpu.json").string()});
    EXPECT_TRUE(slurp(storage() / bucket / "parts" / "x.bin") == p1 + p2);

    json up2 = json::parse(awsOK(c, {"s3api", "create-multipart-upload", "--bucket", bucket, "--key", "gone.bin"}),
                           nullptr, false);
    const std::string id2 = up2["UploadId"];
    // A part is stored first so that the abort has data to remove and not just an empty upload.
    awsOK(c, {"s3api", "upload-part", "--bucket", bucket, "--key", "gone.bin", "--part-number", "1", "--upload-id", id2,
              "--body", (tmp_ / "p2").string()});
    awsOK(c, {"s3api", "abort-multipart-upload", "--bucket", bucket, "--key", "gone.bin", "--upload-id", id2});
    // Goes through aws and not awsOK, because this command is meant to fail.
    auto after = aws(c, {"s3api", "list-parts", "--bucket", bucket, "--key", "gone.bin", "--upload-id", id2});
    EXPECT_NE(after.status, 0);
    EXPECT_NE(after.err.find("NoSuchUpload"), std::string::npos) << after.err;
    EXPECT_FALSE(fs::exists(storage() / ".pelmora-uploads" / id2));

    // big.bin and parts/x.bin are still in the bucket, so --force has to delete them before the
    // bucket itself can go.
    awsOK(c, {"s3", "rb", "--force", "s3://" + bucket});
    EXPECT_FALSE(fs::exists(storage() / bucket));
    fs::remove(tmp_ / "big");
  }
}

// The file of 12 MiB + 99 bytes makes three parts at 5 MiB each (5, 5, and 2 MiB + 99 bytes),
// which is the -3 looked for in s3cmd's info. Each client's upload is checked against the file on
// disk and then by the client's own read or check.
TEST_F(S3Multipart, S3cmdAndRcloneInFiveMiBParts) {
  const std::string data = randomBytes(12 * 1024 * 1024 + 99, 5);
  spit(tmp_ / "f", data);
  // host_bucket holds no bucket placeholder, which makes s3cmd put the bucket in the path and not
  // in the host name.
  spit(tmp_ / "s3cfg", "[default]\naccess_key = " + obj_.login + "\nsecret_key = " + obj_.password +
                           "\nhost_base = 127.0.0.1:2080\nhost_bucket = 127.0.0.1:2080\nuse_https = True\n"
                           "check_ssl_certificate = False\nsignature_v2 = False\n");
  auto s3cmd = [&](std::vector<std::string> args) {
    // After this insertion the command word is args[2], which the failure message relies on.
    args.insert(args.begin(), {"-c", (tmp_ / "s3cfg").string()});
    auto r = run("/usr/bin/s3cmd", args);
    EXPECT_EQ(r.status, 0) << args[2] << " " << r.out << r.err;
    return r.out;
  };
  s3cmd({"mb", "s3://s3cm"});
  s3cmd({"put", "--multipart-chunk-size-mb=5", (tmp_ / "f").string(), "s3://s3cm/f"});
  EXPECT_TRUE(slurp(storage() / "s3cm" / "f") == data);
  const std::string info = s3cmd({"info", "s3://s3cm/f"});
  EXPECT_NE(info.find("-3"), std::string::npos) << info;
  s3cmd({"get", "--force", "s3://s3cm/f", (tmp_ / "g").string()});
  EXPECT_TRUE(slurp(tmp_ / "g") == data);

  // These variables define the remote that the commands call "p:", so no rclone configuration file
  // is needed.
  const std::vector<std::string> renv = {
      "RCLONE_CONFIG_P_TYPE=s3", "RCLONE_CONFIG_P_PROVIDER=Other", "RCLONE_CONFIG_P_ACCESS_KEY_ID=" + obj_.login,
      "RCLONE_CONFIG_P_SECRET_ACCESS_KEY=" + obj_.password, "RCLONE_CONFIG_P_ENDPOINT=" + kEndpoint};
  auto rclone = [&](std::vector<std::string> args) {
    // Started through env -u so that an inherited AWS_CA_BUNDLE is dropped, which rclone's AWS SDK
    // does not accept together with its own transport.
    std::vector<std::string> full = {"-u", "AWS_CA_BUNDLE", "rclone", "--no-check-certificate", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run("env", full, renv);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.out << r.err;
    return r.out;
  };
  rclone({"copy", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M", (tmp_ / "f").string(), "p:s3cm/rc"});
  EXPECT_TRUE(slurp(storage() / "s3cm" / "rc" / "f") == data);
  rclone({"check", (tmp_ / "f").string(), "p:s3cm/rc"});
  EXPECT_TRUE(fs::is_empty(storage() / ".pelmora-uploads"));
  s3cmd({"del", "--recursive", "--force", "s3://s3cm"});
  s3cmd({"rb", "s3://s3cm"});
}

// boto3 of both generations: 2,000 one-kilobyte parts (no minimum part
// size) with the daemon's open descriptors counted while it completes
// (every part was held open at once), then the refusals.
TEST_F(S3Multipart, Boto3TwoThousandPartsAndRefusals) {
  for (const Clients& c : {kDebian, kCurrent}) {
    SCOPED_TRACE(c.name);
    const std::string bucket = "boto-" + c.name;
    // Taken before the script starts and again for each generation, so that only descriptors
    // opened during this run count against the bound.
    const size_t baseline = openDescriptors(gateway_->pid());
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
      while (!done) {
        // Only this thread writes the maximum, so a separate load and store lose nothing; the test
        // reads it after the join.
        most = std::max(most.load(), openDescriptors(gateway_->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string out = boto(c, R"PY(
from concurrent.futures import ThreadPoolExecutor
bucket = sys.argv[3]
s3.create_bucket(Bucket=bucket)
up = s3.create_multipart_upload(Bucket=bucket, Key='many.bin')['UploadId']
def send(n):
    return {'PartNumber': n, 'ETag': s3.upload_part(Bucket=bucket, Key='many.bin', PartNumber=n, UploadId=up,
                                                    Body=bytes([n % 251]) * 1024)['ETag']}
with ThreadPoolExecutor(8) as pool:
    parts = list(pool.map(send, range(1, 2001)))
listed = s3.list_parts(Bucket=bucket, Key='many.bin', UploadId=up)['Parts']
done = s3.complete_multipart_upload(Bucket=bucket, Key='many.bin', UploadId=up, MultipartUpload={'Parts': parts})
body = s3.get_object(Bucket=bucket, Key='many.bin')['Body'].read()
assert body == b''.join(bytes([n % 251]) * 1024 for n in range(1, 2001))

up = s3.create_multipart_upload(Bucket=bucket, Key='k')['UploadId']
e1 = s3.upload_part(Bucket=bucket, Key='k', PartNumber=1, UploadId=up, Body=b'one')['ETag']
e2 = s3.upload_part(Bucket=bucket, Key='k', PartNumber=2, UploadId=up, Body=b'two')['ETag']
r = {
  'listed': len(listed), 'etag': done['ETag'],
  'part0': code(lambda: s3.upload_part(Bucket=bucket, Key='k', PartNumber=0, UploadId=up, Body=b'x')),
  'part10001': code(lambda: s3.upload_part(Bucket=bucket, Key='k', PartNumber=10001, UploadId=up, Body=b'x')),
  'part10000': code(lambda: s3.upload_part(Bucket=bucket, Key='k', PartNumber=10000, UploadId=up, Body=b'x')),
  'order': code(lambda: s3.complete_multipart_upload(Bucket=bucket, Key='k', UploadId=up, MultipartUpload={'Parts': [
      {'PartNumber': 2, 'ETag': e2}, {'PartNumber': 1, 'ETag': e1}]})),
  'wrong_etag': code(lambda: s3.complete_multipart_upload(Bucket=bucket, Key='k', UploadId=up, MultipartUpload={'Parts': [
      {'PartNumber': 1, 'ETag': e2}]})),
  'other_key': code(lambda: s3.upload_part(Bucket=bucket, Key='other', PartNumber=1, UploadId=up, Body=b'x')),
  'reserved_bucket': code(lambda: s3.list_objects_v2(Bucket='.pelmora-uploads')),
}
s3.abort_multipart_upload(Bucket=bucket, Key='k', UploadId=up)
r['after_abort'] = code(lambda: s3.list_parts(Bucket=bucket, Key='k', UploadId=up))
r['abort_again'] = code(lambda: s3.abort_multipart_upload(Bucket=bucket, Key='k', UploadId=up))
r['buckets'] = [b['Name'] for b in s3.list_buckets()['Buckets']]
print(json.dumps(r))
)PY",
                                 {bucket});
    // Both lines must come before the first ASSERT below: it returns on failure, and destroying a
    // thread that is still joinable ends the whole program.
    done = true;
    sampler.join();
    json doc = json::parse(out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    // The script asks for the parts once and does not page, so all 2,000 have to be in a single
    // answer.
    EXPECT_EQ(doc["listed"], 2000);
    EXPECT_TRUE(doc["etag"].get<std::string>().ends_with("-2000\"")) << doc["etag"];
    EXPECT_EQ(doc["part0"], "InvalidArgument");
    EXPECT_EQ(doc["part10001"], "InvalidArgument");
    // null means the call went through: 10000 is the highest part number accepted, while 0 and
    // 10001 lie just outside the range.
    EXPECT_EQ(doc["part10000"], nullptr);
    // Parts were named as 2, 1. The calls after it use the same upload ID, so a refused completion
    // must leave the upload open.
    EXPECT_EQ(doc["order"], "InvalidPartOrder");
    EXPECT_EQ(doc["wrong_etag"], "InvalidPart");
    EXPECT_EQ(doc["other_key"], "NoSuchUpload");
    EXPECT_EQ(doc["reserved_bucket"], "InvalidBucketName");
    EXPECT_EQ(doc["after_abort"], "NoSuchUpload");
    EXPECT_EQ(doc["abort_again"], "NoSuchUpload");
    // The folder that holds the uploads lies beside the buckets and must not be listed as one.
    EXPECT_EQ(doc["buckets"], json::array({bucket}));
    // Eight connections, their files and the daemon's own: far from the
    // 2,000 a completion holding every part would need.
    EXPECT_GT(most.load(), baseline);
    EXPECT_LT(most.load(), baseline + 100) << "baseline " << baseline;
    EXPECT_EQ(fs::file_size(storage() / bucket / "many.bin"), 2000u * 1024u);
    EXPECT_TRUE(fs::is_empty(storage() / ".pelmora-uploads"));
    // The next generation expects to see its own bucket alone in list_buckets, so this one is
    // removed, directly on disk.
    fs::remove_all(storage() / bucket);
  }
}

// The aws-chunked forms from the small client: signed, signed with a
// trailer, unsigned with a trailer, for an object and for a part; a changed
// byte and a replayed chunk signature leave the old object as it was.
TEST_F(S3Multipart, ChunkedFormsFromASmallClient) {
  // 3 MiB + 11 bytes in chunks of 64 KiB gives 48 full chunks and a last one of 11 bytes, so the
  // short final chunk is covered too.
  const std::string data = randomBytes(3 * 1024 * 1024 + 11, 6);
  spit(tmp_ / "data", data);
  boto(kDebian, "s3.create_bucket(Bucket='chk')\n");
  for (const std::string form : {"signed", "signed-trailer", "unsigned-trailer"}) {
    SCOPED_TRACE(form);
    json put = chunked(form, "PUT", "/chk/obj-" + form, tmp_ / "data", 64 * 1024);
    EXPECT_EQ(put["status"], 200) << put.dump();
    EXPECT_TRUE(slurp(storage() / "chk" / ("obj-" + form)) == data);

    const std::string id = boto(kDebian, "print(s3.create_multipart_upload(Bucket='chk', Key='mp-" + form + "')['UploadId'])\n");
    // 32 characters of upload ID plus the line break that print adds; the line break must be cut
    // off before the ID goes into a URL.
    ASSERT_EQ(id.size(), 33u);
    const std::string upload = id.substr(0, 32);
    json part = chunked(form, "PUT", "/chk/mp-" + form + "?partNumber=1&uploadId=" + upload, tmp_ / "data", 64 * 1024);
    EXPECT_EQ(part["status"], 200) << part.dump();
    // dump() writes the ETag as a quoted string with its inner quotes escaped, which Python reads
    // as a string literal as well.
    const std::string out = boto(kDebian, "s3.complete_multipart_upload(Bucket='chk', Key='mp-" + form + "', UploadId='" +
                                              upload + "', MultipartUpload={'Parts': [{'PartNumber': 1, 'ETag': " +
                                              json(part["etag"]).dump() + "}]})\nprint('ok')\n");
    EXPECT_EQ(out, "ok\n");
    EXPECT_TRUE(slurp(storage() / "chk" / ("mp-" + form)) == data);
  }
  for (const std::string tamper : {"byte", "replay"}) {
    SCOPED_TRACE(tamper);
    // The unsigned form is left out because its chunks carry no signatures that could fail to
    // match. Both forms aim at obj-signed, stored by the loop above, so there is an old object to
    // protect.
    for (const std::string form : {"signed", "signed-trailer"}) {
      json put = chunked(form, "PUT", "/chk/obj-signed", tmp_ / "data", 64 * 1024, tamper);
      EXPECT_EQ(put["status"], 403) << put.dump();
      EXPECT_NE(put["body"].get<std::string>().find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
      EXPECT_TRUE(slurp(storage() / "chk" / "obj-signed") == data);
    }
  }
  // One level is enough, since the keys used here have no slash and lie directly in the bucket's
  // folder.
  for (const auto& e : fs::directory_iterator(storage() / "chk"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-tmp-")) << e.path();
}

}  // namespace
}  // namespace pelmora
