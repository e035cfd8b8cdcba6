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
#include "internal/gateway/authlog.h"
#include "internal/gateway/bandwidth.h"
#include "internal/gateway/files/files.h"
#include "internal/gateway/http/proxy.h"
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

// Every protocol's requests share the daemon's pool: at most this many
// sessions with the database server at once, however many connections the
// listeners hold.
constexpr size_t kMaxDBConnections = 20;

// Where listener tasks report how they ended; never makes a task wait.
class Results {
 public:
  void put(std::optional<Error> e) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  std::optional<Error> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Error>> q_;
};

std::string hostOf(const std::string& remote) {
  http::HostPort hp = http::splitHostPort(remote);
  return hp.port.empty() ? remote : hp.host;
}

// The OnFail hook of a login store: one failed-login event, never waiting.
std::function<void(const std::string&, const std::string&, const std::string&)> failedLogins(
    activity::Recorder rec, std::string protocol) {
  return [rec, protocol](const std::string& account, const std::string& login, const std::string& remote) {
    activity::Event e;
    e.Account = account;
    e.Source = protocol;
    e.Action = std::string(activity::action::LoginFailed);
    e.Login = login;
    e.IP = hostOf(remote);
    e.Failed = true;
    rec.Log(std::move(e));
  };
}

// One listener of the daemon: its name (log lines, onListening), where it
// listens, whether it speaks TLS on the install's certificate pair, and the
// handler of its requests.
// The local listener's path router: "/s/" is the link pages', every other
// path the explorer's.
http::Handler localRouter(std::shared_ptr<files::Files> explorer, std::shared_ptr<sharepage::Shares> shares) {
  return [explorer, shares](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/s/")) return shares->ServeHTTP(w, r);
    explorer->ServeHTTP(w, r);
  };
}

struct ListenerSpec {
  std::string name;
  std::string address;
  bool tls = true;
  http::Handler handler;
};

}  // namespace

Result<DaemonOutcome> RunDaemon(std::stop_token stop, const DaemonSettings& s) {
  // The pool (no connection is made yet: an unreachable server shows in the
  // requests).
  auto opened = s.openDB ? s.openDB() : db::OpenConf(s.confPath, db::DaemonTimeouts);
  if (!opened) return fail("db_error", "db_connect_failed", opened.error().message());
  db::Handle db = *opened;
  db.setMaxOpen(kMaxDBConnections);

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
                                                       .onFail = failedLogins(recorder, "webdav")});
  auto dav = std::make_shared<webdav::WebDAV>(webdav::WebDAVOptions{.logins = davStore,
                                                                    .events = events,
                                                                    .bandwidth = bandwidth,
                                                                    .mounted = mounted,
                                                                    .trustedProxies = trusted});

  auto tokens = std::make_shared<rest::TokenStore>(rest::TokenStoreOptions{.db = db, .authLog = authLog});
  auto restAPI = std::make_shared<rest::REST>(rest::RESTOptions{.store = tokens,
                                                                .events = events,
                                                                .bandwidth = bandwidth,
                                                                .mounted = mounted,
                                                                .trustedProxies = trusted});
  // The S3 handler records its failed logins itself.
  auto s3Store = std::make_shared<Store>(StoreOptions{.db = db, .protocol = "s3", .authLog = authLog});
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
                                                       .onFail = failedLogins(recorder, "ftp")});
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
  auto shares = std::make_shared<sharepage::Shares>(sharepage::SharesOptions{
      .db = db,
      .key = session::Key(*key),
      .authLog = authLogPath(s.logsDir, ShareAuthLogName),
      .events = events,
      .bandwidth = bandwidth,
      .mounted = mounted,
      .homeRoot = std::string(account::DefaultHomeRoot),
      .antivirusSocket = std::string(antivirus::Socket)});

  auto finish = [&] {
    recorder.Close();
    db.close();
  };

  std::stop_source cancel;
  std::stop_callback onSignal(stop, [&cancel] { cancel.request_stop(); });

  // The web listeners in the order they start; FTP, which speaks no HTTP,
  // starts after the last of them.
  const std::vector<ListenerSpec> listeners = {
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

  Results results;
  std::atomic<size_t> stragglers{0};
  std::vector<std::thread> tasks;
  bool allListening = true;
  // One after another: each listener binds (a TLS one loads the pair into a
  // reloader of its own first) before the next starts, so a failure at
  // start-up ends the daemon before the listeners after it ever listen.
  for (const ListenerSpec& l : listeners) {
    auto gate = std::make_shared<std::promise<bool>>();
    auto listening = gate->get_future();
    tasks.emplace_back([&, gate, &l = l] {
      http::ServeOptions o{.settings = s.http, .stragglers = &stragglers};
      o.settings.name = l.name;
      if (l.tls) o.tls = http::CertFiles{.certFile = s.certFile, .keyFile = s.keyFile};
      bool told = false;
      o.onListening = [&](uint16_t port) {
        if (s.onListening) s.onListening(l.name, port);
        told = true;
        gate->set_value(true);
      };
      Status st = http::Serve(cancel.get_token(), l.address, l.handler, std::move(o));
      if (!told) gate->set_value(false);
      results.put(st ? std::nullopt : std::optional<Error>(st.error()));
    });
    if (!listening.get()) {
      allListening = false;
      break;
    }
  }
  // FTP is no HTTP listener: its task runs beside the table, last.
  if (allListening) {
    auto gate = std::make_shared<std::promise<bool>>();
    auto listening = gate->get_future();
    tasks.emplace_back([&, gate] {
      bool told = false;
      auto onListening = [&](uint16_t port) {
        if (s.onListening) s.onListening("ftp", port);
        told = true;
        gate->set_value(true);
      };
      Status st = ftpServer->Serve(cancel.get_token(), s.ftpAddress, onListening, &stragglers);
      if (!told) gate->set_value(false);
      results.put(st ? std::nullopt : std::optional<Error>(st.error()));
    });
    (void)listening.get();
  }

  std::optional<Error> first;
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto e = results.take();
    if (e && !first) {
      first = std::move(e);
      cancel.request_stop();
    }
  }
  for (std::thread& t : tasks) t.join();
  cancel.request_stop();
  finish();
  // Only start-up loads a pair: a listener whose pair did not load never
  // listened.
  if (first && first->is(http::ErrCertUnavailable))
    return fail("system_error", "tls_unavailable", first->message());
  if (first) return fail("system_error", "gateway_failed", first->message());
  return DaemonOutcome{.stragglers = stragglers.load()};
}

}  // namespace pelmora::gateway
