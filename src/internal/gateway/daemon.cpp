#include "internal/gateway/daemon.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/activity/recorder.h"
#include "internal/activity/vocabulary.h"
#include "internal/antivirus/antivirus.h"
#include "internal/config/config.h"
#include "internal/daemon/listeners.h"
#include "internal/gateway/authlog.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/files/files.h"
#include "internal/gateway/http/proxy.h"
#include "internal/gateway/leftovers.h"
#include "internal/gateway/login_store.h"
#include "internal/gateway/request.h"
#include "internal/gateway/rest/rest.h"
#include "internal/gateway/s3/service.h"
#include "internal/gateway/sharepage/shares.h"
#include "internal/gateway/webdav/service.h"
#include "internal/session/session.h"
#include "internal/vault/vault.h"

namespace pelmora::gateway {

namespace {

// Every protocol's requests share the daemon's pool. A request holds a
// connection only for one statement (well under a millisecond), and the
// HTTP workers are as many as the CPUs, so four kept open serve a steady
// load without a handshake on any request's path; a burst grows the pool
// to at most 20 sessions with the server (the server's default allows 151,
// and commands and backups need theirs), two handshakes at a
// time, and requests beyond it wait their turn for a statement's length.
constexpr db::PoolShape kDBPool{.minOpen = 4, .maxOpen = 20, .maxConnecting = 2};

// The OnFail hook of a login store: one failed-login event, never waiting.
std::function<void(const std::string&, const std::string&, const std::string&)> failedLogins(
    activity::Recorder rec, std::string protocol) {
  return [rec, protocol](const std::string& account, const std::string& login, const std::string& remote) {
    activity::Event e;
    e.Account = account;
    e.Source = protocol;
    e.Action = std::string(activity::action::LoginFailed);
    e.Login = login;
    e.IP = http::hostOf(remote);
    e.Failed = true;
    rec.Log(std::move(e));
  };
}

// The local listener's path router: "/s/" is the link pages', every other
// path the explorer's.
http::Handler localRouter(std::shared_ptr<files::Files> explorer, std::shared_ptr<sharepage::Shares> shares) {
  return [explorer, shares](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/s/")) return shares->ServeHTTP(w, r);
    explorer->ServeHTTP(w, r);
  };
}

// One web listener of the daemon: its name (log lines, onListening), where
// it listens, whether it speaks TLS on the install's certificate pair, and
// the handler of its requests.
struct ListenerSpec {
  std::string name;
  std::string address;
  bool tls = true;
  http::Handler handler;
};

// Removes what interrupted uploads of earlier runs left in the storages;
// every outcome is one log line, nothing stops the daemon.
void sweepLeftovers(db::Handle db, const std::string& homeRoot, std::stop_token stop) {
  auto rows = db.query("SELECT username FROM accounts");
  if (!rows) return http::logLine("gateway: temporary files not swept: " + rows.error().message());
  std::vector<std::string> names;
  for (const db::Row& r : rows->rows) names.push_back(r.str(0));
  LeftoverResult res = RemoveLeftovers(names, LeftoverOptions{.homeRoot = homeRoot, .stop = stop});
  for (const Error& e : res.failures) http::logLine("gateway: temporary files not swept: " + e.message());
  if (res.removed > 0)
    http::logLine("gateway: removed " + std::to_string(res.removed) + " temporary file(s) left by interrupted uploads");
}

}  // namespace

Result<DaemonOutcome> RunDaemon(std::stop_token stop, const DaemonSettings& s) {
  // The pool: its openers connect in the background, so an unreachable
  // server shows in the requests, not as a failed start.
  auto opened = s.openDB ? s.openDB() : db::OpenConf(s.confPath, db::DaemonTimeouts);
  if (!opened) return fail("db_error", "db_connect_failed", opened.error().message());
  db::Handle db = *opened;
  db.keepOpen(kDBPool);

  auto key = config::SecretKeyFrom(s.confPath);
  if (!key) {
    db.close();
    return fail("system_error", "secret_key_unavailable", key.error().message());
  }

  // Only exactly "1": a mismatching S3 signature's canonical request shows
  // what the client signed, which is worth a log line only when asked for.
  s3::SigDebug sigDebug;
  if (const char* dbg = std::getenv("PELMORA_GATEWAY_DEBUG"); dbg && std::string_view(dbg) == "1")
    sigDebug = [](std::string_view canonical) {
      http::logLine("s3 signature mismatch, canonical request:\n" + std::string(canonical));
    };

  // A miss costs a bcrypt comparison from the first request on.
  (void)PrepareDummyHash();

  activity::Recorder recorder = activity::NewRecorder(db);
  auto events = recorderLog(recorder);
  auto bandwidth = std::make_shared<Bandwidth>(BandwidthOptions{.db = db});
  const std::string authLog = authLogPath(s.logsDir, GatewayAuthLogName);
  // One look at the mount table per encrypted request, for every protocol.
  auto vaults = std::make_shared<const vault::Vault>();
  MountedCheck mounted = [vaults](const std::string& username) { return vaults->Mounted(username); };
  auto proxies = std::make_shared<http::TrustedProxiesCache>(s.trustedProxiesPath);
  auto trusted = [proxies] { return proxies->get(); };

  auto davStore = std::make_shared<Store>(StoreOptions{.db = db,
                                                       .protocol = "webdav",
                                                       .authLog = authLog,
                                                       .onFail = failedLogins(recorder, "webdav"),
                                                       .bandwidth = bandwidth});
  auto dav = std::make_shared<webdav::WebDAV>(webdav::WebDAVOptions{.logins = davStore,
                                                                    .events = events,
                                                                    .bandwidth = bandwidth,
                                                                    .mounted = mounted,
                                                                    .trustedProxies = trusted});

  auto tokens = std::make_shared<rest::TokenStore>(
      rest::TokenStoreOptions{.db = db, .authLog = authLog, .bandwidth = bandwidth});
  auto restAPI = std::make_shared<rest::REST>(rest::RESTOptions{.store = tokens,
                                                                .events = events,
                                                                .bandwidth = bandwidth,
                                                                .mounted = mounted,
                                                                .trustedProxies = trusted});
  // The S3 handler records its failed logins itself.
  auto s3Store =
      std::make_shared<Store>(StoreOptions{.db = db, .protocol = "s3", .authLog = authLog, .bandwidth = bandwidth});
  auto s3 = std::make_shared<s3::S3>(s3::S3Options{.accesses = s3::storeAccesses(s3Store, *key),
                                                   .events = events,
                                                   .bandwidth = bandwidth,
                                                   .mounted = mounted,
                                                   .trustedProxies = trusted,
                                                   .sigDebug = sigDebug,
                                                   .hashing = s3::HashPool::ForDaemon()});
  auto ftpStore = std::make_shared<Store>(StoreOptions{.db = db,
                                                       .protocol = "ftp",
                                                       .authLog = authLog,
                                                       .onFail = failedLogins(recorder, "ftp"),
                                                       .bandwidth = bandwidth});
  // FTP's one TLS context serves the control and every data connection (no
  // ALPN: FTP negotiates nothing), so sessions resume across them.
  auto ftpCerts = http::NewCertReloader(s.certFile, s.keyFile, {.lookInterval = s.ftpCertLookInterval});
  std::shared_ptr<net::asio::ssl::context> ftpTLS;
  if (ftpCerts) {
    auto made = (*ftpCerts)->Config({});
    if (made) ftpTLS = std::move(*made);
    else ftpCerts = fail(made.error());
  }
  if (!ftpCerts) {
    recorder.Close();
    db.close();
    return fail("system_error", "tls_unavailable", ftpCerts.error().message());
  }
  auto ftpServer = std::make_shared<ftp::FTP>(ftp::FTPOptions{.logins = ftpStore,
                                                              .tls = ftpTLS,
                                                              .passiveFrom = s.ftpPassiveFrom,
                                                              .passiveTo = s.ftpPassiveTo,
                                                              .events = events,
                                                              .bandwidth = bandwidth,
                                                              .mounted = mounted,
                                                              .timeouts = s.ftpTimeouts});
  auto explorer = std::make_shared<files::Files>(files::FilesOptions{.db = db,
                                                                     .sessionKey = session::Key(*key),
                                                                     .events = events,
                                                                     .bandwidth = bandwidth,
                                                                     .mounted = mounted});
  auto proxyKey = std::make_shared<http::ProxyKeyCache>(s.proxyKeyPath);
  auto shares =
      std::make_shared<sharepage::Shares>(sharepage::SharesOptions{.db = db,
                                                                   .key = session::Key(*key),
                                                                   .authLog = authLogPath(s.logsDir, ShareAuthLogName),
                                                                   .events = events,
                                                                   .bandwidth = bandwidth,
                                                                   .mounted = mounted,
                                                                   .homeRoot = std::string(linuxuser::DefaultHomeRoot),
                                                                   .antivirusSocket = std::string(antivirus::Socket)});

  auto finish = [&] {
    recorder.Close();
    db.close();
  };

  std::atomic<size_t> stragglers{0};
  // The web listeners in the order they start, then FTP, which speaks no
  // HTTP.
  const std::vector<ListenerSpec> web = {
      {.name = "webdav",
       .address = s.webdavAddress,
       .tls = true,
       .handler = [dav](http::ResponseWriter& w, http::Request& r) { dav->ServeHTTP(w, r); }},
      {.name = "s3",
       .address = s.s3Address,
       .tls = true,
       .handler = [s3](http::ResponseWriter& w, http::Request& r) { s3->ServeHTTP(w, r); }},
      {.name = "rest",
       .address = s.restAddress,
       .tls = true,
       .handler = [restAPI](http::ResponseWriter& w, http::Request& r) { restAPI->ServeHTTP(w, r); }},
      {.name = "files",
       .address = s.localAddress,
       .tls = false,
       .handler = http::FromNginx(localRouter(explorer, shares), [proxyKey] { return proxyKey->get(); })},
  };
  std::vector<daemon::ListenerTask> tasks;
  for (const ListenerSpec& l : web)
    tasks.push_back({.name = l.name, .serve = [&s, &stragglers, &l, proxies](std::stop_token st, const daemon::OnListening& listening) {
                       http::ServeOptions o{.settings = s.http, .stragglers = &stragglers};
                       o.settings.name = l.name;
                       // Behind nginx every connection comes from nginx: its
                       // clients are told apart by the requests, not here,
                       // and its kept-alive connections serve them all.
                       if (!l.tls) {
                         o.settings.maxPerClient = 0;
                         o.settings.shortIdleUntilAuthenticated = false;
                       }
                       // A trusted proxy stands for many clients.
                       o.settings.standsForMany = [proxies](const netutil::IP& ip) {
                         for (const netutil::Network& n : proxies->get())
                           if (n.Contains(ip)) return true;
                         return false;
                       };
                       if (l.tls) o.tls = http::CertFiles{.certFile = s.certFile, .keyFile = s.keyFile};
                       o.onListening = listening;
                       return http::Serve(st, l.address, l.handler, std::move(o));
                     }});
  tasks.push_back({.name = "ftp", .serve = [&s, &stragglers, ftpServer](std::stop_token st, const daemon::OnListening& listening) {
                     return ftpServer->Serve(st, s.ftpAddress, listening, &stragglers);
                   }});
  // One after another: each listener binds (a TLS one loads the pair into a
  // reloader of its own first) before the next starts.
  std::function<void(const std::string&, uint16_t)> heard;
  if (s.onListening) heard = [&s](const std::string& name, uint16_t port) { s.onListening(name, port); };
  // Beside the listeners, which do not wait for it; it ends before the pool
  // closes.
  std::jthread sweeper;
  if (s.sweepLeftovers)
    sweeper = std::jthread([db, home = s.homeRoot](std::stop_token st) { sweepLeftovers(db, home, st); });
  Status ran = daemon::RunListeners(stop, tasks, heard);
  std::optional<Error> first;
  if (!ran) first = ran.error();
  if (sweeper.joinable()) {
    sweeper.request_stop();
    sweeper.join();
  }
  finish();
  // Only start-up loads a pair: a listener whose pair did not load never
  // listened.
  if (first && first->is(http::ErrCertUnavailable))
    return fail("system_error", "tls_unavailable", first->message());
  if (first) return fail("system_error", "gateway_failed", first->message());
  return DaemonOutcome{.stragglers = stragglers.load()};
}

}  // namespace pelmora::gateway
