// The chain from a failed panel sign-in to a ban, as the fail2ban step
// leaves it, with the real programs: the installer's sites edited by the
// step and checked by the real nginx -t, then nginx and php-cgi serving the
// admin panel and a fail2ban server of the test's own, all in a server
// namespace (192.0.2.1); the clients in a second one (192.0.2.3 and .4).
// /etc lies under an overlay, /run, /var/log, the logs folder and the web
// folder under tmpfs mounts of this process's own namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "internal/fail2ban/fail2ban.h"
#include "internal/sysmigrate/host_steps.h"
#include "support/fakes/fake_runner.h"
#include "support/host/etc_overlay.h"
#include "support/host/fail2ban_server.h"
#include "support/host/netns.h"
#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::sysmigrate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClient = "192.0.2.3";
constexpr const char* kOtherClient = "192.0.2.4";

// Answers with the password refused, as the panel does: its mark in a
// response header, which nginx must keep from the visitor.
const char* const LoginPage = R"PHP(<?php
if ($_SERVER['REQUEST_METHOD'] === 'POST' && $_SERVER['REQUEST_URI'] === '/login') {
    header('X-Pelmora-Auth: failed');
    echo 'wrong password';
} else {
    echo 'sign in';
}
)PHP";

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return cond();
}

class Fail2banStepHost : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    for (const char* tool : {"nginx", "php-cgi", "curl", "nft", "fail2ban-client"}) PELMORA_REQUIRE_TOOL(tool);
    PELMORA_REQUIRE(fs::exists("/tarnvale/pelmora/tls/cert.pem"), "no installed TLS pair (scripts/setup makes one)");
    ASSERT_EQ(support::overlayEtc(dir_), "");
    // /run first: the namespaces the pair makes live in its /run/netns.
    for (const char* where : {"/run", "/tarnvale/pelmora/logs", "/tarnvale/pelmora/webapp"}) {
      fs::create_directories(where);
      ASSERT_EQ(::mount("tmpfs", where, "tmpfs", 0, "mode=0755"), 0) << where << ": " << std::strerror(errno);
      mounted_.push_back(where);
    }
    ASSERT_EQ(f2b_.prepare(dir_ / "f2b"), "");  // its tmpfs over /var/log
    fs::create_directories("/var/log/nginx");
    fs::create_directories("/run/php");
    net_ = std::make_unique<support::NetnsPair>(std::vector<std::string>{kClient, kOtherClient});
    ASSERT_EQ(net_->error(), "");
  }
  void TearDown() override {
    f2b_.stop();
    net_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    support::releaseEtcOverlay();
  }

  // curl from a client address to the admin panel: the status, "000" when
  // no connection; the answer's headers into *headers.
  std::string status(const char* from, const std::string& method, std::string* headers = nullptr) {
    std::vector<std::string> argv = {
        "curl", "-k",           "-s",          "-o", "/dev/null",         "-D", "-",
        "-w",   "%{http_code}", "--interface", from, "--connect-timeout", "3",  "--max-time",
        "10"};
    if (method == "POST") argv.insert(argv.end(), {"-d", "user=admin&password=wrong"});
    argv.push_back("https://192.0.2.1:2031/login");
    auto r = net_->runInB(argv);
    if (r.out.size() < 3) return r.out;
    if (headers) *headers = r.out.substr(0, r.out.size() - 3);
    return r.out.substr(r.out.size() - 3);
  }

  support::Scratch scratch_{"fail2ban-step-host"};
  fs::path dir_ = scratch_.root();
  std::vector<std::string> mounted_;
  support::Fail2banServer f2b_;
  std::unique_ptr<support::NetnsPair> net_;
};

TEST_F(Fail2banStepHost, EightFailedSignInsBanTheClientInTheAdminLogin) {
  HostLayout l;
  const fs::path pkg = fs::path(PELMORA_SOURCE_DIR) / "packaging/nginx";
  for (std::string_view space : PanelSpaces) {
    std::string name = "pelmora-" + std::string(space) + ".conf";
    fs::copy_file(pkg / name, l.site(space), fs::copy_options::overwrite_existing);
    ::chmod(l.site(space).c_str(), 0644);
    fs::remove(fs::path("/etc/nginx/sites-enabled") / name);
    fs::create_symlink(l.site(space), fs::path("/etc/nginx/sites-enabled") / name);
  }
  std::error_code ec;
  fs::remove(fail2ban::OverridesPath, ec);  // the machine's own overrides stay out

  // nginx -t for real; systemctl (no systemd here) answered: nothing runs yet.
  runner::FakeRunner run;
  run.on({"nginx"}, [](const runner::Cmd& c) { return runner::system().run(c); });
  run.otherwise(runner::exited(0));
  fail2banMigrate(l, run);
  using Argvs = std::vector<std::vector<std::string>>;
  ASSERT_EQ(run.argvs(),
            (Argvs{{"nginx", "-t"}, {"systemctl", "reload", "nginx"}, {"systemctl", "reload", "fail2ban"}}))
      << "nginx refused the edited sites";

  const fs::path pub = "/tarnvale/pelmora/webapp/admin/public";
  fs::create_directories(pub);
  std::ofstream(pub / "index.php") << LoginPage;
  net_->startInA("php", {"php-cgi", "-b", "/run/php/pelmora-admin.sock"});
  net_->startInA("nginx", {"nginx", "-g", "daemon off;"});
  ASSERT_EQ(f2b_.start(dir_ / "f2b", {"ip", "netns", "exec", net_->nameA()}), "") << f2b_.log();
  ASSERT_TRUE(eventually([&] { return status(kOtherClient, "GET") == "200"; }, std::chrono::seconds(20)))
      << net_->log("nginx") << net_->log("php");

  std::string headers;
  ASSERT_EQ(status(kClient, "POST", &headers), "200");
  EXPECT_EQ(headers.find("X-Pelmora-Auth"), std::string::npos) << "the panel's mark reaches the visitor:\n" << headers;
  for (int i = 1; i < 8; i++) ASSERT_EQ(status(kClient, "POST"), "200") << i;

  const fs::path failed = "/tarnvale/pelmora/logs/admin-failed.log";
  auto banned = [&] {
    auto r = f2b_.client({"get", "pelmora-admin-login", "banip"});
    return r.out.find(kClient) != std::string::npos;
  };
  ASSERT_TRUE(eventually(banned, std::chrono::seconds(30)))
      << readWholeFile(failed.string()).value_or("<no log>") << f2b_.log();
  std::string log = readWholeFile(failed.string()).value_or("");
  EXPECT_TRUE(log.starts_with(std::string(kClient) + " - ")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << "one line per failed sign-in, none for the GETs:\n" << log;

  EXPECT_TRUE(eventually([&] { return status(kClient, "GET") == "000"; }, std::chrono::seconds(10)))
      << "the banned client still reaches the panel";
  EXPECT_EQ(status(kOtherClient, "GET"), "200") << "another client still gets in";
}

}  // namespace
}  // namespace pelmora::sysmigrate
