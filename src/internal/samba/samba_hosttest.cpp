// The rendered shares file as the host's Samba reads it: testparm must load
// it without a complaint (its exit status says nothing, so its standard
// error is read) and see every value exactly as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/runner/runner.h"
#include "internal/samba/samba.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora::samba {
namespace {

namespace fs = std::filesystem;


// The lines testparm writes to standard error for a file it loaded cleanly;
// any other line (an unknown parameter, a bad value, a missing include) is a
// complaint.
std::vector<std::string> complaints(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.rfind("Load smb config files from ", 0) == 0 ||
        line.rfind("Processing section \"[", 0) == 0 || line == "Loaded services file OK." ||
        line.rfind("Weak crypto is allowed", 0) == 0 || line.rfind("Server role: ", 0) == 0)
      continue;
    out.push_back(line);
  }
  return out;
}

class SambaTestparm : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_TOOL("testparm");
    std::string tmpl = (fs::temp_directory_path() / "pelmora-testparm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  support::ProcessResult testparm(const std::string& file) {
    return support::runProcess("testparm", {"-s", "--debuglevel=2", file});
  }

  fs::path dir_;
};

TEST_F(SambaTestparm, LoadsTheRenderedFileAndReadsEveryValueAsWritten) {
  const std::vector<Share> shares = {
      {.Name = "alice-docs", .Path = "/home/alice/storage/docs", .ReadOnly = false},
      {.Name = "alice-odd_name", .Path = "/home/alice/storage/My Files/a.b@c+d-e", .ReadOnly = true},
      {.Name = "bob-all", .Path = "/home/bob/storage", .ReadOnly = false},
  };
  const std::string file = (dir_ / "pelmora-shares.conf").string();
  ASSERT_TRUE(WriteFile(file, Render(shares)));

  auto r = testparm(file);
  ASSERT_EQ(r.startError, "");
  EXPECT_EQ(complaints(r.err), std::vector<std::string>{}) << r.err;
  for (const Share& s : shares) {
    SCOPED_TRACE(s.Name);
    const size_t at = r.out.find("\n[" + s.Name + "]\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find("\n[", at + 1);
    const std::string sec = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(sec.find("\tpath = " + s.Path + "\n"), std::string::npos) << sec;
    EXPECT_NE(sec.find("\tvalid users = " + s.Name + "\n"), std::string::npos) << sec;
    EXPECT_NE(sec.find("\troot preexec = /usr/local/bin/pelmora samba check --share=%S\n"), std::string::npos);
    EXPECT_NE(sec.find("\tfull_audit:prefix = %S|%I\n"), std::string::npos) << sec;
    EXPECT_NE(sec.find("\tvfs objects = full_audit\n"), std::string::npos) << sec;
    // testparm leaves out values equal to Samba's defaults ("read only = Yes").
    EXPECT_EQ(sec.find("\tread only = No\n") != std::string::npos, !s.ReadOnly) << sec;
  }
}

// What the installer's smb.conf does: a [global] section that includes the
// file; the header alone (no share) must load as cleanly as a full file.
TEST_F(SambaTestparm, LoadsThroughTheIncludeOfSmbConf) {
  const std::string shares = (dir_ / "pelmora-shares.conf").string();
  const std::string conf = (dir_ / "smb.conf").string();
  std::ofstream(conf) << "[global]\n   server role = standalone server\n   include = " << shares << "\n";

  for (const std::vector<Share>& set :
       {std::vector<Share>{}, std::vector<Share>{{.Name = "carol-x", .Path = "/home/carol/storage/x"}}}) {
    ASSERT_TRUE(WriteFile(shares, Render(set)));
    auto r = testparm(conf);
    ASSERT_EQ(r.startError, "");
    EXPECT_EQ(complaints(r.err), std::vector<std::string>{}) << r.err;
    EXPECT_EQ(r.out.find("[carol-x]") != std::string::npos, !set.empty()) << r.out;
  }

  // The judge itself: a missing include is a complaint at this debug level.
  fs::remove(shares);
  auto r = testparm(conf);
  EXPECT_NE(complaints(r.err), std::vector<std::string>{}) << r.err;
}

}  // namespace
}  // namespace pelmora::samba
