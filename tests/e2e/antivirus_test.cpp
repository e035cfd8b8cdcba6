// `antivirus status` and `antivirus scan` as an operator runs them: the built
// executable, a real account (Linux user, /home/<account>/storage) of the
// installed system, and Debian's clamd on /run/clamav/clamd.ctl inside the
// test's own mount namespace (a tmpfs there, so the machine's /run/clamav is
// never touched).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/antivirus/antivirus.h"
#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/host/clamd.h"
#include "support/host/storage_users.h"
#include "support/process.h"
#include "support/scratch.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::keyOf;

json run(const std::vector<std::string>& args, int want = 0) { return support::runJSON(args, want); }

class AntivirusE2E : public testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_NOTHING_MISSING(support::clamdMissing());
    // Before anything starts a thread: the namespace is the whole process's.
    ASSERT_EQ(support::privateRunClamav(), "");
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db_);
    pkg_ = support::uniqueName("av");
    ASSERT_TRUE(item(run({"package", "create", "--name", pkg_, "--disk-mb", "100"}), "package").is_object());
  }
  void TearDown() override {
    clamd_.reset();
    for (const auto& u : accounts_) support::runPelmora({"account", "delete", "--username", u, "--purge-data"});
    cleanup_.reset();
    if (!pkg_.empty()) support::runPelmora({"package", "delete", "--name", pkg_});
    outsideScratch_.reset();
  }

  std::string account() {
    std::string u = support::uniqueName("av");
    accounts_.push_back(u);
    cleanup_->account(u);
    json made = item(run({"account", "create", "--username", u, "--email", "o@example.com", "--package", pkg_}),
                     "account");
    EXPECT_TRUE(made.is_object());
    return u;
  }
  void startClamd() {
    clamd_ = std::make_unique<support::Clamd>();
    ASSERT_EQ(clamd_->start({.socket = std::string(antivirus::Socket), .streamMaxLength = 1 << 20}), "");
  }
  // A folder outside every storage, with a file clamd would flag.
  std::string outside() {
    outside_ = outsideScratch_.emplace("pelmora-av-outside").root().string();
    support::spit(outside_ + "/secret.bin", std::string("outside ") + support::kClamdMarker);
    return outside_;
  }

  db::Handle db_;
  std::string pkg_, outside_;
  std::optional<support::Scratch> outsideScratch_;
  std::vector<std::string> accounts_;
  std::unique_ptr<support::HostCleanup> cleanup_ = std::make_unique<support::HostCleanup>();
  std::unique_ptr<support::Clamd> clamd_;
};

TEST_F(AntivirusE2E, StatusFollowsTheDaemon) {
  auto active = [] { return item(run({"antivirus", "status"}), "antivirus")["active"]; };
  EXPECT_EQ(active(), false);
  startClamd();
  EXPECT_EQ(active(), true);
  EXPECT_EQ(support::runPelmora({"antivirus", "status"}).out, "active: true\n");
  clamd_->stop();
  EXPECT_EQ(active(), false);
}

TEST_F(AntivirusE2E, RefusalsWithAndWithoutTheDaemon) {
  // No daemon: unavailable first, whatever the account.
  for (const char* acct : {"Bad", "acme1", ""}) {
    SCOPED_TRACE(acct);
    std::vector<std::string> args{"antivirus", "scan"};
    if (*acct) args.insert(args.end(), {"--account", acct});
    json doc = run(args, 1);
    EXPECT_EQ(keyOf(doc), "antivirus_unavailable");
    EXPECT_EQ(doc["errors"]["code"], "conflict");
  }
  startClamd();
  json doc = run({"antivirus", "scan", "--account", "Bad"}, 1);
  EXPECT_EQ(keyOf(doc), "invalid_username");
  EXPECT_EQ(doc["errors"]["code"], "validation_error");
  // A valid name without a storage: nothing to scan, no failure.
  json none = item(run({"antivirus", "scan", "--account", support::uniqueName("nobody")}), "antivirus");
  EXPECT_EQ(none, json::parse(R"({"infected": [], "scanned": 0, "skipped": 0})"));
}

TEST_F(AntivirusE2E, ScanListsThePlantedFile) {
  const std::string u = account();
  const std::string storage = "/home/" + u + "/storage";
  const std::string out = outside();
  support::spit(storage + "/docs/report.txt", "a clean report");
  support::spit(storage + "/docs/deep/invoice.pdf", std::string("%PDF ") + support::kClamdMarker + " trailer");
  support::spit(storage + "/empty", "");
  support::spit(storage + "/huge.iso", std::string((1 << 20) + 1, 'x'));  // past StreamMaxLength: skipped
  fs::create_symlink(out + "/secret.bin", storage + "/docs/link-out");    // not counted
  fs::create_symlink(out, storage + "/folder-out");                        // not entered
  startClamd();

  json doc = run({"antivirus", "scan", "--account", u});
  json it = item(doc, "antivirus");
  EXPECT_EQ(it["scanned"], 3) << doc.dump();
  EXPECT_EQ(it["skipped"], 1) << doc.dump();
  ASSERT_EQ(it["infected"].size(), 1u) << doc.dump();
  EXPECT_EQ(it["infected"][0]["path"], storage + "/docs/deep/invoice.pdf");
  EXPECT_EQ(it["infected"][0]["signature"], support::kClamdSignature);

  auto text = support::runPelmora({"antivirus", "scan", "--account", u});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "3 scanned, 1 skipped, 1 infected\n" + storage + "/docs/deep/invoice.pdf\t" +
                          support::kClamdSignature + "\n");

  // Every account: the machine may hold others, but this file is listed
  // once and nothing outside a storage is.
  json all = item(run({"antivirus", "scan"}), "antivirus");
  int seen = 0;
  for (const json& f : all["infected"]) {
    const std::string p = f["path"];
    EXPECT_EQ(p.rfind("/home/", 0), 0u) << p;
    EXPECT_EQ(p.find(out), std::string::npos) << p;
    if (p == storage + "/docs/deep/invoice.pdf") seen++;
  }
  EXPECT_EQ(seen, 1) << all.dump();
  // Nothing was deleted or moved.
  EXPECT_TRUE(fs::exists(storage + "/docs/deep/invoice.pdf"));
  EXPECT_TRUE(fs::exists(out + "/secret.bin"));
}

// Fault guarded: a folder swapped for a link out of the storage between the
// listing and the opening got the outside file scanned and named. The swap
// here races the walks of the real command; no run may ever name it.
TEST_F(AntivirusE2E, FolderSwappedForALinkWhileScanning) {
  const std::string u = account();
  const std::string storage = "/home/" + u + "/storage";
  const std::string out = outside();
  for (int i = 0; i < 20; i++) support::spit(storage + "/a/f" + std::to_string(i), "clean");
  support::spit(storage + "/b/inside.txt", "clean");
  startClamd();

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string b = storage + "/b", kept = storage + "/b.kept";
    while (!stop) {
      std::error_code ec;
      fs::rename(b, kept, ec);
      fs::create_symlink(out, b, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      fs::remove(b, ec);
      fs::rename(kept, b, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int run_ = 0; run_ < 15; run_++) {
    json doc = run({"antivirus", "scan", "--account", u});
    json it = item(doc, "antivirus");
    EXPECT_EQ(it["infected"].size(), 0u) << doc.dump();
    EXPECT_EQ(it["skipped"], 0) << doc.dump();
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::exists(out + "/secret.bin"));
}

}  // namespace
}  // namespace pelmora
