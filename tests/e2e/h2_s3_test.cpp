// The S3 API over HTTP/2 as customers meet it: the built binary's `gateway
// serve` on 2080 against the installed system, an account and access made by
// its own commands, and real clients that negotiate h2 by ALPN: rclone's s3
// remote (Go's client) and curl --http2 with its own signature.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/require.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using support::item;
using support::runJSON;
using support::runPelmora;
using support::slurp;
using support::spit;

constexpr uint16_t kPort = 2080;
const std::string kEndpoint = "https://127.0.0.1:2080";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The daemon's peak resident size (VmHWM) in KiB, or -1.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class H2S3E2E : public support::GatewayE2E {
 protected:
  H2S3E2E() : GatewayE2E("eh2s") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    if (IsSkipped()) return;
    user_ = makeAccount(makePackage());
    key_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(key_.password.empty());
  }

  void startGateway() { GatewayE2E::startGateway(kPort); }

  fs::path storage() const { return GatewayE2E::storage(user_); }

  // curl over HTTP/2 with its own SigV4 signature; the credentials stay in
  // a config file, out of the argument list.
  support::ProcessResult curl(std::vector<std::string> extra, const std::string& path) {
    if (curlrc_.empty()) {
      curlrc_ = (temp() / "curlrc").string();
      spit(curlrc_, "user = \"" + key_.login + ":" + key_.password + "\"\n");
    }
    std::vector<std::string> args = {"-sk", "--http2", "-K", curlrc_, "--aws-sigv4", "aws:amz:us-east-1:s3",
                                     "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(kEndpoint + path);
    support::ProcessOptions opts;
    opts.timeout = std::chrono::minutes(5);
    return support::runProcess("curl", args, opts);
  }

  std::string user_, curlrc_;
  support::AccessLogin key_;
};

// rclone's s3 remote negotiates HTTP/2 and moves a tree up and back
// unchanged: nested folders, an empty file, names with blanks and UTF-8,
// a file that spans many DATA frames and windows.
TEST_F(H2S3E2E, RcloneS3RemoteCopiesATreeUpAndDownOverHttp2) {
  PELMORA_REQUIRE_TOOL("rclone");
  ASSERT_NO_FATAL_FAILURE(startGateway());
  const fs::path src = temp() / "tree", back = temp() / "back";
  spit(src / "big.bin", randomBytes(9 << 20, 3));
  spit(src / "a/b/deep.txt", "deep");
  spit(src / "a/empty", "");
  spit(src / "with blank/ünï ¢ode.txt", "utf-8 names");
  for (int i = 0; i < 40; ++i) spit(src / "many" / ("f" + std::to_string(i)), randomBytes(3000 + i, unsigned(i)));

  // rclone's AWS SDK refuses a CA bundle named in the environment with its
  // own transport: the variable is left out.
  support::ProcessOptions opts;
  opts.env = {"RCLONE_CONFIG_P_TYPE=s3", "RCLONE_CONFIG_P_PROVIDER=Other",
              "RCLONE_CONFIG_P_ACCESS_KEY_ID=" + key_.login, "RCLONE_CONFIG_P_SECRET_ACCESS_KEY=" + key_.password,
              "RCLONE_CONFIG_P_ENDPOINT=" + kEndpoint, "RCLONE_CONFIG=/dev/null"};
  opts.timeout = std::chrono::minutes(3);
  auto rclone = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-u", "AWS_CA_BUNDLE", "rclone", "--no-check-certificate"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = support::runProcess("env", full, opts);
    EXPECT_EQ(r.status, 0) << args[0] << " " << r.out << r.err;
    return r;
  };
  rclone({"mkdir", "p:h2b"});
  auto up = rclone({"--dump", "headers", "copy", src.string(), "p:h2b/up"});
  EXPECT_NE(up.err.find("HTTP/2.0 200"), std::string::npos) << "Go's client negotiates HTTP/2";
  EXPECT_EQ(up.err.find("HTTP/1.1 200"), std::string::npos) << up.err.substr(0, 2000);
  rclone({"check", "--checksum", src.string(), "p:h2b/up"});
  rclone({"copy", "p:h2b/up", back.string()});

  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const fs::path rel = fs::relative(e.path(), src);
    EXPECT_TRUE(slurp(back / rel) == slurp(e.path())) << rel;
    EXPECT_TRUE(slurp(storage() / "h2b/up" / rel) == slurp(e.path())) << rel;
  }
  EXPECT_EQ(files, 44u);
  size_t got = 0;
  for (const auto& e : fs::recursive_directory_iterator(back))
    if (e.is_regular_file()) ++got;
  EXPECT_EQ(got, files) << "nothing more comes back than went up";
}

// A 1 GiB upload and its download on one stream each: the daemon buffers a
// stream's window (1 MiB; 4 MiB for the connection) and its answer queue,
// never the body, so its peak memory grows by little more than those.
TEST_F(H2S3E2E, AGibibyteOnOneStreamRaisesPeakMemoryOnlyByTheWindows) {
  PELMORA_REQUIRE_TOOL("curl");
  PELMORA_REQUIRE_TOOL("md5sum");
  // The sanitizer's quarantine keeps every freed block for a while and
  // would be measured instead of the daemon; without it the peak is the
  // daemon's own.
  ASSERT_NO_FATAL_FAILURE(startGatewayForMemory(kPort));
  const fs::path t = temp();
  const fs::path big = t / "big.bin", small = t / "small.bin";
  {
    // 1 GiB of a random MiB repeated: the server cannot tell, and the test
    // stays quick to set up.
    const std::string block = randomBytes(1 << 20, 11);
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 1024; ++i) out.write(block.data(), std::streamsize(block.size()));
  }
  spit(small, randomBytes(8 << 20, 12));
  const auto md5 = support::runProcess("md5sum", {big.string()});
  ASSERT_EQ(md5.status, 0);
  const std::string sum = md5.out.substr(0, 32);

  auto mk = curl({"-X", "PUT", "-o", "/dev/null", "-w", "%{http_code} %{http_version}"}, "/h2big");
  ASSERT_EQ(mk.out, "200 2") << mk.err;
  // Warm: threads, TLS buffers and the first stream's windows are in place
  // before the baseline is read.
  auto warm = curl({"-T", small.string(), "-o", "/dev/null", "-w", "%{http_code} %{http_version}"}, "/h2big/warm");
  ASSERT_EQ(warm.out, "200 2") << warm.err;
  auto warmDown = curl({"-o", "/dev/null", "-w", "%{http_code}"}, "/h2big/warm");
  ASSERT_EQ(warmDown.out, "200");
  const long before = peakKiB(gateway_->pid());
  ASSERT_GT(before, 0);

  auto up = curl({"-T", big.string(), "-D", "-", "-o", "/dev/null", "-w", "|%{http_code} %{http_version}"},
                 "/h2big/big.bin");
  EXPECT_NE(up.out.find("|200 2"), std::string::npos) << up.out << up.err;
  EXPECT_NE(up.out.find("etag: \"" + sum + "\""), std::string::npos) << up.out;
  EXPECT_EQ(fs::file_size(storage() / "h2big/big.bin"), uintmax_t(1) << 30);
  const long afterUp = peakKiB(gateway_->pid());

  auto down = curl({"-o", "/dev/null", "-w", "%{http_code} %{http_version} %{size_download}"}, "/h2big/big.bin");
  EXPECT_EQ(down.out, "200 2 1073741824") << down.err;
  const long afterDown = peakKiB(gateway_->pid());

  // The windows and queue (about 5.2 MiB) and room for the allocator's own
  // rounding; a body held whole would add 1,024 MiB.
  constexpr long kBoundKiB = 16 * 1024;
  EXPECT_LE(afterUp - before, kBoundKiB) << "peak " << before << " KiB before the upload, " << afterUp << " after";
  EXPECT_LE(afterDown - before, kBoundKiB) << "peak " << before << " KiB before, " << afterDown << " after the download";
  std::fprintf(stderr, "daemon peak memory: %ld KiB before, %ld after the 1 GiB upload, %ld after its download\n",
               before, afterUp, afterDown);
}

}  // namespace
}  // namespace pelmora
