// Failed logins become bans, as an operator sees it: the gateway and a
// fail2ban server of the test's own in a server namespace (192.0.2.1, /etc
// overlaid with the program's jail, filter and action files, tmpfs over
// /var/log), clients in a second namespace (192.0.2.3 and .4). Eight wrong
// WebDAV passwords from one client ban it in pelmora-gateway: its next
// connection is refused while the other client's goes through, `ipban
// list` shows the ban with its end, and `ipban unban` lifts it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/text/go.h"
#include "internal/fail2ban/config.h"
#include "internal/fail2ban/fail2ban.h"
#include "support/e2e.h"
#include "support/host/etc_overlay.h"
#include "support/host/fail2ban_server.h"
#include "support/gateway/gateway_e2e.h"
#include "support/host/netns.h"
#include "support/process.h"
#include "support/require.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBanned = "192.0.2.3";
constexpr const char* kOther = "192.0.2.4";
constexpr const char* kLogsDir = "/tarnvale/pelmora/logs";

class IpbanE2E : public support::GatewayE2E {
 protected:
  IpbanE2E() : GatewayE2E("eban") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(requireSystem());
    if (IsSkipped()) return;
    PELMORA_REQUIRE_NOTHING_MISSING(support::netnsMissing());
    PELMORA_REQUIRE_NOTHING_MISSING(support::etcOverlayMissing());
    PELMORA_REQUIRE_TOOL("fail2ban-client");
    PELMORA_REQUIRE_TOOL("nft");
    PELMORA_REQUIRE_TOOL("curl");
    // The account's Linux user goes into the machine's /etc before the
    // overlay stands, so that its removal at the end finds it there.
    user_ = makeAccount(makePackage());
    dav_ = support::createAccess(user_, "dav", "webdav");
    ASSERT_FALSE(dav_.login.empty());

    scratch_ = temp();
    ASSERT_EQ(support::overlayEtc(scratch_), "");
    overlaid_ = true;
    writeProgramFiles();
    if (HasFatalFailure()) return;

    net_ = std::make_unique<support::NetnsPair>(std::vector<std::string>{kBanned, kOther});
    ASSERT_EQ(net_->error(), "");
    auto sock = db_.query("SELECT @@socket");
    ASSERT_TRUE(sock && !sock->rows.empty());
    ASSERT_EQ(net_->bridgeDatabaseIntoA(sock->rows[0].str(0)), "");

    const std::vector<std::string> inA = {"ip", "netns", "exec", net_->nameA()};
    ASSERT_EQ(f2b_.start(scratch_ / "f2b", inA), "") << f2b_.log();
    std::string why;
    gateway_ = support::Background::spawn("ip", {"netns", "exec", net_->nameA(), PELMORA_BIN, "gateway", "serve"},
                                          {}, &why);
    ASSERT_TRUE(gateway_) << why;
    for (int i = 0; i < 200 && !reaches(kOther); i++) {
      ASSERT_TRUE(gateway_->running()) << gateway_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reaches(kOther)) << gateway_->err();
  }

  void TearDown() override {
    stopGateway();
    f2b_.stop();
    net_.reset();
    if (overlaid_) support::releaseEtcOverlay();
    GatewayE2E::TearDown();
  }

  // The files the configuration step writes for fail2ban, and the logs its
  // jails read (the case's own logs folder).
  void writeProgramFiles() {
    const std::pair<std::string_view, std::string> files[] = {
        {fail2ban::JailsPath, fail2ban::renderJails({})},
        {fail2ban::PanelFilterPath, fail2ban::panelFailedFilter()},
        {fail2ban::SmbFilterPath, fail2ban::smbFilter()},
        {fail2ban::AuthFilterPath, fail2ban::authFilter()},
        {fail2ban::NftablesActionPath, fail2ban::nftablesAction()}};
    for (const auto& [path, text] : files) {
      auto done = replaceFile(std::string(path), text, {.newMode = 0644, .keepMode = false});
      ASSERT_TRUE(done) << done.error().message;
    }
    // The machine's own overrides (if any) stay out of the case's jails.
    std::error_code ec;
    fs::remove(fail2ban::OverridesPath, ec);
    for (const char* log :
         {"admin-failed.log", "user-failed.log", "api-failed.log", "gateway-auth.log", "share-auth.log"}) {
      const fs::path p = fs::path(kLogsDir) / log;
      std::ofstream(p, std::ios::app);
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
  }

  // curl from a client address: the HTTP status, "000" when no connection.
  std::string status(const char* from, const std::string& password) {
    auto r = net_->runInB({"curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H",
                           "Depth: 0", "--interface", from,
                           "--connect-timeout", "3", "--max-time", "10", "-u", dav_.login + ":" + password,
                           "https://192.0.2.1:2078/"});
    return r.out;
  }
  bool reaches(const char* from) {
    auto r = net_->runInB({"socat", "-u", "OPEN:/dev/null",
                           std::string("TCP:192.0.2.1:2078,bind=") + from + ",connect-timeout=2"});
    return r.status == 0;
  }
  json ipban(std::vector<std::string> args, int want = 0) {
    args.insert(args.begin(), "ipban");
    args.push_back("--output=json");
    auto r = support::runPelmora(args);
    EXPECT_EQ(r.status, want) << r.out << r.err;
    return json::parse(r.out, nullptr, false);
  }
  // The addresses pelmora-gateway lists now.
  json bans() {
    json doc = ipban({"list", "--jail", "pelmora-gateway"});
    if (!doc.is_object() || doc["success"] != true) return json::array();
    return doc["results"]["ipban"][0]["banned_ips"];
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return cond();
  }

  std::string user_;
  support::AccessLogin dav_;
  fs::path scratch_;
  bool overlaid_ = false;
  std::unique_ptr<support::NetnsPair> net_;
  support::Fail2banServer f2b_;
};

TEST_F(IpbanE2E, EightWrongPasswordsBanTheClientUntilUnbanned) {
  ASSERT_EQ(status(kBanned, dav_.password), "207") << "a right password goes through first";
  for (int i = 0; i < 8; i++) ASSERT_EQ(status(kBanned, "wrong-" + std::to_string(i)), "401") << i;

  ASSERT_TRUE(waitFor([&] { return bans().size() == 1; }, std::chrono::seconds(20)))
      << bans().dump() << "\n" << f2b_.log() << support::slurp(fs::path(kLogsDir) / "gateway-auth.log");
  const json ban = bans()[0];
  EXPECT_EQ(ban["ip"], kBanned);
  EXPECT_EQ(ban["permanent"], false);
  ASSERT_TRUE(ban["unban_at"].is_string()) << ban.dump();
  auto end = text::parseRfc3339(ban["unban_at"].get<std::string>());
  ASSERT_TRUE(end) << ban.dump();
  const double left = std::chrono::duration<double>(*end - std::chrono::system_clock::now()).count();
  EXPECT_NEAR(left, 3600, 60) << ban.dump();
  EXPECT_GT(ban["remaining_seconds"].get<int64_t>(), 3500) << ban.dump();
  EXPECT_LE(ban["remaining_seconds"].get<int64_t>(), 3600) << ban.dump();

  EXPECT_EQ(status(kBanned, dav_.password), "000") << "the banned client's next connection is refused";
  EXPECT_EQ(status(kOther, dav_.password), "207") << "another client still gets in";

  json lifted = ipban({"unban", "--ip", kBanned});
  EXPECT_EQ(lifted["results"]["ipban"][0]["ip"], kBanned) << lifted.dump();
  EXPECT_TRUE(waitFor([&] { return status(kBanned, dav_.password) == "207"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(bans().empty()) << bans().dump();
}

TEST_F(IpbanE2E, ABlockBanGuardsTheRequesterAndRefusesTheWholeBlock) {
  json refused = ipban({"ban", "--ip", "192.0.2.0/24", "--jail", "pelmora-gateway", "--currentIp", "::ffff:192.0.2.77"},
                       1);
  EXPECT_EQ(refused["errors"]["key"], "would_lock_out") << refused.dump();
  EXPECT_TRUE(bans().empty()) << bans().dump();
  json loop = ipban({"ban", "--ip", "::/96", "--jail", "pelmora-gateway"}, 1);
  EXPECT_EQ(loop["errors"]["msg"], "the loopback address cannot be banned") << loop.dump();

  json banned = ipban({"ban", "--ip", "192.0.2.0/24", "--jail", "pelmora-gateway"});
  EXPECT_EQ(banned["results"]["ipban"][0]["ip"], "192.0.2.0/24") << banned.dump();
  EXPECT_TRUE(waitFor([&] { return !reaches(kBanned) && !reaches(kOther); }, std::chrono::seconds(10)))
      << "every client of the block is refused";
  ipban({"unban", "--ip", "192.0.2.0/24"});
  EXPECT_TRUE(waitFor([&] { return reaches(kBanned) && reaches(kOther); }, std::chrono::seconds(10)));
}

// The flags as the command line gives them: a threshold given as 0 is
// given (and out of bounds), none at all is no change; neither reaches the
// database.
TEST_F(IpbanE2E, ConfigureCountsAGivenZeroAsGiven) {
  json zero = ipban({"configure", "--jail", "pelmora-gateway", "--maxretry", "0"}, 1);
  EXPECT_EQ(zero["errors"]["msg"], "--maxretry must be between 1 and 1000") << zero.dump();
  json none = ipban({"configure", "--jail", "pelmora-gateway"}, 1);
  EXPECT_EQ(none["errors"]["key"], "no_change") << none.dump();
  json both = ipban({"configure", "--jail", "pelmora-gateway", "--reset", "--bantime=0"}, 1);
  EXPECT_EQ(both["errors"]["key"], "reset_exclusive") << both.dump();
  json unknown = ipban({"configure", "--jail", "nosuchjail", "--maxretry", "3"}, 1);
  EXPECT_EQ(unknown["errors"]["msg"], "\"nosuchjail\" is not a known fail2ban jail") << unknown.dump();
  json thresholds = ipban({"thresholds", "--jail", "pelmora-gateway"});
  EXPECT_EQ(thresholds["results"]["ipban"][0]["maxretry"], 8) << thresholds.dump();
}

}  // namespace
}  // namespace pelmora
