// `tls sync` as an operator runs it: the built binary on the fixed paths,
// inside a private mount namespace whose /tarnvale/pelmora is a scratch
// folder, so the machine's own certificate is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/output.h"
#include "core/json/value.h"
#include "support/clients/python.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::cmd {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string rather than an error, so two missing files
// compare as equal.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own scratch folder, laid out like the installed one, and runs the real binary
// against it through sync().
class TlsSync : public ::testing::Test {
 protected:
  // Names the first thing that is lacking. Root is needed for the mount namespace, and the
  // installed folder has to exist because a bind mount needs a target.
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    else if (!fs::is_directory("/tarnvale/pelmora")) missing = "an installed /tarnvale/pelmora to mount over";
    else if (support::runProcess("unshare", {"--version"}).status != 0) missing = "unshare";
    else if (support::runProcess("openssl", {"version"}).status != 0) missing = "openssl";
    PELMORA_REQUIRE(missing.empty(), "needs " + missing);
    // The mount hides the installed tree, so the folders the command works in must exist in the
    // scratch folder: the pair's own and the two public ones.
    fs::create_directories(root_ / "tls");
    fs::create_directories(root_ / "webapp/user/public");
    fs::create_directories(root_ / "webapp/admin/public");
  }

  // The binary with the scratch folder standing at /tarnvale/pelmora.
  support::ProcessResult sync(const std::vector<std::string>& flags) {
    // After the script, sh takes PELMORA_BIN as $0 and the scratch folder as $1; the shift drops
    // the folder, which leaves the flags in "$@". So sync({"--output=json"}) runs `PELMORA_BIN tls
    // sync --output=json`. Private propagation keeps the mount from reaching the host, the &&
    // keeps the binary from running on the real paths when the mount fails, and exec makes its
    // exit status the result.
    std::vector<std::string> args = {"-m", "--propagation", "private", "--", "sh", "-c",
                                     "mount --bind \"$1\" /tarnvale/pelmora && shift && exec \"$0\" tls sync \"$@\"",
                                     PELMORA_BIN, root_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return support::runProcess("unshare", args);
  }

  // Puts the host name in the subject's CN and asks for no subjectAltName, which is the state the
  // command is meant to repair. -nodes leaves the key unencrypted, so openssl doesn't stop to ask
  // for a passphrase.
  void selfSignedWithoutNames(const std::string& cn) {
    auto r = support::runProcess(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                    "30", "-subj", "/CN=" + cn, "-keyout", (root_ / "tls/key.pem").string(), "-out",
                    (root_ / "tls/cert.pem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Must stay above root_, whose initialiser reads it: members are initialised in the order they
  // are declared.
  support::Scratch scratch_{"tls-sync"};
  fs::path root_ = scratch_.root();
};

TEST_F(TlsSync, ReissuesPublishesAndSucceeds) {
  selfSignedWithoutNames("panel.example.test");
  // Both certificates are read before the command runs, to compare against afterwards. If the
  // machine has none, the text is empty and the last check still notices one that appears.
  const std::string oldCert = readText(root_ / "tls/cert.pem");
  const std::string machineCert = readText("/tarnvale/pelmora/tls/cert.pem");

  auto r = sync({"--output=json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << r.startError;
  // The whole output is compared, so an extra line on stdout fails the test as well.
  EXPECT_EQ(r.out, SuccessJSON("tls", {json::Fields{{"done", true}}}) + "\n");
  EXPECT_EQ(r.err, "");

  const std::string cert = readText(root_ / "tls/cert.pem");
  EXPECT_NE(cert, oldCert);
  // Prints that one extension alone, so finding "DNS:panel.example.test" proves that the name from
  // the CN is now an alternative name.
  auto text = support::runProcess("openssl", {"x509", "-in", (root_ / "tls/cert.pem").string(), "-noout", "-ext",
                                              "subjectAltName"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("DNS:panel.example.test"), std::string::npos) << text.out;
  // Both public folders must hold the reissued certificate, not the one from before the run.
  EXPECT_EQ(readText(root_ / "webapp/user/public/server-certificate.pem"), cert);
  EXPECT_EQ(readText(root_ / "webapp/admin/public/server-certificate.pem"), cert);

  // The machine's own pair was hidden from the command, not replaced.
  EXPECT_EQ(readText("/tarnvale/pelmora/tls/cert.pem"), machineCert);
}

TEST_F(TlsSync, SucceedsWhateverTheStepFinds) {
  // No certificate at all, in both output modes.
  auto json = sync({"--output=json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, SuccessJSON("tls", {json::Fields{{"done", true}}}) + "\n");

  // With no flags "$@" expands to nothing, which gives the plain text output.
  auto text = sync({});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "certificate checked\n");
  EXPECT_EQ(text.err, "");
  // Checked after both runs: without a certificate the command must neither publish a file nor
  // create a pair of its own.
  EXPECT_TRUE(fs::is_empty(root_ / "webapp/user/public"));
  EXPECT_TRUE(fs::is_empty(root_ / "tls"));
}

}  // namespace
}  // namespace pelmora::cmd
