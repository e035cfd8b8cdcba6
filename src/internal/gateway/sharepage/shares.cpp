#include "internal/gateway/sharepage/shares.h"

#include <openssl/rand.h>

#include <iostream>
#include <thread>

#include "core/bcrypt/bcrypt.h"
#include "core/secret/base64.h"
#include "core/secret/secret.h"
#include "core/text/ascii.h"
#include "core/text/go.h"
#include "internal/account/passwd.h"
#include "internal/account/storage.h"
#include "internal/activity/vocabulary.h"
#include "internal/gateway/authlog.h"
#include "internal/gateway/http/cookie.h"
#include "internal/gateway/http/form.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/http/query.h"
#include "internal/identity/runas.h"
#include "internal/gateway/sharepage/context.h"
#include "internal/gateway/sharepage/cookie.h"

namespace pelmora::gateway::sharepage {

namespace {

constexpr size_t kMinToken = 20;
constexpr size_t kMaxToken = 128;

constexpr std::string_view kReasonUnknown = "unknown_share";
constexpr std::string_view kReasonPassword = "invalid_share_password";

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

bool hasValidCookie(const ShareCtx& c) {
  auto v = http::cookieValue(c.r, cookieName(c.link.link.ID));
  return v && cookieValueValid(c.s.options().key, c.link.link.ID, *v, c.s.now());
}

}  // namespace

// --- the request's context -------------------------------------------------

void ShareCtx::page(int status, std::string_view name, const PageData& data) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  w.writeString(renderPage(name, PageContext{.lang = lang, .token = token, .nonce = nonce}, data));
}

void ShareCtx::log(std::string_view action, const std::string& path, uint64_t bytes, bool failed) {
  const auto& events = s.options().events;
  if (!events || link.acct.Username.empty()) return;
  activity::Event e;
  e.Account = link.acct.Username;
  e.Source = std::string(activity::source::Share);
  e.Action = std::string(action);
  e.Login = link.link.ID.substr(0, 8);
  e.Path = path;
  e.IP = ip;
  e.Bytes = static_cast<int64_t>(bytes);
  e.Failed = failed;
  events->Log(std::move(e));
}

std::string ShareCtx::storagePath(std::string_view rel) const {
  std::string p = link.link.Path;
  if (!rel.empty()) p = p.empty() ? std::string(rel) : p + "/" + std::string(rel);
  return "/" + share::CleanPath(p);
}

std::string ShareCtx::queryParam(std::string_view name) const {
  return http::Query::Parse(r.rawQuery).get(name).value_or("");
}

// --- the handler -----------------------------------------------------------

Shares::Shares(SharesOptions o) : o_(std::move(o)), failures_(o_.now) {}

std::chrono::system_clock::time_point Shares::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

void Shares::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  ShareCtx c{.s = *this, .w = w, .r = r, .lang = pickLang(r), .token = {}, .ip = http::clientIP(r), .nonce = newNonce()};
  securityHeaders(w.header(), c.nonce);

  // route
  std::string_view rest = r.path;
  if (rest.starts_with("/s/")) rest.remove_prefix(3);
  size_t slash = rest.find('/');
  c.token = std::string(rest.substr(0, slash));
  const std::string action = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));

  // shape
  if (c.token.size() < kMinToken || c.token.size() > kMaxToken) {
    logFailure(*this, c.ip, kReasonUnknown);
    c.page(404, PageUnavailable);
    return;
  }

  // window
  const std::string key = failureKey(c.ip, c.token);
  if (failures_.tooManyFailures(key)) {
    c.page(429, PageTooMany);
    return;
  }

  // load
  auto loaded = o_.load ? o_.load(c.token) : load(c.token);
  if (!loaded) {
    http::logLine("share: " + loaded.error().message());
    c.page(500, PageUnavailable);
    return;
  }
  if (!*loaded) {
    logFailure(*this, c.ip, kReasonUnknown);
    failures_.noteFailure(key);
    c.page(404, PageUnavailable);
    return;
  }
  c.link = std::move(**loaded);

  // usable
  if (!c.link.link.Usable(now()).usable || !share::IPAllowed(c.link.link.AllowedIPs, c.ip)) {
    c.page(410, PageUnavailable);
    return;
  }

  // origin
  if (r.method == "POST") {
    const std::string origin = r.header("Origin");
    if (!origin.empty() && !sameHost(origin, r.header("Host"))) {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(403);
      w.writeString("forbidden\n");
      return;
    }
  }

  // gate
  if (!c.link.link.PasswordHash.empty() && !hasValidCookie(c)) {
    passwordGate(c, action);
    return;
  }

  // dispatch
  const std::string& kind = c.link.link.Kind;
  const std::string& m = r.method;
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

Result<std::optional<LoadedLink>> Shares::load(std::string_view token) const {
  db::Handle h = o_.db;
  auto rows = h.query(
      "SELECT s.id, s.account_id, s.kind, s.path, s.password_hash, s.allowed_ips, "
      "(s.expires_at IS NOT NULL AND s.expires_at <= UTC_TIMESTAMP()), s.max_downloads, s.downloads, "
      "s.max_files, s.files_count, s.max_file_mb, s.max_total_mb, s.bytes_total, s.max_kbps, s.state, "
      "a.username, a.uid, a.state, a.encrypted "
      "FROM shares s JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?",
      {share::TokenHash(token)});
  if (!rows) return fail(wrap(rows.error(), "look the link up"));
  if (rows->rows.empty()) return std::optional<LoadedLink>();
  const db::Row& row = rows->rows.front();
  LoadedLink out;
  share::Link& l = out.link;
  l.ID = row.str(0);
  l.AccountID = row.str(1);
  l.Kind = row.str(2);
  l.Path = share::CleanPath(row.str(3));
  l.PasswordHash = row.str(4);
  l.AllowedIPs = row.str(5);
  if (row.str(6) == "1") l.ExpiresAt = share::Clock::time_point{};
  uint64_t* nums[] = {&l.MaxDownloads, &l.Downloads, &l.MaxFiles, &l.FilesCount, &l.MaxFileMB,
                      &l.MaxTotalMB,   &l.BytesTotal, &l.MaxKbps};
  for (size_t i = 0; i < std::size(nums); ++i) {
    auto v = row.u64(7 + i);
    if (!v) return fail(wrap(v.error(), "read the link's limits"));
    *nums[i] = *v;
  }
  const std::string username = row.str(16);
  l.Enabled = row.str(15) == "enable" && row.str(18) == "enable";
  if (row.str(19) == "1" && !(o_.mounted && o_.mounted(username))) l.Enabled = false;
  auto uid = row.i64(17);
  if (!uid) return fail(wrap(uid.error(), "read the uid of account " + username));
  auto user = account::LookupPasswd(username);
  if (!user) return fail(user.error());
  if (!*user) return fail("account " + username + " has no system user");
  out.acct.Username = username;
  out.acct.UID = *uid;
  out.acct.GID = static_cast<int64_t>((*user)->gid);
  out.acct.Storage = account::StorageDir(o_.homeRoot, username);
  return std::optional<LoadedLink>(std::move(out));
}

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

Limiters Shares::limiters(const LoadedLink& l, std::string_view direction) {
  Limiters out;
  Limits acct = limitsFor(o_.bandwidth.get(), l.acct.Username);
  if (auto a = direction == "up" ? acct.up : acct.down) out.push_back(a);
  if (l.link.MaxKbps > 0) {
    std::shared_ptr<Limiter> mine;
    {
      std::lock_guard lock(ratesMu_);
      LinkRate& rate = linkRates_[l.link.ID];
      if (!rate.l) {
        rate.l = std::make_shared<Limiter>(o_.pacing);
        rate.l->SetKbps(l.link.MaxKbps);
        rate.kbps = l.link.MaxKbps;
      } else if (rate.kbps != l.link.MaxKbps) {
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
  if (c.r.method != "POST" || action != "unlock") {
    c.page(401, PagePassword, PasswordData{.wrong = false});
    return;
  }
  const std::string key = failureKey(c.ip, c.token);
  std::string password;
  bool readable = false;
  if (auto form = http::ReadForm(c.r)) {
    readable = true;
    password = form->get("password").value_or("");
  }
  if (readable && bcrypt::Verify(c.link.link.PasswordHash, password)) {
    c.w.header().add("Set-Cookie", unlockCookie(c.s.options().key, c.link.link.ID, c.token, c.s.now()));
    c.w.header().set("Location", "/s/" + c.token);
    c.w.writeHeader(303);
    return;
  }
  logFailure(c.s, c.ip, kReasonPassword);
  c.log(activity::action::LoginFailed, c.storagePath(""), 0, true);
  c.s.failures().noteFailure(key);
  if (c.s.options().sleep)
    c.s.options().sleep(std::chrono::seconds(1));
  else
    std::this_thread::sleep_for(std::chrono::seconds(1));
  c.page(401, PagePassword, PasswordData{.wrong = true});
}

// --- small helpers ----------------------------------------------------------

std::string stripPort(std::string_view host) {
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

std::string newNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without a nonce no inline script may run; the page still shows.
    return "unavailable";
  }
  return secret::EncodeRawURLBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace pelmora::gateway::sharepage
