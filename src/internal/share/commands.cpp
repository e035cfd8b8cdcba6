/*
 * Creates, lists, changes and deletes the share links of customer accounts. Each public command
 * opens a database handle through withDB, hands it to the matching lower-case function and wraps
 * the resulting JSON fields in a Report. Input is checked before it is written, and refusals carry
 * a class, a code and a message. Clock, secret key, vault state and system users come in through
 * Env, so the logic does not reach for the host itself. A link's token is stored as a hash and
 * also sealed under the installation key: createShare seals it and listShares opens it again to
 * show it. An empty accountFilter means links of any account.
 */
#include "internal/share/commands.h"

#include <ctime>
#include <string_view>
#include <utility>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "core/text/line_text.h"
#include "core/text/utf8.h"
#include "internal/db/row.h"
#include "internal/fsaccess/space.h"
#include "internal/fsaccess/within.h"
#include "internal/linuxuser/names.h"
#include "internal/linuxuser/storage.h"
#include "internal/secretbox/secretbox.h"
#include "internal/vault/commands.h"
#include "internal/vault/vault.h"

namespace pelmora::share {

namespace {

// This and the next four helpers hold refusals that creating and updating have in common, so both
// paths answer with the same code and text.
std::unexpected<Error> expiryInPast() {
  return fail("validation_error", "invalid_share_expiry", "the expiry must be in the future");
}

std::unexpected<Error> labelTooLong() {
  return fail("validation_error", "invalid_share_label", "the label is 100 characters at most");
}

std::unexpected<Error> labelNotText() {
  return fail("validation_error", "invalid_share_label", "the label must be UTF-8 text");
}

std::unexpected<Error> limitTooLarge() {
  return fail("validation_error", "invalid_share_limit", "a limit is too large");
}

std::unexpected<Error> passwordTooLong() {
  return fail("validation_error", "invalid_share_password", "the password is 72 characters at most");
}

// DATETIME text in UTC, as the columns hold it.
std::string utcText(std::chrono::system_clock::time_point t) {
  // Floors first so the fraction is dropped towards the earlier second, before 1970 as well, and
  // the result does not hang on how to_time_t rounds.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  // 1700000000 becomes "2023-11-14 22:13:20": 19 characters and the terminator, well within the
  // buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A fresh password when asked for one and none was given.
struct PasswordChoice {
  std::string plain;      // empty: the link gets no password
  // Decides whether the answer shows the password: a caller who supplied one knows it already.
  bool generated = false;
};

// A given password wins over the request to generate one. With neither, plain stays empty and the
// caller stores no hash.
Result<PasswordChoice> choosePassword(const std::string& given, bool generate) {
  if (!given.empty()) return PasswordChoice{given, false};
  if (!generate) return PasswordChoice{};
  auto pw = secret::GeneratePassword();
  if (!pw) return fail("system_error", "secret_generation_failed", pw.error().message());
  return PasswordChoice{std::move(*pw), true};
}

// bcrypt works on at most 72 bytes of input, which is why an over-long password is refused before
// it gets here.
Result<std::string> hashPassword(const std::string& plain) {
  auto h = bcrypt::Hash(plain, PasswordCost);
  if (!h) return fail("system_error", "hash_failed", h.error().message());
  return h;
}

// Passes the column on as an optional, so a NULL expiry or last access stays distinct from text in
// the JSON.
std::optional<std::string> nullableText(const db::Row& r, size_t i) { return r[i]; }

}  // namespace

// The members are functions and not stored values, so the key, the mount state and the time are
// read when a command asks for them, not when the Env is built.
Env HostEnv() {
  return Env{.homeRoot = std::string(linuxuser::DefaultHomeRoot),
             .secretKey = [] { return config::SecretKey(); },
             .vaultMounted = [](const std::string& username) { return vault::Mounted(username); },
             .lookupUser = [](const std::string& username) -> Result<SystemUser> {
               // Supplies the group only; createShare takes the user id from the account's row.
               auto gid = vault::lookupGID(username);
               if (!gid) return fail(gid.error());
               return SystemUser{.gid = static_cast<gid_t>(*gid)};
             },
             .now = [] { return std::chrono::system_clock::now(); }};
}

// Looks at the spec alone, without database or disk, so createShare can run it before anything
// costly. The label's length is tested ahead of its encoding.
Status validateShareNumbers(const ShareSpec& spec) {
  if (spec.Label.size() > MaxLabelBytes) return labelTooLong();
  if (!text::validUtf8(spec.Label)) return labelNotText();
  // Creation has separate ceilings for downloads, files, sizes and speed, where updateShare
  // applies one to all five. In the last comparison the left MaxKbps is the spec's field and the
  // right one the namespace constant.
  if (spec.MaxDownloads > MaxCreateDownloads || spec.MaxFiles > MaxCreateFiles || spec.MaxFileMB > MaxCreateMB ||
      spec.MaxTotalMB > MaxCreateMB || spec.MaxKbps > MaxKbps)
    return limitTooLarge();
  if (spec.Password.size() > MaxPasswordBytes) return passwordTooLong();
  return ok();
}

// The steps go from cheap to costly: input, account and allowance, storage, secrets, then the
// INSERT. A folder made for an upload link stays if a later step fails, so a new check that needs
// no disk belongs before the storage is opened. The returned fields carry the plain token.
Result<json::Fields> createShare(db::Handle& h, const ShareSpec& spec, const Env& env) {
  if (spec.Kind != "download" && spec.Kind != "upload")
    return fail("validation_error", "invalid_share_kind", "the kind must be \"download\" or \"upload\"");
  if (auto st = validateShareNumbers(spec); !st) return fail(st.error());
  auto ips = ParseIPs(spec.IPs);
  if (!ips) return fail("validation_error", "invalid_share_ips", ips.error().message());
  // An expiry equal to now is refused too, matching listShares, which counts a link as expired
  // from that very second.
  if (spec.ExpiresAt && *spec.ExpiresAt <= env.now()) return expiryInPast();
  // From here on the cleaned path is used for the checks, the disk and the row. It may be empty,
  // which means the storage folder itself.
  const std::string path = CleanPath(spec.Path);
  // The column holds this many characters; the strict server would refuse
  // the row only after an upload folder had been made.
  if (text::runeCount(path) > MaxPathChars)
    return fail("validation_error", "invalid_share_path", "the path is 1024 characters at most");
  if (HasReservedSegment(path))
    return fail("validation_error", "invalid_share_path", "the path names a file or folder the system keeps for itself");

  // The owner, with its package's allowance.
  if (!linuxuser::findableName(spec.Account))
    return fail("not_found", "account_not_found", "no account named " + text::quote(spec.Account));
  // A disabled account, or one whose package row is missing, yields no row and is answered like an
  // unknown name.
  auto owner = db::queryRow(h,
                            "SELECT a.id, a.uid, a.encrypted, p.id, p.max_shares FROM accounts a JOIN packages p ON "
                            "p.id = a.package_id WHERE a.username = ? AND a.state = 'enable'",
                            {spec.Account});
  // Two different outcomes: the outer test is a failed query, the next one a query that worked but
  // found nothing.
  if (!owner) return fail(db::queryFailed(owner.error()));
  if (!*owner) return fail("not_found", "account_not_found", "no account named " + text::quote(spec.Account));
  const db::Row& row = **owner;
  const std::string accountID = row.str(0);
  auto uid = row.u64(1);
  if (!uid) return fail(db::queryFailed(uid.error()));
  auto maxShares = row.u64(4);
  if (!maxShares) return fail(db::queryFailed(maxShares.error()));
  // Anything other than "0" or an empty value counts as encrypted, so an unexpected value leads to
  // the mount check and not past it.
  const bool encrypted = row.str(2) != "0" && !row.str(2).empty();

  // Counts the account's links whatever their state or expiry, so disabled and expired ones use up
  // the allowance until they are deleted.
  auto count = db::queryRow(h, "SELECT COUNT(*) FROM shares WHERE account_id = ?", {accountID});
  if (!count) return fail(db::queryFailed(count.error()));
  auto links = *count ? (*count)->u64(0) : Result<uint64_t>(0);
  if (!links) return fail(db::queryFailed(links.error()));
  // With an allowance of 5, the fifth link passes (4 < 5) and the sixth is refused; an allowance
  // of 0 permits none.
  if (*links >= *maxShares)
    return fail("conflict", "share_limit_reached",
                "the package allows " + std::to_string(*maxShares) + " link(s) per account");

  // Comes before the storage is opened, so the owner of a locked storage is told to unlock it and
  // does not get a misleading "does not exist".
  if (encrypted && !env.vaultMounted(spec.Account))
    return fail(vault::vaultError(Error("the encrypted storage is locked: unlock it first")));

  auto user = env.lookupUser(spec.Account);
  if (!user) return fail("system_error", "system_user_failed", user.error().message());
  const std::string storage = linuxuser::StorageDir(env.homeRoot, spec.Account);

  auto space = fsaccess::Open(storage, false, static_cast<int>(*uid), static_cast<int>(user->gid));
  if (!space) return fail("system_error", "storage_unavailable", space.error().message());

  auto info = space->Stat(path);
  // Only a missing path is created, and only for uploads. Other errors, such as a denied access,
  // fall through to the checks below, and a download link must name something that is already
  // there.
  if (!info && spec.Kind == "upload" && fsaccess::isNotExist(info.error())) {
    if (auto st = space->MkdirAll(path, 0700, fsaccess::Levels::Every); !st)
      return fail("system_error", "folder_unavailable", st.error().message());
    // Looks again so that the tests below judge what is now on disk, whether or not a folder was
    // just made.
    info = space->Stat(path);
  }
  if (!info) {
    if (fsaccess::isNotExist(info.error()))
      return fail("not_found", "share_path_not_found", "this file or folder does not exist");
    return fail("system_error", "folder_unavailable", info.error().message());
  }
  // An upload path that already existed may be a plain file. Download links accept both files and
  // folders.
  if (spec.Kind == "upload" && !info->isDir())
    return fail("validation_error", "share_upload_needs_folder", "an upload link needs a folder");
  // Cleaning the path's text cannot tell where symbolic links on disk lead, so the place itself is
  // tested. The empty path is handled apart to avoid a trailing slash: "docs" gives storage +
  // "/docs", empty gives storage alone.
  if (!fsaccess::ResolvesWithin(storage, path.empty() ? storage : storage + "/" + path))
    return fail("validation_error", "folder_outside_storage", "this path leads outside the storage");

  // The token ends up in three forms: plain in the answer, hashed in token_hash, and sealed in
  // token_enc so that listShares can show it again. A missing key therefore stops the creation
  // before a row exists.
  auto token = NewToken();
  if (!token) return fail("system_error", "secret_generation_failed", token.error().message());
  auto key = env.secretKey();
  if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());
  auto sealed = secretbox::Seal(*key, *token);
  if (!sealed) return fail("system_error", "seal_failed", sealed.error().message());

  auto pw = choosePassword(spec.Password, spec.GeneratePassword);
  if (!pw) return fail(pw.error());
  // Stays NULL for a link without a password; listShares derives has_password from exactly that.
  db::Param passwordHash = nullptr;
  if (!pw->plain.empty()) {
    auto hashed = hashPassword(pw->plain);
    if (!hashed) return fail(hashed.error());
    passwordHash = std::move(*hashed);
  }

  // The id is separate from the token, and updating and deleting go by the id, so managing a link
  // does not require its token.
  const std::string id = db::NewID();
  db::Param allowed = ips->empty() ? db::Param(nullptr) : db::Param(*ips);
  db::Param expires = spec.ExpiresAt ? db::Param(utcText(*spec.ExpiresAt)) : db::Param(nullptr);
  // The fifteen values are matched to the columns by position, so a new column needs its value at
  // the same place in the list.
  auto ins = h.exec(
      "INSERT INTO shares (id, account_id, kind, label, path, token_hash, token_enc, password_hash, allowed_ips, "
      "expires_at, max_downloads, max_files, max_file_mb, max_total_mb, max_kbps) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, accountID, spec.Kind, spec.Label, path, TokenHash(*token), db::Blob{*sealed}, passwordHash, allowed,
       expires, spec.MaxDownloads, spec.MaxFiles, spec.MaxFileMB, spec.MaxTotalMB, spec.MaxKbps});
  if (!ins) return fail(db::queryFailed(ins.error()));

  json::Fields item{{"id", id},
                    {"kind", spec.Kind},
                    {"token", *token},
                    {"path", path},
                    {"label", spec.Label},
                    {"has_password", !pw->plain.empty()}};
  // The row keeps only the hash, so this answer is the one chance to show a generated password.
  if (pw->generated) item.set("password", pw->plain);
  return item;
}

// A filter that cannot be an account name gives an empty list, not an error. The secret key is
// fetched once before the query, so without it the command fails even when there are no links.
Result<std::vector<json::Fields>> listShares(db::Handle& h, const std::string& accountFilter, const Env& env) {
  if (!accountFilter.empty() && !linuxuser::findableName(accountFilter)) return std::vector<json::Fields>{};
  auto key = env.secretKey();
  if (!key) return fail("system_error", "secret_key_unavailable", key.error().message());

  // The filter is bound twice: as an empty string it makes the first condition true for every row,
  // otherwise the second one selects the account. The id in ORDER BY settles the order of links
  // created at the same time. The code below reads columns by number, 0 to 21, so insert new ones
  // at the end.
  auto rows = h.query(
      "SELECT x.id, a.username, x.kind, x.label, x.path, x.token_enc, x.password_hash IS NOT NULL, "
      "x.allowed_ips, DATE_FORMAT(x.expires_at, '%Y-%m-%dT%H:%i:%sZ'), "
      "(x.expires_at IS NOT NULL AND x.expires_at <= UTC_TIMESTAMP()), "
      "x.max_downloads, x.downloads, x.max_files, x.max_file_mb, x.max_total_mb, x.files_count, x.bytes_total, "
      "x.max_kbps, x.state, a.state, DATE_FORMAT(x.last_access_at, '%Y-%m-%d %H:%i:%s'), "
      "DATE_FORMAT(x.created_at, '%Y-%m-%d %H:%i:%s') "
      "FROM shares x JOIN accounts a ON a.id = x.account_id "
      "WHERE (? = '' OR a.username = ?) ORDER BY x.created_at DESC, x.id",
      {accountFilter, accountFilter});
  if (!rows) return fail(db::queryFailed(rows.error()));

  const std::chrono::system_clock::time_point now = env.now();
  std::vector<json::Fields> items;
  // Keeps the first unreadable row's error while the loop goes on; it is returned after the loop
  // in place of the items.
  std::optional<Error> stepErr;
  for (const db::Row& r : rows->rows) {
    // A token sealed under another installation key can no longer be shown;
    // the link stays deletable by its id.
    auto token = secretbox::Open(*key, r.str(5));
    if (!token) continue;

    uint64_t n[8] = {};  // max_downloads .. max_kbps, in column order 10..17
    bool bad = false;
    for (size_t i = 0; i < 8; ++i) {
      auto v = r.u64(10 + i);
      if (!v) {
        if (!stepErr) stepErr = wrap(v.error(), "reading a link");
        bad = true;
        break;
      }
      n[i] = *v;
    }
    if (bad) continue;

    // Designated initialisers must follow the order in which Link declares its members, while n
    // follows the columns. Hence the jumps: n[5] is files_count, n[6] bytes_total and n[7]
    // max_kbps. A link counts as enabled only if its account is enabled as well.
    Link link{.ID = r.str(0),
              .Kind = r.str(2),
              .Path = r.str(4),
              .AllowedIPs = r.str(7),
              .MaxDownloads = n[0],
              .Downloads = n[1],
              .MaxFiles = n[2],
              .FilesCount = n[5],
              .MaxFileMB = n[3],
              .MaxTotalMB = n[4],
              .MaxKbps = n[7],
              .BytesTotal = n[6],
              .Enabled = r.str(18) == "enable" && r.str(19) == "enable"};
    // The database has already compared the expiry with its own UTC clock. For an expired link the
    // epoch serves as some instant in the past, so the date text need not be parsed; otherwise
    // ExpiresAt is left at its default.
    if (r.str(9) == "1") link.ExpiresAt = std::chrono::system_clock::time_point{};
    const Link::Usability u = link.Usable(now);

    items.push_back(json::Fields{{"id", link.ID},
                                 {"username", r.str(1)},
                                 {"kind", link.Kind},
                                 {"label", r.str(3)},
                                 {"path", link.Path},
                                 {"token", *token},
                                 {"has_password", r.str(6) == "1"},
                                 {"allowed_ips", link.AllowedIPs},
                                 {"expires_at", nullableText(r, 8)},
                                 {"max_downloads", link.MaxDownloads},
                                 {"downloads", link.Downloads},
                                 {"max_files", link.MaxFiles},
                                 {"max_file_mb", link.MaxFileMB},
                                 {"max_total_mb", link.MaxTotalMB},
                                 {"max_kbps", link.MaxKbps},
                                 {"files_count", link.FilesCount},
                                 {"bytes_total", link.BytesTotal},
                                 {"state", r.str(18)},
                                 {"usable", u.usable},
                                 {"reason", u.reason},
                                 {"last_access_at", nullableText(r, 20)},
                                 {"created_at", r.str(21)}});
  }
  // A row that could not be read fails the list as a whole, as a plain
  // failure (not one of the command's own).
  if (stepErr) return fail(*stepErr);
  return items;
}

// Collects assignments in set and their parameters in values, then runs a single UPDATE. A clause
// with "?" adds one value in the same order; a fixed clause such as "expires_at = NULL" adds none.
// Checks return before the statement runs, so a refused change leaves the row as it was, including
// the changes that were fine.
Result<json::Fields> updateShare(db::Handle& h, const std::string& id, const std::string& accountFilter,
                                 const ShareChanges& ch, const Env& env) {
  if (!accountFilter.empty() && !linuxuser::findableName(accountFilter))
    return fail("not_found", "share_not_found", "no such link");
  // This is where accountFilter is enforced. The UPDATE further down matches by id alone, so
  // without this lookup a caller could change another account's link.
  auto found = db::queryRow(h,
                            "SELECT x.kind FROM shares x JOIN accounts a ON a.id = x.account_id WHERE x.id = ? AND "
                            "(? = '' OR a.username = ?)",
                            {id, accountFilter, accountFilter});
  if (!found) return fail(db::queryFailed(found.error()));
  if (!*found) return fail("not_found", "share_not_found", "no such link");
  const std::string kind = (*found)->str(0);

  std::vector<std::string> set;
  std::vector<db::Param> values;
  if (ch.Label) {
    if (ch.Label->size() > MaxLabelBytes) return labelTooLong();
    if (!text::validUtf8(*ch.Label)) return labelNotText();
    set.emplace_back("label = ?");
    values.emplace_back(*ch.Label);
  }
  if (ch.IPs) {
    auto ips = ParseIPs(*ch.IPs);
    if (!ips) return fail("validation_error", "invalid_share_ips", ips.error().message());
    // A list that parses to nothing is stored as NULL, the same form createShare uses.
    if (ips->empty()) {
      set.emplace_back("allowed_ips = NULL");
    } else {
      set.emplace_back("allowed_ips = ?");
      values.emplace_back(*ips);
    }
  }
  // Clearing wins when a new expiry is given as well, and that expiry is then not even checked.
  if (ch.ClearExpiry) {
    set.emplace_back("expires_at = NULL");
  } else if (ch.ExpiresAt) {
    if (*ch.ExpiresAt <= env.now()) return expiryInPast();
    set.emplace_back("expires_at = ?");
    values.emplace_back(utcText(*ch.ExpiresAt));
  }
  // The column names come from this fixed table, so joining them into the SQL text brings in no
  // caller input. The pointers refer to members of ch, which outlives the loop.
  const std::pair<const char*, const std::optional<uint64_t>*> limits[] = {
      {"max_downloads", &ch.MaxDownloads}, {"max_files", &ch.MaxFiles},   {"max_file_mb", &ch.MaxFileMB},
      {"max_total_mb", &ch.MaxTotalMB},    {"max_kbps", &ch.MaxKbps},
  };
  for (const auto& [column, value] : limits) {
    // Tests whether the optional is set, not its number: an absent limit leaves the column alone,
    // while a given 0 is written as 0.
    if (!*value) continue;
    if (**value > MaxUpdateLimit) return limitTooLarge();
    set.emplace_back(std::string(column) + " = ?");
    values.emplace_back(**value);
  }
  if (!ch.State.empty()) {
    if (ch.State != "enable" && ch.State != "disable")
      return fail("validation_error", "invalid_state", "the state must be \"enable\" or \"disable\"");
    set.emplace_back("state = ?");
    values.emplace_back(ch.State);
  }
  std::optional<std::string> generated;
  // Clearing takes precedence over a given or generated password.
  if (ch.ClearPassword) {
    set.emplace_back("password_hash = NULL");
  } else if (!ch.Password.empty() || ch.GeneratePassword) {
    auto pw = choosePassword(ch.Password, ch.GeneratePassword);
    if (!pw) return fail(pw.error());
    // Runs after the choice, so a generated password is measured like a given one.
    if (pw->plain.size() > MaxPasswordBytes) return passwordTooLong();
    auto hashed = hashPassword(pw->plain);
    if (!hashed) return fail(hashed.error());
    set.emplace_back("password_hash = ?");
    values.emplace_back(std::move(*hashed));
    if (pw->generated) generated = pw->plain;
  }
  if (ch.ResetCounters) {
    set.emplace_back("downloads = 0");
    set.emplace_back("files_count = 0");
    set.emplace_back("bytes_total = 0");
  }
  // Also keeps the statement below well formed, since an UPDATE with an empty SET list is not
  // valid SQL.
  if (set.empty()) return fail("validation_error", "nothing_to_update", "nothing to change");

  // With a label and max_files changed this gives "UPDATE shares SET label = ?, max_files = ?
  // WHERE id = ?" and three values, so the id has to be added last.
  std::string sql = "UPDATE shares SET ";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) sql += ", ";
    sql += set[i];
  }
  sql += " WHERE id = ?";
  values.emplace_back(id);
  // The number of affected rows is not consulted: it can be zero when the new values equal the
  // old, and the lookup above has already shown that the link exists.
  if (auto r = h.exec(sql, values); !r) return fail(db::queryFailed(r.error()));

  json::Fields item{{"id", id}, {"kind", kind}};
  if (generated) item.set("password", *generated);
  return item;
}

// Does lookup and removal in one statement. The join is there for the account filter, and "DELETE
// x" confines the removal to the share's row.
Status deleteShare(db::Handle& h, const std::string& id, const std::string& accountFilter) {
  if (!accountFilter.empty() && !linuxuser::findableName(accountFilter))
    return fail("not_found", "share_not_found", "no such link");
  auto r = h.exec(
      "DELETE x FROM shares x JOIN accounts a ON a.id = x.account_id WHERE x.id = ? AND (? = '' OR a.username = ?)",
      {id, accountFilter, accountFilter});
  if (!r) return fail(db::queryFailed(r.error()));
  // No row affected means an unknown id or a link of another account; both get the same answer.
  if (r->affected == 0) return fail("not_found", "share_not_found", "no such link");
  return ok();
}

// Builds one line of text per link from the fields listShares returns, and passes the same fields
// on as the report's items.
Result<Report> List(const std::string& accountFilter, Audience who, const db::Opener& open, const Env& env) {
  // The return type is spelled out because the branches return different types, an error and a
  // Report, that both convert to it.
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto items = listShares(h, accountFilter, env);
    if (!items) return fail(std::move(items.error()));
    Report r;
    for (json::Fields& item : *items) {
      // Starts a new line from the second link on. Testing for empty text works because a written
      // line holds at least its tabs.
      if (!r.text.empty()) r.text += '\n';
      // Gives an empty string for a field that is absent or not text, so a column may be blank but
      // is not dropped.
      auto field = [&](const char* k) {
        const json::Value* v = item.find(k);
        return v && v->is<std::string>() ? v->as<std::string>() : std::string();
      };
      // The tabs separate the columns: none may come from a stored value.
      r.text += text::lineText(field("id")) + "\t" + text::lineText(field("username")) + "\t" +
                text::lineText(field("kind")) + "\t" + text::lineText(field("path"));
      // Must follow the text above, since field() reads from the item that is moved away here.
      r.items.emplace_back(std::move(item));
    }
    // For the portal the lines give way to a fixed word; the items stay complete.
    if (who == Audience::Portal) r.text = "links";
    return r;
  });
}

// The token and any generated password travel in the item; the text is fixed and reveals neither.
Result<Report> Create(const ShareSpec& spec, const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto item = createShare(h, spec, env);
    if (!item) return fail(std::move(item.error()));
    return Report{.items = {json::Value(std::move(*item))}, .text = "link created"};
  });
}

// The item holds id and kind, plus a password if one was generated; the changed values are not
// echoed.
Result<Report> Update(const std::string& id, const std::string& accountFilter, const ShareChanges& changes,
                      const db::Opener& open, const Env& env) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    auto item = updateShare(h, id, accountFilter, changes, env);
    if (!item) return fail(std::move(item.error()));
    return Report{.items = {json::Value(std::move(*item))}, .text = "link updated"};
  });
}

// Takes no Env, as deleting needs neither the clock nor the secret key. The files behind the link
// are not touched.
Result<Report> Delete(const std::string& id, const std::string& accountFilter, const db::Opener& open) {
  return db::withDB(open, [&](db::Handle& h) -> Result<Report> {
    if (auto st = deleteShare(h, id, accountFilter); !st) return fail(std::move(st.error()));
    return Report{.items = {json::Value(json::Fields{{"id", id}})}, .text = "link deleted"};
  });
}

}  // namespace pelmora::share
