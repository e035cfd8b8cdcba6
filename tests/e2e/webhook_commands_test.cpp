// The webhook and smtp commands of the built executable against the
// installed system: flags given on the command line (an empty value
// included) reach the component, and the failures come out in the envelope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/process.h"

namespace pelmora {
namespace {

using nlohmann::json;

// The relay settings are one machine-wide table that the installed system also uses, so each case
// saves the rows first, lets the commands overwrite them, and puts them back afterwards.
class WebhookCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMORA_REQUIRE_INSTALLED_SYSTEM(db);
    auto saved = db.query("SELECT id, host, port, encryption, username, password, from_address FROM smtp_settings");
    ASSERT_TRUE(saved) << saved.error().message();
    savedRelay = *saved;
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the case; with no database handle there is nothing to
    // clean up or restore.
    if (!db.valid()) return;
    (void)db.exec("DELETE FROM webhooks WHERE name LIKE ?", {tag + "%"});
    (void)db.exec("DELETE FROM smtp_settings");
    for (const auto& r : savedRelay.rows) {
      std::vector<db::Param> ps;
      // A NULL column is bound as nullptr again, so it returns to the table as NULL and not as an
      // empty string.
      for (const auto& c : r.cols) ps.push_back(c ? db::Param(*c) : db::Param(nullptr));
      (void)db.exec("INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    ps);
    }
    db.close();
  }

  // Parsing is told not to throw: output that is not JSON comes back as a discarded value and
  // records a failure that shows both output streams.
  json run(std::vector<std::string> args, const std::string& in = "") {
    args.push_back("--output=json");
    support::ProcessOptions o;
    o.stdinData = in;
    auto r = support::runPelmora(args, o);
    auto doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
  }

  db::Handle db;
  db::Rows savedRelay;
  // The process ID keeps names of parallel runs apart, and the shared prefix lets TearDown find
  // the rows by pattern.
  const std::string tag = "whcmd" + std::to_string(::getpid());
};

TEST_F(WebhookCommandsE2E, FlagsGivenEmptyCountAndFailuresAreEnveloped) {
  json made = support::item(run({"webhook", "create", "--name", tag, "--eventTypes", "quota_near", "--email",
                                 "ops@example.org", "--url", "https://hooks.example.org/in"}),
                            "webhook");
  ASSERT_TRUE(made.is_object());
  const std::string id = made["id"];

  // --url= clears the URL (the address stays); then clearing the address
  // too leaves no destination.
  EXPECT_EQ(support::keyOf(run({"webhook", "update", "--id", id, "--url="})), "<success>");
  // Read from the table itself, because the point is that an empty flag stores NULL and not an
  // empty string.
  auto url = db.query("SELECT url FROM webhooks WHERE id = ?", {id});
  ASSERT_TRUE(url && url->rows.size() == 1);
  EXPECT_TRUE(url->rows[0].isNull(0));
  // The URL is already NULL here, so this update would remove the last destination; run before the
  // --url= step it would test something else.
  json refused = run({"webhook", "update", "--id", id, "--email="});
  EXPECT_EQ(support::keyOf(refused), "invalid_channel");
  EXPECT_EQ(refused["errors"]["msg"], "give an e-mail address and/or a URL");

  // The "-x" gives a name that is still free, so a duplicate name can't be the reason for the
  // refusal.
  EXPECT_EQ(support::keyOf(run({"webhook", "create", "--name", tag + "-x", "--eventTypes", "quota_near",
                                "--email", "a@example.org", "--httpMethod", "get"})),
            "invalid_channel");
  EXPECT_EQ(support::keyOf(run({"webhook", "create", "--name", tag, "--eventTypes", "quota_near", "--email",
                                "a@example.org"})),
            "webhook_already_exists");
  EXPECT_EQ(support::keyOf(run({"webhook", "disable", "--id", "no-such-id"})), "webhook_not_found");
  // Unlike disable, listing the deliveries of an unknown ID is no error but an empty array.
  json none = run({"webhook", "deliveries", "--id", "no-such-id"});
  EXPECT_EQ(none["results"]["deliveries"], json::array());

  json off = run({"webhook", "disable", "--id", id});
  EXPECT_EQ(support::item(off, "webhook")["name"], tag);
  // Called without run(), which would add --output=json, to see the plain text form. It comes last
  // because the steps above need the webhook.
  auto text = support::runPelmora({"webhook", "delete", "--id", id});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "webhook \"" + tag + "\": delete\n");
}

TEST_F(WebhookCommandsE2E, SMTPSetTakesDefaultsAndNeverShowsThePassword) {
  // No --port or --encryption is given, so the 587 and "starttls" expected below are the command's
  // defaults.
  ASSERT_EQ(support::keyOf(run({"smtp", "set", "--host", "relay.example.org", "--username", "panel", "--fromAddress",
                                "panel@example.org", "--password-stdin"},
                               "s3cret-relay\n")),
            "<success>");
  // The raw output is searched before parsing, so the password would be found under any key.
  auto shown = support::runPelmora({"smtp", "get", "--output=json"});
  EXPECT_EQ(shown.out.find("s3cret-relay"), std::string::npos);
  json got = support::item(json::parse(shown.out, nullptr, false), "smtp");
  // The whole object is compared, so an added or missing field fails as well.
  EXPECT_EQ(got, json({{"host", "relay.example.org"},
                       {"port", 587},
                       {"encryption", "starttls"},
                       {"username", "panel"},
                       {"from_address", "panel@example.org"},
                       {"has_password", true}}));
  json refused = run({"smtp", "set", "--host", "relay.example.org", "--encryption", "none", "--username", "panel",
                      "--fromAddress", "panel@example.org"});
  EXPECT_EQ(support::keyOf(refused), "invalid_encryption");
  EXPECT_EQ(refused["errors"]["msg"], "a login over an unencrypted connection is refused");
  EXPECT_EQ(support::keyOf(run({"smtp", "set", "--host", "relay.example.org", "--port", "0", "--fromAddress",
                                "panel@example.org"})),
            "invalid_port");
}

}  // namespace
}  // namespace pelmora
