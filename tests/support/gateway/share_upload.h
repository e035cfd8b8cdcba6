// Link uploads under test: multipart bodies as browsers and curl build
// them, and a db fixture whose link rows live in the suite's MariaDB while
// the files go to a temporary storage folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/sharepage/shares.h"
#include "internal/share/link.h"
#include "support/gateway/sharepage_fixture.h"
#include "support/db/testdb_accounts.h"
#include "support/gateway/request_body.h"

namespace pelmora::testsupport {

struct FormFile {
  std::string field = "files";
  std::optional<std::string> fileName;  // none: a plain field
  std::string content;
};

inline constexpr const char* UploadBoundary = "----pelmoraTestBoundaryQz7";

inline std::string multipartBody(const std::vector<FormFile>& parts, const std::string& boundary = UploadBoundary) {
  std::string out;
  for (const FormFile& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.fileName) {
      std::string quoted;
      for (char c : *p.fileName) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      out += "; filename=\"" + quoted + "\"\r\nContent-Type: application/octet-stream";
    }
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// The files of a folder (names only, the reserved ones included).
inline std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The link rows and the account ("nobody", a system user every host has)
// are real rows; the handler runs file work as the caller.
class ShareUploadDbTest : public quota::AccountsDbTest {
 protected:
  void SetUp() override {
    AccountsDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    run("DELETE FROM shares");
    addAccount("nobody", addPackage("p", 100));
    accountID = rows("SELECT id FROM accounts WHERE username = 'nobody'").rows.at(0).str(0);
    char tmpl[] = "/tmp/pelmora-upload-XXXXXX";
    root = ::mkdtemp(tmpl);
    storage = root / "nobody" / "storage";
    std::filesystem::create_directories(storage);
  }
  void TearDown() override {
    shares.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
    AccountsDbTest::TearDown();
  }

  // An upload link to path with the given limits and counters; returns its
  // token.
  std::string addUploadLink(const std::string& path, const std::string& extraCols = "",
                            const std::string& extraValues = "") {
    const std::string id = db::NewID();
    const std::string token = "UpT0ken" + id.substr(0, 8) + "xxxxxxxxxxxxxxxx";
    auto r = handle().exec("INSERT INTO shares (id, account_id, kind, path, token_hash, token_enc" + extraCols +
                               ") VALUES (?, ?, 'upload', ?, ?, 'x'" + extraValues + ")",
                           {id, accountID, path, share::TokenHash(token)});
    EXPECT_TRUE(r) << r.error().message();
    ids[token] = id;
    std::filesystem::create_directories(storage / path);
    return token;
  }

  gateway::sharepage::Shares& handler(const std::string& antivirusSocket = "") {
    if (shares) return *shares;
    gateway::sharepage::SharesOptions o;
    o.db = handle();
    o.key = ShareFixture::Key;
    o.events = events;
    o.homeRoot = root.string();
    o.antivirusSocket = antivirusSocket;
    o.now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    // The real loader (the storage of the temporary home root), then the
    // test's hook; the caller's identity for the file work.
    o.load = [this](std::string_view t) -> Result<std::optional<gateway::sharepage::LoadedLink>> {
      auto l = shares->load(t);
      if (afterLoad) afterLoad();
      return l;
    };
    o.runAs = [](int64_t, int64_t, const std::function<Status()>& work) { return work(); };
    o.pacing = pacing;
    shares = std::make_unique<gateway::sharepage::Shares>(std::move(o));
    return *shares;
  }

  struct Counters {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  Counters counters(const std::string& token) {
    auto r = rows("SELECT files_count, bytes_total FROM shares WHERE id = '" + ids.at(token) + "'");
    return Counters{r.rows.at(0).u64(0).value_or(99999), r.rows.at(0).u64(1).value_or(99999)};
  }

  // A POST of the parts as the upload page's script (json) or a plain form
  // sends it.
  ShareFixture::Answer post(const std::string& token, const std::string& body, bool json = true,
                            const std::string& contentType = std::string("multipart/form-data; boundary=") +
                                                             UploadBoundary) {
    gateway::http::Request r;
    r.method = "POST";
    r.target = r.path = r.rawPath = "/s/" + token + "/put";
    r.remoteAddr = "192.0.2.10:40000";
    r.headers.set("Host", "files.example.test");
    r.headers.set("Origin", "https://files.example.test");
    r.headers.set("Content-Type", contentType);
    if (json) r.headers.set("X-Requested-With", "pelmora-share");
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = support::bodyFrom(body);
    gateway::http::ResponseRecorder w;
    handler().ServeHTTP(w, r);
    return ShareFixture::Answer{.code = w.code, .headers = w.sent, .body = w.body, .aborted = w.aborted};
  }

  // The account's inbox rows of one type.
  std::vector<std::string> inbox(const std::string& type) {
    auto r = rows("SELECT params FROM notifications WHERE panel = 'user' AND username = 'nobody' AND type = '" +
                  type + "' ORDER BY created_at");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.str(0));
    return out;
  }

  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu);
    clock += d;
  }

  std::string accountID;
  std::filesystem::path root, storage;
  std::map<std::string, std::string> ids;  // link id by token
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  std::mutex clockMu;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();
  std::unique_ptr<gateway::sharepage::Shares> shares;
  // The clock of the links' own limiters; empty: the real one.
  gateway::Pacing pacing;
  // Runs after each load: what changes while a request is under way.
  std::function<void()> afterLoad;
};

}  // namespace pelmora::testsupport
