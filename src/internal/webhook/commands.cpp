/*
 * Carries out the webhook and relay commands: a request is checked, secrets are sealed, and the
 * database work runs in a callback given to db::withDB, which turns into a report or a keyed
 * failure. Creating and updating a webhook share the same channel check, which needs header values
 * in clear, so sealing comes after checking and just before the write. An update first merges the
 * request into the stored row and then checks the merged result. Saving the relay replaces its
 * settings row inside a transaction. Reports leave out header values and the relay password.
 */
#include "internal/webhook/commands.h"

#include <re2/re2.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/value.h"
#include "core/text/go.h"
#include "internal/db/row.h"
#include "internal/notify/notify.h"
#include "internal/secretbox/secretbox.h"
#include "internal/webhook/checks.h"

namespace pelmora::webhook {

namespace {

constexpr size_t kMaxName = 100;

Error validation(std::string key, std::string msg) {
  return AppError{"validation_error", std::move(key), std::move(msg)};
}
Error dbError(std::string key, const Error& e) { return AppError{"db_error", std::move(key), e.message()}; }
Error notFound() { return AppError{"not_found", "webhook_not_found", "no webhook with this id"}; }

// Turns an empty text into SQL NULL, so an optional column that was not filled in is stored as
// NULL and not as ''.
db::Param nullable(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

std::string knownTypes() {
  std::string out;
  for (auto t : notify::AllTypes) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

std::string typesList() {
  return text::listText(std::vector<std::string_view>(notify::AllTypes.begin(), notify::AllTypes.end()));
}

// Uses the reader in env when one is set, else the installation's own key. A failure gets a key of
// its own, so it can be told apart from a validation or database error.
Result<config::Key> keyOf(const Env& env) {
  auto k = env.secretKey ? env.secretKey() : config::SecretKey();
  if (!k) return fail("system_error", "secret_key_unavailable", k.error().message());
  return k;
}

// The sealed text of each non-empty value; empty ones stay empty.
Status sealValues(const config::Key& key, std::vector<std::string*> values) {
  // Works in place, so the pointed-to strings must outlive the call. If the second value fails,
  // the first is already sealed; callers therefore return on failure and do not use either string.
  for (auto* v : values) {
    if (v->empty()) continue;
    auto sealed = secretbox::SealText(key, *v);
    if (!sealed) return fail("system_error", "seal_failed", sealed.error().message());
    *v = std::move(*sealed);
  }
  return ok();
}

std::vector<std::string> readTwo(const Env& env) {
  auto lines = env.readLines ? env.readLines(2) : std::vector<std::string>{};
  // Pads missing lines with empty strings, so callers can index both entries. With one line of
  // input, the second header value is empty.
  lines.resize(2);
  return lines;
}

const RE2& smtpHostPattern() {
  // One leading character, up to 251 in the middle and one trailing make 253 at most. "a" matches
  // through the optional group, "a-" does not because the last character must be a letter or
  // digit, and "relay:25" does not because a colon is not in the set. The static pattern is
  // compiled once, on first use.
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
  return re;
}

}  // namespace

Result<std::string> webhookEventTypes(std::string_view csv) {
  std::vector<std::string> picked;
  // Takes one piece per round and stops after the piece that has no comma behind it. If x and y
  // are known types, "x, ,y,x," yields the pieces x, empty, y, x and empty, and the result is
  // ["x","y"] in order of first appearance. An unknown piece fails the whole list.
  while (true) {
    const size_t comma = csv.find(',');
    const std::string piece = text::trimSpace(csv.substr(0, comma));
    if (!piece.empty() && std::find(picked.begin(), picked.end(), piece) == picked.end()) {
      if (std::find(notify::AllTypes.begin(), notify::AllTypes.end(), piece) == notify::AllTypes.end())
        return fail("unknown event type " + text::quote(piece) + " (known: " + knownTypes() + ")");
      picked.push_back(piece);
    }
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  // Reached with nothing picked for an empty text or one of only commas and blanks, such as " , ".
  if (picked.empty()) return fail("at least one event type is required (known: " + knownTypes() + ")");
  return json::Compact(json::Value(picked));
}

// Returns the first failure, so the order of the checks decides which message the operator sees.
// Header values must be passed in clear: a sealed text would be measured and searched for bad
// characters in place of the real value. The method is checked even when only an e-mail address is
// given.
Status webhookChannel(std::string_view email, std::string_view url, std::string_view method,
                      std::string_view h1k, std::string_view h1v, std::string_view h2k,
                      std::string_view h2v) {
  if (!email.empty()) {
    if (auto st = ValidEmail(email); !st) return st;
  }
  if (email.empty() && url.empty()) return fail("give an e-mail address and/or a URL");
  if (!url.empty()) {
    if (auto st = ValidURL(url); !st) return st;
  }
  if (method != "GET" && method != "POST") return fail("the method must be GET or POST");
  for (const auto& [k, v] : {std::pair{h1k, h1v}, std::pair{h2k, h2v}}) {
    if (auto st = ValidHeader(k, v); !st) return st;
    // ValidHeader accepts any value when the name is empty, so a value that would belong to no
    // header has to be caught here. An empty name with an empty value is simply an unused pair.
    if (k.empty() && !v.empty()) return fail("a header value without a header name");
  }
  return ok();
}

Result<Report> Create(const CreateRequest& req, const Env& env) {
  if (req.name.empty() || req.name.size() > kMaxName)
    return fail(validation("name_required", "--name is required (100 characters at most)"));
  auto types = webhookEventTypes(req.eventTypes);
  if (!types) return fail(validation("invalid_event_types", types.error().message()));
  std::string h1v, h2v;
  if (req.headersStdin) {
    auto lines = readTwo(env);
    h1v = lines[0];
    h2v = lines[1];
  }
  // Must come before the sealing below, which overwrites h1v and h2v with their sealed form.
  if (auto st = webhookChannel(req.email, req.url, req.httpMethod, req.header1Key, h1v, req.header2Key, h2v); !st)
    return fail(validation("invalid_channel", st.error().message()));
  // Without a header value the secret key is not needed, so such a webhook can be created even
  // when the key is unavailable.
  if (!h1v.empty() || !h2v.empty()) {
    auto key = keyOf(env);
    if (!key) return fail(std::move(key.error()));
    if (auto st = sealValues(*key, {&h1v, &h2v}); !st) return fail(std::move(st.error()));
  }

  return db::withDB(
      env.open,
      [&](db::Handle& h) -> Result<Report> {
        const std::string id = db::NewID();
        auto r = h.exec(
            "INSERT INTO webhooks (id, name, event_types, email, url, http_method, header1_key, header1_value, "
            "header2_key, header2_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, req.name, *types, nullable(req.email), nullable(req.url), req.httpMethod,
             nullable(req.header1Key), nullable(h1v), nullable(req.header2Key), nullable(h2v)});
        // No look-up for the name comes first: a name already in use shows up as a failed insert,
        // and asDuplicate is given the key and message for that case.
        if (!r)
          return fail(db::asDuplicate(r.error(), "webhook_already_exists",
                                      "a webhook with this name already exists"));
        return Report{.items = {json::Fields{{"id", id}, {"name", req.name}}}, .text = "webhook created"};
      },
      "connection_failed");
}

Result<Report> Update(const UpdateRequest& req, const Env& env) {
  if (req.id.empty()) return fail(validation("id_required", "--id is required"));
  return db::withDB(
      env.open,
      [&](db::Handle& h) -> Result<Report> {
        // A failed look-up is the database's failure, never "no such webhook".
        auto row = db::queryRow(
            h,
            "SELECT name, event_types, email, url, http_method, header1_key, header1_value, header2_key, "
            "header2_value FROM webhooks WHERE id = ?",
            {req.id});
        if (!row) return fail(dbError("db_query_failed", row.error()));
        // Two levels are tested: the outer result tells whether the query worked, the inner
        // optional whether a row was found. Only after both may the row be read.
        if (!*row) return fail(notFound());
        const db::Row& r = **row;
        // The indexes follow the column order of the SELECT above, so a change to one needs the
        // same change in the other. h1v and h2v hold sealed text from here on.
        std::string name = r.str(0), types = r.str(1), email = r.str(2), url = r.str(3), method = r.str(4),
                    h1k = r.str(5), h1v = r.str(6), h2k = r.str(7), h2v = r.str(8);

        if (req.name) {
          if (req.name->empty() || req.name->size() > kMaxName)
            return fail(validation("name_required", "--name cannot be empty (100 characters at most)"));
          name = *req.name;
        }
        if (req.eventTypes) {
          auto t = webhookEventTypes(*req.eventTypes);
          if (!t) return fail(validation("invalid_event_types", t.error().message()));
          types = *t;
        }
        // An option that is set but empty clears its column, while one that is not set keeps the
        // stored value. Clearing the URL is therefore accepted as long as an e-mail address
        // remains, which the channel check below decides.
        if (req.email) email = *req.email;
        if (req.url) url = *req.url;
        if (req.httpMethod) method = *req.httpMethod;
        if (req.header1Key) h1k = *req.header1Key;
        if (req.header2Key) h2k = *req.header2Key;

        // The values checked are in clear; those not replaced are written
        // back exactly as stored.
        std::string clear1 = h1v, clear2 = h2v;
        const bool replace = req.headersStdin;
        // Both values are replaced together. A blank or missing line clears that value, so to
        // change one header the operator has to enter the other again.
        if (replace) {
          auto lines = readTwo(env);
          clear1 = lines[0];
          clear2 = lines[1];
        }
        std::optional<config::Key> key;
        // Fetches the key on first need and keeps it for the rest of this update. An update that
        // touches no header value, stored or new, works without the key.
        auto needKey = [&]() -> Status {
          if (key) return ok();
          auto k = keyOf(env);
          if (!k) return fail(std::move(k.error()));
          key = std::move(*k);
          return ok();
        };
        // Stored values are opened only so that the merged record can be checked, even if the
        // request merely renames the webhook. The clear text goes into clear1 and clear2, leaving
        // the sealed h1v and h2v untouched for the write.
        if (!replace && (!h1v.empty() || !h2v.empty())) {
          if (auto st = needKey(); !st) return fail(std::move(st.error()));
          if (!h1v.empty()) clear1 = secretbox::OpenText(*key, h1v);
          if (!h2v.empty()) clear2 = secretbox::OpenText(*key, h2v);
        }
        // Judges the record as it will be after the update, not just the changed options. Emptying
        // a header name while its stored value remains is refused, for instance; the value has to
        // be cleared from standard input in the same command.
        if (auto st = webhookChannel(email, url, method, h1k, clear1, h2k, clear2); !st)
          return fail(validation("invalid_channel", st.error().message()));
        // Only new values are sealed. Sealing h1v and h2v without this condition would seal stored
        // text a second time.
        if (replace) {
          h1v = clear1;
          h2v = clear2;
          if (!h1v.empty() || !h2v.empty()) {
            if (auto st = needKey(); !st) return fail(std::move(st.error()));
            if (auto st = sealValues(*key, {&h1v, &h2v}); !st) return fail(std::move(st.error()));
          }
        }

        // Writes back the full set of editable columns, changed or not, so a column added to this
        // statement must also be added to the SELECT and the merge above.
        auto up = h.exec(
            "UPDATE webhooks SET name = ?, event_types = ?, email = ?, url = ?, http_method = ?, header1_key = ?, "
            "header1_value = ?, header2_key = ?, header2_value = ? WHERE id = ?",
            {name, types, nullable(email), nullable(url), method, nullable(h1k), nullable(h1v), nullable(h2k),
             nullable(h2v), req.id});
        if (!up)
          return fail(db::asDuplicate(up.error(), "webhook_already_exists",
                                      "a webhook with this name already exists"));
        return Report{.items = {json::Fields{{"id", req.id}}}, .text = "webhook updated"};
      },
      "connection_failed");
}

Result<Report> SetState(std::string_view id, std::string_view action, const db::Opener& open) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        // Reads the name before the change, because after a delete it could no longer be reported.
        // The look-up also tells an unknown id apart from a statement that changes no row.
        auto row = db::queryRow(h, "SELECT name FROM webhooks WHERE id = ?", {std::string(id)});
        if (!row) return fail(dbError("update_failed", row.error()));
        if (!*row) return fail(notFound());
        const std::string name = (*row)->str(0);
        // "delete" removes the row; another action is itself the word written to the state column.
        auto r = action == "delete"
                     ? h.exec("DELETE FROM webhooks WHERE id = ?", {std::string(id)})
                     : h.exec("UPDATE webhooks SET state = ? WHERE id = ?", {std::string(action), std::string(id)});
        if (!r) return fail(dbError("update_failed", r.error()));
        return Report{.items = {json::Fields{{"id", std::string(id)}, {"name", name}}},
                      .text = "webhook " + text::quote(name) + ": " + std::string(action)};
      },
      "connection_failed");
}

// Selects the header names but not their values, so listing needs no secret key and does not
// reveal that a value is stored.
Result<Report> List(const db::Opener& open) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        auto rows = h.query(
            "SELECT id, name, event_types, email, url, http_method, header1_key, header2_key, state, created_at "
            "FROM webhooks ORDER BY created_at, name");
        if (!rows) return fail(dbError("query_failed", rows.error()));
        Report rep;
        for (const auto& r : rows->rows) {
          json::Array types;
          // Parsing finishes before the loop starts, so malformed text adds nothing and the
          // webhook still appears in the list. Entries that are not strings are skipped.
          try {
            for (const auto& t : nlohmann::json::parse(r.str(2)))
              if (t.is_string()) types.emplace_back(t.get<std::string>());
          } catch (const nlohmann::json::exception&) {
            // A list that does not decode shows as empty.
          }
          rep.items.emplace_back(json::Fields{{"id", r.str(0)},
                                              {"name", r.str(1)},
                                              {"event_types", std::move(types)},
                                              {"email", r.str(3)},
                                              {"url", r.str(4)},
                                              {"http_method", r.str(5)},
                                              {"header1_key", r.str(6)},
                                              {"header2_key", r.str(7)},
                                              {"state", r.str(8)},
                                              {"created_at", r.str(9)}});
        }
        rep.text = std::to_string(rep.items.size()) + " webhook(s); event types: " + typesList();
        return rep;
      },
      "connection_failed");
}

Report EventTypes() {
  Report rep;
  for (auto t : notify::AllTypes) rep.items.emplace_back(json::Fields{{"name", std::string(t)}});
  rep.text = typesList();
  return rep;
}

// Returns the 30 newest deliveries. The webhook itself is not looked up, so an unknown id gives an
// empty report and not a not-found failure.
Result<Report> Deliveries(std::string_view id, const db::Opener& open) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        auto rows = h.query(
            "SELECT id, channel, event_type, status, attempts, COALESCE(last_error, ''), "
            "COALESCE(response_code, 0), created_at FROM webhook_deliveries WHERE webhook_id = ? "
            "ORDER BY created_at DESC LIMIT 30",
            {std::string(id)});
        if (!rows) return fail(dbError("query_failed", rows.error()));
        Report rep;
        for (const auto& r : rows->rows) {
          auto attempts = r.i64(4);
          auto code = r.i64(6);
          // Both numbers are checked before they are dereferenced below. One unreadable number
          // fails the whole command, so a partial list is not returned. A NULL response code has
          // already become 0 in the query.
          if (!attempts) return fail(dbError("query_failed", attempts.error()));
          if (!code) return fail(dbError("query_failed", code.error()));
          rep.items.emplace_back(json::Fields{{"id", r.str(0)},
                                              {"channel", r.str(1)},
                                              {"event_type", r.str(2)},
                                              {"status", r.str(3)},
                                              {"attempts", *attempts},
                                              {"last_error", r.str(5)},
                                              {"response_code", *code},
                                              {"created_at", r.str(7)}});
        }
        rep.text = std::to_string(rep.items.size()) + " delivery(ies)";
        return rep;
      },
      "connection_failed");
}

Result<Report> RunPending(const db::Opener& open, const Deps& deps) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        RunResult r = DeliverPending(h, deps);
        // When the run reports an error, its counts are dropped and only the error is returned,
        // even if some deliveries were made before it.
        if (r.err) return fail("system_error", "deliver_failed", r.err->message());
        return Report{.items = {json::Fields{{"delivered", r.delivered}, {"failed", r.failed}}},
                      .text = std::to_string(r.delivered) + " delivered, " + std::to_string(r.failed) +
                              " failed for good"};
      },
      "connection_failed");
}

Result<Report> SMTPGet(const db::Opener& open) {
  return db::withDB(
      open,
      [&](db::Handle& h) -> Result<Report> {
        auto rows =
            h.query("SELECT host, port, encryption, username, password, from_address FROM smtp_settings LIMIT 1");
        if (!rows) return fail(dbError("query_failed", rows.error()));
        // A missing relay is a normal answer with no items, not a failure.
        if (rows->rows.empty()) return Report{.items = {}, .text = "no SMTP relay configured"};
        const db::Row& r = rows->rows.front();
        auto port = r.i64(1);
        if (!port) return fail(dbError("query_failed", port.error()));
        // The password is never opened here: only whether one is stored.
        return Report{.items = {json::Fields{{"host", r.str(0)},
                                             {"port", *port},
                                             {"encryption", r.str(2)},
                                             {"username", r.str(3)},
                                             {"from_address", r.str(5)},
                                             {"has_password", !r.str(4).empty()}}},
                      .text = "SMTP relay"};
      },
      "connection_failed");
}

Result<Report> SMTPSet(const SMTPSetRequest& req, const Env& env) {
  if (!RE2::FullMatch(req.host, smtpHostPattern()))
    return fail(validation("invalid_host", "--host must be a host name or an address"));
  if (req.port < 1 || req.port > 65535) return fail(validation("invalid_port", "--port must be between 1 and 65535"));
  if (req.encryption != "none" && req.encryption != "starttls" && req.encryption != "tls")
    return fail(validation("invalid_encryption", "--encryption must be \"none\", \"starttls\" or \"tls\""));
  if (auto st = ValidEmail(req.fromAddress); !st)
    return fail(validation("invalid_from_address", st.error().message()));
  // The longest accepted username is 255 bytes.
  if (req.username.size() >= 256) return fail(validation("invalid_username", "--username is too long"));

  return db::withDB(
      env.open,
      [&](db::Handle& h) -> Result<Report> {
        // Settles which password the new row gets, as the old row is about to be deleted. Clearing
        // wins over reading from standard input. An empty or missing input line also leaves no
        // password. With neither option, the stored one is carried over.
        std::optional<std::string> password;
        if (req.clearPassword) {
          // Standard input is left unread.
        } else if (req.passwordStdin) {
          auto lines = env.readLines ? env.readLines(1) : std::vector<std::string>{};
          if (!lines.empty() && !lines[0].empty()) {
            auto key = keyOf(env);
            if (!key) return fail(std::move(key.error()));
            std::string p = lines[0];
            if (auto st = sealValues(*key, {&p}); !st) return fail(std::move(st.error()));
            password = std::move(p);
          }
        } else if (auto rows = h.query("SELECT password FROM smtp_settings LIMIT 1");
                   rows && !rows->rows.empty() && !rows->rows.front().isNull(0)) {
          // Copied in its sealed form, so changing only the host or port needs no secret key.
          password = rows->rows.front().str(0);
        }
        // Sits before the transaction, so a refusal leaves the stored settings as they were.
        if (!req.username.empty() && req.encryption == "none")
          return fail(validation("invalid_encryption", "a login over an unencrypted connection is refused"));

        // The statements below use this one connection and not the handle, since a transaction
        // belongs to the connection that began it.
        auto c = h.conn();
        if (!c) return fail(dbError("transaction_failed", c.error()));
        if (auto st = c->begin(); !st) return fail(dbError("transaction_failed", st.error()));
        // Deleting before inserting keeps a single settings row, which the LIMIT 1 queries rely
        // on. Because both share the transaction, a failed insert brings the old row back.
        if (auto r = c->exec("DELETE FROM smtp_settings"); !r) {
          (void)c->rollback();
          return fail(dbError("delete_failed", r.error()));
        }
        // Stays NULL when no password was settled on, which is the same as having none stored.
        db::Param pass = nullptr;
        if (password) pass = *password;
        if (auto r = c->exec(
                "INSERT INTO smtp_settings (id, host, port, encryption, username, password, from_address) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {db::NewID(), req.host, req.port, req.encryption, nullable(req.username), pass, req.fromAddress});
            !r) {
          (void)c->rollback();
          return fail(dbError("insert_failed", r.error()));
        }
        // A failed commit is reported as a failure, so "saved" is returned only once the new row
        // is committed. The rollback's own result is ignored to keep the first error.
        if (auto st = c->commit(); !st) {
          (void)c->rollback();
          return fail(dbError("commit_failed", st.error()));
        }
        return Report{.items = {json::Fields{{"host", req.host}}}, .text = "SMTP relay saved"};
      },
      "connection_failed");
}

}  // namespace pelmora::webhook
