/*
 * Carries a test against the installed system from its port check to its clean-up. Whatever the
 * helpers make is noted in a member (accounts_, packages_, temps_, wroteKey_), and TearDown works
 * through these notes after stopping the daemon. The daemon is a Background held in gateway_,
 * empty whenever none was started or it has been stopped.
 */
#include "support/gateway/gateway_e2e.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/text/ascii.h"
#include "support/clients/net.h"
#include "support/process.h"

namespace pelmora::support {

namespace fs = std::filesystem;

namespace {
// Where the local listener reads its proxy key.
const fs::path kProxyKeyFile = "/tarnvale/pelmora/config/hlchk-buhks-pdp";
}  // namespace

void GatewayE2E::requireSystem(std::initializer_list<uint16_t> ports) {
  PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
  // startGateway takes any answer on its port for the daemon's, so another listener there would
  // pass for it.
  for (uint16_t port : ports)
    ASSERT_TRUE(portFree(port)) << "port " << port
                                << " is busy: something (another gateway?) listens there; stop it first";
}

void GatewayE2E::TearDown() {
  stopGateway();
  for (const std::string& u : accounts_) {
    if (db_.valid()) (void)db_.exec("UPDATE accounts SET encrypted = 0 WHERE username = ?", {u});
    runPelmora({"account", "delete", "--username", u, "--purge-data"});
  }
  cleanup_.reset();
  // Packages go after the accounts that were created in them.
  for (const std::string& p : packages_) runPelmora({"package", "delete", "--name", p});
  // A key that was there before the test is left alone.
  if (wroteKey_) {
    std::error_code ec;
    fs::remove(kProxyKeyFile, ec);
  }
  if (db_.valid()) db_.close();
  std::error_code ec;
  for (const fs::path& d : temps_) fs::remove_all(d, ec);
}

std::string GatewayE2E::makePackage(const std::vector<std::string>& extra) {
  std::string name = uniqueName(tag_);
  std::vector<std::string> args = {"package", "create", "--name", name};
  args.insert(args.end(), extra.begin(), extra.end());
  EXPECT_TRUE(item(runJSON(args), "package").is_object()) << name;
  packages_.push_back(name);
  return name;
}

std::string GatewayE2E::makeAccount(const std::string& package) {
  std::string u = uniqueName(tag_);
  // Noted before the command runs, so TearDown tries to delete the account however the create
  // ends.
  accounts_.push_back(u);
  cleanup_->account(u);
  EXPECT_TRUE(item(runJSON({"account", "create", "--username", u, "--package", package, "--email", "e2e@example.com"}),
                   "account")
                  .is_object())
      << u;
  return u;
}

fs::path GatewayE2E::temp() {
  std::string tmpl = "/tmp/pelmora-e2e-" + tag_ + "-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, so the path is stored only afterwards.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  temps_.emplace_back(tmpl);
  return temps_.back();
}

void GatewayE2E::startGateway(uint16_t port, const std::vector<std::string>& env) {
  std::string why;
  gateway_ = Background::spawn(PELMORA_BIN, {"gateway", "serve"}, env, &why);
  ASSERT_TRUE(gateway_) << why;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!portAnswers(port)) {
    // A failed assertion leaves only this method; gateway_ stays set, and TearDown still stops the
    // daemon.
    ASSERT_TRUE(gateway_->running()) << "gateway serve ended: " << gateway_->out() << gateway_->err();
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "port " << port << " never answered: " << gateway_->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void GatewayE2E::startGatewayForMemory(uint16_t port) {
  std::optional<std::string> saved;
  // Copied, because the setenv below may invalidate the pointer from getenv. An unset variable
  // stays apart from an empty one, so each is put back as it was.
  if (const char* v = ::getenv("ASAN_OPTIONS")) saved = v;
  // The fake stacks that catch a use after return are the sanitizer's too:
  // each thread that first runs deep code maps its own, about 11 MiB over a
  // 1 GiB stream, which would be measured as the daemon's.
  ::setenv("ASAN_OPTIONS",
           (saved.value_or("") +
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_stack_use_after_return=0")
               .c_str(),
           1);
  // spawn copies this process's environment, so the options must be set before this call and can
  // be restored right after it. A fatal failure inside returns here too, so the restoring still
  // happens.
  startGateway(port);
  if (saved) {
    ::setenv("ASAN_OPTIONS", saved->c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
}

void GatewayE2E::stopGateway() {
  // Makes a second call harmless, so a test may stop the daemon itself before TearDown does.
  if (!gateway_) return;
  auto st = gateway_->stop(SIGTERM, std::chrono::seconds(40));
  EXPECT_TRUE(st.has_value()) << "gateway serve did not end after SIGTERM";
  if (st) {
    EXPECT_EQ(*st, 0) << gateway_->err();
  }
  // Read before the reset, which deletes the output files and kills a daemon that outlasted the 40
  // s.
  gatewayErr_ = gateway_->err();
  gateway_.reset();
}

std::string GatewayE2E::proxyKey() {
  if (!fs::exists(kProxyKeyFile)) {
    spit(kProxyKeyFile, "e2eProxyKey" + uniqueName("k") + "0123456789abcdefghijkl\n");
    fs::permissions(kProxyKeyFile, fs::perms::owner_read | fs::perms::owner_write);
    wroteKey_ = true;
  }
  // Trimming drops the newline that ends the file. Later calls find the file and return the same
  // key.
  return std::string(text::trimASCII(slurp(kProxyKeyFile)));
}

}  // namespace pelmora::support
