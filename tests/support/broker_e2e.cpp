/*
 * Runs the built binary's broker for a test case and takes it down again. requireBroker checks the
 * machine and binds the built binary over the installed path, and must come before startBroker;
 * call then talks to the sockets. TearDown stops the broker before undoing the binds, since its
 * children are started through the bound path.
 */
#include "support/broker_e2e.h"

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/clients/broker_client.h"
#include "support/clients/python.h"

namespace pelmora::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void BrokerDaemonE2E::requireBroker() {
  ASSERT_NO_FATAL_FAILURE(requireSystem());
  if (IsSkipped()) return;
  std::string missing;
  for (const char* u : {"pelmora-admin", "pelmora-user", "pelmora-api"})
    if (missing.empty() && !::getpwnam(u)) missing = std::string("the panel user ") + u + " (scripts/setup makes it)";
  PELMORA_REQUIRE(missing.empty(), missing);
  PELMORA_REQUIRE_PYTHON();
  const fs::path dir = kBrokerDir;
  ASSERT_FALSE(fs::exists(dir / "admin.sock")) << "a broker already serves " << dir << "; stop it first";
  ASSERT_NO_FATAL_FAILURE(bindOver(PELMORA_BIN, "/usr/local/bin/pelmora"));
}

void BrokerDaemonE2E::TearDown() {
  stopBroker();
  // Newest first, so a bind laid over an earlier one comes off before it. MNT_DETACH also works
  // while a mount is in use.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
  GatewayE2E::TearDown();
}

void BrokerDaemonE2E::bindOver(const fs::path& from, const std::string& to) {
  ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
  mounted_.push_back(to);
}

std::unique_ptr<Background> BrokerDaemonE2E::spawnBroker() {
  std::string why;
  auto b = Background::spawn(PELMORA_BIN, {"broker", "serve"}, {}, &why);
  EXPECT_TRUE(b) << why;
  return b;
}

void BrokerDaemonE2E::startBroker() {
  broker_ = spawnBroker();
  ASSERT_TRUE(broker_);
  const fs::path last = fs::path(kBrokerDir) / "api.sock";
  const passwd* pw = ::getpwnam("pelmora-api");
  ASSERT_NE(pw, nullptr);
  const uid_t owner = pw->pw_uid;
  auto handedOver = [&] {
    struct stat st {};
    return ::stat(last.c_str(), &st) == 0 && st.st_uid == owner;
  };
  // Waits about ten seconds at most (1000 times 10 ms) and gives up early if the broker exits.
  for (int i = 0; i < 1000 && !handedOver() && broker_->running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handedOver()) << "the broker never made its sockets: " << broker_->err();
}

void BrokerDaemonE2E::stopBroker() {
  if (!broker_) return;
  auto status = broker_->stop(SIGTERM, 60s);
  EXPECT_EQ(status, std::optional<int>(0)) << broker_->err();
  // No status means it outlived the 60 seconds. A killed broker can't clean up, and a leftover
  // admin.sock would stop the next requireBroker.
  if (!status) {
    broker_->stop(SIGKILL, 10s);
    std::error_code ec;
    fs::remove_all(kBrokerDir, ec);
  }
  EXPECT_FALSE(fs::exists(kBrokerDir)) << "a stopped broker leaves no folder";
  broker_.reset();
}

std::string BrokerDaemonE2E::call(const std::string& space, const std::string& request) {
  auto got = brokerCall(space, request);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  return got ? *got : "<no answer>";
}

}  // namespace pelmora::support
