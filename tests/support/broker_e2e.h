// The frame of the end-to-end cases that reach the system through the
// broker as the panels do: the built binary's `broker serve` on the
// machine's /run/pelmora, bound over /usr/local/bin/pelmora in the case's own
// mount namespace (so the broker's child, and the child's own child, are the
// built binary), and clients that run as the panels' Linux users. Cases of a
// fixture built on it hold the lock "broker-run" (cmake/test_sharing.cmake).
//
//   class MyE2E : public support::BrokerDaemonE2E {
//    protected:
//     MyE2E() : BrokerDaemonE2E("tag") {}
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(requireBroker());
//       if (IsSkipped()) return;
//       ...
//     }
//   };
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/gateway/gateway_e2e.h"

namespace pelmora::support {

class BrokerDaemonE2E : public GatewayE2E {
 protected:
  explicit BrokerDaemonE2E(std::string tag) : GatewayE2E(std::move(tag)) {}

  // The installed system, the three panel users and Debian's Python (or a
  // skip; a failure in CI), no broker already serving, and the built binary
  // bound over the installed one.
  void requireBroker();
  // Stops the broker, undoes the binds, then the rest of GatewayE2E.
  void TearDown() override;

  // Binds `from` over `to` for the rest of the case.
  void bindOver(const std::filesystem::path& from, const std::string& to);

  std::unique_ptr<Background> spawnBroker();
  // Starts `broker serve` and waits until its last socket is handed to its
  // panel user (the file exists before its owner is set).
  void startBroker();
  // SIGTERM; it must end with status 0 and take /run/pelmora with it. A
  // broker that would not end is killed, and its folder removed here.
  void stopBroker();

  // What came back on the space's socket for the request (JSON text); a
  // failed connection fails the case.
  std::string call(const std::string& space, const std::string& request);

  std::unique_ptr<Background> broker_;

 private:
  std::vector<std::string> mounted_;
};

}  // namespace pelmora::support
