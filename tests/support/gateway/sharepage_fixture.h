// A link-page handler over a temporary storage folder, with the database
// and the identity switch replaced: links are held in memory, downloads
// counted against their limit under a lock, file work runs as the caller.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/activity/event.h"
#include "internal/gateway/http/message.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/request.h"
#include "internal/gateway/sharepage/shares.h"
#include "support/gateway/request_body.h"

namespace pelmora::testsupport {

// The events a handler recorded.
class EventList : public gateway::EventLog {
 public:
  // Handlers may log from several threads at once, so the list is appended to under the lock.
  void Log(activity::Event e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Ignores the key and the interval, so a repeat that a real log might hold back is recorded here
  // each time.
  void LogOnce(std::string_view, std::chrono::nanoseconds, activity::Event e) override { Log(std::move(e)); }
  // Returns a copy made under the lock, so a test can walk it while the handler goes on logging.
  std::vector<activity::Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<activity::Event> events_;
};

// The handler takes its options once, in the constructor. What a test changes afterwards takes
// effect through the fields that the hooks read at call time: clock, links, counted and
// runAsFails.
struct ShareFixture {
  std::filesystem::path root;     // the home root
  std::filesystem::path storage;  // root/alice/storage
  std::string authLog;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  // Guards links, counted and switches, which the hooks touch while a request is served. It is not
  // recursive, so no hook may be entered with it held.
  std::mutex mu;
  std::map<std::string, gateway::sharepage::LoadedLink> links;  // by token
  // The count lives apart from the link: load writes it over Downloads in the copy it hands out,
  // so a Downloads value set through addLink's reference has no effect.
  std::map<std::string, uint64_t> counted;                      // by link id
  int sleeps = 0;
  // The stand-in identity switch refuses, as a retired thread's does.
  std::atomic<bool> runAsFails{false};
  // The ids each switch was asked for.
  std::vector<std::pair<int64_t, int64_t>> switches;
  // Declared after the other data members and so destroyed before them: its hooks hold this and
  // use those members.
  std::unique_ptr<gateway::sharepage::Shares> shares;

  static constexpr const char* Key = "0123456789abcdef0123456789abcdef";

  // realIdentity: file work runs under the account's ids (identity::RunAs,
  // root only) instead of the caller's.
  explicit ShareFixture(bool realIdentity = false) {
    char tmpl[] = "/tmp/pelmora-share-XXXXXX";
    root = ::mkdtemp(tmpl);
    storage = root / "alice" / "storage";
    std::filesystem::create_directories(storage);
    authLog = (root / "share-auth.log").string();
    gateway::sharepage::SharesOptions o;
    o.key = Key;
    o.authLog = authLog;
    o.events = events;
    o.homeRoot = root.string();
    // Time stands still at the start value until a test changes clock.
    o.now = [this] { return clock; };
    // Counts the pause instead of waiting, so tests of delayed answers run at full speed and can
    // check how many pauses were asked for.
    o.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    o.load = [this](std::string_view token) -> Result<std::optional<gateway::sharepage::LoadedLink>> {
      std::lock_guard lock(mu);
      auto it = links.find(std::string(token));
      // An unknown token is a successful look-up with no link, not an error.
      if (it == links.end()) return std::optional<gateway::sharepage::LoadedLink>();
      auto l = it->second;
      l.link.Downloads = counted[l.link.ID];
      return std::optional(l);
    };
    // Checks the limit and counts under one lock, so two downloads at once cannot both take the
    // last place. With MaxDownloads 2, the calls at counts 0 and 1 return true and the call at 2
    // returns false; 0 means no limit. An id without a link also returns false.
    o.count = [this](const std::string& id) -> Result<bool> {
      std::lock_guard lock(mu);
      for (auto& [t, l] : links) {
        if (l.link.ID != id) continue;
        if (l.link.MaxDownloads > 0 && counted[id] >= l.link.MaxDownloads) return false;
        ++counted[id];
        return true;
      }
      return false;
    };
    if (!realIdentity)
      o.runAs = [this](int64_t uid, int64_t gid, const std::function<Status()>& work) -> Status {
        {
          // Held for the record alone: work runs without the lock, since it would deadlock if it
          // reached load or count. The ids are noted before the refusal below, so refused switches
          // are listed too.
          std::lock_guard lock(mu);
          switches.emplace_back(uid, gid);
        }
        if (runAsFails) return fail("this thread is retired: its identity could not be restored");
        return work();
      };
    shares = std::make_unique<gateway::sharepage::Shares>(std::move(o));
  }
  ~ShareFixture() { std::filesystem::remove_all(root); }

  // A link to path (relative to the storage; "" is the whole storage).
  share::Link& addLink(const std::string& token, const std::string& path, const std::string& kind = "download") {
    // Adds the record only; the file or folder at path has to be made separately, for example with
    // write(). The first link gets an id starting "link0-", the second "link1-".
    std::lock_guard lock(mu);
    gateway::sharepage::LoadedLink l;
    l.link.ID = "link" + std::to_string(links.size()) + "-0000-0000-0000-000000000000";
    l.link.Kind = kind;
    l.link.Path = path;
    l.link.Enabled = true;
    l.acct.Username = "alice";
    l.acct.UID = 1000;
    l.acct.GID = 1000;
    l.acct.Storage = storage.string();
    // The comma runs the store first, then yields the link inside the map. Map entries do not move
    // when others are added, so a test can keep the reference and alter limits later.
    return links[token] = l, links[token].link;
  }

  // Makes missing parent folders and replaces an existing file. The path must be relative, as
  // joining an absolute one would drop the storage prefix.
  void write(const std::string& rel, const std::string& data) {
    auto p = storage / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // Gives 0 for a link not downloaded yet and throws for a token that was not added.
  uint64_t downloads(const std::string& token) {
    std::lock_guard lock(mu);
    return counted[links.at(token).link.ID];
  }

  struct Answer {
    int code = 0;
    gateway::http::Headers headers;
    std::string body;
    bool aborted = false;
  };

  Answer serve(const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    gateway::http::Request r;
    r.method = method;
    r.target = target;
    // The target "/s/a%20b?x=1" gives rawPath "/s/a%20b", path "/s/a b" and rawQuery "x=1".
    // Without a "?" the whole target is the path.
    size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    // A malformed escape leaves the raw text as the path, so the request still reaches the
    // handler.
    r.path = gateway::http::percentDecode(r.rawPath).value_or(r.rawPath);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.remoteAddr = "192.0.2.10:40000";
    r.headers.set("Host", "files.example.test");
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = support::bodyFrom(body);
    gateway::http::ResponseRecorder w;
    w.head = method == "HEAD";
    shares->ServeHTTP(w, r);
    // A handler that returned without setting a status is answered as 200, so code is not 0 in the
    // result.
    if (w.code == 0) w.writeHeader(200);
    return Answer{.code = w.code, .headers = w.sent, .body = w.body, .aborted = w.aborted};
  }
};

}  // namespace pelmora::testsupport
