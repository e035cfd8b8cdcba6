/*
 * Answers the requests for public links: ServeHTTP builds one ShareCtx and hands it through a
 * chain of steps, which fill in the token and then the link, and which either let the request go
 * on or answer it and end the chain. The order matters: the failure window is read before the
 * database, a link is judged before its password is asked for, and dispatch relies on a link that
 * is loaded, usable and unlocked. Connection threads share the Shares object, whose failure table
 * and map of link limiters outlive a request.
 */
#include "internal/gateway/sharepage/shares.h"

#include <openssl/rand.h>

#include <iostream>
#include <thread>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/authlog.h"
#include "internal/gateway/http/cookie.h"
#include "internal/gateway/http/form.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/query.h"
#include "internal/gateway/sharepage/context.h"
#include "internal/gateway/sharepage/cookie.h"
#include "internal/linuxuser/passwd.h"
#include "internal/linuxuser/storage.h"

namespace pelmora::gateway::sharepage {

namespace {

constexpr size_t kMinToken = 20;
constexpr size_t kMaxToken = 128;

constexpr std::string_view kReasonUnknown = "unknown_share";
constexpr std::string_view kReasonPassword = "invalid_share_password";

// Runs before the first step, so the plain 403 carries these headers as the pages do. The nonce
// must be the one page() later hands to writePage: with a different one the browser would refuse
// the page's inline script. default-src 'none' blocks the kinds of content no other directive
// names, so a page that starts to load images, for example, needs a directive of its own here.
void securityHeaders(http::Headers& h, const std::string& nonce) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Robots-Tag", "noindex, nofollow");
  // same-origin, not no-referrer: under no-referrer a browser sends
  // "Origin: null" with the page's own form posts (the password form, a zip
  // selection), which the origin check must refuse. The token still never
  // leaves for another site.
  h.set("Referrer-Policy", "same-origin");
  h.set("Cache-Control", "no-store");
  h.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-" + nonce +
                                       "'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                                       "base-uri 'none'");
}

void logFailure(const Shares& s, const std::string& ip, std::string_view reason) {
  appendAuthFailed(s.options().authLog, ip, reason);
}

// The cookie's name is made from the link's ID, so one browser can hold the unlock cookies of
// several links side by side. A missing cookie is simply not valid, and the ID and the time go
// into the check of the value too.
bool hasValidCookie(const ShareCtx& c) {
  auto v = http::cookieValue(c.r, cookieName(c.link.link.ID));
  return v && cookieValueValid(c.s.options().key, c.link.link.ID, *v, c.s.now());
}

}  // namespace

// --- the request's context -------------------------------------------------

void ShareCtx::page(int status, std::string_view name, const PageData& data) {
  // The type and the status have to be settled before writePage, which sends the body in pieces
  // while it is still being made.
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  writePage(w, name, PageContext{.lang = lang, .token = token, .nonce = nonce}, data);
}

void ShareCtx::log(std::string_view action, const std::string& path, uint64_t bytes, bool failed) {
  // Without an owner's name there is no account to record the event under, so nothing is recorded.
  if (link.acct.Username.empty()) return;
  activity::Event e = s.requests().event(ownerOf(link), ip, action);
  e.Path = path;
  e.Bytes = static_cast<int64_t>(bytes);
  e.Failed = failed;
  s.requests().record(std::move(e));
}

// The path as the owner sees it, from the top of the storage. With the link on "photos/2024" and
// rel "a.jpg" the joined text is "photos/2024/a.jpg"; a link on the whole storage has an empty
// Path, and then rel stands alone without a leading slash. CleanPath runs on the joined text, so
// it covers rel as well as the link's own path.
std::string ShareCtx::storagePath(std::string_view rel) const {
  std::string p = link.link.Path;
  if (!rel.empty()) p = p.empty() ? std::string(rel) : p + "/" + std::string(rel);
  return "/" + share::CleanPath(p);
}

// A parameter that is absent and one that is empty both come back as "", so callers cannot tell
// them apart.
std::string ShareCtx::queryParam(std::string_view name) const {
  return http::Query::Parse(r.rawQuery).get(name).value_or("");
}

// --- the handler -----------------------------------------------------------

Shares::Shares(SharesOptions o)
    : o_(std::move(o)),
      path_({.source = std::string(activity::source::Share),
             .events = o_.events,
             .bandwidth = o_.bandwidth,
             .mounted = o_.mounted,
             .runAs = o_.runAs}),
      failures_(o_.now) {}

// The one clock for cookies and link checks; the failure window is built on the same o_.now, so a
// test that sets it moves them together.
std::chrono::system_clock::time_point Shares::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

// --- the request's steps ----------------------------------------------------
//
// Each step either lets the request go on (true) or has answered it.

namespace {

// "<token>[/<action>]" after "/s/"; the action may hold further slashes.
std::string route(ShareCtx& c) {
  std::string_view rest = c.r.path;
  if (rest.starts_with("/s/")) rest.remove_prefix(3);
  // "/s/abc/get" gives the token "abc" and the action "get". Without a slash, find returns npos
  // and substr takes the whole rest as the token; "/s/abc" and "/s/abc/" both end with an empty
  // action, the link's page.
  const size_t slash = rest.find('/');
  c.token = std::string(rest.substr(0, slash));
  return slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
}

// No token is shorter or longer; neither noted as a failure nor looked up.
bool shape(ShareCtx& c) {
  if (c.token.size() >= kMinToken && c.token.size() <= kMaxToken) return true;
  logFailure(c.s, c.ip, kReasonUnknown);
  c.page(404, PageUnavailable);
  return false;
}

// Before the look-up, so even a right password is refused.
bool window(ShareCtx& c) {
  // The key joins address and token, so failures on one link do not shut the same address out of
  // another, nor other addresses out of this one. loadLink and passwordGate note failures under
  // the same key.
  if (!c.s.failures().tooManyFailures(failureKey(c.ip, c.token))) return true;
  c.page(429, PageTooMany);
  return false;
}

bool loadLink(ShareCtx& c) {
  const SharesOptions& o = c.s.options();
  // Two layers: the Result tells whether the look-up worked, the optional inside it whether the
  // link exists. They must be tested in that order, since the optional is there only when the
  // Result holds a value.
  auto loaded = o.load ? o.load(c.token) : c.s.load(c.token);
  if (!loaded) {
    // A failed look-up says nothing about the token, so it is not noted against the address; the
    // cause goes to the log and the visitor sees only the general page.
    http::logLine("share: " + loaded.error().message());
    c.page(500, PageUnavailable);
    return false;
  }
  if (!*loaded) {
    logFailure(c.s, c.ip, kReasonUnknown);
    c.s.failures().noteFailure(failureKey(c.ip, c.token));
    c.page(404, PageUnavailable);
    return false;
  }
  c.link = std::move(**loaded);
  return true;
}

// Disabled (a locked vault included), expired, exhausted or an address not
// allowed: one answer, whatever the reason.
bool usable(ShareCtx& c) {
  // IPAllowed is reached only when the link itself is usable. Expiry was already judged by the
  // database's clock in load, which leaves a long past ExpiresAt for Usable to find.
  if (c.link.link.Usable(c.s.now()).usable && share::IPAllowed(c.link.link.AllowedIPs, c.ip)) return true;
  c.page(410, PageUnavailable);
  return false;
}

// A form post from another site.
bool origin(ShareCtx& c) {
  if (c.r.method != "POST") return true;
  // A request without an Origin header passes. "Origin: null" does not: it has no "://", so
  // sameHost returns false.
  const std::string from = c.r.header("Origin");
  if (from.empty() || sameHost(from, c.r.header("Host"))) return true;
  c.w.header().set("Content-Type", "text/plain; charset=utf-8");
  c.w.writeHeader(403);
  c.w.writeString("forbidden\n");
  return false;
}

// False also after a right password: passwordGate has then answered with a redirect, and the
// browser's next request passes here by its cookie.
bool gate(ShareCtx& c, std::string_view action) {
  if (c.link.link.PasswordHash.empty() || hasValidCookie(c)) return true;
  passwordGate(c, action);
  return false;
}

// A method that does not fit the action gets the same 404 as an unknown action, for instance a
// POST to "get" or a "put" on a download link.
void dispatch(ShareCtx& c, std::string_view action) {
  const std::string& kind = c.link.link.Kind;
  const std::string& m = c.r.method;
  if (kind == "download") {
    if (action.empty() && (m == "GET" || m == "HEAD")) return downloadPage(c);
    if (action == "get" && (m == "GET" || m == "HEAD")) return downloadFile(c);
    if (action == "zip" && (m == "GET" || m == "POST")) return downloadZip(c);
  } else if (kind == "upload") {
    if (action.empty() && m == "GET") return uploadPage(c);
    if (action == "put" && m == "POST") return upload(c);
  }
  c.page(404, PageUnavailable);
}

// The link query's row, by column name.
struct LinkRow {
  std::string id, accountID, kind, path, passwordHash, allowedIPs, state;
  // Judged by the database's clock.
  bool expired = false;
  uint64_t maxDownloads = 0, downloads = 0, maxFiles = 0, filesCount = 0, maxFileMB = 0, maxTotalMB = 0, bytesTotal = 0,
           maxKbps = 0;
  std::string username, accountState;
  int64_t uid = 0;
  bool encrypted = false;
};

// The inner join drops a link whose account row is gone, so it counts as unknown. The aliases are
// needed by readLinkRow, which finds columns by name: without account_state both tables would give
// a column called "state". The token itself is never sent, only its hash.
constexpr std::string_view kLinkQuery =
    "SELECT s.id, s.account_id, s.kind, s.path, s.password_hash, s.allowed_ips, s.state, "
    "(s.expires_at IS NOT NULL AND s.expires_at <= UTC_TIMESTAMP()) AS expired, s.max_downloads, s.downloads, "
    "s.max_files, s.files_count, s.max_file_mb, s.max_total_mb, s.bytes_total, s.max_kbps, "
    "a.username, a.state AS account_state, a.uid, a.encrypted "
    "FROM shares s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?";

// Needs at least one row, as front() on an empty list is undefined; load checks that first.
// Columns are found by name, so their order in the query is free, but a column renamed there and
// not here makes the load fail.
Result<LinkRow> readLinkRow(const db::Rows& rows) {
  const db::Row& row = rows.rows.front();
  auto column = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < rows.columns.size(); ++i)
      if (rows.columns[i] == name) return i;
    return fail("the link query gives no column " + std::string(name));
  };
  LinkRow out;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &out.id},       {"account_id", &out.accountID},       {"kind", &out.kind},
      {"path", &out.path},   {"password_hash", &out.passwordHash}, {"allowed_ips", &out.allowedIPs},
      {"state", &out.state}, {"username", &out.username},          {"account_state", &out.accountState},
  };
  for (const auto& [name, to] : texts) {
    auto i = column(name);
    if (!i) return fail(i.error());
    *to = row.str(*i);
  }
  // Only the text "1" counts as true.
  const std::pair<std::string_view, bool*> flags[] = {{"expired", &out.expired}, {"encrypted", &out.encrypted}};
  for (const auto& [name, to] : flags) {
    auto i = column(name);
    if (!i) return fail(i.error());
    *to = row.str(*i) == "1";
  }
  const std::pair<std::string_view, uint64_t*> counts[] = {
      {"max_downloads", &out.maxDownloads}, {"downloads", &out.downloads},   {"max_files", &out.maxFiles},
      {"files_count", &out.filesCount},     {"max_file_mb", &out.maxFileMB}, {"max_total_mb", &out.maxTotalMB},
      {"bytes_total", &out.bytesTotal},     {"max_kbps", &out.maxKbps},
  };
  // A count that cannot be read fails the whole load and is not taken as 0, because 0 in
  // max_downloads or max_kbps means no limit.
  for (const auto& [name, to] : counts) {
    auto i = column(name);
    if (!i) return fail(i.error());
    auto v = row.u64(*i);
    if (!v) return fail(wrap(v.error(), "read the link's limits"));
    *to = *v;
  }
  auto i = column("uid");
  if (!i) return fail(i.error());
  auto uid = row.i64(*i);
  if (!uid) return fail(wrap(uid.error(), "read the uid of account " + out.username));
  out.uid = *uid;
  return out;
}

}  // namespace

void Shares::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The context starts with no token and no link; route and loadLink fill them in, so a step moved
  // ahead of those two would work on empty values.
  ShareCtx c{
      .s = *this, .w = w, .r = r, .lang = pickLang(r), .token = {}, .ip = http::clientIP(r), .nonce = newNonce()};
  securityHeaders(w.header(), c.nonce);
  const std::string action = route(c);
  if (!shape(c)) return;
  if (!window(c)) return;
  if (!loadLink(c)) return;
  if (!usable(c)) return;
  if (!origin(c)) return;
  if (!gate(c, action)) return;
  dispatch(c, action);
}

// An unknown token is a success holding an empty optional, while an error means that the database,
// the row or the owner's system user could not be read. ServeHTTP turns the first into a 404 that
// counts as a failure and the second into a 500 that does not.
Result<std::optional<LoadedLink>> Shares::load(std::string_view token) const {
  db::Handle h = o_.db;
  auto rows = h.query(kLinkQuery, {share::TokenHash(token)});
  if (!rows) return fail(wrap(rows.error(), "look the link up"));
  if (rows->rows.empty()) return std::optional<LoadedLink>();
  auto row = readLinkRow(*rows);
  if (!row) return fail(row.error());

  LoadedLink out;
  share::Link& l = out.link;
  l.ID = row->id;
  l.AccountID = row->accountID;
  l.Kind = row->kind;
  l.Path = share::CleanPath(row->path);
  l.PasswordHash = row->passwordHash;
  l.AllowedIPs = row->allowedIPs;
  // Past, so that Usable reports the link expired.
  if (row->expired) l.ExpiresAt = std::chrono::system_clock::time_point{};
  l.MaxDownloads = row->maxDownloads;
  l.Downloads = row->downloads;
  l.MaxFiles = row->maxFiles;
  l.FilesCount = row->filesCount;
  l.MaxFileMB = row->maxFileMB;
  l.MaxTotalMB = row->maxTotalMB;
  l.BytesTotal = row->bytesTotal;
  l.MaxKbps = row->maxKbps;
  // A locked vault answers as a disabled link does (410) until the owner
  // unlocks it: its storage would show an empty folder.
  Session owner;
  // Only the name and the encrypted flag are filled in for the vault check, which is asked only
  // when both the link and its account are in the state "enable".
  owner.Username = row->username;
  owner.Encrypted = row->encrypted;
  l.Enabled = row->state == "enable" && row->accountState == "enable" && path_.checkUnlocked(owner);

  // Failing to read the system users and finding none by this name are both errors, since without
  // a group the link's file work could not be set up. The UID comes from the database row, the GID
  // from the system user.
  auto user = linuxuser::LookupPasswd(row->username);
  if (!user) return fail(user.error());
  if (!*user) return fail("account " + row->username + " has no system user");
  out.acct.Username = row->username;
  out.acct.UID = row->uid;
  out.acct.GID = static_cast<int64_t>((*user)->gid);
  out.acct.Storage = linuxuser::StorageDir(o_.homeRoot, row->username);
  return std::optional<LoadedLink>(std::move(out));
}

// True when this download was counted and may go ahead. The test and the increment are one
// statement: with max_downloads 1, two visitors at once both reach it, one update changes the row
// and the other finds downloads at 1 and affects none. The state and expiry are tested again
// because they may have changed since the link was loaded.
Result<bool> Shares::countDownload(const std::string& linkId) const {
  if (o_.count) return o_.count(linkId);
  db::Handle h = o_.db;
  auto res = h.exec(
      "UPDATE shares SET downloads = downloads + 1, last_access_at = UTC_TIMESTAMP() WHERE id = ? AND "
      "state = 'enable' AND (max_downloads = 0 OR downloads < max_downloads) AND "
      "(expires_at IS NULL OR expires_at > UTC_TIMESTAMP())",
      {linkId});
  if (!res) return fail(wrap(res.error(), "count the download"));
  return res->affected == 1;
}

// A link with MaxKbps 0 adds no limiter of its own, and an account without a limit adds none
// either, so the list may be empty. Any direction but "up" is taken as down.
Limiters Shares::limiters(const LoadedLink& l, std::string_view direction) {
  Limiters out;
  Limits acct = path_.limits(ownerOf(l));
  if (auto a = direction == "up" ? acct.up : acct.down) out.push_back(a);
  if (l.link.MaxKbps > 0) {
    std::shared_ptr<Limiter> mine;
    {
      std::lock_guard lock(ratesMu_);
      // operator[] creates an empty entry on the link's first transfer. Later ones find the same
      // limiter, so visitors of a link share its speed and do not each get the full rate.
      LinkRate& rate = linkRates_[l.link.ID];
      if (!rate.l) {
        rate.l = std::make_shared<Limiter>(o_.pacing);
        rate.l->SetKbps(l.link.MaxKbps);
        rate.kbps = l.link.MaxKbps;
      } else if (rate.kbps != l.link.MaxKbps) {
        // A changed limit is set on the existing limiter, not on a new one, so transfers already
        // holding it stay under the same shared limit as new ones.
        rate.l->SetKbps(l.link.MaxKbps);
        rate.kbps = l.link.MaxKbps;
      }
      mine = rate.l;
    }
    out.push_back(mine);
  }
  return out;
}

size_t Shares::linkRateCount() {
  std::lock_guard lock(ratesMu_);
  return linkRates_.size();
}

// --- the password gate -----------------------------------------------------

void passwordGate(ShareCtx& c, std::string_view action) {
  // Anything but a POST to "unlock" shows the empty form with 401 and counts as no failure, so
  // merely opening a protected link does not use up the window.
  if (c.r.method != "POST" || action != "unlock") {
    c.page(401, PagePassword, PasswordData{.wrong = false});
    return;
  }
  const std::string key = failureKey(c.ip, c.token);
  std::string password;
  // Tells an unreadable form from an empty password. An unreadable one skips the hash check and is
  // treated as a wrong password, failure count and pause included.
  bool readable = false;
  if (auto form = http::ReadForm(c.r)) {
    readable = true;
    password = form->get("password").value_or("");
  }
  if (readable && bcrypt::Verify(c.link.link.PasswordHash, password)) {
    c.w.header().add("Set-Cookie", unlockCookie(c.s.options().key, c.link.link.ID, c.token, c.s.now()));
    c.w.header().set("Location", "/s/" + c.token);
    // 303 makes the browser fetch the link's page with GET, so a reload does not post the password
    // again.
    c.w.writeHeader(303);
    return;
  }
  logFailure(c.s, c.ip, kReasonPassword);
  c.log(activity::action::LoginFailed, c.storagePath(""), 0, true);
  // Noted before the pause, so requests that arrive during it already find this failure in the
  // window.
  c.s.failures().noteFailure(key);
  if (c.s.options().sleep)
    c.s.options().sleep(std::chrono::seconds(1));
  else
    std::this_thread::sleep_for(std::chrono::seconds(1));
  c.page(401, PagePassword, PasswordData{.wrong = true});
}

// --- small helpers ----------------------------------------------------------

std::string stripPort(std::string_view host) {
  // The colons inside a bracketed IPv6 address are not port separators, so the cut is made at the
  // bracket. If the bracket is never closed, the text is returned whole.
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  size_t colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

bool sameHost(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  return text::equalFold(stripPort(origin.substr(sep + 3)), stripPort(host));
}

// The base64url alphabet has no quotes or spaces, so the result fits unescaped into the
// 'nonce-...' source of the header.
std::string newNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without a nonce no inline script may run; the page still shows.
    return "unavailable";
  }
  return secret::EncodeRawURLBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace pelmora::gateway::sharepage
