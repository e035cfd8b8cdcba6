// A bucket far past any cap a listing once had: 1.2 million files on a
// tmpfs mounted as a bucket of a real account, listed by Debian's awscli
// through the built binary's `gateway serve`, page after page.
//
// It takes minutes, so it stays out of the quick suite (DISABLED_); run it
// by hand, under the host lock:
//   pelmora_e2e_tests --gtest_also_run_disabled_tests --gtest_filter='S3ListingScale*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

constexpr uint16_t kPort = 2080;
const std::string kEndpoint = "https://127.0.0.1:2080";

long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class S3ListingScale : public support::GatewayE2E {
 protected:
  S3ListingScale() : GatewayE2E("els") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/aws")) << "Debian's awscli (/usr/bin/aws) is not installed";
    user_ = makeAccount(makePackage());
    key_ = support::createAccess(user_, "obj", "s3");
    ASSERT_FALSE(key_.password.empty());
  }

  void TearDown() override {
    // The daemon first: it may hold the bucket's folders open.
    stopGateway();
    if (mounted_) {
      EXPECT_EQ(::umount2(bucket_.c_str(), MNT_DETACH), 0) << bucket_;
    }
    GatewayE2E::TearDown();
  }

  std::string user_;
  support::AccessLogin key_;
  fs::path bucket_;
  bool mounted_ = false;
};

// Guards the listing that stopped after 1,000,000 entries and answered
// IsTruncated false (a sync then deleted or re-sent the rest), and the walk
// that held the whole bucket in memory for every page: 1,000 folders of
// 1,000 files and one flat folder of 200,000, all listed, in byte order,
// with the daemon's peak memory bounded by a page, not the bucket.
TEST_F(S3ListingScale, DISABLED_AwsListsATmpfsBucketOf1200000FilesCompletely) {
  constexpr int kFolders = 1000, kPerFolder = 1000, kFlat = 200000;
  constexpr size_t kTotal = size_t(kFolders) * kPerFolder + kFlat;
  bucket_ = fs::path("/home") / user_ / "storage" / "big";
  ASSERT_TRUE(fs::create_directory(bucket_));
  const std::string opts = "size=64m,nr_inodes=1500000,mode=0755";
  ASSERT_EQ(::mount("tmpfs", bucket_.c_str(), "tmpfs", 0, opts.c_str()), 0) << std::strerror(errno);
  mounted_ = true;

  // Keys: "d0000/f0000" ... and "flat/f000000" ...; "d" < "flat", so the
  // folders come first in byte order.
  const auto madeFrom = std::chrono::steady_clock::now();
  char name[64];
  for (int d = 0; d < kFolders; ++d) {
    std::snprintf(name, sizeof name, "d%04d", d);
    const fs::path dir = bucket_ / name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int f = 0; f < kPerFolder; ++f) {
      std::snprintf(name, sizeof name, "/f%04d", f);
      int fd = ::open((dir.string() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  ASSERT_EQ(::mkdir((bucket_ / "flat").c_str(), 0755), 0);
  for (int f = 0; f < kFlat; ++f) {
    std::snprintf(name, sizeof name, "/flat/f%06d", f);
    int fd = ::open((bucket_.string() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  std::fprintf(stderr, "made %zu files in %.0f s\n", kTotal,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - madeFrom).count());

  ASSERT_NO_FATAL_FAILURE(startGatewayForMemory(kPort));

  support::ProcessOptions po;
  po.env = {"AWS_ACCESS_KEY_ID=" + key_.login, "AWS_SECRET_ACCESS_KEY=" + key_.password,
            "AWS_DEFAULT_REGION=us-east-1", "PYTHONWARNINGS=ignore"};
  // A small listing first, so the baseline holds a served connection.
  auto small = support::runProcess("/usr/bin/aws", {"--endpoint-url", kEndpoint, "--no-verify-ssl", "s3", "ls",
                                                    "s3://big/d0000/"}, po);
  ASSERT_EQ(small.status, 0) << small.err;
  const long before = peakKiB(gateway_->pid());

  po.timeout = std::chrono::minutes(40);
  const auto from = std::chrono::steady_clock::now();
  auto ls = support::runProcess("/usr/bin/aws",
                                {"--endpoint-url", kEndpoint, "--no-verify-ssl", "s3", "ls", "--recursive", "s3://big"},
                                po);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_FALSE(ls.timedOut) << "the listing took longer than its bound";
  ASSERT_EQ(ls.status, 0) << ls.err;
  const long after = peakKiB(gateway_->pid());

  // Every line ends with the key; they come in byte order, each exactly
  // once, and every expected key is there.
  size_t n = 0, pos = 0;
  std::string prev;
  bool ordered = true;
  size_t folderKeys = 0, flatKeys = 0;
  while (pos < ls.out.size()) {
    size_t nl = ls.out.find('\n', pos);
    if (nl == std::string::npos) nl = ls.out.size();
    const std::string_view line(ls.out.data() + pos, nl - pos);
    pos = nl + 1;
    const size_t sp = line.rfind(' ');
    const std::string key(line.substr(sp + 1));
    if (!prev.empty() && !(prev < key)) ordered = false;
    if (key.starts_with("flat/")) ++flatKeys;
    else if (key.size() == 11 && key[0] == 'd' && key[5] == '/') ++folderKeys;
    prev = key;
    ++n;
  }
  EXPECT_EQ(n, kTotal);
  EXPECT_EQ(folderKeys, size_t(kFolders) * kPerFolder);
  EXPECT_EQ(flatKeys, size_t(kFlat));
  EXPECT_TRUE(ordered) << "keys out of byte order";
  EXPECT_EQ(prev, "flat/f199999");
  // A page is 1,000 entries; the whole bucket's names alone are over
  // 20 MB. The bound leaves the allocator and the TLS buffers room.
  EXPECT_LE(after - before, 32 * 1024) << before << " KiB before, " << after << " after";
  std::fprintf(stderr, "listed %zu keys in %.0f s; daemon peak memory %ld KiB before, %ld KiB after\n", n, took,
               before, after);
}

}  // namespace
}  // namespace pelmora
