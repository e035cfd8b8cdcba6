// The protocol handler over a real folder (a Space on a temporary
// directory, no identity switch) with answers recorded in memory.
#include "internal/gateway/webdav/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "internal/fsaccess/folder_walk.h"
#include "internal/fsaccess/space.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/webdav/xml.h"
#include "support/deep_tree.h"
#include "support/peak_memory.h"
#include "support/scratch.h"
#include "support/slow_reader.h"

namespace pelmora::gateway::webdav {
namespace {

namespace fs = std::filesystem;

// The PROPFIND Depth 1 answer of makeBigFolder's folder, as it was built whole.
constexpr uint64_t kBigAnswerBytes = 67500616;
constexpr std::string_view kBigAnswerSHA256 = "19485017f99e99824ecc754101a1aa0ea6b070e85d0fc201929a983e2db0b885";

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
};

struct Req {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool chunked = false;
  // The body breaks off (the client went away) after this many bytes.
  size_t breakAfter = static_cast<size_t>(-1);
};

class DavHandler : public testing::Test {
 protected:
  Answer run(const Req& q, bool readOnly = false) {
    auto space = fsaccess::Open(dir_.string(), readOnly, -1, -1);
    EXPECT_TRUE(space) << space.error().message();
    http::Request r;
    r.method = q.method;
    r.path = q.path;
    r.rawPath = q.path;
    r.target = q.path;
    r.headers.set("Host", "dav.example:2078");
    for (const auto& [k, v] : q.headers) r.headers.add(k, v);
    r.contentLength = q.chunked ? -1 : static_cast<int64_t>(q.body.size());
    auto pos = std::make_shared<size_t>(0);
    std::string body = q.body;
    size_t breakAfter = q.breakAfter;
    r.body = [pos, body, breakAfter](std::span<char> buf) -> http::IoResult {
      if (*pos >= breakAfter) return {0, std::make_error_code(std::errc::connection_reset)};
      size_t n = std::min({buf.size(), body.size() - *pos, breakAfter - *pos, size_t{7}});
      std::copy_n(body.data() + *pos, n, buf.data());
      *pos += n;
      return {n, {}};
    };
    http::ResponseRecorder w;
    w.head = q.method == "HEAD";
    Handler(*space, locks_).serve(w, r);
    return {w.code, w.sent, w.body};
  }

  fs::path at(const std::string& rel) const { return dir_ / rel; }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  bool tempLeft() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".pelmora-tmp-")) return true;
    return false;
  }
  std::string lockToken(const std::string& path, const std::string& scope = "exclusive",
                        const std::string& depth = "0") {
    Answer a = run({"LOCK", path, {{"Depth", depth}, {"Timeout", "Second-600"}}, lockBody(scope)});
    EXPECT_TRUE(a.status == 200 || a.status == 201) << a.status << " " << a.body;
    std::string t = a.headers.get("Lock-Token");
    return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
  }
  static std::string lockBody(const std::string& scope) {
    return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:" + scope +
           "/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>tester</D:owner></D:lockinfo>";
  }

  support::Scratch scratch_{"pelmora-dav"};
  fs::path dir_ = scratch_.root();
  LockTable locks_;
};

TEST_F(DavHandler, PutWritesThroughATemporaryFileAndGetServesIt) {
  Answer a = run({"PUT", "/new.txt", {}, "hello world"});
  EXPECT_EQ(a.status, 201);
  EXPECT_FALSE(a.headers.get("ETag").empty());
  EXPECT_EQ(read("new.txt"), "hello world");
  EXPECT_EQ(fs::status(at("new.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  Answer g = run({"GET", "/new.txt"});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello world");
  EXPECT_EQ(g.headers.get("ETag"), a.headers.get("ETag"));
  Answer r = run({"GET", "/new.txt", {{"Range", "bytes=6-"}}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "world");
  Answer h = run({"HEAD", "/new.txt"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_FALSE(tempLeft());
}

TEST_F(DavHandler, AReplacedFileKeepsItsModeButNotItsHardLinks) {
  write("f.txt", "old");
  fs::permissions(at("f.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_hard_link(at("f.txt"), at("link.txt"));
  // A chunked body whose length nobody announced still ends up whole.
  const std::string big(300000, 'x');
  Answer a = run({"PUT", "/f.txt", {}, big, true});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(read("f.txt"), big);
  EXPECT_EQ(read("link.txt"), "old");
  EXPECT_EQ(fs::hard_link_count(at("f.txt")), 1u);
  EXPECT_EQ(fs::status(at("f.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(tempLeft());
}

TEST_F(DavHandler, ABrokenUploadLeavesTheOldFileAlone) {
  write("f.txt", "keep me");
  Answer a = run({"PUT", "/f.txt", {}, std::string(100000, 'y'), false, 5000});
  EXPECT_GE(a.status, 400);
  EXPECT_EQ(read("f.txt"), "keep me");
  EXPECT_FALSE(tempLeft());
  Answer b = run({"PUT", "/g.txt", {}, std::string(100, 'y'), true, 50});
  EXPECT_GE(b.status, 400);
  EXPECT_FALSE(fs::exists(at("g.txt"))) << "never an empty or partial file under the name";
  EXPECT_FALSE(tempLeft());
}

TEST_F(DavHandler, StatusesOfTheBasicMethods) {
  write("file", "x");
  fs::create_directory(at("dir"));
  struct Case {
    Req req;
    int status;
  };
  const std::vector<Case> cases = {
      {{"PUT", "/nope/f", {}, "x"}, 409},
      {{"PUT", "/file/f", {}, "x"}, 409},
      {{"PUT", "/dir", {}, "x"}, 405},
      {{"PUT", "/file", {{"Content-Range", "bytes 0-0/1"}}, "x"}, 400},
      {{"MKCOL", "/dir"}, 405},
      {{"MKCOL", "/file"}, 405},
      {{"MKCOL", "/nope/d"}, 409},
      {{"MKCOL", "/withbody", {}, "<x/>"}, 415},
      {{"GET", "/dir"}, 405},
      {{"GET", "/missing"}, 404},
      {{"DELETE", "/missing"}, 404},
      {{"DELETE", "/dir", {{"Depth", "0"}}}, 400},
      {{"BREW", "/file"}, 405},
      {{"PROPFIND", "/missing"}, 404},
      {{"PROPFIND", "/", {{"Depth", "2"}}}, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.req).status, c.status) << c.req.method << " " << c.req.path;
  }
  EXPECT_EQ(run({"MKCOL", "/dir/sub"}).status, 201);
  EXPECT_TRUE(fs::is_directory(at("dir/sub")));
  EXPECT_EQ(run({"DELETE", "/dir"}).status, 204);
  EXPECT_FALSE(fs::exists(at("dir")));
}

TEST_F(DavHandler, AFailureIsThePlainReasonOfItsStatusAndOnlyAnUnknownMethodListsTheMethods) {
  write("file", "x");
  fs::create_directory(at("dir"));
  const std::string all = "OPTIONS, GET, HEAD, POST, PUT, DELETE, MKCOL, COPY, MOVE, LOCK, UNLOCK, PROPFIND, PROPPATCH";
  struct Case {
    Req req;
    int status;
    std::string body, allow;
  };
  const std::vector<Case> cases = {
      {{"PUT", "/nope/f", {}, "x"}, 409, "Conflict\n", ""},
      {{"PUT", "/dir", {}, "x"}, 405, "Method Not Allowed\n", ""},
      {{"BREW", "/file"}, 405, "Method Not Allowed\n", all},
      {{"GET", "/.pelmora-tmp-0123456789abcdef"}, 403, "Forbidden\n", ""},
      {{"LOCK", "/file", {}, std::string(MaxXMLBody + 1, ' ')}, 413, "Request Entity Too Large\n", ""},
  };
  for (const Case& c : cases) {
    Answer a = run(c.req);
    EXPECT_EQ(a.status, c.status) << c.req.method << " " << c.req.path;
    EXPECT_EQ(a.body, c.body) << c.req.method << " " << c.req.path;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.req.method;
    EXPECT_EQ(a.headers.get("Allow"), c.allow) << c.req.method << " " << c.req.path;
  }
  // A method that answered already is never answered twice.
  http::ResponseRecorder w;
  w.writeHeader(207);
  writeError(w, DavError::Internal);
  EXPECT_EQ(w.code, 207);
  EXPECT_EQ(w.body, "");
}

// A client's guard against lost updates: If-Match and If-None-Match were
// once honoured by GET alone, so "If-Match" on PUT or DELETE still
// overwrote or deleted, and "If-None-Match: *" replaced an existing file.
TEST_F(DavHandler, IfMatchAndIfNoneMatchGuardEveryChange) {
  write("f.txt", "original");
  fs::create_directory(at("dir"));
  const std::string tag = run({"HEAD", "/f.txt"}).headers.get("ETag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    Req req;
    int status;
    const char* content;  // f.txt afterwards; nullptr: removed
  };
  const std::vector<Case> cases = {
      {{"PUT", "/f.txt", {{"If-Match", "\"nope\""}}, "lost"}, 412, "original"},
      {{"DELETE", "/f.txt", {{"If-Match", "\"nope\""}}}, 412, "original"},
      {{"PUT", "/f.txt", {{"If-None-Match", "*"}}, "lost"}, 412, "original"},
      {{"PUT", "/f.txt", {{"If-None-Match", "\"a\", " + tag}}, "lost"}, 412, "original"},
      {{"MOVE", "/f.txt", {{"Destination", "/g.txt"}, {"If-Match", "\"nope\""}}}, 412, "original"},
      {{"COPY", "/f.txt", {{"Destination", "/g.txt"}, {"If-None-Match", "*"}}}, 412, "original"},
      {{"PROPPATCH", "/f.txt", {{"If-Match", "\"nope\""}}, "<x/>"}, 412, "original"},
      {{"LOCK", "/f.txt", {{"If-Match", "\"nope\""}}, lockBody("exclusive")}, 412, "original"},
      {{"MKCOL", "/f.txt", {{"If-Match", "\"nope\""}}}, 412, "original"},
      // A folder has no ETag: only "*" matches it.
      {{"DELETE", "/dir", {{"If-Match", "\"nope\""}}}, 412, "original"},
      // Nothing at the name: If-Match fails, even with "*"; If-None-Match holds.
      {{"PUT", "/new.txt", {{"If-Match", "*"}}, "x"}, 412, "original"},
      {{"DELETE", "/missing", {{"If-Match", "*"}}}, 412, "original"},
      {{"PUT", "/new.txt", {{"If-None-Match", "*"}}, "made"}, 201, "original"},
      // Conditions that hold let the change through.
      {{"PUT", "/f.txt", {{"If-None-Match", "\"other\""}}, "second"}, 204, "second"},
  };
  for (const Case& c : cases) {
    Answer a = run(c.req);
    EXPECT_EQ(a.status, c.status) << c.req.method << " " << c.req.path << " " << a.body;
    if (c.content) {
      EXPECT_EQ(read("f.txt"), c.content) << c.req.method << " " << c.req.path;
    }
  }
  EXPECT_FALSE(fs::exists(at("g.txt")));
  EXPECT_TRUE(fs::is_directory(at("dir")));
  EXPECT_EQ(read("new.txt"), "made");
  EXPECT_FALSE(tempLeft());

  // The current tag, strong, is a match; "*" matches anything there.
  const std::string now = run({"HEAD", "/f.txt"}).headers.get("ETag");
  EXPECT_EQ(run({"PUT", "/f.txt", {{"If-Match", "\"x\", " + now}}, "third"}).status, 204);
  EXPECT_EQ(read("f.txt"), "third");
  EXPECT_EQ(run({"PUT", "/f.txt", {{"If-Match", "W/" + now}}, "weak"}).status, 412) << "weak tags never match If-Match";
  EXPECT_EQ(run({"DELETE", "/dir", {{"If-Match", "*"}}}).status, 204);
  const std::string last = run({"HEAD", "/f.txt"}).headers.get("ETag");
  EXPECT_EQ(run({"DELETE", "/f.txt", {{"If-Match", last}}}).status, 204);
  EXPECT_FALSE(fs::exists(at("f.txt")));
}

TEST_F(DavHandler, DownloadsCannotRunOnTheHostsOrigin) {
  write("page.html", "<html><script>alert(1)</script></html>");
  for (const char* method : {"GET", "HEAD"}) {
    Answer a = run({method, "/page.html"});
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'") << method;
  }
  // Conditional answers of a download are still a download's.
  const std::string tag = run({"HEAD", "/page.html"}).headers.get("ETag");
  EXPECT_EQ(run({"GET", "/page.html", {{"If-None-Match", tag}}}).status, 304);
  EXPECT_EQ(run({"GET", "/page.html", {{"If-Match", "\"nope\""}}}).status, 412);
}

// A name that tells no type is typed by its first bytes, the same on GET as
// in PROPFIND's getcontenttype.
TEST_F(DavHandler, AFileWithoutAKnownExtensionIsTypedByItsContent) {
  write("page", "<html><body>x</body></html>");
  write("blob", std::string("\x00\x01\x02binary", 9));
  write("notes", "plain words");
  write("empty", "");
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"page", "text/html; charset=utf-8"},
                                                        {"blob", "application/octet-stream"},
                                                        {"notes", "text/plain; charset=utf-8"},
                                                        {"empty", "text/plain; charset=utf-8"}}) {
    Answer a = run({"GET", "/" + name});
    EXPECT_EQ(a.status, 200) << name;
    EXPECT_EQ(a.headers.get("Content-Type"), type) << name;
    Answer p = run({"PROPFIND", "/" + name, {{"Depth", "0"}}});
    EXPECT_NE(p.body.find("<D:getcontenttype>" + type + "</D:getcontenttype>"), std::string::npos) << name << p.body;
  }
}

TEST_F(DavHandler, TheFolderOfTheAccessIsNeverRemoved) {
  write("a/b.txt", "x");
  EXPECT_EQ(run({"DELETE", "/"}).status, 403);
  EXPECT_EQ(run({"DELETE", "/../.."}).status, 403);
  EXPECT_EQ(read("a/b.txt"), "x");
  EXPECT_EQ(run({"MOVE", "/", {{"Destination", "/x"}}}).status, 403);
  EXPECT_TRUE(fs::exists(at("a/b.txt")));
}

TEST_F(DavHandler, AReadOnlyAccessChangesNothing) {
  write("f.txt", "orig");
  fs::create_directory(at("d"));
  for (const Req& q : std::vector<Req>{{"PUT", "/f.txt", {}, "new"},
                                       {"PUT", "/g.txt", {}, "new"},
                                       {"MKCOL", "/e"},
                                       {"DELETE", "/f.txt"},
                                       {"DELETE", "/d"},
                                       {"MOVE", "/f.txt", {{"Destination", "/h.txt"}}},
                                       {"COPY", "/f.txt", {{"Destination", "/h.txt"}}}}) {
    EXPECT_EQ(run(q, true).status, 403) << q.method << " " << q.path;
  }
  EXPECT_EQ(read("f.txt"), "orig");
  EXPECT_TRUE(fs::is_directory(at("d")));
  EXPECT_FALSE(fs::exists(at("g.txt")));
  EXPECT_FALSE(fs::exists(at("h.txt")));
  EXPECT_FALSE(fs::exists(at("e")));
  EXPECT_EQ(run({"GET", "/f.txt"}, true).body, "orig");
}

TEST_F(DavHandler, CopyAndMove) {
  write("src/a.txt", "A");
  write("src/sub/b.txt", "B");
  write("other.txt", "O");
  struct Case {
    Req req;
    int status;
  };
  const std::vector<Case> cases = {
      {{"COPY", "/src", {{"Destination", "https://dav.example:2078/copy"}}}, 201},
      {{"COPY", "/src", {{"Destination", "/copy"}, {"Overwrite", "F"}}}, 412},
      {{"COPY", "/src", {{"Destination", "/copy"}}}, 204},
      {{"COPY", "/src", {{"Destination", "/shallow"}, {"Depth", "0"}}}, 201},
      {{"COPY", "/src", {{"Destination", "/src"}}}, 403},
      {{"COPY", "/src", {{"Destination", "/src/sub/x"}}}, 403},
      {{"COPY", "/src", {{"Destination", "/nope/x"}}}, 409},
      {{"COPY", "/src", {{"Destination", "https://elsewhere.example/x"}}}, 502},
      {{"COPY", "/src", {{"Destination", "/x"}, {"Overwrite", "maybe"}}}, 400},
      {{"COPY", "/src", {{"Destination", "/x"}, {"Depth", "1"}}}, 400},
      {{"COPY", "/src"}, 400},
      {{"MOVE", "/other.txt", {{"Destination", "/copy/a.txt"}, {"Overwrite", "F"}}}, 412},
      {{"MOVE", "/other.txt", {{"Destination", "/copy/a.txt"}}}, 204},
      {{"MOVE", "/copy", {{"Destination", "/moved%20dir"}}}, 201},
      {{"MOVE", "/src", {{"Destination", "/m"}, {"Depth", "0"}}}, 400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.req).status, c.status) << c.req.method << " " << c.req.path << " " << c.req.headers.size();
  EXPECT_EQ(read("moved dir/a.txt"), "O");
  EXPECT_EQ(read("moved dir/sub/b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(at("shallow")));
  EXPECT_TRUE(fs::is_empty(at("shallow")));
  EXPECT_FALSE(fs::exists(at("other.txt")));
  EXPECT_EQ(read("src/a.txt"), "A");
  // A collection moved over a file replaces it.
  write("plain", "p");
  EXPECT_EQ(run({"MOVE", "/src", {{"Destination", "/plain"}}}).status, 204);
  EXPECT_EQ(read("plain/sub/b.txt"), "B");
}

TEST_F(DavHandler, ACopyDoesNotFollowLinksToFoldersOrOutOfTheFolder) {
  write("t/f.txt", "f");
  fs::create_directory_symlink("..", at("t/up"));
  fs::create_symlink("/etc/passwd", at("t/out"));
  fs::create_symlink("f.txt", at("t/alias"));
  EXPECT_EQ(run({"COPY", "/t", {{"Destination", "/c"}}}).status, 201);
  EXPECT_EQ(read("c/f.txt"), "f");
  EXPECT_EQ(read("c/alias"), "f") << "a link to a file inside is copied as its content";
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("c/up"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("c/out"))));
  EXPECT_EQ(run({"GET", "/t/out"}).status, 403);
}

// A COPY of a link leading to the access's own folder into one of its
// folders read what it wrote, 456 levels deep in one request: a source that
// leads to a folder holding the destination is refused like a copy into
// itself, and nothing is made.
TEST_F(DavHandler, ACopyThroughALinkNeverReadsWhatItWrites) {
  write("docs/f.txt", "f");
  fs::create_directory_symlink(".", at("root"));
  fs::create_directory_symlink("docs", at("docs-link"));
  EXPECT_EQ(run({"COPY", "/root", {{"Destination", "/docs/copy"}}}).status, 403);
  EXPECT_EQ(run({"COPY", "/docs-link", {{"Destination", "/docs/copy"}}}).status, 403);
  EXPECT_FALSE(fs::exists(at("docs/copy")));
  EXPECT_EQ(run({"COPY", "/docs-link", {{"Destination", "/elsewhere"}}}).status, 201);
  EXPECT_EQ(read("elsewhere/f.txt"), "f");
}

// A folder of 100,000 empty files whose answer is known: every file and the
// folder carry one fixed modification time, so the bytes depend on nothing
// but the names.
void makeBigFolder(const fs::path& folder, int count) {
  fs::create_directories(folder);
  const struct timespec when[2] = {{1704164645, 0}, {1704164645, 0}};
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.txt", i);
    int fd = ::openat(AT_FDCWD, (folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::futimens(fd, when), 0);
    ::close(fd);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), when, 0), 0);
}

// PROPFIND Depth 1 of a folder of 100,000 entries read all their entries
// with their file information (about 19 MB) before the first byte and kept
// them while the client read. The answer now costs the names and one piece
// of the answer, whatever the client's pace; its bytes are the ones it
// always had (the digest was taken of the answer before the change).
TEST_F(DavHandler, PropfindOfAHugeFolderHoldsLittleWhileItsClientReads) {
  makeBigFolder(at("big"), 100000);
  if (HasFatalFailure()) return;
  auto space = fsaccess::Open(dir_.string(), false, -1, -1);
  ASSERT_TRUE(space) << space.error().message();
  http::Request r;
  r.method = "PROPFIND";
  r.path = r.rawPath = r.target = "/big";
  r.headers.set("Host", "dav.example:2078");
  r.headers.set("Depth", "1");
  r.contentLength = 0;
  r.body = [](std::span<char>) -> http::IoResult { return {0, {}}; };

  std::optional<support::SlowReader> w;
  auto grew = support::peakGrowth([&] {
    w.emplace();
    Handler(*space, locks_).serve(*w, r);
  });
  ASSERT_EQ(w->code, 207);
  EXPECT_EQ(w->sent.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_TRUE(
      w->head.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
                          "<D:response><D:href>/big/</D:href>"))
      << w->head.substr(0, 400);
  EXPECT_TRUE(w->tail.contains("<D:href>/big/f099999.txt</D:href>") &&
              w->tail.ends_with("</D:response></D:multistatus>"))
      << w->tail.substr(w->tail.size() > 400 ? w->tail.size() - 400 : 0);
  EXPECT_EQ(w->bytes, kBigAnswerBytes);
  EXPECT_EQ(w->sha256(), kBigAnswerSHA256);
  support::expectStreamedWithin(*w, grew, 8u << 20, "an answer");
}

// A spine of `levels` folders along the name "0", each holding `width`
// folders ("0" to the last of 0-9A-Za-z), a file whose type is told by its
// content, and at the top a link to the folder itself; every entry carries
// one fixed modification time, so the answer's bytes depend on nothing but
// the names. Made by descriptors: a path to the bottom would be walked
// once for every folder made.
void makeWideDeepTree(const fs::path& top, int levels, int width) {
  static constexpr std::string_view kNames = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  ASSERT_LE(size_t(width), kNames.size());
  const struct timespec when[2] = {{1704164645, 0}, {1704164645, 0}};
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  Fd cur(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cur);
  ASSERT_EQ(::symlinkat(".", cur.get(), "link"), 0);
  for (int level = 0; level < levels; ++level) {
    const bool bottom = level + 1 == levels;
    for (int i = bottom ? width : 0; i < width; ++i) {
      const char name[2] = {kNames[size_t(i)], '\0'};
      ASSERT_EQ(::mkdirat(cur.get(), name, 0755), 0) << "level " << level;
      if (i > 0) {
        ASSERT_EQ(::utimensat(cur.get(), name, when, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
    Fd f(::openat(cur.get(), "notes", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f.get(), "plain words\n", 12), 12);
    ASSERT_EQ(::futimens(f.get(), when), 0);
    ASSERT_EQ(::futimens(cur.get(), when), 0);
    if (bottom) break;
    Fd next(::openat(cur.get(), "0", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next);
    cur = std::move(next);
  }
}

// PROPFIND Depth infinity kept the full path of every folder still to be
// listed: on a spine with siblings at every level that is the width times
// the square of the depth (a tree 2,000 deep and 62 wide held 129-220 MB in
// one request; this one, 800 deep and 21 wide, about 14 MB). The walk
// now keeps, for each level it has open, the names of the folders left to
// enter there, and its answer is byte for byte the one it always gave.
TEST_F(DavHandler, PropfindOfAWideDeepTreeHoldsNamesNotPaths) {
  makeWideDeepTree(at("w"), 800, 21);
  if (HasFatalFailure()) return;
  auto space = fsaccess::Open(dir_.string(), false, -1, -1);
  ASSERT_TRUE(space) << space.error().message();
  http::Request r;
  r.method = "PROPFIND";
  r.path = r.rawPath = r.target = "/w";
  r.headers.set("Host", "dav.example:2078");
  r.headers.set("Depth", "infinity");
  r.contentLength = 0;
  r.body = [](std::span<char>) -> http::IoResult { return {0, {}}; };

  std::optional<support::SlowReader> w;
  auto grew = support::peakGrowth([&] {
    w.emplace(std::chrono::microseconds(50));
    Handler(*space, locks_).serve(*w, r);
  });
  ASSERT_EQ(w->code, 207);
  EXPECT_TRUE(w->tail.ends_with("</D:response></D:multistatus>"));
  // The answer as the walk by paths gave it.
  EXPECT_EQ(w->bytes, 23435680u);
  EXPECT_EQ(w->sha256(), "3cfaf98efa1d2ae664865841878f0c025f705ca8dc7cb40630459f8e93c49f00");
  support::expectStreamedWithin(*w, grew, 4u << 20, "a walk of a wide, deep tree");
}

TEST_F(DavHandler, PropfindListsEveryNameWithItsLiveProperties) {
  write("a b.txt", "12345");
  fs::create_directory(at(".pelmora-trash"));
  write(".pelmora-tmp-0011223344556677", "half an upload");
  write("sub/deep.txt", "d");
  Answer a = run({"PROPFIND", "/", {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/xml; charset=utf-8");
  auto doc = parseXML(a.body);
  ASSERT_TRUE(doc) << doc.error().message() << "\n" << a.body;
  std::map<std::string, const Element*> byHref;
  for (const Element* r : doc->elements()) byHref[r->child("DAV:", "href")->children.at(0).text] = r;
  EXPECT_EQ(byHref.size(), 3u) << a.body;
  EXPECT_FALSE(byHref.contains("/.pelmora-trash/")) << "the system's own entries are not listed";
  ASSERT_TRUE(byHref.contains("/sub/"));
  EXPECT_FALSE(byHref.contains("/sub/deep.txt")) << "depth 1";
  ASSERT_TRUE(byHref.contains("/a%20b.txt"));
  const Element* prop = byHref["/a%20b.txt"]->child("DAV:", "propstat")->child("DAV:", "prop");
  EXPECT_EQ(prop->child("DAV:", "getcontentlength")->children.at(0).text, "5");
  EXPECT_EQ(prop->child("DAV:", "displayname")->children.at(0).text, "a b.txt");
  EXPECT_EQ(prop->child("DAV:", "getcontenttype")->children.at(0).text, "text/plain; charset=utf-8");
  EXPECT_NE(prop->child("DAV:", "getetag"), nullptr);
  EXPECT_NE(prop->child("DAV:", "resourcetype"), nullptr);
  EXPECT_EQ(prop->child("DAV:", "resourcetype")->elements().size(), 0u);
  const Element* dirProp = byHref["/sub/"]->child("DAV:", "propstat")->child("DAV:", "prop");
  EXPECT_NE(dirProp->child("DAV:", "resourcetype")->child("DAV:", "collection"), nullptr);
  EXPECT_EQ(dirProp->child("DAV:", "getcontentlength"), nullptr);

  Answer inf = run({"PROPFIND", "/"});
  EXPECT_NE(inf.body.find("<D:href>/sub/deep.txt</D:href>"), std::string::npos) << "no Depth is infinity";
}

// WebDAV listed an upload's temporary file and the trash, and let clients
// read, copy and write them.
TEST_F(DavHandler, TheSystemsOwnNamesAreRefusedAndNeverCopied) {
  write(".pelmora-tmp-0011223344556677", "half an upload");
  write(".pelmora-trash/1-abc/item", "trashed");
  write("docs/.pelmora-tmp-8899aabbccddeeff", "half");
  write("docs/a.txt", "a");
  const auto before = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) out.insert(fs::relative(e.path(), dir_).string());
    return out;
  };
  const std::set<std::string> was = before();
  const Req cases[] = {
      {"GET", "/.pelmora-tmp-0011223344556677"},
      {"PUT", "/.pelmora-tmp-0011223344556677", {}, "over"},
      {"DELETE", "/.pelmora-trash"},
      {"PROPFIND", "/.pelmora-trash", {{"Depth", "1"}}},
      {"MKCOL", "/docs/.pelmora-uploads"},
      {"LOCK", "/.pelmora-trash/x", {{"Timeout", "Second-60"}}, lockBody("exclusive")},
      {"COPY", "/.pelmora-trash/1-abc/item", {{"Destination", "/mine.txt"}}},
      {"MOVE", "/docs/a.txt", {{"Destination", "/.pelmora-trash/a.txt"}}},
      {"COPY", "/docs/a.txt", {{"Destination", "http://dav.example:2078/docs/.pelmora-tmp-1"}}},
      {"PUT", "/docs/x/../.pelmora-tmp-8899aabbccddeeff", {}, "over"},
  };
  for (const Req& q : cases) EXPECT_EQ(run(q).status, 403) << q.method << " " << q.path;
  EXPECT_EQ(before(), was) << "a refusal changes nothing";

  EXPECT_EQ(run({"COPY", "/docs", {{"Destination", "/copy"}}}).status, 201);
  EXPECT_TRUE(fs::exists(at("copy/a.txt")));
  EXPECT_FALSE(fs::exists(at("copy/.pelmora-tmp-8899aabbccddeeff"))) << "a copy leaves the system's files behind";
  Answer inf = run({"PROPFIND", "/"});
  EXPECT_EQ(inf.body.find(".pelmora-"), std::string::npos) << inf.body;
}

// A tree far deeper than a path can name (made by path-based mkdir and
// rename, as any client can), with a link that loops back to the top: each
// walk answers and ends, and holds few descriptors.
TEST_F(DavHandler, ADeepTreeAndALoopingLinkEndEveryWalk) {
  constexpr int kLevels = 20000;
  const std::string content = "at the bottom";
  support::makeDeepTree(dir_, "deep", kLevels, &content);
  ASSERT_FALSE(HasFatalFailure());
  fs::create_directory_symlink("..", at("deep/d/loop"));
  write("small/f.txt", "f");

  support::DescriptorPeak listing;
  Answer list = run({"PROPFIND", "/", {}});
  EXPECT_LT(listing.stop(), 2 * fsaccess::OpenLevels + 8);
  ASSERT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<D:href>/small/f.txt</D:href>"), std::string::npos);
  EXPECT_NE(list.body.find("<D:href>/deep/d/loop/</D:href>"), std::string::npos) << "the link is shown";
  EXPECT_EQ(list.body.find("/deep/d/loop/deep/"), std::string::npos) << "and not entered";
  EXPECT_TRUE(list.body.ends_with("</D:multistatus>"));

  // A copy of it is refused or made; either way it ends and the source stays.
  Answer copy = run({"COPY", "/deep", {{"Destination", "/copy"}}});
  EXPECT_TRUE(copy.status == 201 || (copy.status >= 400 && copy.status < 500)) << copy.status;
  EXPECT_EQ(support::deepTreeShape(dir_, "deep").levels, kLevels);

  support::DescriptorPeak removing;
  EXPECT_EQ(run({"DELETE", "/deep"}).status, 204);
  // Far below one a level: the removal keeps a bounded stack of folders
  // open (a descriptor and a listing each).
  EXPECT_LT(removing.stop(), 200u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("deep"))));
  if (fs::exists(at("copy"))) support::removeDeepTree(dir_, "copy");
  EXPECT_TRUE(fs::exists(at("small/f.txt")));
}

// A chain of `levels` folders below top, each named `level`, with the file
// `leaf` at the bottom, made and measured by descriptors (its paths may be
// longer than the kernel takes once the temporary folder is put before
// them). The shape is the levels found and whether the leaf is there.
void makeChain(const fs::path& top, int levels, const std::string& level, const std::string& leaf) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  Fd cur(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && cur; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), level.c_str(), 0755), 0);
    cur = Fd(::openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(cur);
  Fd f(::openat(cur.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
}
std::pair<int, bool> chainShape(const fs::path& top, const std::string& level, const std::string& leaf) {
  Fd cur(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int levels = 0;
  for (Fd next; cur && (next = Fd(::openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));) {
    cur = std::move(next);
    ++levels;
  }
  struct stat st {};
  return {levels, cur && ::fstatat(cur.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0};
}

// A COPY of a tree deeper than a path may name, where it is read or where
// it would be written, answered 400 Bad Request after making every folder
// down to the limit (2,044 of a 12,000-level tree) or, with a destination
// shorter than the source, 201 for a copy cut off at the limit. The limit
// is the server's, not a fault of the request: such a copy is refused with
// 403 before anything is made, and a destination that was there stays as
// it was. Every entry of a copy that is made can be named by a path.
TEST_F(DavHandler, ACopyPastThePathLimitIsRefusedBeforeItMakesAnything) {
  // The leaf lies at "/t" + 39 * ("/" + 100 bytes) + "/" + 147 bytes: 4,089 bytes.
  const std::string level(100, 'n'), leaf(147, 'l');
  makeChain(at("t"), 39, level, leaf);
  support::makeDeepTree(dir_, "deep", 2100);
  ASSERT_FALSE(HasFatalFailure());
  write("kept-folder/keep.txt", "mine");
  struct Case {
    std::string src, dst;
    int status;
  };
  const Case cases[] = {
      {"/t", "/u", 201},
      {"/t", "/t-longer", 201},     // its leaf's path is 4,096 bytes, the most a path may be
      {"/t", "/t-longer2", 403},    // and one more
      {"/t", "/kept-folder", 403},  // over a folder that was there
      {"/deep", "/deep-copy", 403},
      {"/deep", "/c", 403},  // a shorter destination: the source is past the limit
  };
  for (const Case& c : cases) {
    Answer a = run({"COPY", c.src, {{"Destination", c.dst}}});
    EXPECT_EQ(a.status, c.status) << c.src << " to " << c.dst << ": " << a.body;
    const std::string made = c.dst.substr(1);
    if (c.status == 201) {
      EXPECT_EQ(chainShape(at(made), level, leaf), std::make_pair(39, true)) << c.dst;
    } else if (made != "kept-folder") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(made)))) << c.dst << " was left behind";
    }
  }
  EXPECT_EQ(read("kept-folder/keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(at("kept-folder")), fs::directory_iterator()), 1);
  EXPECT_EQ(chainShape(at("t"), level, leaf), std::make_pair(39, true));
  EXPECT_EQ(support::deepTreeShape(dir_, "deep").levels, 2100);
  for (const std::string name : {"t", "u", "t-longer", "t-longer2", "deep", "deep-copy", "c"})
    if (fs::exists(fs::symlink_status(at(name)))) support::removeDeepTree(dir_, name);
}

TEST_F(DavHandler, PropfindAnswersWhatWasAskedFor) {
  write("f", "x");
  Answer named = run({"PROPFIND",
                      "/f",
                      {{"Depth", "0"}},
                      "<propfind xmlns=\"DAV:\"><prop><getcontentlength/><nope xmlns=\"urn:x\"/></prop></propfind>"});
  ASSERT_EQ(named.status, 207);
  EXPECT_NE(named.body.find("<D:getcontentlength>1</D:getcontentlength>"), std::string::npos) << named.body;
  EXPECT_NE(named.body.find("<nope xmlns=\"urn:x\"/></D:prop><D:status>HTTP/1.1 404 Not Found"), std::string::npos)
      << named.body;
  Answer names = run({"PROPFIND", "/f", {{"Depth", "0"}}, "<propfind xmlns=\"DAV:\"><propname/></propfind>"});
  EXPECT_NE(names.body.find("<D:getetag/>"), std::string::npos) << names.body;
  for (const std::string& bad :
       {std::string("<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>"),
        std::string("<propfind xmlns=\"DAV:\"><prop><x:y/></prop></propfind>"),
        std::string("<propfind xmlns=\"DAV:\"/>"), std::string("<foo>"),
        std::string("<other xmlns=\"DAV:\"><allprop/></other>")}) {
    EXPECT_EQ(run({"PROPFIND", "/f", {{"Depth", "0"}}, bad}).status, 400) << bad;
  }
  EXPECT_EQ(run({"PROPFIND", "/f", {}, std::string(MaxXMLBody + 1, ' ')}).status, 413);
}

TEST_F(DavHandler, ProppatchRefusesEveryProperty) {
  write("f", "x");
  Answer a = run({"PROPPATCH",
                  "/f",
                  {},
                  "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:a xmlns:z=\"urn:z\">1</z:a>"
                  "<D:getcontentlength>9</D:getcontentlength></D:prop></D:set>"
                  "<D:remove><D:prop><b/></D:prop></D:remove></D:propertyupdate>"});
  ASSERT_EQ(a.status, 207);
  EXPECT_NE(a.body.find("<D:prop><a xmlns=\"urn:z\"/><D:getcontentlength/><b xmlns=\"\"/></D:prop>"
                        "<D:status>HTTP/1.1 403 Forbidden</D:status>"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(run({"PROPPATCH", "/missing", {}, "<x/>"}).status, 404);
  EXPECT_EQ(run({"PROPPATCH", "/f", {}, "<D:propertyupdate xmlns:D=\"DAV:\"/>"}).status, 400);
}

TEST_F(DavHandler, ALockKeepsOutWhoeverLacksItsToken) {
  write("f", "x");
  const std::string tok = lockToken("/f");
  ASSERT_FALSE(tok.empty());
  const std::string withToken = "(<" + tok + ">)";
  EXPECT_EQ(run({"PUT", "/f", {}, "y"}).status, 423);
  EXPECT_EQ(run({"DELETE", "/f"}).status, 423);
  EXPECT_EQ(run({"MOVE", "/f", {{"Destination", "/g"}}}).status, 423);
  EXPECT_EQ(run({"PROPPATCH", "/f", {}, "<propertyupdate xmlns=\"DAV:\"><set><prop><a/></prop></set></propertyupdate>"})
                .status,
            423);
  EXPECT_EQ(run({"LOCK", "/f", {}, lockBody("exclusive")}).status, 423);
  EXPECT_EQ(run({"LOCK", "/f", {}, lockBody("shared")}).status, 423);
  EXPECT_EQ(run({"COPY", "/f", {{"Destination", "/copy"}}}).status, 201) << "reading is free";
  EXPECT_EQ(read("f"), "x");

  EXPECT_EQ(run({"PUT", "/f", {{"If", withToken}}, "y"}).status, 204);
  EXPECT_EQ(run({"PUT", "/f", {{"If", "<https://dav.example:2078/f> " + withToken}}, "z"}).status, 204);
  EXPECT_EQ(read("f"), "z");
  // A header that does not hold fails whatever it names.
  EXPECT_EQ(run({"PUT", "/f", {{"If", "(<DAV:no-lock>)"}}, "w"}).status, 412);
  // One that holds without naming the lock still meets the lock.
  EXPECT_EQ(run({"PUT", "/f", {{"If", "(<" + tok + "x>) (Not <DAV:no-lock>)"}}, "w"}).status, 423);
  EXPECT_EQ(run({"PUT", "/f", {{"If", "(garbage"}}, "w"}).status, 400);

  // The ETag conditions are the file's current one.
  const std::string etag = run({"GET", "/f"}).headers.get("ETag");
  EXPECT_EQ(run({"PUT", "/f", {{"If", "(<" + tok + "> [" + etag + "])"}}, "v"}).status, 204);
  EXPECT_EQ(run({"PUT", "/f", {{"If", "(<" + tok + "> [" + etag + "])"}}, "u"}).status, 412) << "the ETag moved on";

  EXPECT_EQ(run({"UNLOCK", "/f", {{"Lock-Token", "<opaquelocktoken:bogus>"}}}).status, 409);
  EXPECT_EQ(run({"UNLOCK", "/f", {{"Lock-Token", "<" + tok + ">"}}}).status, 204);
  EXPECT_EQ(run({"PUT", "/f", {}, "free"}).status, 204);
}

TEST_F(DavHandler, LocksOnFoldersAndUnmappedNames) {
  fs::create_directory(at("c"));
  const std::string tok = lockToken("/c", "exclusive", "infinity");
  EXPECT_EQ(run({"PUT", "/c/new", {}, "x"}).status, 423);
  EXPECT_EQ(run({"MKCOL", "/c/d"}).status, 423);
  EXPECT_EQ(run({"PUT", "/c/new", {{"If", "</c> (<" + tok + ">)"}}, "x"}).status, 201);
  // Refreshed through a member of the locked folder.
  Answer refresh = run({"LOCK", "/c/new", {{"If", "(<" + tok + ">)"}, {"Timeout", "Second-100"}}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("<D:timeout>Second-100</D:timeout>"), std::string::npos) << refresh.body;
  EXPECT_NE(refresh.body.find("<D:lockroot><D:href>/c</D:href></D:lockroot>"), std::string::npos) << refresh.body;
  EXPECT_EQ(run({"LOCK", "/c/new", {{"If", "(<opaquelocktoken:nope>)"}}}).status, 412);
  EXPECT_EQ(run({"LOCK", "/c/new"}).status, 400);
  // The lock is found on the folder and below it.
  Answer disc = run(
      {"PROPFIND", "/c/new", {{"Depth", "0"}}, "<propfind xmlns=\"DAV:\"><prop><lockdiscovery/></prop></propfind>"});
  EXPECT_NE(disc.body.find(tok), std::string::npos);
  EXPECT_NE(disc.body.find("<D:owner>tester</D:owner>"), std::string::npos) << disc.body;
  // Deleting the folder with its token drops the lock too.
  EXPECT_EQ(run({"DELETE", "/c", {{"If", "(<" + tok + ">)"}}}).status, 204);
  EXPECT_EQ(locks_.size(), 0u);

  // A lock on a name that does not exist makes an empty file.
  Answer unmapped = run({"LOCK", "/fresh.txt", {}, lockBody("exclusive")});
  EXPECT_EQ(unmapped.status, 201);
  EXPECT_TRUE(fs::exists(at("fresh.txt")));
  EXPECT_EQ(fs::file_size(at("fresh.txt")), 0u);
  EXPECT_EQ(run({"LOCK", "/nope/fresh.txt", {}, lockBody("exclusive")}).status, 409);
  EXPECT_EQ(run({"LOCK", "/x", {{"Depth", "1"}}, lockBody("exclusive")}).status, 400);
  EXPECT_EQ(run({"LOCK", "/x", {}, "<lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope></lockinfo>"}).status,
            400);
  EXPECT_EQ(run({"LOCK",
                 "/x",
                 {},
                 "<lockinfo xmlns=\"DAV:\"><lockscope><shared/></lockscope><locktype><write/></locktype><owner>" +
                     std::string(5000, 'o') + "</owner></lockinfo>"})
                .status,
            400)
      << "an owner is a name, not a document";
}

TEST_F(DavHandler, OptionsTellsWhatTheResourceAllows) {
  write("f", "x");
  Answer a = run({"OPTIONS", "/f"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("DAV"), "1, 2");
  EXPECT_NE(a.headers.get("Allow").find("PUT"), std::string::npos);
  EXPECT_EQ(run({"OPTIONS", "/"}).headers.get("Allow").find("PUT"), std::string::npos);
  EXPECT_NE(run({"OPTIONS", "/none"}).headers.get("Allow").find("MKCOL"), std::string::npos);
}

TEST(DavPathText, CleanHrefAndStatus) {
  EXPECT_EQ(cleanPath("/a/./b//c/"), "/a/b/c");
  EXPECT_EQ(cleanPath("/../../x"), "/x");
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_FALSE(cleanPath(std::string("/a\0b", 4)));
  EXPECT_EQ(hrefOf("/a b/é&?#", false), "/a%20b/%C3%A9%26%3F%23");
  EXPECT_EQ(hrefOf("/d", true), "/d/");
  EXPECT_EQ(hrefOf("/", true), "/");
  EXPECT_EQ(statusOf(errorOf(Error(fsaccess::ErrReadOnly))), 403);
  EXPECT_EQ(statusOf(errorOf(fsaccess::sysError("open", "x", ENOENT))), 404);
  EXPECT_EQ(statusOf(errorOf(fsaccess::sysError("write", "x", EDQUOT))), 507);
  EXPECT_EQ(statusOf(errorOf(fsaccess::sysError("open", "x", ENOTDIR))), 409);
}

}  // namespace
}  // namespace pelmora::gateway::webdav
