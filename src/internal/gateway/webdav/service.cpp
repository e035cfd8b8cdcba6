#include "internal/gateway/webdav/service.h"

#include <algorithm>
#include <atomic>

#include "core/secret/base64.h"
#include "internal/activity/vocabulary.h"
#include "internal/fsaccess/storage.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/runas.h"
#include "internal/gateway/webdav/fs.h"
#include "internal/gateway/webdav/handler.h"
#include "internal/vault/vault.h"

namespace pelmora::gateway::webdav {

namespace {

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  if (w.status() != 0) return;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.writeString(body);
}

// The answer as the client receives it: paced by the account's download
// limit and counted for the history.
class MeteredResponse : public http::ResponseWriter {
 public:
  MeteredResponse(http::ResponseWriter& inner, Limiters limiters, std::atomic<uint64_t>* counter)
      : inner_(inner), limiters_(std::move(limiters)), n_(counter) {}

  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  http::IoResult write(std::span<const char> data) override {
    if (limiters_.empty()) {
      auto r = inner_.write(data);
      *n_ += r.n;
      return r;
    }
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(SliceBytes, data.size() - done);
      pace(limiters_, static_cast<int64_t>(n));
      auto r = inner_.write(data.subspan(done, n));
      done += r.n;
      *n_ += r.n;
      if (r.ec) return {done, r.ec};
      if (r.n < n) return {done, std::make_error_code(std::errc::io_error)};
    }
    return {done, {}};
  }
  std::error_code flush() override { return inner_.flush(); }
  void setReadDeadline(std::chrono::steady_clock::time_point at) override { inner_.setReadDeadline(at); }
  int status() const override { return inner_.status(); }

 private:
  http::ResponseWriter& inner_;
  Limiters limiters_;
  std::atomic<uint64_t>* n_;
};

std::string hostOf(const std::string& remote) {
  http::HostPort hp = http::splitHostPort(remote);
  return hp.port.empty() ? remote : hp.host;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void unauthorized(http::ResponseWriter& w) {
  w.header().set("WWW-Authenticate", Challenge);
  plain(w, 401, "authentication required");
}

std::optional<Credentials> basicCredentials(std::string_view h) {
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.size() < 6 || !equalFoldASCII(h.substr(0, 6), "basic ")) return std::nullopt;
  h.remove_prefix(6);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  auto decoded = secret::DecodeStdBase64(h);
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<activity::Event> eventFor(const Finished& f, const Session& s, const std::string& ip) {
  if (f.status == 0 || f.status >= 400) return std::nullopt;
  activity::Event e;
  e.Account = s.Username;
  e.Source = std::string(activity::source::WebDAV);
  e.Login = s.Login;
  e.Path = f.path;
  e.IP = ip;
  if (f.method == "GET") {
    // Only the first part of a ranged download counts as the download.
    if (!f.range.empty() && !f.range.starts_with("bytes=0-")) return std::nullopt;
    if (f.path.ends_with('/')) return std::nullopt;
    e.Action = std::string(activity::action::Download);
    e.Bytes = static_cast<int64_t>(f.bytesOut);
  } else if (f.method == "PUT") {
    e.Action = std::string(activity::action::Upload);
    e.Bytes = static_cast<int64_t>(f.bytesIn);
  } else if (f.method == "COPY") {
    e.Action = std::string(activity::action::Copy);
    e.Detail = f.destination;
  } else if (f.method == "MOVE") {
    e.Action = std::string(activity::action::Rename);
    e.Detail = f.destination;
  } else if (f.method == "MKCOL") {
    e.Action = std::string(activity::action::Mkdir);
  } else if (f.method == "DELETE") {
    e.Action = std::string(activity::action::Delete);
  } else {
    return std::nullopt;
  }
  return e;
}

std::shared_ptr<LockTable> WebDAV::locksFor(const std::string& login) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[login];
  if (!slot) slot = std::make_shared<LockTable>();
  return slot;
}

void WebDAV::record(const std::string& ip, const Finished& f, const Session& s) {
  if (auto e = eventFor(f, s, ip)) Activity.Log(std::move(*e));
}

void WebDAV::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // 1-3: who is asking.
  auto cred = basicCredentials(r.header("Authorization"));
  if (!cred) return unauthorized(w);
  const std::string remote = http::remoteOf(r);
  if (!Store) return plain(w, 500, "internal error");
  auto sess = Store->Authenticate(cred->user, cred->password, remote);
  if (!sess) {
    if (sess.error().is(ErrUnauthorized)) return unauthorized(w);
    http::logLine("webdav: " + sess.error().message());
    return plain(w, 500, "internal error");
  }

  // 4: a locked vault has nothing to serve but an empty folder.
  if (sess->Encrypted) {
    const bool mounted = Mounted ? Mounted(sess->Username) : vault::Vault().Mounted(sess->Username);
    if (!mounted) return plain(w, 423, "the encrypted storage of this account is locked");
  }

  // 5-6: the login's locks and its login event. Both use the login as
  // stored, so every spelling a client sends reaches the same table.
  std::shared_ptr<LockTable> table = locksFor(sess->Login);
  const std::string ip = hostOf(remote);
  activity::Event login;
  login.Account = sess->Username;
  login.Source = std::string(activity::source::WebDAV);
  login.Action = std::string(activity::action::Login);
  login.Login = sess->Login;
  login.IP = ip;
  Activity.LogOnce(activity::LoginKey(activity::source::WebDAV, sess->Login, ip), activity::LoginWindow,
                   std::move(login));

  // 7: pacing and counting in both directions.
  Meter meter;
  const Limits limits = limitsFor(Bandwidth.get(), sess->Username);
  MeteredResponse mw(w, limitersOf(limits.down), &meter.out);
  {
    http::BodyReader inner = std::move(r.body);
    Limiters up = limitersOf(limits.up);
    std::atomic<uint64_t>* in = &meter.in;
    r.body = [inner = std::move(inner), up = std::move(up), in](std::span<char> buf) -> http::IoResult {
      if (!inner) return {};
      if (!up.empty() && buf.size() > SliceBytes) buf = buf.first(SliceBytes);
      http::IoResult res = inner(buf);
      if (res.n > 0) {
        pace(up, static_cast<int64_t>(res.n));
        *in += res.n;
      }
      return res;
    };
  }

  // 8: the file work, as the account, inside the access's folder.
  Status ran = RunAs(sess->UID, sess->GID, [&]() -> Status {
    auto space = fsaccess::OpenAccessSpace(sess->Storage, sess->Folder, sess->ReadOnly, -1, -1);
    if (!space) {
      plain(mw, 503, "the folder of this access is unavailable");
      return ok();
    }
    SpaceFS fs(*space);
    Handler(fs, *table).serve(mw, r);
    (void)space->Close();
    return ok();
  });
  // 9: only the switch itself can fail here.
  if (!ran) {
    http::logLine("webdav " + sess->Login + ": " + ran.error().message());
    if (mw.status() == 0) {
      w.header().set("Connection", "close");
      plain(mw, 500, "internal error");
    }
  }

  // 10.
  record(ip,
         Finished{.method = r.method,
                  .path = r.path,
                  .range = r.header("Range"),
                  .destination = r.header("Destination"),
                  .status = mw.status(),
                  .bytesIn = meter.in.load(),
                  .bytesOut = meter.out.load()},
         *sess);
}

}  // namespace pelmora::gateway::webdav
