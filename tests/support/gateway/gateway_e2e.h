// The frame of the end-to-end tests that drive the built binary's daemon
// against the installed system: the installed database, the packages and
// accounts a test makes (each removed again with its Linux user and home),
// temporary folders, the daemon itself, and the proxy key of the local
// listener. A fixture derives from it and calls requireSystem first in its
// SetUp:
//
//   void SetUp() override {
//     ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
//     if (IsSkipped()) return;
//     ...
//   }
//
// and, when it has steps of its own to undo, does them in its TearDown
// before or after stopGateway() and ends with GatewayE2E::TearDown().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora::support {

class GatewayE2E : public testing::Test {
 protected:
  // tag names what the test makes: its packages and accounts begin with it
  // (a lowercase letter first), its temporary folders are
  // /tmp/pelmora-e2e-<tag>-XXXXXX.
  explicit GatewayE2E(std::string tag) : tag_(std::move(tag)) {}

  // Opens the installed database into db_ (or skips the test; fails it in
  // CI) and fails unless every port is free.
  void requireSystem(std::initializer_list<uint16_t> ports = {});

  // Stops the daemon, then removes the accounts (an encrypted one goes
  // back to plain first, so no vault is looked for), their Linux users and
  // homes, the packages, the proxy key the test wrote and the temporary
  // folders.
  void TearDown() override;

  // `package create` with extra flags; the name.
  std::string makePackage(const std::vector<std::string>& extra = {});
  // `account create` in the package; the username.
  std::string makeAccount(const std::string& package);
  // A new temporary folder, removed at the end.
  std::filesystem::path temp();
  static std::filesystem::path storage(const std::string& username) {
    return std::filesystem::path("/home") / username / "storage";
  }

  // `gateway serve` of the built binary with extra environment entries
  // ("NAME=value"), waited for until port answers (up to 20 s); a fatal
  // failure when it ends or never answers.
  void startGateway(uint16_t port, const std::vector<std::string>& env = {});
  // The same, with the sanitizer's quarantine and fake stacks off in the
  // daemon (the test's own settings are put back), for tests that measure
  // its peak memory: they would be measured instead of the daemon.
  void startGatewayForMemory(uint16_t port);
  // SIGTERM, and the daemon must end with status 0 within 40 s. Its
  // standard error stays in gatewayErr_.
  void stopGateway();

  // The key the local listener wants from its proxy: the installed one, or
  // one written for the test (and removed at the end) when there is none.
  std::string proxyKey();

  db::Handle db_;
  std::vector<std::string> packages_, accounts_;
  std::unique_ptr<Background> gateway_;
  std::string gatewayErr_;
  std::vector<std::filesystem::path> temps_;
  std::unique_ptr<HostCleanup> cleanup_ = std::make_unique<HostCleanup>();

 private:
  const std::string tag_;
  bool wroteKey_ = false;
};

}  // namespace pelmora::support
