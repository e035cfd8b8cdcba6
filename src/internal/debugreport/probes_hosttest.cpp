// The report's probes against real parts: php-fpm's pool test (a pool
// configuration that loads passes, one that does not is an error with
// php-fpm's own words) and the disk use of a tmpfs of known size.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/debugreport/commands.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::debugreport {
namespace {

TEST(DebugReportPhpFpm, PoolConfigurationTests) {
  PELMORA_REQUIRE_ROOT();
  PELMORA_REQUIRE_TOOL("/usr/sbin/php-fpm8.2");
  support::Scratch tmp;
  const std::string d = tmp.root().string();
  tmp.put("php/8.2/fpm-pelmora-admin/php-fpm.conf", "[global]\nerror_log = " + d + "/fpm.log\npid = " + d +
                                                        "/fpm.pid\n[admin]\nuser = nobody\nlisten = " + d +
                                                        "/admin.sock\npm = static\npm.max_children = 1\n");
  tmp.put("php/8.2/fpm-pelmora-user/php-fpm.conf",
          "[global]\nerror_log = " + d + "/fpm.log\n[user]\nbogus_entry = 1\n");
  Sources src;
  src.open = [] { return Result<db::Handle>(fail(std::string("no database here"))); };
  src.paths.installRoot = d + "/root";
  src.paths.phpEtc = d + "/php";
  diag::Report r{.Product = "pelmora"};
  diag::Scrubber s(false);
  collectProductReport(r, s, 5, src);
  const std::string admin = d + "/php/8.2/fpm-pelmora-admin/php-fpm.conf";
  const std::string user = d + "/php/8.2/fpm-pelmora-user/php-fpm.conf";
  const diag::Finding* failed = nullptr;
  for (const auto& f : r.Findings) {
    EXPECT_EQ(f.Title.find(admin), std::string::npos) << f.Title << "\n" << f.Detail;
    if (f.Title == "PHP-FPM configuration test fails: " + user) failed = &f;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Level, "ERROR");
  EXPECT_NE(failed->Detail.find("unknown entry 'bogus_entry'"), std::string::npos) << failed->Detail;
  EXPECT_TRUE(failed->Detail.ends_with("(/usr/sbin/php-fpm8.2: exit status 78)")) << failed->Detail;
  std::string body;
  for (const auto& sec : r.Sections)
    if (sec.Title == "Pelmora configuration tests") body = sec.Body;
  EXPECT_NE(body.find("\n\nphp-fpm8.2 -t -y " + admin + ":\n"), std::string::npos) << body;
  EXPECT_NE(body.find("configuration file " + admin + " test is successful"), std::string::npos) << body;
}

// Used blocks and inodes of a file system of known size: a tmpfs of 256
// pages and 20 inodes, half of each in use. The mount is made in a mount
// namespace of this process's own, so the host never sees it.
TEST(DebugReportDiskUse, TmpfsHalfFull) {
  PELMORA_REQUIRE_ROOT();
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  support::Scratch tmp;
  const std::string m = tmp.root().string();
  ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=1m,nr_inodes=20"), 0);
  std::ofstream(m + "/half", std::ios::binary) << std::string(512 * 1024, 'x');
  for (int i = 0; i < 8; ++i) std::ofstream(m + "/empty" + std::to_string(i)) << "";  // with the root: 10 inodes
  const diag::DiskReading d = diag::DiskUse(m);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.blocks, 50);
  EXPECT_EQ(d.inodes, 50);
  ::umount2(m.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace pelmora::debugreport
