// The S3 handler over a real temporary folder, for unit tests: a stand-in
// access store and event log, the identity switch of RunAs answered in
// memory (the file work runs with the test's own rights, on the calling
// thread as in the daemon), requests signed and served through ServeHTTP,
// answers recorded in memory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/secret/base64.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/s3/service.h"
#include "internal/gateway/s3/sigv4.h"
#include "internal/identity/runas_internal.h"
#include "support/clients/s3_sign.h"
#include "support/gateway/request_body.h"

namespace pelmora::support {

namespace s3handler {

inline const std::string kKey = "bob-s3";
inline const std::string kSecret = "s3cr3t";

inline thread_local long fakeUid = 0, fakeGid = 0;
inline long fakeIds(long call, long id) {
  long& cur = call == SYS_setfsuid ? fakeUid : fakeGid;
  const long prev = cur;
  if (id != -1) cur = id;
  return prev;
}

}  // namespace s3handler

// One access, found by its key; `broken` makes the look-up fail as a
// database that does not answer.
class S3FakeAccesses : public gateway::s3::AccessStore {
 public:
  std::optional<gateway::s3::S3Access> access;
  bool broken = false;
  std::vector<std::string> failures;
  std::mutex mu;

  Result<std::optional<gateway::s3::S3Access>> find(std::string_view key) override {
    if (broken) return fail("dial tcp 127.0.0.1:3306: connection refused");
    if (!access || key != access->session.Login) return std::optional<gateway::s3::S3Access>();
    return access;
  }
  void logFailure(std::string_view remote) override {
    std::lock_guard l(mu);
    failures.emplace_back(remote);
  }
};

class S3Events : public gateway::EventLog {
 public:
  std::vector<activity::Event> logged;
  std::mutex mu;
  void Log(activity::Event e) override {
    std::lock_guard l(mu);
    logged.push_back(std::move(e));
  }
  void LogOnce(std::string_view, std::chrono::nanoseconds, activity::Event e) override { Log(std::move(e)); }
  std::vector<activity::Event> of(std::string_view action) {
    std::lock_guard l(mu);
    std::vector<activity::Event> out;
    for (const auto& e : logged)
      if (e.Action == action) out.push_back(e);
    return out;
  }
};

struct S3Answer {
  int status = 0;
  gateway::http::Headers headers;
  std::string body;
  // The text of the first element of that name ("<none>" when there is none).
  std::string tag(const std::string& name) const {
    const size_t i = body.find("<" + name + ">");
    if (i == std::string::npos) return "<none>";
    const size_t from = i + name.size() + 2;
    return body.substr(from, body.find("</" + name + ">", from) - from);
  }
  std::string code() const { return body.find("<Code>") == std::string::npos ? "" : tag("Code"); }
  std::string message() const { return body.find("<Message>") == std::string::npos ? "" : tag("Message"); }
};

inline std::string md5Raw(std::string_view s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
inline std::string md5Hex(std::string_view s) { return gateway::s3::lowerHex(md5Raw(s)); }
inline std::string md5B64(std::string_view s) { return secret::EncodeStdBase64(md5Raw(s)); }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The handler over <temporary folder>/storage as the access folder of
// "bob" (uid and gid 1000), at a fixed time.
class S3HandlerFixture : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelmora-s3-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(storage());
    accesses_ = std::make_shared<S3FakeAccesses>();
    events_ = std::make_shared<S3Events>();
    gateway::Session s{.Login = s3handler::kKey,
                       .Username = "bob",
                       .UID = 1000,
                       .GID = 1000,
                       .Storage = storage().string(),
                       .Folder = "",
                       .Dir = storage().string()};
    accesses_->access = gateway::s3::S3Access{.session = s, .enabled = true, .secret = s3handler::kSecret};
    handler_ = std::make_unique<gateway::s3::S3>(
        gateway::s3::S3Options{.accesses = accesses_,
                               .events = events_,
                               .mounted = [this](const std::string&) { return mounted_; },
                               .now = [] { return *gateway::s3::parseAmzDate("20240301T120000Z"); }});
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path storage() const { return dir_ / "storage"; }

  // A request for the target with its query split off and its path decoded.
  static gateway::http::Request request(const std::string& method, const std::string& target) {
    gateway::http::Request r;
    r.method = method;
    r.target = target;
    const size_t qm = target.find('?');
    r.rawPath = target.substr(0, qm);
    r.rawQuery = qm == std::string::npos ? "" : target.substr(qm + 1);
    r.path = *gateway::http::percentDecode(r.rawPath);
    r.remoteAddr = "192.0.2.7:5000";
    return r;
  }

  // Serves r with the body handed out at most `step` bytes at a time.
  S3Answer serve(gateway::http::Request& r, std::string data, int64_t contentLength, size_t step) {
    r.contentLength = contentLength;
    r.body = support::bodyFrom(std::move(data), step);
    gateway::http::ResponseRecorder w;
    w.head = r.method == "HEAD";
    const identity::detail::FsIdCall before = identity::detail::fsIdCall;
    identity::detail::fsIdCall = ids_;
    handler_->ServeHTTP(w, r);
    identity::detail::fsIdCall = before;
    return S3Answer{w.code, w.sent, w.body};
  }

  std::filesystem::path dir_;
  std::shared_ptr<S3FakeAccesses> accesses_;
  std::shared_ptr<S3Events> events_;
  std::unique_ptr<gateway::s3::S3> handler_;
  bool mounted_ = true;
  // What RunAs's system calls meet while a request is served.
  identity::detail::FsIdCall ids_ = s3handler::fakeIds;
};

}  // namespace pelmora::support
