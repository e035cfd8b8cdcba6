/*
 * Runs the webhook and SMTP relay commands against a test database and checks both the returned
 * report and the rows left behind. The fixture hands the commands an Env with scripted standard
 * input, a fixed key and a way to open the test database. Refused requests go through expectApp,
 * and a count or a second read of the row then shows that nothing was written. Secrets are read
 * from the table directly and opened with the same key, because the commands' own output must not
 * contain them.
 */
#include "internal/webhook/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "internal/secretbox/secretbox.h"
#include "support/db/testdb_webhook.h"

namespace pelmora::webhook {
namespace {

// The same key that env() gives to the commands, so a test can open what a command has sealed.
const config::Key kKey(32, 'k');

// The base class provides the database helpers used here: settings(), count(), rows() and queue().
// The commands don't share its connection; they open their own from settings().
class CommandsDb : public WebhookDbTest {
 protected:
  // Standard input as the lines given; records how often it was read.
  Env env(std::vector<std::string> lines = {}) {
    // The lambdas capture the fixture, so an Env must not outlive the test that made it.
    return {.open = [this] { return db::OpenWith(settings()); },
            .readLines =
                [this, lines](size_t n) {
                  // Counts calls, not lines, so a command that asks for two lines at once adds 1.
                  stdinReads++;
                  auto out = lines;
                  // Hands back exactly n lines, padded with empty ones or cut: with env({"v1"}), a
                  // request for two lines gives "v1" and "".
                  out.resize(n);
                  return out;
                },
            .secretKey = [] { return Result<config::Key>(kKey); }};
  }
  // Shared by all Envs of one test and not reset between commands; a test that wants a fresh count
  // sets it to 0 itself.
  int stdinReads = 0;

  // Counts the whole table, so the expected numbers rely on each test starting with no webhooks.
  int64_t webhooks() { return count("SELECT COUNT(*) FROM webhooks"); }

  // Looks at the first item only, and throws if there is none. A missing key and a value that is
  // not a string both give "", so an expected "" means "no text here", not "the key is present and
  // empty".
  static std::string field(const Report& r, const char* key) {
    const auto& f = r.items.at(0).as<json::Fields>();
    const json::Value* v = f.find(key);
    return v && v->is<std::string>() ? v->as<std::string>() : "";
  }
};

// Checks a refusal by its code and key. An empty msg leaves the message unchecked, for cases where
// only the key matters.
void expectApp(const Result<Report>& r, const std::string& code, const std::string& key, const std::string& msg,
               const std::string& what) {
  // A failed ASSERT leaves this helper only, not the test that called it. It protects the reads of
  // r.error() below, and the caller goes on with its next case.
  ASSERT_FALSE(r) << what;
  // app() must be set before its members are read; the plain message is printed because an error
  // without it has no code or key to show.
  ASSERT_TRUE(r.error().app()) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().app()->code, code) << what;
  EXPECT_EQ(r.error().app()->key, key) << what;
  if (!msg.empty()) {
    EXPECT_EQ(r.error().app()->msg, msg) << what;
  }
}

// Each request is refused with validation_error, and the key tells which check refused it.
TEST_F(CommandsDb, CreateRefusalsWriteNothing) {
  struct Case {
    const char* what;
    CreateRequest req;
    std::vector<std::string> stdinLines;
    const char* key;
  };
  // The 101-byte name is one over the limit of 100. "get" is refused although the request has no
  // URL to call, so the method is checked even for an e-mail webhook. In the last case the first
  // line of input gives header 1 a value while no header name is set.
  const Case cases[] = {
      {"empty name", {.name = "", .eventTypes = "quota_near", .email = "a@b.org"}, {}, "name_required"},
      {"101-byte name", {.name = std::string(101, 'n'), .eventTypes = "quota_near", .email = "a@b.org"}, {}, "name_required"},
      {"unknown type", {.name = "n", .eventTypes = "quota_exceeded,disk_full", .email = "a@b.org"}, {}, "invalid_event_types"},
      {"no destination", {.name = "n", .eventTypes = "quota_near"}, {}, "invalid_channel"},
      {"lower-case method without URL", {.name = "n", .eventTypes = "quota_near", .email = "a@b.org", .httpMethod = "get"}, {}, "invalid_channel"},
      {"value without name",
       {.name = "n", .eventTypes = "quota_near", .url = "https://x.example.org/", .headersStdin = true},
       {"secret", ""},
       "invalid_channel"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.req, env(c.stdinLines));
    expectApp(r, "validation_error", c.key, "", c.what);
  }
  // One count after the loop is enough: a row written by any of the cases would still be there.
  EXPECT_EQ(webhooks(), 0);
}

// Follows two header values from standard input to the table and makes sure the list shows neither
// their plain nor their sealed form.
TEST_F(CommandsDb, CreateSealsHeaderValuesAndListNeverShowsThem) {
  // The request carries the header names only; the values come from standard input, the first line
  // for header 1 and the second for header 2.
  auto r = Create({.name = "ops",
                   .eventTypes = "quota_exceeded",
                   .url = "https://hooks.example.org/in",
                   .header1Key = "X-Token",
                   .header2Key = "X-Other",
                   .headersStdin = true},
                  env({"top-secret-1", "top-secret-2"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "webhook created");
  const std::string id = field(*r, "id");
  // Reads the table directly, since the command output leaves the values out.
  auto stored = rows("SELECT header1_value, header2_value, email, http_method FROM webhooks WHERE id = ?", {id});
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(secretbox::OpenText(kKey, stored.rows[0].str(0)), "top-secret-1");
  // Needed beside the check above: OpenText returns text that was never sealed as it is, so a
  // value stored in plain would pass that one too.
  EXPECT_NE(stored.rows[0].str(0), "top-secret-1");
  EXPECT_EQ(secretbox::OpenText(kKey, stored.rows[0].str(1)), "top-secret-2");
  // An address that was not given is stored as NULL, and a method that was not given becomes POST.
  EXPECT_TRUE(stored.rows[0].isNull(2));
  EXPECT_EQ(stored.rows[0].str(3), "POST");

  // Only the name is the same; type and destination differ. The name alone makes the conflict.
  auto dup = Create({.name = "ops", .eventTypes = "quota_near", .email = "a@b.org"}, env());
  expectApp(dup, "conflict", "webhook_already_exists", "a webhook with this name already exists", "duplicate");

  auto list = List([this] { return db::OpenWith(settings()); });
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 1u);
  const std::string text = json::CompactItem(list->items[0].as<json::Fields>());
  // The common prefix covers both values with one search, and the next check does the same for the
  // sealed text of header 1.
  EXPECT_EQ(text.find("top-secret"), std::string::npos);
  EXPECT_EQ(text.find(stored.rows[0].str(0)), std::string::npos);
  // This webhook has no address, and field() turns an absent or null value into "".
  EXPECT_EQ(field(*list, "email"), "");
  EXPECT_EQ(field(*list, "header1_key"), "X-Token");
  EXPECT_EQ(list->text,
            "1 webhook(s); event types: [quota_exceeded quota_near backup_failed totp_disabled "
            "login_new_country session_revoked update_available update_failed]");
}

// An update changes what its request names and keeps the rest, including the sealed header value.
// Refused updates must leave the row as it was.
TEST_F(CommandsDb, UpdateAppliesOnlyGivenFlags) {
  auto a = Create({.name = "a", .eventTypes = "quota_near", .url = "https://x.example.org/", .header1Key = "X-T",
                   .headersStdin = true},
                  env({"v1"}));
  ASSERT_TRUE(a);
  const std::string id = field(*a, "id");
  // Exists only to own the name "b", which the "taken name" case below tries to use.
  auto b = Create({.name = "b", .eventTypes = "quota_near", .email = "b@example.org"}, env());
  ASSERT_TRUE(b);
  // The column order matters later: index 6 is header1_value, compared again after the URL is
  // cleared.
  auto before = rows("SELECT name, event_types, email, url, http_method, header1_key, header1_value FROM webhooks WHERE id = ?", {id});

  // Nothing but the id: the row is written back unchanged.
  auto same = Update({.id = id}, env());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->text, "webhook updated");
  auto after = rows("SELECT name, event_types, email, url, http_method, header1_key, header1_value FROM webhooks WHERE id = ?", {id});
  // Compares all seven columns as stored, so the header value has to match in its sealed form, not
  // just after opening.
  EXPECT_EQ(after.rows[0].cols, before.rows[0].cols);
  EXPECT_EQ(stdinReads, 1);  // only the create with --headers-stdin read it

  struct Case {
    const char* what;
    UpdateRequest req;
    const char* code;
    const char* key;
    const char* msg;
  };
  // An empty string is a flag given with an empty value, which differs from a flag left out. So
  // .name = "" is refused, while the update above, without a name, was accepted. Clearing the URL
  // fails because the webhook has no address to fall back on.
  const Case refusals[] = {
      {"no id", {.id = ""}, "validation_error", "id_required", "--id is required"},
      {"unknown id", {.id = "nope"}, "not_found", "webhook_not_found", "no webhook with this id"},
      {"empty name", {.id = id, .name = ""}, "validation_error", "name_required",
       "--name cannot be empty (100 characters at most)"},
      {"clearing the only destination", {.id = id, .url = ""}, "validation_error", "invalid_channel",
       "give an e-mail address and/or a URL"},
      {"clearing the header name under its value", {.id = id, .header1Key = ""}, "validation_error",
       "invalid_channel", "a header value without a header name"},
      {"taken name", {.id = id, .name = "b"}, "conflict", "webhook_already_exists", ""},
  };
  for (const auto& c : refusals) expectApp(Update(c.req, env()), c.code, c.key, c.msg, c.what);
  // Read again after all the refusals; a partial write by one of them would show up here.
  after = rows("SELECT name, event_types, email, url, http_method, header1_key, header1_value FROM webhooks WHERE id = ?", {id});
  EXPECT_EQ(after.rows[0].cols, before.rows[0].cols);

  // With an address, clearing the URL is accepted.
  ASSERT_TRUE(Update({.id = id, .email = "a@example.org", .url = ""}, env()));
  auto changed = rows("SELECT email, url, header1_value FROM webhooks WHERE id = ?", {id});
  EXPECT_EQ(changed.rows[0].str(0), "a@example.org");
  // A cleared URL is stored as NULL, not as an empty string.
  EXPECT_TRUE(changed.rows[0].isNull(1));
  EXPECT_EQ(changed.rows[0].str(2), before.rows[0].str(6));  // not replaced: written back as stored

  // --headers-stdin replaces both; an empty line clears.
  ASSERT_TRUE(Update({.id = id, .headersStdin = true}, env({"v2", ""})));
  // Line one, "v2", replaces header 1, and the empty line two leaves header 2 as NULL.
  changed = rows("SELECT header1_value, header2_value FROM webhooks WHERE id = ?", {id});
  EXPECT_EQ(secretbox::OpenText(kKey, changed.rows[0].str(0)), "v2");
  EXPECT_TRUE(changed.rows[0].isNull(1));
}

// Takes one webhook through disable, a repeated disable, its delivery list and deletion.
TEST_F(CommandsDb, StateDeleteAndDeliveries) {
  // The quote in the name is there to check how the report text escapes it.
  auto a = Create({.name = "a\"q", .eventTypes = "quota_near", .email = "a@example.org"}, env());
  ASSERT_TRUE(a);
  const std::string id = field(*a, "id");
  // These commands take just the opener, not a whole Env, because they need neither standard input
  // nor the key.
  auto open = [this] { return db::OpenWith(settings()); };

  auto off = SetState(id, "disable", open);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->text, "webhook \"a\\\"q\": disable");
  ASSERT_TRUE(SetState(id, "disable", open));  // again: still a success
  // The repeated disable left the one row disabled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE state = 'disable'"), 1);
  expectApp(SetState("nope", "disable", open), "not_found", "webhook_not_found", "no webhook with this id", "unknown");

  // A row that has already failed, which shows that the list is not limited to pending ones.
  queue(id, "email", 5, "failed");
  auto d = Deliveries(id, open);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->items.size(), 1u);
  EXPECT_EQ(d->text, "1 delivery(ies)");
  // An unknown id gives an empty list and success here, unlike SetState, which answers not_found.
  auto none = Deliveries("nope", open);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "0 delivery(ies)");

  // Deletion goes through SetState too, with "delete" in place of a state.
  ASSERT_TRUE(SetState(id, "delete", open));
  EXPECT_EQ(webhooks(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 0);  // its queue goes with it
}

// A look-up that the database never answers (the table held by another
// session past the command's read limit) is a failure of the database:
// reading it as "no webhook with this id" would send the operator after an
// id that is right.
TEST_F(CommandsDb, AStalledLookupAnswersTheDatabaseFailureNotNotFound) {
  // Created before the lock is taken; afterwards the insert itself would have to wait.
  auto made = Create({.name = "held", .eventTypes = "quota_near", .email = "a@example.org"}, env());
  ASSERT_TRUE(made);
  const std::string id = field(*made, "id");

  // The lock belongs to the session that takes it, so this connection has to stay open until the
  // UNLOCK below.
  auto lockerHandle = db::OpenWith(settings());
  ASSERT_TRUE(lockerHandle) << lockerHandle.error().message();
  auto locker = lockerHandle->conn();
  ASSERT_TRUE(locker) << locker.error().message();
  // A WRITE lock holds up reads by other sessions as well, which is what stalls the commands'
  // look-up.
  ASSERT_TRUE(locker->exec("LOCK TABLES webhooks WRITE"));

  db::Settings quick = settings();
  // Keeps the test short: each stalled command gives up after about a second instead of the usual
  // limit.
  quick.timeouts.read = std::chrono::seconds(1);
  auto open = [quick] { return db::OpenWith(quick); };
  Env stalled = env({"x", "y"});
  // env() opens with the normal timeouts, so its opener is replaced by the impatient one.
  stalled.open = open;

  struct Case {
    const char* what;
    std::function<Result<Report>()> run;
    const char* key;
  };
  // Wrapped in functions so that each command runs inside the loop, while the table is locked. The
  // keys differ by command: Update reports db_query_failed, SetState reports update_failed for
  // both of its actions.
  const std::vector<Case> cases = {
      {"update", [&] { return Update({.id = id, .name = std::string("renamed")}, stalled); }, "db_query_failed"},
      {"disable", [&] { return SetState(id, "disable", open); }, "update_failed"},
      {"delete", [&] { return SetState(id, "delete", open); }, "update_failed"},
  };
  for (const Case& c : cases) expectApp(c.run(), "db_error", c.key, "", c.what);

  // Must come before the count, which runs in another session and would wait for the lock as well.
  ASSERT_TRUE(locker->exec("UNLOCK TABLES"));
  // Name and state are the original ones, so none of the three commands got through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks WHERE name = 'held' AND state = 'enable'"), 1);
}

// Refused relay settings leave the table empty; the accepted ones at the end sit right on the
// limits.
TEST_F(CommandsDb, SMTPSetRefusalsWriteNothing) {
  struct Case {
    const char* what;
    SMTPSetRequest req;
    const char* key;
  };
  // 126 + 1 + 126 = 253 bytes, the longest host accepted. The first case adds one letter to make
  // 254.
  const std::string host253 = std::string(126, 'a') + "." + std::string(126, 'b');
  // Ports 0 and 65536 lie just outside 1 to 65535. The encryption name must match in case, and a
  // username together with encryption "none" is refused under the encryption key, not the username
  // key.
  const Case cases[] = {
      {"254-byte host", {.host = host253 + "c", .fromAddress = "p@example.org"}, "invalid_host"},
      {"host ending in -", {.host = "relay-", .fromAddress = "p@example.org"}, "invalid_host"},
      {"IPv6 host", {.host = "2001:db8::1", .fromAddress = "p@example.org"}, "invalid_host"},
      {"host with port", {.host = "relay:25", .fromAddress = "p@example.org"}, "invalid_host"},
      {"port 0", {.host = "relay", .port = 0, .fromAddress = "p@example.org"}, "invalid_port"},
      {"port 65536", {.host = "relay", .port = 65536, .fromAddress = "p@example.org"}, "invalid_port"},
      {"TLS in capitals", {.host = "relay", .encryption = "TLS", .fromAddress = "p@example.org"}, "invalid_encryption"},
      {"display name", {.host = "relay", .fromAddress = "Panel <p@example.org>"}, "invalid_from_address"},
      {"long username", {.host = "relay", .username = std::string(256, 'u'), .fromAddress = "p@example.org"}, "invalid_username"},
      {"login without encryption",
       {.host = "relay", .encryption = "none", .username = "u", .fromAddress = "p@example.org"},
       "invalid_encryption"},
  };
  for (const auto& c : cases) expectApp(SMTPSet(c.req, env({"pw"})), "validation_error", c.key, "", c.what);
  // Has to run before the two accepted calls below, which do write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM smtp_settings"), 0);
  ASSERT_TRUE(SMTPSet({.host = host253, .fromAddress = "p@example.org"}, env()));
  // The highest port, and "none" as encryption, which is accepted here because there is no
  // username.
  ASSERT_TRUE(SMTPSet({.host = "r", .port = 65535, .encryption = "none", .fromAddress = "p@example.org"}, env()));
}

// Follows the relay password through being set, kept and removed. SMTPGet only ever tells whether
// there is one.
TEST_F(CommandsDb, SMTPPasswordCarriesOverAndGetNeverShowsIt) {
  auto open = [this] { return db::OpenWith(settings()); };
  // No relay is a normal answer: success, no items and a text that says so.
  auto empty = SMTPGet(open);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->text, "no SMTP relay configured");

  ASSERT_TRUE(SMTPSet({.host = "relay.example.org", .username = "u", .fromAddress = "p@example.org",
                       .passwordStdin = true},
                      env({"pw-123"})));
  // The row id is read as well, to compare it with the one after the next SMTPSet.
  auto stored = rows("SELECT id, password FROM smtp_settings");
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(secretbox::OpenText(kKey, stored.rows[0].str(1)), "pw-123");

  // Without password flags: kept exactly as stored, with a new row id.
  ASSERT_TRUE(SMTPSet({.host = "other.example.org", .port = 465, .encryption = "tls", .username = "v",
                       .fromAddress = "p@example.org"},
                      env()));
  auto again = rows("SELECT id, password, host, port FROM smtp_settings");
  // Still a single row: the new settings took the place of the old ones instead of joining them.
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_NE(again.rows[0].str(0), stored.rows[0].str(0));
  // Compares the sealed text itself, so the password was carried over without being changed in any
  // way.
  EXPECT_EQ(again.rows[0].str(1), stored.rows[0].str(1));
  auto got = SMTPGet(open);
  ASSERT_TRUE(got);
  const std::string item = json::CompactItem(got->items.at(0).as<json::Fields>());
  // The whole item is compared, so an extra field, such as the password, would fail the test.
  EXPECT_EQ(item,
            R"({"encryption":"tls","from_address":"p@example.org","has_password":true,"host":"other.example.org",)"
            R"("port":465,"username":"v"})");

  // --clear-password wins over --password-stdin and leaves stdin unread.
  stdinReads = 0;
  ASSERT_TRUE(SMTPSet({.host = "r", .fromAddress = "p@example.org", .passwordStdin = true, .clearPassword = true},
                      env({"new"})));
  EXPECT_EQ(stdinReads, 0);
  // A removed password is stored as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM smtp_settings WHERE password IS NULL"), 1);

  // An empty first line removes it too.
  ASSERT_TRUE(SMTPSet({.host = "r", .fromAddress = "p@example.org", .passwordStdin = true}, env({"pw"})));
  // The call before this one stored "pw", so there is a password for the empty line to remove.
  ASSERT_TRUE(SMTPSet({.host = "r", .fromAddress = "p@example.org", .passwordStdin = true}, env({""})));
  got = SMTPGet(open);
  ASSERT_TRUE(got);
  // The field is present and false, not left out, when there is no password.
  EXPECT_EQ(got->items.at(0).as<json::Fields>().find("has_password")->as<bool>(), false);
}

// Several creates of one name at once: exactly one wins, the others are
// conflicts, and one row stands.
TEST_F(CommandsDb, ConcurrentCreatesOfOneNameOneWins) {
  constexpr int n = 6;
  // Each slot starts as a failure, so a thread that never stored its result counts as neither a
  // win nor a conflict and the totals below don't add up.
  std::vector<Result<Report>> results(n, fail("not run"));
  {
    // The inner block makes the jthreads join at its end; the results may only be read after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; i++)
      threads.emplace_back([&, i] {
        // Each thread writes its own slot, so no lock is needed. The index is captured by value
        // because the loop goes on changing i.
        results[static_cast<size_t>(i)] =
            Create({.name = "same", .eventTypes = "quota_near", .email = "a@example.org"}, env());
      });
  }
  int wins = 0, conflicts = 0;
  for (const auto& r : results) {
    if (r) wins++;
    else if (r.error().app() && r.error().app()->key == "webhook_already_exists") conflicts++;
  }
  EXPECT_EQ(wins, 1);
  // All five losers must fail with this very key; another error, such as a raw database failure,
  // would leave the count short.
  EXPECT_EQ(conflicts, n - 1);
  EXPECT_EQ(webhooks(), 1);
}

}  // namespace
}  // namespace pelmora::webhook
