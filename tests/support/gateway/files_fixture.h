// The file explorer's handler with its outside parts stood in for: an
// account table instead of the database, a fixed Linux user, the work run
// without an identity switch, events kept in a list. The storage is a
// scratch folder (<tmp>/<username>/storage).
#pragma once

#include <atomic>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/gateway/files/files.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/session/session.h"
#include "support/gateway/account_path_fakes.h"
#include "support/gateway/files_tmp.h"
#include "support/gateway/request_body.h"

namespace pelmora::support {

inline const std::string kFilesKey(32, 'k');
inline const std::chrono::system_clock::time_point kFilesNow{std::chrono::seconds(1'800'000'000)};

struct FilesRequest {
  std::string method = "GET";
  std::string route;  // "list?path=/" (after "/_files/")
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The body reader hands out at most this many bytes per read.
  size_t piece = 7;
  // The body ends (with an error) after this many bytes.
  size_t cutAfter = static_cast<size_t>(-1);
  std::string remote = "198.51.100.7:40000";
};

class FilesFixture {
 public:
  FilesTmp home;
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  std::map<std::string, gateway::files::AccountRow> accounts{{"acme1", {.uid = 4242, .state = "enable"}}};
  bool accountFails = false;
  bool mounted = false;
  bool runAsFails = false;
  std::atomic<int> accountReads{0};

  FilesFixture() { std::filesystem::create_directories(storage()); }

  std::filesystem::path storage(const std::string& user = "acme1") const { return home.at(user + "/storage"); }
  std::string token(const std::string& user = "acme1") const { return session::Mint(kFilesKey, user, kFilesNow); }
  std::string cookie(const std::string& user = "acme1") const { return "pelmora_files=" + token(user); }

  gateway::files::FilesOptions options() {
    gateway::files::FilesOptions o;
    o.sessionKey = kFilesKey;
    o.now = [] { return kFilesNow; };
    o.events = events;
    o.mounted = [this](const std::string&) { return mounted; };
    o.homeRoot = home.root().string();
    o.account = [this](const std::string& u) -> Result<std::optional<gateway::files::AccountRow>> {
      ++accountReads;
      if (accountFails) return fail("Error 2013 (HY000): Lost connection to server during query");
      auto it = accounts.find(u);
      if (it == accounts.end()) return std::optional<gateway::files::AccountRow>();
      return std::optional<gateway::files::AccountRow>(it->second);
    };
    o.lookupUser = [](const std::string& u) -> Result<std::optional<linuxuser::PasswdEntry>> {
      if (u != "acme1" && u != "acme2") return std::optional<linuxuser::PasswdEntry>();
      return std::optional<linuxuser::PasswdEntry>(
          linuxuser::PasswdEntry{.name = u, .uid = 4242, .gid = 4243, .comment = "", .home = ""});
    };
    o.runAs = [this](int64_t, int64_t, const std::function<Status()>& work) -> Status {
      if (runAsFails) return fail("refusing to run as root or an invalid identity");
      return work();
    };
    return o;
  }

  static gateway::http::Request request(const FilesRequest& q) {
    gateway::http::Request r;
    r.method = q.method;
    std::string target = "/_files/" + q.route;
    size_t qm = target.find('?');
    r.path = target.substr(0, qm);
    r.rawPath = r.path;
    r.rawQuery = qm == std::string::npos ? "" : target.substr(qm + 1);
    r.target = target;
    r.remoteAddr = q.remote;
    for (const auto& [k, v] : q.headers) r.headers.add(k, v);
    r.contentLength = static_cast<int64_t>(q.body.size());
    r.body = support::bodyFrom(q.body, q.piece, q.cutAfter);
    return r;
  }

  // Served by the handler (wrapped as given).
  gateway::http::ResponseRecorder serve(const gateway::http::Handler& h, const FilesRequest& q) {
    gateway::http::Request r = request(q);
    gateway::http::ResponseRecorder w;
    w.head = q.method == "HEAD";
    h(w, r);
    return w;
  }
  gateway::http::ResponseRecorder serve(const FilesRequest& q) {
    auto files = std::make_shared<gateway::files::Files>(options());
    return serve([files](gateway::http::ResponseWriter& w, gateway::http::Request& r) { files->ServeHTTP(w, r); }, q);
  }

  // A signed-in request of the customer space; changes carry the header.
  FilesRequest as(std::string method, std::string route, std::string body = "") const {
    FilesRequest q{.method = method, .route = std::move(route), .body = std::move(body)};
    q.headers.push_back({"Cookie", cookie()});
    if (method != "GET" && method != "HEAD") q.headers.push_back({"X-Requested-With", "pelmora-explorer"});
    return q;
  }
};

}  // namespace pelmora::support
