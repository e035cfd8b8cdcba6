// The S3 API as a customer has it: the built binary's `gateway serve` on
// port 2080 against the installed system (its pelmora.conf, the MariaDB on
// 127.0.0.1:3306, real Linux users and /home), accesses made by the built
// binary's own commands, and real clients: Debian's boto3 and awscli,
// s3cmd, rclone and curl with presigned URLs.
//
// Each test makes a package, an account with its S3 accesses and its own
// daemon; everything is removed again afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Exercises the gateway's S3 API from outside, with boto3 scripts and command-line clients run as
// child processes. Results are checked against the clients' answers, the files under the account's
// storage, the rows of the activity table, the authentication log and the daemon's own error
// output. SetUp makes the package, account and access but leaves the daemon off: each test starts
// it itself, because some need a second account, an environment variable or a port already taken
// before that. Scripts hand their findings back as JSON on standard output, and a failed assert
// inside one shows up as a non-zero exit status.
constexpr uint16_t kPort = 2080;
const std::string kEndpoint = "https://127.0.0.1:2080";
const fs::path kAuthLog = "/tarnvale/pelmora/logs/gateway-auth.log";

using Access = support::AccessLogin;

// The boto3 client every script starts from (path-style, the installed
// certificate is self-signed).
const std::string kBotoPrelude = R"PY(
import sys, json, subprocess, urllib3
import boto3, botocore
from botocore.config import Config
urllib3.disable_warnings()
key, secret = sys.argv[1], sys.argv[2]
def client(sig=None, secret=secret):
    cfg = Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}, **({'signature_version': sig} if sig else {}))
    return boto3.client('s3', endpoint_url='https://127.0.0.1:2080', aws_access_key_id=key,
                        aws_secret_access_key=secret, region_name='us-east-1', verify=False, config=cfg)
def code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response['Error']['Code'], e.response['Error'].get('Message', ''), e.response['ResponseMetadata']['HTTPStatusCode']
    return None
s3 = client()
)PY";

// Counts a last line without a line break too, and gives 0 for a file that cannot be opened, so a
// log that does not exist yet counts as empty.
size_t lineCount(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// pkg_ is shared by every account a test makes, user_ is the main account and obj_ its access with
// write permission. Tests call startGateway() themselves, and the one about the busy port does not
// call it at all.
class S3E2E : public support::GatewayE2E {
 protected:
  S3E2E() : GatewayE2E("es3") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    // requireSystem may skip the test without a fatal failure, and then nothing further may be set
    // up.
    if (IsSkipped()) return;
    PELMORA_REQUIRE_PYTHON("boto3");
    // The package must exist first, since makeAccount() reads pkg_.
    pkg_ = makePackage();
    user_ = makeAccount();
    obj_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(obj_.password.empty());
  }

  // Hides the base class's version, so that a second account in a test lands in the same package
  // as the first.
  std::string makeAccount() { return GatewayE2E::makeAccount(pkg_); }
  void startGateway(const std::vector<std::string>& env = {}) { GatewayE2E::startGateway(kPort, env); }
  using GatewayE2E::storage;
  // Stands beside the base class's overload, which the using line above keeps visible; without
  // that line this declaration would hide it and the call would not compile.
  fs::path storage() const { return storage(user_); }

  // A boto3 script (after the prelude) for access a; its standard output.
  std::string boto(const Access& a, const std::string& script, const std::vector<std::string>& extra = {}) {
    // In the script the login is sys.argv[1], the password argv[2], and the extra arguments begin
    // at argv[3].
    std::vector<std::string> args = {a.login, a.password};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = testsupport::runPython(kBotoPrelude + script, "", args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // Without a process result there is nothing to dereference; the empty string makes the
    // caller's JSON check fail in its turn.
    if (!r) return "";
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    return r->out;
  }

  support::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                             std::vector<std::string> env = {}) {
    support::ProcessOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::seconds(120);
    return support::runProcess(program, args, o);
  }

  // One row of the activity table. A NULL path or detail arrives as an empty string and a NULL
  // byte count as -1, both set in the query.
  struct Event {
    std::string action, path, detail;
    int64_t bytes;
    bool ok;
  };
  // Reads the activity rows of one S3 login again and again until ready accepts them or six
  // seconds have passed, so a row written a little after the client got its answer is still seen.
  // Running out of time is no failure here: the last rows read are returned and the caller's
  // counts decide.
  std::vector<Event> events(const std::string& login, const std::function<bool(const std::vector<Event>&)>& ready) {
    std::vector<Event> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    do {
      // Each pass reads all rows from the start, so the rows of the pass before must go or they
      // would be counted twice.
      out.clear();
      auto rows = db_.query(
          "SELECT v.action, COALESCE(v.path, ''), COALESCE(v.detail, ''), COALESCE(v.bytes, -1), v.ok "
          "FROM activity v JOIN accounts a ON a.id = v.account_id WHERE a.username = ? AND v.source = 's3' "
          "AND v.login = ? ORDER BY v.id",
          {user_, login});
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows) return out;
      for (const db::Row& r : rows->rows)
        out.push_back({r.str(0), r.str(1), r.str(2), r.i64(3).value_or(-1), r.str(4) == "1"});
      if (ready(out)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

  std::string pkg_, user_;
  Access obj_;
};

// The keys cover a space with a question mark, non-ASCII letters and nested folders. Each is
// written, read by range, asked for by HEAD and read whole, then the same objects are looked at as
// plain files, deleted again and counted in the activity table.
TEST_F(S3E2E, Boto3BucketsObjectsRangesAndAwkwardKeys) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const std::string out = boto(obj_, R"PY(
s3.create_bucket(Bucket='bk1')
assert [b['Name'] for b in s3.list_buckets()['Buckets']] == ['bk1']
data = bytes(range(256)) * 40
for k in ['a b?.txt', 'dir/ünï €.bin', 'plain', 'd/e/f/g.txt']:
    etag = s3.put_object(Bucket='bk1', Key=k, Body=data)['ETag']
    g = s3.get_object(Bucket='bk1', Key=k, Range='bytes=100-199')
    assert g['Body'].read() == data[100:200], k
    assert g['ResponseMetadata']['HTTPStatusCode'] == 206
    h = s3.head_object(Bucket='bk1', Key=k)
    assert h['ETag'] == etag and h['ContentLength'] == len(data), (k, h)
    assert s3.get_object(Bucket='bk1', Key=k)['Body'].read() == data
r = s3.copy_object(Bucket='bk1', Key='copied', CopySource={'Bucket': 'bk1', 'Key': 'a b?.txt'})
assert s3.get_object(Bucket='bk1', Key='copied')['Body'].read() == data
print(json.dumps({'head404': code(lambda: s3.head_object(Bucket='bk1', Key='missing')),
                  'under_file': code(lambda: s3.get_object(Bucket='bk1', Key='plain/x')),
                  'rb_full': code(lambda: s3.delete_bucket(Bucket='bk1'))}))
)PY");
  json doc = json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  // code() returns error code, message and HTTP status. An answer to HEAD has no body to carry an
  // S3 error code, so the status is what counts.
  EXPECT_EQ(doc["head404"][2], 404);
  // "plain" is a file, so "plain/x" asks for something below a file; that has to read as a missing
  // key.
  EXPECT_EQ(doc["under_file"][0], "NoSuchKey");
  EXPECT_EQ(doc["rb_full"][0], "BucketNotEmpty");

  // Plain files of the account.
  struct stat st {};
  // The slash in the key is a real folder on disk.
  const fs::path f = storage() / "bk1" / "dir" / "ünï €.bin";
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  auto uid = db_.query("SELECT uid FROM accounts WHERE username = ?", {user_});
  ASSERT_TRUE(uid && !uid->rows.empty());
  EXPECT_EQ(int64_t(st.st_uid), uid->rows[0].i64(0).value_or(-1));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The body is 256 different bytes repeated 40 times, 10,240 in all.
  EXPECT_EQ(fs::file_size(f), 256u * 40);

  // A file written by anything else reads as an object.
  spit(storage() / "bk1" / "other.txt", "from elsewhere");
  ::chown((storage() / "bk1" / "other.txt").c_str(), st.st_uid, st.st_gid);
  EXPECT_EQ(boto(obj_, "print(s3.get_object(Bucket='bk1', Key='other.txt')['Body'].read().decode())"),
            "from elsewhere\n");

  boto(obj_, R"PY(
for k in ['a b?.txt', 'dir/ünï €.bin', 'plain', 'd/e/f/g.txt', 'copied', 'other.txt']:
    s3.delete_object(Bucket='bk1', Key=k)
s3.delete_bucket(Bucket='bk1')
assert s3.list_buckets()['Buckets'] == []
)PY");
  EXPECT_FALSE(fs::exists(storage() / "bk1"));

  // The six deletions are the last object requests made, so waiting for them also gives the rows
  // of the earlier requests time to arrive.
  auto evs = events(obj_.login, [](const std::vector<Event>& v) {
    return std::count_if(v.begin(), v.end(), [](const Event& e) { return e.action == "delete"; }) >= 6;
  });
  auto count = [&](const std::string& action) {
    return std::count_if(evs.begin(), evs.end(), [&](const Event& e) { return e.action == action; });
  };
  // Three separate Python processes have used this access by now, yet one login row is expected.
  EXPECT_EQ(count("login"), 1);
  // The four put_object calls; the server-side copy is counted under its own action and the file
  // written on disk under none.
  EXPECT_EQ(count("upload"), 4);
  EXPECT_EQ(count("copy"), 1);
  EXPECT_EQ(count("delete"), 6);
  // Ranged reads from byte 100 are no download; the four whole reads, the
  // copy's and the other tool's file are.
  EXPECT_EQ(count("download"), 6);
}

TEST_F(S3E2E, DebianAwsCliS3cmdAndRclone) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path t = temp();
  // 3 MiB + 17 bytes is 3145745, the length the head-object answer is searched for below. It is
  // under the multipart thresholds of awscli and s3cmd, so both send it in one request.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = char(rng());
  spit(t / "f", data);

  if (fs::exists("/usr/bin/aws")) {
    const std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + obj_.login, "AWS_SECRET_ACCESS_KEY=" + obj_.password,
                                          "AWS_DEFAULT_REGION=us-east-1", "PYTHONWARNINGS=ignore"};
    auto aws = [&](std::vector<std::string> args) {
      // Three options go in front, which makes args[3] the command word in the failure message.
      args.insert(args.begin(), {"--endpoint-url", kEndpoint, "--no-verify-ssl"});
      auto r = run("/usr/bin/aws", args, env);
      EXPECT_EQ(r.status, 0) << args[3] << " " << r.out << r.err;
      return r.out;
    };
    aws({"s3", "mb", "s3://awsb"});
    EXPECT_NE(aws({"s3", "ls"}).find("awsb"), std::string::npos);
    aws({"s3", "cp", (t / "f").string(), "s3://awsb/dir/f"});
    aws({"s3", "cp", "s3://awsb/dir/f", (t / "g").string()});
    EXPECT_EQ(slurp(t / "g"), data);
    EXPECT_NE(aws({"s3api", "head-object", "--bucket", "awsb", "--key", "dir/f"}).find("\"ContentLength\": 3145745"),
              std::string::npos);
    aws({"s3api", "copy-object", "--bucket", "awsb", "--key", "c", "--copy-source", "awsb/dir/f"});
    EXPECT_EQ(slurp(storage() / "awsb" / "c"), data);
    aws({"s3", "rm", "s3://awsb/dir/f"});
    aws({"s3", "rm", "s3://awsb/c"});
    // rb without --force works on an empty bucket only, so both objects are removed first.
    aws({"s3", "rb", "s3://awsb"});
    EXPECT_FALSE(fs::exists(storage() / "awsb"));
  } else {
    // Records a failure without leaving the test, so the clients below are still tried.
    ADD_FAILURE_AT(__FILE__, __LINE__) << "Debian's awscli (/usr/bin/aws) is not installed";
  }

  if (fs::exists("/usr/bin/s3cmd")) {
    spit(t / "s3cfg", "[default]\naccess_key = " + obj_.login + "\nsecret_key = " + obj_.password +
                          "\nhost_base = 127.0.0.1:2080\nhost_bucket = 127.0.0.1:2080\nuse_https = True\n"
                          "check_ssl_certificate = False\nsignature_v2 = False\n");
    auto s3cmd = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"-c", (t / "s3cfg").string()});
      auto r = run("/usr/bin/s3cmd", args);
      EXPECT_EQ(r.status, 0) << args[2] << " " << r.out << r.err;
    };
    s3cmd({"mb", "s3://s3cb"});
    s3cmd({"put", (t / "f").string(), "s3://s3cb/x"});
    // --force lets s3cmd overwrite a local file that is already there.
    s3cmd({"get", "--force", "s3://s3cb/x", (t / "h").string()});
    EXPECT_EQ(slurp(t / "h"), data);
    s3cmd({"del", "s3://s3cb/x"});
    s3cmd({"rb", "s3://s3cb"});
    EXPECT_FALSE(fs::exists(storage() / "s3cb"));
  } else {
    ADD_FAILURE_AT(__FILE__, __LINE__) << "s3cmd is not installed";
  }

  // rclone's AWS SDK refuses a CA bundle named in the environment with its
  // own transport: the variable is left out.
  const std::vector<std::string> renv = {
      "RCLONE_CONFIG_P_TYPE=s3", "RCLONE_CONFIG_P_PROVIDER=Other", "RCLONE_CONFIG_P_ACCESS_KEY_ID=" + obj_.login,
      "RCLONE_CONFIG_P_SECRET_ACCESS_KEY=" + obj_.password, "RCLONE_CONFIG_P_ENDPOINT=" + kEndpoint};
  auto rclone = [&](std::vector<std::string> args) {
    // env -u takes the variable out of what rclone would inherit; the rest of its settings come
    // from renv.
    std::vector<std::string> full = {"-u", "AWS_CA_BUNDLE", "rclone", "--no-check-certificate", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run("env", full, renv);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.out << r.err;
  };
  rclone({"mkdir", "p:rcb"});
  EXPECT_TRUE(fs::is_directory(storage() / "rcb"));
  // copyto names the target object itself, where copy would name the folder to put the file in.
  rclone({"copyto", (t / "f").string(), "p:rcb/a/f"});
  EXPECT_EQ(slurp(storage() / "rcb" / "a" / "f"), data);
  rclone({"cat", "p:rcb/a/f"});
  rclone({"deletefile", "p:rcb/a/f"});
  // The folder existed only because of the key a/f, so it must vanish with the last object below
  // it.
  EXPECT_FALSE(fs::exists(storage() / "rcb" / "a"));
}

// A tree of files synced up and back by each client, listed recursively and
// removed again.
TEST_F(S3E2E, SyncClientsListAndRemoveTrees) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path t = temp();
  const fs::path src = t / "src";
  // The fixed seed makes the same tree on each run, folders and sizes included.
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    std::string p = "f" + std::to_string(i) + ".bin";
    // Puts zero to two folders named a, b or c in front of the name, giving for example
    // "b/a/f7.bin"; names stay unique through the number.
    for (int depth = int(rng() % 3); depth > 0; --depth) p = std::string(1, char('a' + rng() % 3)) + "/" + p;
    // Sizes run from 1,000 to 5,999 bytes, so these files all go up in a single request.
    std::string data(1000 + rng() % 5000, '\0');
    for (char& c : data) c = char(rng());
    spit(src / p, data);
    names.push_back(p);
  }
  // std::string compares byte by byte, which is the order S3 lists keys in: "f10.bin" comes before
  // "f2.bin". The paging checks below index into this order.
  std::sort(names.begin(), names.end());
  auto diff = [&](const fs::path& a, const fs::path& b) {
    auto r = run("diff", {"-r", a.string(), b.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };

  // awscli
  const std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + obj_.login, "AWS_SECRET_ACCESS_KEY=" + obj_.password,
                                        "AWS_DEFAULT_REGION=us-east-1", "PYTHONWARNINGS=ignore"};
  auto aws = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--endpoint-url", kEndpoint, "--no-verify-ssl"});
    auto r = run("/usr/bin/aws", args, env);
    EXPECT_EQ(r.status, 0) << args[3] << " " << r.out << r.err;
    return r.out;
  };
  aws({"s3", "mb", "s3://awst"});
  aws({"s3", "sync", src.string(), "s3://awst/tree"});
  const std::string ls = aws({"s3", "ls", "--recursive", "s3://awst"});
  size_t lines = std::count(ls.begin(), ls.end(), '\n');
  EXPECT_EQ(lines, names.size()) << ls;
  aws({"s3", "sync", "s3://awst/tree", (t / "aws").string()});
  diff(src, t / "aws");
  // Paging by hand with continuation tokens.
  json p1 = json::parse(aws({"s3api", "list-objects-v2", "--bucket", "awst", "--max-keys", "2", "--no-paginate"}),
                        nullptr, false);
  ASSERT_TRUE(p1.is_object());
  ASSERT_EQ(p1["Contents"].size(), 2u);
  // The page holds names[0] and names[1], so the next one has to begin with names[2].
  EXPECT_EQ(p1["Contents"][1]["Key"], "tree/" + names[1]);
  // --no-paginate keeps the CLI to a single request, so that the token is passed by hand and not
  // followed by the client itself.
  json p2 = json::parse(aws({"s3api", "list-objects-v2", "--bucket", "awst", "--max-keys", "2", "--no-paginate",
                             "--continuation-token", p1["NextContinuationToken"].get<std::string>()}),
                        nullptr, false);
  ASSERT_TRUE(p2.is_object());
  ASSERT_EQ(p2["Contents"].size(), 2u);
  EXPECT_EQ(p2["Contents"][0]["Key"], "tree/" + names[2]);
  // With the delimiter, keys in folders below tree/ are folded into CommonPrefixes. This is also
  // the older listing call, where the two pages above used version 2.
  const std::string level = aws({"s3api", "list-objects", "--bucket", "awst", "--delimiter", "/", "--prefix", "tree/"});
  EXPECT_NE(level.find("CommonPrefixes"), std::string::npos) << level;
  aws({"s3", "rm", "--recursive", "s3://awst/tree"});
  EXPECT_EQ(aws({"s3", "ls", "--recursive", "s3://awst"}), "");
  // The bucket is filled again so that rb --force has objects to delete on its own.
  aws({"s3", "sync", src.string(), "s3://awst/again"});
  aws({"s3", "rb", "--force", "s3://awst"});
  EXPECT_FALSE(fs::exists(storage() / "awst"));

  // boto3: paginators of both versions, batch deletion.
  const std::string out = boto(obj_, R"PY(
import os
s3.create_bucket(Bucket='botot')
src = sys.argv[3]
for root, _, files in os.walk(src):
    for f in files:
        p = os.path.join(root, f)
        s3.upload_file(p, 'botot', os.path.relpath(p, src))
v2 = [o['Key'] for page in s3.get_paginator('list_objects_v2').paginate(Bucket='botot', PaginationConfig={'PageSize': 7}) for o in page.get('Contents', [])]
v1 = [o['Key'] for page in s3.get_paginator('list_objects').paginate(Bucket='botot', PaginationConfig={'PageSize': 5}) for o in page.get('Contents', [])]
bad = s3.delete_objects(Bucket='botot', Delete={'Objects': [{'Key': v2[0]}, {'Key': '../x'}, {'Key': 'missing'}]})
boto3.resource('s3', endpoint_url='https://127.0.0.1:2080', aws_access_key_id=key, aws_secret_access_key=secret,
               region_name='us-east-1', verify=False, config=Config(s3={'addressing_style': 'path'})).Bucket('botot').objects.all().delete()
left = s3.list_objects_v2(Bucket='botot').get('KeyCount', 0)
s3.delete_bucket(Bucket='botot')
print(json.dumps({'v2': v2, 'v1': v1, 'deleted': [d['Key'] for d in bad.get('Deleted', [])],
                  'errors': [(e['Key'], e['Code']) for e in bad.get('Errors', [])], 'left': left}))
)PY", {src.string()});
  json doc = json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  // 40 keys at 7 a page take six pages, and at 5 a page eight. Joined together they must equal the
  // sorted names, so a key lost or repeated at a page border shows.
  EXPECT_EQ(doc["v2"].get<std::vector<std::string>>(), names);
  EXPECT_EQ(doc["v1"].get<std::vector<std::string>>(), names);
  // Deleting a key that does not exist counts as a success in S3, so "missing" is listed as
  // deleted. The key "../x" is refused by itself and does not stop the rest of the batch.
  EXPECT_EQ(doc["deleted"].get<std::vector<std::string>>(), (std::vector<std::string>{names[0], "missing"}));
  ASSERT_EQ(doc["errors"].size(), 1u);
  EXPECT_EQ(doc["errors"][0][0], "../x");
  EXPECT_EQ(doc["errors"][0][1], "InvalidArgument");
  EXPECT_EQ(doc["left"], 0);

  // s3cmd
  spit(t / "s3cfg", "[default]\naccess_key = " + obj_.login + "\nsecret_key = " + obj_.password +
                        "\nhost_base = 127.0.0.1:2080\nhost_bucket = 127.0.0.1:2080\nuse_https = True\n"
                        "check_ssl_certificate = False\nsignature_v2 = False\n");
  auto s3cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", (t / "s3cfg").string()});
    auto r = run("/usr/bin/s3cmd", args);
    EXPECT_EQ(r.status, 0) << args[2] << " " << r.out << r.err;
    return r.out;
  };
  s3cmd({"mb", "s3://s3ct"});
  // The trailing slash makes s3cmd send what is inside the folder and not the folder itself, so
  // the keys equal the names in the tree.
  s3cmd({"sync", src.string() + "/", "s3://s3ct/"});
  const std::string s3ls = s3cmd({"ls", "-r", "s3://s3ct"});
  EXPECT_EQ(size_t(std::count(s3ls.begin(), s3ls.end(), '\n')), names.size()) << s3ls;
  s3cmd({"sync", "s3://s3ct/", (t / "s3c").string() + "/"});
  diff(src, t / "s3c");
  s3cmd({"del", "--recursive", "--force", "s3://s3ct"});
  s3cmd({"rb", "s3://s3ct"});
  EXPECT_FALSE(fs::exists(storage() / "s3ct"));

  // rclone, syncing by checksum: the API keeps no modification times of
  // its own, so a second sync of an unchanged tree must move nothing.
  const std::vector<std::string> renv = {
      "RCLONE_CONFIG_P_TYPE=s3", "RCLONE_CONFIG_P_PROVIDER=Other", "RCLONE_CONFIG_P_ACCESS_KEY_ID=" + obj_.login,
      "RCLONE_CONFIG_P_SECRET_ACCESS_KEY=" + obj_.password, "RCLONE_CONFIG_P_ENDPOINT=" + kEndpoint};
  // Returns the whole result and not just the output, because rclone writes its log to standard
  // error, which the second sync is checked by.
  auto rclone = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-u", "AWS_CA_BUNDLE", "rclone", "--no-check-certificate"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run("env", full, renv);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.out << r.err;
    return r;
  };
  rclone({"mkdir", "p:rct"});
  rclone({"sync", "--checksum", src.string(), "p:rct"});
  // Folders are left out of the listing, so the lines can be compared with the number of files.
  const std::string lsf = rclone({"lsf", "-R", "--files-only", "p:rct"}).out;
  EXPECT_EQ(size_t(std::count(lsf.begin(), lsf.end(), '\n')), names.size()) << lsf;
  // -v makes rclone log each copied file and a summary; the two checks below need both, one to be
  // found and the other to be absent.
  auto again = rclone({"sync", "--checksum", "-v", src.string(), "p:rct"});
  EXPECT_NE(again.err.find("Transferred:   \t          0 B"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Copied"), std::string::npos) << again.err;
  rclone({"check", src.string(), "p:rct"});
  rclone({"sync", "--checksum", "p:rct", (t / "rc").string()});
  diff(src, t / "rc");
  // purge deletes the bucket together with everything in it.
  rclone({"purge", "p:rct"});
  EXPECT_FALSE(fs::exists(storage() / "rct"));
}

TEST_F(S3E2E, PresignedUrlsWithCurl) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // The curl helper appends a line break and the HTTP status to the body and splits at the last
  // line break, so a body may contain line breaks itself. Each entry of the result is therefore a
  // pair of body and status.
  const std::string out = boto(obj_, R"PY(
s3.create_bucket(Bucket='pre')
s3.put_object(Bucket='pre', Key='secret.txt', Body=b'not for you')
v4 = client('s3v4')
def curl(*args):
    r = subprocess.run(['curl', '-sk', '-o', '/dev/stdout', '-w', '\n%{http_code}'] + list(args), capture_output=True)
    body, _, status = r.stdout.rpartition(b'\n')
    return body.decode(), int(status)
put = v4.generate_presigned_url('put_object', Params={'Bucket': 'pre', 'Key': 'p.txt'}, ExpiresIn=300)
get = v4.generate_presigned_url('get_object', Params={'Bucket': 'pre', 'Key': 'p.txt'}, ExpiresIn=300)
res = {'put': curl('-X', 'PUT', '--data-binary', 'presigned body', put), 'get': curl(get)}
# An unsigned copy source must not turn the permitted upload into a copy.
res['copy'] = curl('-X', 'PUT', '-H', 'x-amz-copy-source: pre/secret.txt', '--data-binary', '', put)
res['after_copy'] = curl(get)
res['old_signature'] = curl(client().generate_presigned_url('get_object', Params={'Bucket': 'pre', 'Key': 'p.txt'}))
expired = v4.generate_presigned_url('get_object', Params={'Bucket': 'pre', 'Key': 'p.txt'}, ExpiresIn=1)
import time; time.sleep(2.5)
res['expired'] = curl(expired)
print(json.dumps(res))
)PY");
  json doc = json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  EXPECT_EQ(doc["put"][1], 200);
  EXPECT_EQ(doc["get"][0], "presigned body");
  // The copy attempt uses the same signed URL as the upload that worked, but adds a header the
  // signature does not cover. It must be refused, and p.txt must keep the body of the first
  // upload.
  EXPECT_EQ(doc["copy"][1], 403);
  EXPECT_NE(doc["copy"][0].get<std::string>().find("<Code>AccessDenied</Code>"), std::string::npos);
  EXPECT_EQ(doc["after_copy"][0], "presigned body");
  // This URL comes from a client made without a signature version, unlike the other URLs, which
  // ask for s3v4.
  EXPECT_EQ(doc["old_signature"][1], 403);
  EXPECT_NE(doc["old_signature"][0].get<std::string>().find("<Code>AccessDenied</Code>"), std::string::npos);
  // The URL is valid for one second and used at least 2.5 seconds after it was made, so it is past
  // its time by a clear margin.
  EXPECT_EQ(doc["expired"][1], 403);
  EXPECT_NE(doc["expired"][0].get<std::string>().find("<Code>ExpiredToken</Code>"), std::string::npos);
}

// What the SDKs read by code: a failed If-Match, an unsatisfiable range, a
// part number past the object's one part, object lock they would believe
// kept, a sub-resource no route serves, and a completion retried after its
// answer was lost. Debian's boto3, and the newer one of the machine's own
// Python when it has one.
TEST_F(S3E2E, SdksReadRefusalsByTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(startGateway());
  // Kept as a string and not run through boto(), because it has to run under more than one
  // interpreter. Refused calls store the triple from code(); calls that must work store their
  // result directly.
  const std::string script = kBotoPrelude + R"PY(
import datetime
b = sys.argv[3]
s3.create_bucket(Bucket=b)
s3.put_object(Bucket=b, Key='k', Body=b'0123456789')
out = {}
out['ifmatch'] = code(lambda: s3.get_object(Bucket=b, Key='k', IfMatch='"nope"'))
out['range'] = code(lambda: s3.get_object(Bucket=b, Key='k', Range='bytes=20-'))
out['part2'] = code(lambda: s3.get_object(Bucket=b, Key='k', PartNumber=2))
out['part1'] = s3.get_object(Bucket=b, Key='k', PartNumber=1)['Body'].read().decode()
out['lockbucket'] = code(lambda: s3.create_bucket(Bucket=b + 'lock', ObjectLockEnabledForBucket=True))
out['lockput'] = code(lambda: s3.put_object(Bucket=b, Key='l', Body=b'x', ObjectLockMode='GOVERNANCE',
    ObjectLockRetainUntilDate=datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc)))
out['ownership'] = code(lambda: s3.get_bucket_ownership_controls(Bucket=b))
u = s3.create_multipart_upload(Bucket=b, Key='mp')['UploadId']
p1 = s3.upload_part(Bucket=b, Key='mp', UploadId=u, PartNumber=1, Body=b'a' * (5 * 1024 * 1024))['ETag']
p2 = s3.upload_part(Bucket=b, Key='mp', UploadId=u, PartNumber=2, Body=b'end')['ETag']
parts = {'Parts': [{'PartNumber': 1, 'ETag': p1}, {'PartNumber': 2, 'ETag': p2}]}
e1 = s3.complete_multipart_upload(Bucket=b, Key='mp', UploadId=u, MultipartUpload=parts)['ETag']
e2 = s3.complete_multipart_upload(Bucket=b, Key='mp', UploadId=u, MultipartUpload=parts)['ETag']
out['again'] = [e1 == e2, s3.head_object(Bucket=b, Key='mp')['ContentLength']]
out['lockkey'] = code(lambda: s3.head_object(Bucket=b, Key='l'))
print(json.dumps(out))
)PY";
  std::vector<std::string> pythons = {testsupport::kPython};
  // The first python3 on PATH, when it is another interpreter with its own
  // boto3 (a newer SDK, which sends checksums and trailers by default).
  auto other = support::runProcess("/bin/sh", {"-c", "command -v python3"});
  // If the shell finds no python3, the output is empty and so is this string.
  const std::string first = other.out.substr(0, other.out.find('\n'));
  // The empty check has to come first, since canonical throws for a path that does not exist.
  // Resolving links keeps one interpreter with two names from being run twice, and the import test
  // leaves out one without boto3.
  if (!first.empty() && fs::canonical(first) != fs::canonical(testsupport::kPython) &&
      support::runProcess(first, {"-c", "import boto3"}).status == 0)
    pythons.push_back(first);
  int n = 0;
  for (const std::string& py : pythons) {
    SCOPED_TRACE(py);
    // The script leaves its bucket behind, so each interpreter gets a name of its own: codes0,
    // then codes1.
    const std::string bucket = "codes" + std::to_string(n++);
    support::ProcessOptions o;
    o.timeout = std::chrono::seconds(120);
    auto r = support::runProcess(py, {"-c", script, obj_.login, obj_.password, bucket}, o);
    // Must stop the test here, because the parse below throws on output that is not JSON.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto got = nlohmann::json::parse(r.out);
    EXPECT_EQ(got["ifmatch"][0], "PreconditionFailed");
    EXPECT_EQ(got["ifmatch"][2], 412);
    // The range starts at byte 20 of an object that has ten.
    EXPECT_EQ(got["range"][0], "InvalidRange");
    EXPECT_EQ(got["range"][2], 416);
    // An object stored by one plain put counts as a single part: part 1 is the whole body and part
    // 2 does not exist.
    EXPECT_EQ(got["part2"][0], "InvalidPart");
    EXPECT_EQ(got["part1"], "0123456789");
    EXPECT_EQ(got["lockbucket"][0], "NotImplemented");
    EXPECT_EQ(got["lockput"][0], "NotImplemented");
    EXPECT_EQ(got["ownership"][0], "NotImplemented");
    // 5 MiB and the three bytes of "end" make 5242883. The true says that completing the same
    // upload a second time gave the same ETag as the first.
    EXPECT_EQ(got["again"], nlohmann::json::parse("[true, 5242883]"));
    EXPECT_EQ(got["lockkey"][2], 404);  // the locked put stored nothing
    // The refused bucket must not have been made without its lock either.
    EXPECT_FALSE(fs::exists(storage() / (bucket + "lock")));
  }
}

// Covers a wrong secret, no signature at all, a read-only access and an account marked as
// encrypted. Each refusal is checked by its S3 code; for the first two the authentication log is
// counted as well, as one of them leaves a line and the other must not.
TEST_F(S3E2E, RefusalsAndTheirTraces) {
  const Access ro = support::createAccess(user_, "ro", "s3", {"--read-only"});
  const std::string locked = makeAccount();
  const Access lockedAccess = support::createAccess(locked, "obj", "s3");
  // Setting the flag in the database is enough for the gateway to answer this account with
  // VaultLocked.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET encrypted = 1 WHERE username = ?", {locked}));
  ASSERT_NO_FATAL_FAILURE(startGateway());
  boto(obj_, "s3.create_bucket(Bucket='bk1'); s3.put_object(Bucket='bk1', Key='k', Body=b'v')");

  // Only the difference counts, so earlier lines in the log do not matter.
  const size_t before = lineCount(kAuthLog);
  const std::string wrong = boto(obj_, "print(json.dumps(code(lambda: client(secret='guess').list_buckets())))");
  EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;
  EXPECT_EQ(lineCount(kAuthLog), before + 1);
  auto evs = events(obj_.login, [](const std::vector<Event>& v) {
    return std::any_of(v.begin(), v.end(), [](const Event& e) { return e.action == "login_failed"; });
  });
  // The access also made good requests before, so this asks for exactly one failed row among all
  // of its rows.
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.action == "login_failed"; }), 1);

  // -w adds a line break and the status after the body, so the output has to end in "\n403".
  auto anon = run("curl", {"-sk", "-w", "\n%{http_code}", kEndpoint + "/bk1/k"});
  EXPECT_NE(anon.out.find("<Code>AccessDenied</Code>"), std::string::npos) << anon.out;
  EXPECT_TRUE(anon.out.ends_with("\n403")) << anon.out;
  EXPECT_EQ(lineCount(kAuthLog), before + 1) << "an anonymous request writes no line";

  const std::string rdonly = boto(ro, R"PY(
print(json.dumps([code(lambda: s3.put_object(Bucket='bk1', Key='k2', Body=b'x')),
                  code(lambda: s3.delete_object(Bucket='bk1', Key='k')),
                  code(lambda: s3.create_bucket(Bucket='bk9')),
                  s3.get_object(Bucket='bk1', Key='k')['Body'].read().decode()]))
)PY");
  json r = json::parse(rdonly, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << rdonly;
  // The first three entries are the attempts to write, each a triple of code, message and status;
  // the fourth is the read, which must still work.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i][0], "AccessDenied");
    EXPECT_EQ(r[i][1], "This access is read-only.");
  }
  EXPECT_EQ(r[3], "v");

  // The secret is right here, so the refusal comes from the state of the account and not from the
  // signature.
  const std::string vault = boto(lockedAccess, "print(json.dumps(code(lambda: s3.list_buckets())))");
  EXPECT_NE(vault.find("VaultLocked"), std::string::npos) << vault;
  boto(obj_, "s3.delete_object(Bucket='bk1', Key='k'); s3.delete_bucket(Bucket='bk1')");
}

// Only the exact value "1" switches the message on; "true" must leave it off.
TEST_F(S3E2E, GatewayDebugLogsTheCanonicalRequestOfAMismatchOnlyWhenOne) {
  for (const std::string value : {"1", "true"}) {
    SCOPED_TRACE(value);
    // The variable is handed over when the process starts, so each value needs a daemon of its
    // own.
    ASSERT_NO_FATAL_FAILURE(startGateway({"PELMORA_GATEWAY_DEBUG=" + value}));
    // One good request and one signed with a wrong secret: the good one must leave no message even
    // while debugging is on.
    boto(obj_, "s3.list_buckets(); code(lambda: client(secret='guess').list_buckets())");
    // The daemon is stopped before its error output is read, so nothing can still be added to it.
    stopGateway();
    // The log writer escapes line breaks: the request stays on one line.
    const size_t at = gatewayErr_.find("s3 signature mismatch, canonical request:\\nGET\\n/\\n");
    if (value == "1") {
      EXPECT_NE(at, std::string::npos) << gatewayErr_;
      // The first match has these words at offsets 3 to 20, so searching from 30 on can only find
      // a second message.
      EXPECT_EQ(gatewayErr_.find("signature mismatch", at + 30), std::string::npos) << "one line, for the mismatch";
    } else {
      EXPECT_EQ(gatewayErr_.find("signature mismatch"), std::string::npos) << gatewayErr_;
    }
  }
}

// The test takes the port itself, on all addresses, and then runs the daemon in the foreground,
// which has to give up with an error the caller can read.
TEST_F(S3E2E, ABusyPortEndsTheDaemonWithGatewayFailed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(kPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  // On Linux two sockets that both set SO_REUSEADDR may bind the same port as long as neither
  // listens, so the bind alone might not keep the daemon out.
  ASSERT_EQ(::listen(fd, 1), 0);
  support::ProcessOptions opts;
  // A daemon that did get the port would go on serving, so the wait needs an end.
  opts.timeout = std::chrono::seconds(40);
  auto r = runPelmora({"gateway", "serve", "--output=json"}, opts);
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_EQ(doc["errors"]["key"], "gateway_failed");
  const std::string msg = doc["errors"]["msg"];
  // The message has to name the port, so that the reader knows which one is taken.
  EXPECT_NE(msg.find(":2080"), std::string::npos) << msg;
}

}  // namespace
}  // namespace pelmora
