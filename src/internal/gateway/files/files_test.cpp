/*
 * Exercises the explorer's service in process and checks what a client sees, what is left on disk
 * and which events are recorded. Two tests call validPath and failWith directly; the others send a
 * request through a fixture that supplies accounts, clock, storage and identity switch. Many
 * bodies are compared byte for byte, so field order, escaping and the closing newline are part of
 * the contract. Tests that need several requests on one service, or changed options, build their
 * own Files from the fixture's options.
 */
#include "internal/gateway/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsaccess/errors.h"
#include "internal/gateway/files/answers.h"
#include "internal/gateway/http/proxy.h"
#include "internal/trash/trash.h"
#include "support/gateway/files_fixture.h"
#include "support/gateway/planted_trash.h"
#include "support/peak_memory.h"
#include "support/slow_reader.h"

namespace pelmora::gateway::files {
namespace {

namespace fs = std::filesystem;
using support::FilesFixture;
using support::FilesRequest;

// The last argument turns parse exceptions off: a body that is not JSON gives a discarded value
// here instead of throwing.
nlohmann::json parsed(const http::ResponseRecorder& w) { return nlohmann::json::parse(w.body, nullptr, false); }

// The limit counts the leading slash: 4095 letters make a path of 4096 bytes and pass, one more is
// refused. Steps above the root stay at the root, so "/a/../../b" drops a, cannot climb further,
// and ends as "/b". The NUL case gives its length, since building a string from the bare literal
// would stop at the NUL. "/docs/.pelmorax" passes, as a reserved name needs more than the shared
// beginning.
TEST(FilesPaths, ValidPath) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), std::nullopt},
      {"../..", "/"},
      {"/", "/"},
      {"docs//a/./b/", "/docs/a/b"},
      {"/a/../../b", "/b"},
      {".pelmora-trash", std::nullopt},
      {"/docs/.pelmora-trash/x", std::nullopt},
      {"/docs/x/.pelmora-tmp-1", std::nullopt},
      {"/docs/.pelmora-trash/../x", "/docs/x"},  // cleaned first: no reserved element is left
      {"/docs/.pelmorax", "/docs/.pelmorax"},
  };
  // Only the first 40 bytes are printed, so a failure of a 4096-byte case stays readable.
  for (const Case& c : cases) EXPECT_EQ(validPath(c.in), c.want) << "[" << c.in.substr(0, 40) << "]";
}

// Each branch of codeOf has a row. ENOSPC and EDQUOT both count as quota, and EACCES and EPERM
// both as forbidden. The last two rows reach Internal by different ways: EIO carries an errno that
// the switch does not name, and the plain error was built without one.
TEST(FilesAnswers, FailWithMapsTheErrno) {
  struct Case {
    Error err;
    int status;
    std::string code;
  } cases[] = {
      {fsaccess::sysError("open", "a", ENOENT), 404, "not_found"},
      {fsaccess::sysError("mkdir", "a", EEXIST), 409, "exists"},
      {fsaccess::sysError("write", "a", ENOSPC), 507, "quota"},
      {fsaccess::sysError("write", "a", EDQUOT), 507, "quota"},
      {fsaccess::sysError("open", "a", EACCES), 403, "forbidden"},
      {fsaccess::sysError("open", "a", EPERM), 403, "forbidden"},
      {Error(fsaccess::ErrReadOnly), 403, "forbidden"},
      {fsaccess::sysError("open", "a/b", ENOTDIR), 400, "not_a_directory"},
      {fsaccess::sysError("open", "a", ENAMETOOLONG), 400, "bad_path"},
      {Error("open out/x: path escapes from parent", fsaccess::ErrEscapes), 404, "not_found"},
      {fsaccess::sysError("open", "a", EIO), 500, "internal"},
      {Error("something else"), 500, "internal"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    failWith(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.err.message();
    // failWithCode names success first, yet error comes first in the body that is written. Clients
    // see this order and a newline at the end.
    EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.err.message();
  }
}

// The rows stop at successive steps. The first five fail at the cookie or its token, "nobody" at
// the account row, and "nouser" after authenticate. The admin cookie holds a good token, but
// without the space header cookieName asks for pelmora_files, so that token is never looked at.
TEST(Files, RefusalsCarryTheSecurityHeaders) {
  FilesFixture f;
  const std::string expired = session::Mint(support::kFilesKey, "acme1", support::kFilesNow - std::chrono::hours(1));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  } cases[] = {
      {"no cookie", {}, 401, "unauthorized"},
      {"bad token", {{"Cookie", "pelmora_files=v1.x.y.z"}}, 401, "unauthorized"},
      {"expired", {{"Cookie", "pelmora_files=" + expired}}, 401, "unauthorized"},
      {"other key", {{"Cookie", "pelmora_files=" + session::Mint(std::string(32, 'o'), "acme1", support::kFilesNow)}},
       401, "unauthorized"},
      {"admin cookie without the admin space", {{"Cookie", "pelmora_admin_files=" + f.token()}}, 401, "unauthorized"},
      {"unknown account", {{"Cookie", f.cookie("nobody")}}, 401, "unauthorized"},
      {"no linux user", {{"Cookie", f.cookie("nouser")}}, 401, "unauthorized"},
  };
  // With an enabled row, this account gets through authenticate, so its 401 can only come from the
  // Linux user lookup in ServeHTTP.
  f.accounts["nouser"] = {.uid = 5000, .state = "enable"};
  for (const Case& c : cases) {
    auto w = f.serve(FilesRequest{.route = "list?path=/", .headers = c.headers});
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.name;
    EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.sent.get("Content-Security-Policy"), "sandbox; default-src 'none'") << c.name;
    // ServeHTTP sets just the two headers above before it authenticates; no-store comes along with
    // the JSON answer.
    EXPECT_EQ(w.sent.get("Cache-Control"), "no-store") << c.name;
  }
}

// The three values cover a header left out, another client's value, and the right value with a
// space after it. The comparison is exact, so the last is refused too.
TEST(Files, AChangeWithoutTheHeaderIsRefusedBeforeTheDatabase) {
  FilesFixture f;
  for (std::string value : {"", "XMLHttpRequest", "pelmora-explorer "}) {
    FilesRequest q{.method = "POST", .route = "mkdir", .body = R"({"path":"/x"})"};
    q.headers = {{"Cookie", f.cookie()}};
    // An empty value sends no header at all, rather than a header without content.
    if (!value.empty()) q.headers.push_back({"X-Requested-With", value});
    auto w = f.serve(q);
    EXPECT_EQ(w.code, 403) << value;
    EXPECT_EQ(w.body, "{\"error\":\"csrf\",\"success\":false}\n");
  }
  // The counter covers all three requests. A single read would mean that authenticate had moved
  // readAccount ahead of the header check.
  EXPECT_EQ(f.accountReads, 0);
  EXPECT_FALSE(fs::exists(f.storage() / "x"));
}

// Each condition must give one and the same answer on six routes, reading and changing, because it
// is settled before a route's handler does its work. A route that answered for itself, say 404 for
// the missing "/a", would show up here.
TEST(Files, TheAccountDecidesBeforeAnyFileWork) {
  struct Case {
    std::string name;
    std::function<void(FilesFixture&)> set;
    int status;
    std::string code;
  } cases[] = {
      // Guards the fault of a failed read answering like a signed-out visitor.
      {"failed read", [](FilesFixture& f) { f.accountFails = true; }, 500, "internal"},
      {"disabled", [](FilesFixture& f) { f.accounts["acme1"].state = "disable"; }, 401, "unauthorized"},
      {"locked vault", [](FilesFixture& f) { f.accounts["acme1"].encrypted = true; }, 423, "locked"},
      {"identity refused", [](FilesFixture& f) { f.runAsFails = true; }, 500, "internal"},
      {"no storage", [](FilesFixture& f) { fs::remove_all(f.storage()); }, 503, "storage_unavailable"},
  };
  for (const Case& c : cases) {
    for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "list?path=/"}, {"GET", "download?path=/a"}, {"PUT", "upload?path=/a"},
             {"POST", "mkdir"}, {"GET", "trash"}, {"POST", "trash/empty"}}) {
      // A new fixture for each route, since the setups remove folders or flip flags, and a request
      // that got through by mistake would change what the next one finds.
      FilesFixture f;
      c.set(f);
      // The same body goes with each route, also those that take none; the refusal has to come
      // before its content matters.
      auto w = f.serve(f.as(method, route, R"({"path":"/d"})"));
      EXPECT_EQ(w.code, c.status) << c.name << " " << route;
      EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.name << " " << route;
    }
  }
  // The counterpart of the "locked vault" row: the same encrypted account, now with its vault
  // mounted, is served. Without it, a service that refused each encrypted account would pass the
  // table above.
  FilesFixture open;
  open.accounts["acme1"].encrypted = true;
  open.mounted = true;
  EXPECT_EQ(open.serve(open.as("GET", "list?path=/")).code, 200) << "a mounted vault is served";
}

// The route runs through the account-request path: the switch is asked for
// the account's uid and its Linux user's group; a locked vault never reaches
// it; a storage swapped for a link leading out is unavailable; a failed
// switch is the explorer's internal error and ends the connection. Nothing
// reaches the folder outside, and no refused request is recorded.
TEST(Files, TheRouteRunsThroughTheRequestPath) {
  // The field switched tells refusals made before the identity switch from those made after it.
  // The vault is checked in ServeHTTP before serveInSpace, so a locked account never asks for a
  // switch. A storage that leads out is found only once the switch has been asked for.
  struct Case {
    std::string name;
    std::function<void(FilesFixture&)> set;
    int status;
    std::string code;
    bool switched;  // the identity switch was asked
    bool closes;    // "Connection: close"
  } cases[] = {
      {"served", [](FilesFixture&) {}, 200, "", true, false},
      {"locked vault", [](FilesFixture& f) { f.accounts["acme1"].encrypted = true; }, 423, "locked", false, false},
      {"storage leads out",
       [](FilesFixture& f) {
         fs::remove_all(f.storage());
         // The folder outside holds its own a.txt with other content, so a storage opened through
         // the link would have something to serve and something to damage.
         fs::create_directory_symlink(f.home.at("outside"), f.storage());
       },
       503, "storage_unavailable", true, false},
      {"switch fails", [](FilesFixture& f) { f.runAsFails = true; }, 500, "internal", true, true},
  };
  for (const Case& c : cases) {
    for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{{"GET", "list?path=/"},
                                                                                 {"GET", "download?path=/a.txt"},
                                                                                 {"PUT", "upload?path=/new.txt"},
                                                                                 {"POST", "mkdir"}}) {
      SCOPED_TRACE(c.name + " " + route);
      FilesFixture f;
      f.home.put("acme1/storage/a.txt", "inside");
      f.home.put("outside/a.txt", "outside");
      c.set(f);
      std::vector<std::pair<int64_t, int64_t>> asked;
      auto o = f.options();
      // The capture copies the fixture's switch before the assignment replaces it, so the wrapper
      // records the ids and then calls the old function, not itself. It has to be in place before
      // Files is built, because Files keeps its own options.
      o.runAs = [&asked, inner = o.runAs](int64_t uid, int64_t gid, const std::function<Status()>& work) {
        asked.emplace_back(uid, gid);
        return inner(uid, gid, work);
      };
      auto files = std::make_shared<Files>(std::move(o));
      // Standard error is captured around this one request, so the text checked below comes from
      // serving it and not from the setup.
      testing::internal::CaptureStderr();
      auto w = f.serve([files](http::ResponseWriter& rw, http::Request& r) { files->ServeHTTP(rw, r); },
                       f.as(method, route, R"({"path":"/made"})"));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w.code, c.status);
      if (!c.code.empty()) {
        EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n");
      }
      EXPECT_EQ(w.sent.get("Connection") == "close", c.closes);
      if (c.switched) {
        // 4242 is the uid of the account row and 4243 the group of the Linux user. authenticate
        // leaves the group at 0, so a lost assignment in ServeHTTP would show here as {4242, 0}.
        // One pair also means the switch is asked for once in a request.
        EXPECT_EQ(asked, (std::vector<std::pair<int64_t, int64_t>>{{4242, 4243}}));
      } else {
        EXPECT_TRUE(asked.empty());
      }
      // Only the failed switch is the daemon's fault, and it says so.
      EXPECT_EQ(err.find("files acme1: refusing") != std::string::npos, c.closes) << err;
      EXPECT_EQ(f.home.read("outside/a.txt"), "outside");
      EXPECT_FALSE(fs::exists(f.home.at("outside/new.txt")));
      EXPECT_FALSE(fs::exists(f.home.at("outside/made")));
      // Served requests are left out, since a download or an upload rightly records an event.
      if (c.status != 200) {
        EXPECT_TRUE(f.events->events().empty());
      }
    }
  }
}

// The space header and the real address count only with the proxy key.
TEST(Files, TheCookieAndAddressFollowTheProxyKey) {
  // With the wrong key the space header is dropped, so the request counts as one from the customer
  // space: the admin cookie is then ignored and gives 401, while the customer cookie gives 200
  // under the login "explorer". The address follows the same rule: X-Real-IP is always sent, but
  // shows up in the event only with the right key.
  struct Case {
    std::string name;
    std::string proxyKey;  // sent in X-Pelmora-Proxy
    bool adminSpace;
    std::string cookieName;
    int status;
    std::string login, ip;
  } cases[] = {
      {"customer, right key", "right-key", false, "pelmora_files", 200, "explorer", "203.0.113.5"},
      {"admin, right key", "right-key", true, "pelmora_admin_files", 200, "admin-explorer", "203.0.113.5"},
      {"admin, right key, customer cookie", "right-key", true, "pelmora_files", 401, "", ""},
      {"admin, wrong key, admin cookie", "wrong-key", true, "pelmora_admin_files", 401, "", ""},
      {"admin, wrong key, customer cookie", "wrong-key", true, "pelmora_files", 200, "explorer", "198.51.100.7"},
      {"no key, customer cookie", "", false, "pelmora_files", 200, "explorer", "198.51.100.7"},
  };
  for (const Case& c : cases) {
    FilesFixture f;
    f.home.put("acme1/storage/a.txt", "hello");
    auto files = std::make_shared<Files>(f.options());
    // The service takes the space header as it finds it. The key is checked in this wrapper, so
    // these cases must go through it and not straight to ServeHTTP.
    http::Handler h = http::FromNginx(
        [files](http::ResponseWriter& w, http::Request& r) { files->ServeHTTP(w, r); }, [] { return "right-key"; });
    FilesRequest q{.route = "download?path=/a.txt"};
    // An unrelated cookie comes first, and a bad one of the same name comes last. A 200 therefore
    // shows that names are matched in full and that the first of two equal names is used.
    q.headers = {{"Cookie", "other=1; " + c.cookieName + "=" + f.token() + "; " + c.cookieName + "=v1.bad"},
                 {"X-Real-IP", "203.0.113.5"}};
    if (!c.proxyKey.empty()) q.headers.push_back({"X-Pelmora-Proxy", c.proxyKey});
    if (c.adminSpace) q.headers.push_back({"X-Pelmora-Space", "admin"});
    auto w = f.serve(h, q);
    EXPECT_EQ(w.code, c.status) << c.name;
    auto ev = f.events->events();
    if (c.status != 200) {
      EXPECT_TRUE(ev.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(w.body, "hello") << c.name;
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].Login, c.login) << c.name;
    EXPECT_EQ(ev[0].IP, c.ip) << c.name;
    EXPECT_EQ(ev[0].Source, "panel");
    EXPECT_EQ(ev[0].Action, "download");
    // The count is that of the body's bytes, 5 for "hello".
    EXPECT_EQ(ev[0].Bytes, 5);
  }
}

// The path "../.." cleans to "/", which the answer gives back as its path. The folder comes before
// the files although its name sorts last. The trash, the temporary file and the link that leads
// out are missing from the entries.
TEST(Files, AListingIsWrittenByteForByte) {
  FilesFixture f;
  f.home.put("acme1/storage/b<i>&\xff.txt", "12345");
  f.home.put("acme1/storage/A.txt", "1");
  fs::create_directories(f.storage() / "zdir");
  fs::create_directories(f.storage() / ".pelmora-trash");
  f.home.put("acme1/storage/.pelmora-tmp-x", "hidden");
  fs::create_symlink("/etc", f.storage() / "out");  // leads out: not listed
  for (auto name : {"b<i>&\xff.txt", "A.txt", "zdir"}) {
    // Fixed times make the exact comparison possible. They are set after the files and folders are
    // made, because writing a file or adding to a folder would renew its time.
    struct timespec ts[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.storage() / name).c_str(), ts, 0), 0);
  }
  struct stat st {};
  // A folder's own size depends on the file system under the test, so it is read here rather than
  // written into the expected text.
  ASSERT_EQ(::stat((f.storage() / "zdir").c_str(), &st), 0);
  auto w = f.serve(f.as("GET", "list?path=../.."));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"entries\":[{\"name\":\"zdir\",\"dir\":true,\"size\":" + std::to_string(st.st_size) +
                        ",\"mtime\":1700000000},"
                        "{\"name\":\"A.txt\",\"dir\":false,\"size\":1,\"mtime\":1700000000},"
                        "{\"name\":\"b\\u003ci\\u003e\\u0026\\ufffd.txt\",\"dir\":false,\"size\":5,"
                        "\"mtime\":1700000000}],"
                        "\"path\":\"/\",\"success\":true}\n");

  // An empty folder must give an empty array, so a client can loop over entries without a special
  // case.
  fs::create_directories(f.storage() / "empty");
  EXPECT_EQ(f.serve(f.as("GET", "list?path=/empty")).body, "{\"entries\":[],\"path\":\"/empty\",\"success\":true}\n");
  // A missing path parameter and a reserved name both count as a bad path. An unknown route
  // answers the same 404 as a missing folder.
  struct Case {
    std::string route;
    int status;
    std::string code;
  } refusals[] = {
      {"list", 400, "bad_path"},
      {"list?path=/.pelmora-trash", 400, "bad_path"},
      {"list?path=/A.txt", 400, "not_a_directory"},
      {"list?path=/none", 404, "not_found"},
      {"nothing", 404, "not_found"},
  };
  for (const Case& c : refusals) {
    auto r = f.serve(f.as("GET", c.route));
    EXPECT_EQ(r.code, c.status) << c.route;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.route;
  }
  EXPECT_EQ(f.serve(f.as("POST", "list?path=/")).code, 404) << "a route answers its own method only";
}

// An event is recorded for a download that starts at byte 0, whole or partial, and for HEAD with 0
// bytes. A later range is taken as the continuation of one already counted, so a resumed download
// appears once.
TEST(Files, DownloadsServeRangesAndRecordOnlyFromTheStart) {
  FilesFixture f;
  f.home.put("acme1/storage/docs/r é.bin", std::string(200, 'x'));
  // Opening a pipe for reading normally waits until somebody writes to it. Nobody does here, so a
  // download that opened it plainly would hang instead of answering 404.
  ASSERT_EQ(::mkfifo((f.storage() / "pipe").c_str(), 0644), 0);
  auto q = f.as("GET", "download?path=/docs/r%20%C3%A9.bin");
  auto w = f.serve(q);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body.size(), 200u);
  // The name is percent-encoded UTF-8: the space becomes %20 and the accented letter its two
  // bytes, C3 and A9.
  EXPECT_EQ(w.sent.get("Content-Disposition"), "attachment; filename*=UTF-8''r%20%C3%A9.bin");
  EXPECT_EQ(w.sent.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  EXPECT_FALSE(w.sent.has("ETag"));
  EXPECT_TRUE(w.sent.has("Last-Modified"));

  q.headers.push_back({"Range", "bytes=100-"});
  EXPECT_EQ(f.serve(q).code, 206);
  // The Range header is replaced, not added, so the request carries one range. The bounds are
  // inclusive: 0-99 is 100 bytes.
  q.headers.back().second = "bytes=0-99";
  auto first = f.serve(q);
  EXPECT_EQ(first.code, 206);
  EXPECT_EQ(first.body.size(), 100u);
  auto head = f.as("HEAD", "download?path=/docs/r%20%C3%A9.bin");
  EXPECT_EQ(f.serve(head).code, 200);

  auto ev = f.events->events();
  // The three are the whole file, the range 0-99 and the HEAD request, in the order they were
  // sent.
  ASSERT_EQ(ev.size(), 3u) << "the range from 100 on records nothing";
  EXPECT_EQ(ev[0].Bytes, 200);
  EXPECT_EQ(ev[0].Path, "/docs/r é.bin");
  EXPECT_EQ(ev[1].Bytes, 100);
  EXPECT_EQ(ev[2].Bytes, 0) << "HEAD";

  // A pipe, a folder, the root and a missing name share one answer, so a download does not reveal
  // which of them was met.
  for (std::string path : {"/pipe", "/docs", "/", "/none"}) {
    auto r = f.serve(f.as("GET", "download?path=" + path));
    EXPECT_EQ(r.code, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"not_found\",\"success\":false}\n") << path;
  }

  // A range outside the file is refused in the explorer's JSON form (it
  // was plain text), with the size, and records nothing.
  f.home.put("acme1/storage/empty", "");
  // The first range starts beyond the 200 bytes. In an empty file not even byte 0 exists, so
  // "bytes=0-" is outside as well, although the same header is fine for any other file.
  for (auto [path, range] : std::vector<std::pair<std::string, std::string>>{{"/docs/r%20%C3%A9.bin", "bytes=500-"},
                                                                             {"/empty", "bytes=0-"}}) {
    auto r =
        f.serve(FilesRequest{.route = "download?path=" + path, .headers = {{"Cookie", f.cookie()}, {"Range", range}}});
    EXPECT_EQ(r.code, 416) << path;
    EXPECT_EQ(r.body, "{\"error\":\"range_not_satisfiable\",\"success\":false}\n") << path;
    EXPECT_EQ(r.sent.get("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.sent.get("Content-Range"), path == "/empty" ? "bytes */0" : "bytes */200");
    // A refused range must not keep the attachment header, or a browser would save the error text
    // under the file's name.
    EXPECT_FALSE(r.sent.has("Content-Disposition"));
  }
  EXPECT_EQ(f.events->events().size(), 3u) << "a refused range is no download";
}

// The folders /a and /a/b do not exist beforehand; the upload makes them on its way. Their mode
// 0755 and the file's 0644 are checked, as both are created by the service.
TEST(Files, UploadsStreamAndRespectOverwrite) {
  FilesFixture f;
  const std::string big(300000, 'b');
  auto w = f.serve(f.as("PUT", "upload?path=/a/b/c.txt", big));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"size\":300000,\"success\":true}\n");
  EXPECT_EQ(f.home.read("acme1/storage/a/b/c.txt"), big);
  struct stat st {};
  ASSERT_EQ(::stat((f.storage() / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((f.storage() / "a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(f.serve(f.as("PUT", "upload?path=/a/b/c.txt&overwrite=true", "two")).code, 200);
  EXPECT_EQ(f.home.read("acme1/storage/a/b/c.txt"), "two");
  struct Case {
    std::string route;
    std::string body;
    // The number of body bytes after which the request breaks off; size_t(-1) is larger than any
    // body here and so lets it through whole. In the cut case 4 of 10 bytes arrive.
    size_t cut;
    int status;
    std::string code;
  } cases[] = {
      {"upload?path=/a/b/c.txt&overwrite=false", "three", size_t(-1), 409, "exists"},
      {"upload?path=/a/b", "x", size_t(-1), 409, "exists"},
      {"upload?path=/", "x", size_t(-1), 400, "bad_path"},
      {"upload?path=/.pelmora-trash/x", "x", size_t(-1), 400, "bad_path"},
      {"upload?path=/cut.txt", "0123456789", 4, 400, "incomplete"},
      {"upload?path=/a/b/c.txt/d", "x", size_t(-1), 400, "not_a_directory"},  // through a file: ENOTDIR
  };
  for (const Case& c : cases) {
    auto q = f.as("PUT", c.route, c.body);
    q.cutAfter = c.cut;
    auto r = f.serve(q);
    EXPECT_EQ(r.code, c.status) << c.route;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.route;
  }
  // The refusal with overwrite=false must leave the old content in place, and so must the attempt
  // to go through this file as if it were a folder.
  EXPECT_EQ(f.home.read("acme1/storage/a/b/c.txt"), "two");
  EXPECT_FALSE(fs::exists(f.storage() / "cut.txt")) << "never half a file under the name";
  auto ev = f.events->events();
  // One event for the first upload and one for the overwrite; the six refused uploads add none.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Action, "upload");
  EXPECT_EQ(ev[0].Bytes, 300000);
}

// The changing routes run in one storage, so later steps build on earlier ones: /a becomes /ab,
// and f.txt is then moved out of it. The list of events at the end covers the whole sequence, so a
// new step here may have to be added there.
TEST(Files, MkdirRenameAndDelete) {
  FilesFixture f;
  auto post = [&](std::string route, std::string body) { return f.serve(f.as("POST", route, body)); };
  EXPECT_EQ(post("mkdir", R"({"path":"/a/b"})").body, "{\"success\":true}\n");
  EXPECT_TRUE(fs::is_directory(f.storage() / "a/b"));
  f.home.put("acme1/storage/a/f.txt", "f");
  f.home.put("acme1/storage/z.txt", "z");
  // The padded body is valid JSON, but its padding alone is 1048576 bytes, so with the keys around
  // it the size passes MaxBody and the whole is refused. The cut-off body and the number as path
  // get the same code: one fails in body, the other in textField.
  struct Case {
    std::string route, body;
    int status;
    std::string code;
  } refusals[] = {
      {"mkdir", R"({"path":"/a/b"})", 409, "exists"},
      {"mkdir", R"({"path":"/"})", 400, "bad_path"},
      {"mkdir", R"({"path":5})", 400, "bad_request"},
      {"mkdir", R"({"path":)", 400, "bad_request"},
      {"mkdir", "{\"path\":\"/x\",\"pad\":\"" + std::string(1 << 20, 'p') + "\"}", 400, "bad_request"},
      {"rename", R"({"from":"/a","to":"/a/b/c"})", 400, "into_itself"},
      {"rename", R"({"from":"/a","to":"/z.txt"})", 409, "exists"},
      {"rename", R"({"from":"/none","to":"/n2"})", 404, "not_found"},
      {"rename", R"({"from":"/","to":"/n2"})", 400, "bad_path"},
      {"delete", R"({"paths":[]})", 400, "bad_request"},
      {"delete", R"({"paths":"x"})", 400, "bad_request"},
  };
  for (const Case& c : refusals) {
    auto r = post(c.route, c.body);
    EXPECT_EQ(r.code, c.status) << c.route << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.route << " " << c.body.substr(0, 60);
  }
  std::string thousandOne = R"({"paths":[)";
  // 1001 paths, one more than MaxDeletePaths. None of them exists, and a missing path is no
  // failure for delete, so the 400 can come only from their number.
  for (int i = 0; i < 1001; ++i) thousandOne += std::string(i ? "," : "") + "\"/n" + std::to_string(i) + "\"";
  EXPECT_EQ(post("delete", thousandOne + "]}").code, 400);

  // "/ab" begins with the text "/a", so the test for a move into itself must compare whole path
  // elements. The text after the object also shows that only the first JSON value is read.
  EXPECT_EQ(post("rename", R"({"from":"/a","to":"/ab"} trailing ignored)").code, 200) << "/a to /ab is no move into itself";
  EXPECT_TRUE(fs::exists(f.storage() / "ab/f.txt"));
  EXPECT_EQ(post("rename", R"({"from":"/ab/f.txt","to":"/new/deep/g.txt"})").code, 200);
  EXPECT_EQ(f.home.read("acme1/storage/new/deep/g.txt"), "f");
  EXPECT_EQ(post("rename", R"({"from":"/z.txt","to":"z.txt"})").code, 200) << "equal paths: nothing happens";

  // The missing second path is no failure; all three are recorded.
  f.home.put("acme1/storage/one", "1");
  f.home.put("acme1/storage/three", "3");
  // "three" has no leading slash; it is cleaned to "/three" like a query path, and recorded in
  // that form.
  EXPECT_EQ(post("delete", R"({"paths":["/one","/two","three"]})").body, "{\"success\":true}\n");
  EXPECT_FALSE(fs::exists(f.storage() / "one"));
  EXPECT_FALSE(fs::exists(f.storage() / "three"));
  // A bad path stops the list; the paths before it stay moved.
  f.home.put("acme1/storage/four", "4");
  f.home.put("acme1/storage/five", "5");
  EXPECT_EQ(post("delete", R"({"paths":["/four","/.pelmora-trash","/five"]})").code, 400);
  EXPECT_FALSE(fs::exists(f.storage() / "four"));
  EXPECT_TRUE(fs::exists(f.storage() / "five"));

  std::vector<std::string> seen;
  for (const auto& e : f.events->events()) seen.push_back(e.Action + " " + e.Path);
  // The rename between equal paths is missing, since nothing happened. "/two" is there although it
  // did not exist, and "/four" although its request ended in 400: each path is recorded as it is
  // handled, not when the request succeeds.
  EXPECT_EQ(seen, (std::vector<std::string>{"mkdir /a/b", "rename /a \u2192 /ab",
                                            "rename /ab/f.txt \u2192 /new/deep/g.txt", "delete /one", "delete /two",
                                            "delete /three", "delete /four"}));
}

// Guards the check-then-create faults: of several creations of one name at
// once exactly one wins, and a file kept with overwrite=false is never
// replaced by a writer that passed the check at the same time.
TEST(Files, CreationsAtOnceHaveOneWinner) {
  FilesFixture f;
  // The threads share one service, as concurrent requests do in the daemon, so this also exercises
  // ServeHTTP being entered by several threads at once.
  auto files = std::make_shared<Files>(f.options());
  http::Handler h = [files](http::ResponseWriter& w, http::Request& r) { files->ServeHTTP(w, r); };
  for (int round = 0; round < 20; ++round) {
    const std::string n = std::to_string(round);
    // Each thread writes only the element with its own index, and the vectors are read after the
    // joins, so they need no lock.
    std::vector<int> mk(8), up(8);
    std::vector<std::thread> threads;
    // The index is captured by value: the loop changes i while the threads are already running.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        mk[i] = f.serve(h, f.as("POST", "mkdir", R"({"path":"/d)" + n + R"("})")).code;
        up[i] = f.serve(h, f.as("PUT", "upload?overwrite=false&path=/f" + n, "writer " + std::to_string(i))).code;
      });
    for (auto& t : threads) t.join();
    // One 200 and seven 409 add up to the eight threads, so any other status, such as a 500 from a
    // lost race, fails the round too.
    EXPECT_EQ(std::count(mk.begin(), mk.end(), 200), 1) << "mkdir, round " << round;
    EXPECT_EQ(std::count(mk.begin(), mk.end(), 409), 7) << "mkdir, round " << round;
    EXPECT_EQ(std::count(up.begin(), up.end(), 200), 1) << "upload, round " << round;
    EXPECT_EQ(std::count(up.begin(), up.end(), 409), 7) << "upload, round " << round;
    // The folder and the file may be won by different threads, so the winner is looked up among
    // the uploads. The content must be that writer's, which a loser that still wrote after its
    // check would break.
    const int winner = static_cast<int>(std::find(up.begin(), up.end(), 200) - up.begin());
    EXPECT_EQ(f.home.read("acme1/storage/f" + n), "writer " + std::to_string(winner));
  }
}

// Nothing outside the storage is ever reached, also when a folder is
// swapped for a link leading out while requests use it.
TEST(Files, ALinkLeadingOutReachesNothing) {
  // The first part tries a link that stays in place, the second one that comes and goes. The first
  // asks for no particular status, just for no success.
  FilesFixture f;
  support::FilesTmp outside;
  outside.put("secret.txt", "secret");
  fs::create_symlink(outside.root(), f.storage() / "out");
  EXPECT_NE(f.serve(f.as("GET", "download?path=/out/secret.txt")).code, 200);
  EXPECT_NE(f.serve(f.as("GET", "list?path=/out")).code, 200);
  EXPECT_NE(f.serve(f.as("PUT", "upload?path=/out/new.txt", "x")).code, 200);
  EXPECT_NE(f.serve(f.as("POST", "mkdir", R"({"path":"/out/d"})")).code, 200);
  EXPECT_NE(f.serve(f.as("POST", "rename", R"({"from":"/out/secret.txt","to":"/mine.txt"})")).code, 200);

  std::atomic<bool> stop{false};
  // Each turn takes docs from folder to link and back, so that a request may find either, or
  // nothing, between two of its own steps. Removing the link leaves its target alone, so the
  // swapper itself never touches the outside folder. Errors go into ec and are ignored, because
  // the requests create files in docs at the same time and can make a removal fail.
  std::thread swapper([&] {
    const fs::path docs = f.storage() / "docs";
    while (!stop) {
      std::error_code ec;
      fs::remove_all(docs, ec);
      fs::create_directory(docs, ec);
      fs::remove_all(docs, ec);
      fs::create_directory_symlink(outside.root(), docs, ec);
    }
  });
  // The statuses are dropped, as they depend on what docs happens to be at that moment. What
  // counts is the folder outside after all 600 requests.
  for (int i = 0; i < 200; ++i) {
    (void)f.serve(f.as("PUT", "upload?path=/docs/x" + std::to_string(i), "x"));
    (void)f.serve(f.as("POST", "mkdir", R"({"path":"/docs/m)" + std::to_string(i) + R"("})"));
    (void)f.serve(f.as("POST", "delete", R"({"paths":["/docs/secret.txt"]})"));
  }
  // The swapper must be joined before the function returns, since destroying a running std::thread
  // ends the program. A check that returns early must therefore not be placed between its start
  // and this point.
  stop = true;
  swapper.join();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside.root())) names.push_back(e.path().filename());
  // The full list of names is compared: an uploaded x0, a folder m0 or a missing secret.txt would
  // each break it.
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"}) << "nothing was made or moved outside";
  EXPECT_EQ(outside.read("secret.txt"), "secret");
}

// A path below a file and a name longer than the file system takes
// answered 500 with a log line; a link leading out could not be deleted.
TEST(Files, AClientsBadPathIsNoServerFailure) {
  // Both kinds of link are set up, to a file and to a folder, because removal and renaming must
  // treat them alike: the link itself is moved and its target is left alone.
  FilesFixture f;
  f.home.put("acme1/storage/file.txt", "f");
  support::FilesTmp outside;
  outside.put("secret.txt", "secret");
  fs::create_symlink(outside.at("secret.txt"), f.storage() / "out-file");
  fs::create_directory_symlink(outside.root(), f.storage() / "out-dir");
  // With the slash this is 4096 bytes, which validPath still accepts. The single name is far above
  // the 255 bytes that Linux file systems usually take, so the refusal comes from the system as
  // ENAMETOOLONG and reaches bad_path through codeOf.
  const std::string longName = "/" + std::string(4095, 'n');
  struct Case {
    std::string method, route, body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "list?path=/file.txt/x", "", 400, "not_a_directory"},
      {"GET", "download?path=/file.txt/x", "", 400, "not_a_directory"},
      {"PUT", "upload?path=/file.txt/x", "data", 400, "not_a_directory"},
      {"POST", "mkdir", R"({"path":"/file.txt/x"})", 400, "not_a_directory"},
      {"POST", "rename", R"({"from":"/file.txt/x","to":"/y"})", 400, "not_a_directory"},
      {"GET", "list?path=" + longName, "", 400, "bad_path"},
      {"PUT", "upload?path=" + longName, "data", 400, "bad_path"},
      {"POST", "mkdir", R"({"path":")" + longName + R"("})", 400, "bad_path"},
      {"GET", "download?path=/out-dir/secret.txt", "", 404, "not_found"},
  };
  for (const Case& c : cases) {
    auto w = f.serve(f.as(c.method, c.route, c.body));
    EXPECT_EQ(w.code, c.status) << c.route.substr(0, 60) << " " << c.body.substr(0, 60);
    EXPECT_EQ(w.body, "{\"error\":\"" + c.code + "\",\"success\":false}\n") << c.route.substr(0, 60);
  }
  EXPECT_EQ(f.home.read("acme1/storage/file.txt"), "f");

  // Links that lead out go to the trash as links, and come back as links.
  auto del = f.serve(f.as("POST", "delete", R"({"paths":["/out-file","/out-dir"]})"));
  EXPECT_EQ(del.code, 200) << del.body;
  // symlink_status looks at the link itself. A check that follows links would look at the target,
  // which still exists, and say nothing about the link.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(f.storage() / "out-file")));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(f.storage() / "out-dir")));
  EXPECT_EQ(outside.read("secret.txt"), "secret");
  auto trash = parsed(f.serve(f.as("GET", "trash")));
  ASSERT_EQ(trash["entries"].size(), 2u) << trash.dump();
  // The ids are taken from the listing, since they are made when the entries are. The order of the
  // two does not matter: the checks below count what was restored and look at both names.
  std::string ids = R"({"ids":[")" + trash["entries"][0]["id"].get<std::string>() + R"(",")" +
                    trash["entries"][1]["id"].get<std::string>() + R"("]})";
  auto restored = parsed(f.serve(f.as("POST", "trash/restore", ids)));
  EXPECT_EQ(restored["restored"].size(), 2u) << restored.dump();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.storage() / "out-file")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.storage() / "out-dir")));
  auto rn = f.serve(f.as("POST", "rename", R"({"from":"/out-dir","to":"/moved-link"})"));
  EXPECT_EQ(rn.code, 200) << rn.body;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(f.storage() / "moved-link")));
  EXPECT_EQ(outside.read("secret.txt"), "secret");
}

// One file goes through the whole cycle: deleted, listed, restored beside a newer file of its
// name, then deleted for good with its folder. The id is read from the listing and put into the
// expected text, so the rest can still be compared exactly.
TEST(Files, TheTrashRoutes) {
  FilesFixture f;
  f.home.put("acme1/storage/docs/report.pdf", "first");
  auto post = [&](std::string route, std::string body = "") { return f.serve(f.as("POST", route, body)); };
  ASSERT_EQ(post("delete", R"({"paths":["/docs/report.pdf"]})").code, 200);
  auto list = f.serve(f.as("GET", "trash"));
  ASSERT_EQ(list.code, 200);
  auto j = parsed(list);
  ASSERT_EQ(j["entries"].size(), 1u);
  const std::string id = j["entries"][0]["id"];
  EXPECT_EQ(list.body, "{\"entries\":[{\"id\":\"" + id +
                           "\",\"name\":\"report.pdf\",\"path\":\"docs/report.pdf\",\"dir\":false,\"size\":5,"
                           "\"at\":1800000000}],\"size\":5,\"success\":true}\n");

  // The old place is taken again before the restore, so the file comes back as "report
  // (restored).pdf", with the mark before the extension, and "second" is not overwritten. The
  // unknown id in the same request is skipped without an error.
  f.home.put("acme1/storage/docs/report.pdf", "second");
  auto restored = post("trash/restore", R"({"ids":[")" + id + R"(","1-unknownid"]})");
  EXPECT_EQ(restored.body, "{\"restored\":[\"/docs/report (restored).pdf\"],\"success\":true}\n");
  EXPECT_EQ(post("trash/restore", R"({"ids":[")" + id + R"("]})").body, "{\"restored\":[],\"success\":true}\n");
  // Both routes refuse the same bodies, while a well-formed id that is not in the trash, such as
  // "1-gone", is passed over with success.
  for (std::string bad : {R"({"ids":[]})", R"({"ids":["no/slash"]})", R"({"ids":["ab"]})", R"({"ids":[1]})", "x"}) {
    auto r = post("trash/restore", bad);
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"success\":false}\n") << bad;
    EXPECT_EQ(post("trash/delete", bad).code, 400) << bad;
  }

  ASSERT_EQ(post("delete", R"({"paths":["/docs"]})").code, 200);
  // The first entry left the trash when it was restored, so the folder deleted just now is the
  // only one there.
  auto id2 = parsed(f.serve(f.as("GET", "trash")))["entries"][0]["id"].get<std::string>();
  EXPECT_EQ(post("trash/delete", R"({"ids":[")" + id2 + R"(","1-gone"]})").body, "{\"success\":true}\n");
  EXPECT_EQ(f.serve(f.as("GET", "trash")).body, "{\"entries\":[],\"size\":0,\"success\":true}\n");

  auto ev = f.events->events();
  // The events are the delete, the restore and the second delete. Neither the restore that found
  // nothing nor the final removal from the trash adds one.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Action, "restore");
  EXPECT_EQ(ev[1].Path, "/docs/report (restored).pdf");
  EXPECT_EQ(ev[1].Login, "explorer");
  EXPECT_EQ(ev[1].Bytes, 0);
}

// One request is bounded, so a large trash takes several. The number in removed lets the caller
// see the progress: 5000 of 6000 first, then the remaining 1000.
TEST(Files, EmptyingTakes5000EntriesARequest) {
  FilesFixture f;
  // These entries hold just an item and no description, and emptying must count and remove them
  // all the same.
  for (int i = 0; i < 6000; ++i) fs::create_directories(f.storage() / ".pelmora-trash" / (std::to_string(i) + "-abc/item"));
  auto w = f.serve(f.as("POST", "trash/empty"));
  EXPECT_EQ(w.body, "{\"removed\":5000,\"success\":true}\n");
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.storage() / ".pelmora-trash")) ++left;
  EXPECT_EQ(left, 1000u);
  EXPECT_EQ(f.serve(f.as("POST", "trash/empty")).body, "{\"removed\":1000,\"success\":true}\n");
}

// Planted sizes near the ends of the range overflowed the listing's sum
// (undefined behaviour: the sanitized build stopped there).
TEST(Files, ATrashListingsSumOfPlantedSizesStaysInRange) {
  // Two of the largest value stay at the largest, and two near the smallest stop at the smallest,
  // one below either of them. The third row stays in range and must come out as the plain sum, so
  // the limit applies only where it is passed.
  struct Case {
    std::vector<std::string> sizes;
    std::string sum;
  } cases[] = {
      {{"9223372036854775807", "9223372036854775807"}, "9223372036854775807"},
      {{"-9223372036854775807", "-9223372036854775807"}, "-9223372036854775808"},
      {{"9223372036854775807", "-1"}, "9223372036854775806"},
  };
  for (const Case& c : cases) {
    FilesFixture f;
    // The sizes are put in as text, so exactly these digits reach the reader of the description.
    for (size_t i = 0; i < c.sizes.size(); ++i)
      support::plantEntry(f.home, "acme1/storage", "1700000000-s" + std::to_string(i),
                          R"({"name":"x","size":)" + c.sizes[i] + R"(,"at":1700000000})");
    auto w = f.serve(f.as("GET", "trash"));
    EXPECT_EQ(w.code, 200) << c.sum;
    EXPECT_TRUE(w.body.ends_with("],\"size\":" + c.sum + ",\"success\":true}\n")) << w.body;
  }
}

// 5,000 entries planted through SFTP, each with a 58 KB meta.json full of
// "<", made one GET trash answer 1.74 GB, built whole before its first byte
// (the daemon's peak rose by 3.2 GB). Such descriptions now list as damaged
// ones, and the answer is written as its entries are read: what it holds
// is one piece, whatever the trash holds. Emptying goes by ids alone.
TEST(Files, APlantedTrashIsListedAsItIsReadAndEmptied) {
  // The 500 large descriptions are over the size limit and must be listed as damaged, with "?" for
  // a name; the 300 at the limit are shown in full. Together they make an answer of some 28 MB,
  // well above the 8 MiB by which memory may grow.
  FilesFixture f;
  for (int i = 0; i < 500; ++i)
    support::plantEntry(f.home, "acme1/storage", "1700000000-big" + std::to_string(i),
                        support::plantedMeta(58000, 1700000000));
  // Descriptions at the cap are shown, each some 96 KB in the answer.
  for (int i = 0; i < 300; ++i)
    support::plantEntry(f.home, "acme1/storage", "1700000001-cap" + std::to_string(i),
                        support::plantedMeta(trash::MaxMeta, 1700000001));

  auto files = std::make_shared<Files>(f.options());
  http::Request r = FilesFixture::request(f.as("GET", "trash"));
  // The reader is built inside the measured call, so its own memory counts, but declared outside
  // it, so its results can be checked afterwards.
  std::optional<support::SlowReader> w;
  auto grew = support::peakGrowth([&] {
    w.emplace();
    files->ServeHTTP(*w, r);
  });
  ASSERT_EQ(w->code, 200) << w->head.substr(0, 400);
  EXPECT_EQ(w->sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w->sent.get("Cache-Control"), "no-store");
  // The entries with the later time come first and the damaged ones, listed with time 0, last.
  // That is why the head shows a full description and the tail a damaged one. The total of 4000 is
  // 5 for each of the 800 entries.
  EXPECT_TRUE(w->head.starts_with("{\"entries\":[{\"id\":\"1700000001-cap")) << w->head.substr(0, 200);
  EXPECT_TRUE(w->head.contains("\\u003c\\u003c")) << w->head.substr(0, 200);
  EXPECT_TRUE(
      w->tail.ends_with("\",\"name\":\"?\",\"path\":\"\",\"dir\":false,\"size\":5,\"at\":0}],"
                        "\"size\":4000,\"success\":true}\n"))
      << w->tail.substr(w->tail.size() > 400 ? w->tail.size() - 400 : 0);
  EXPECT_GT(w->bytes, 300u * 6 * (trash::MaxMeta - 64));
  support::expectStreamedWithin(*w, grew, 8u << 20, "a trash listing");

  auto emptied = f.serve(f.as("POST", "trash/empty"));
  // 800 is below the limit of 5000 for one request, so a single one clears the trash, damaged
  // entries included.
  EXPECT_EQ(emptied.body, "{\"removed\":800,\"success\":true}\n");
  EXPECT_TRUE(fs::is_empty(f.storage() / ".pelmora-trash"));
}

}  // namespace
}  // namespace pelmora::gateway::files
