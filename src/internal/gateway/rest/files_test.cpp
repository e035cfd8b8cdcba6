// The file operations over a real folder (a Space on a temporary directory,
// no identity switch), answers recorded in memory, the disk checked after
// each request.
#include "internal/gateway/rest/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/secret/base64.h"
#include "internal/fsaccess/folder_walk.h"
#include "internal/gateway/http/response_recorder.h"
#include "internal/gateway/rest/parse.h"
#include "support/deep_tree.h"
#include "support/scratch.h"

namespace pelmora::gateway::rest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One request as a test states it; run turns it into the http::Request and the FileRequest that
// dispatch gets. Tests fill it with designated initializers, which C++ accepts only in the order
// of declaration, so a field that is moved breaks the requests that name it.
struct Req {
  std::string method;
  std::string path;  // relative to the access folder, as restPath gives it
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The length is not announced: run then gives contentLength as -1, and announce has no effect.
  bool chunked = false;
  // Bytes handed out per read (a slow client's pieces).
  size_t piece = 7;
  // The body breaks off (the client went away) after this many bytes.
  size_t breakAfter = static_cast<size_t>(-1);
  // Called once, when the body is first read.
  std::function<void()> onFirstRead{};
  // Called before every read with the bytes handed out so far; a result it
  // gives is the read's.
  std::function<std::optional<http::IoResult>(size_t)> onRead{};
  // The Content-Length announced instead of the body's own.
  std::optional<int64_t> announce{};
  // The name of the token that sends. Tests vary it under one account to show that the budget and
  // the hash slots are shared by the account's tokens.
  std::string login{};
  // The access's account: the key of the budget and of the hash slots.
  std::string account{};
  BodyPace pace{};
  // Null: the fixture's own budget_. A test that looks at inUse or needs small limits passes its
  // own, which must outlive the request.
  Budget* budget = nullptr;
  HashSlots* hashes = nullptr;
  // Handed to the recorder as its answer to "has the client left?". The hash asks it between two
  // pieces, so a test can also use it to hold a running hash in place.
  std::function<bool()> gone{};
};

// What came of one request: the answer as the recorder kept it, and the Call that dispatch
// returned for the history.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  Call call;
  bool aborted = false;
  json doc;  // the body as JSON, when it is
  // The error code of the answer, or "" when the answer is no JSON error. That lets a table expect
  // "" for success and compare both outcomes in the same way.
  std::string code() const { return doc.is_object() && doc.contains("error") ? doc["error"]["code"].get<std::string>() : ""; }
};

// Holds whoever waits at it until it opens.
class Gate {
 public:
  // Has to be asked for: the deleted copy constructor below is a declared constructor, and with
  // one declared the compiler supplies no default constructor.
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Opens the gate when it ends. Made after the futures of the requests the
  // gate holds (and the gate before them), so that however a test ends,
  // they end before it does.
  struct Opener {
    Gate& gate;
    // Tests that open the gate themselves run this a second time, which changes nothing: open_ is
    // already true and nobody waits.
    ~Opener() { gate.open(); }
  };
  // An Opener that is dropped ends at once and would open the gate before anything was held, hence
  // nodiscard.
  [[nodiscard]] Opener opensAtEnd() { return Opener{*this}; }

  // Counted in, then held until the gate opens (at most 120 s).
  void wait() {
    // Counted before the lock is taken, so a test that sees n waits knows that n callers have
    // reached the gate, though the last may not be asleep yet.
    ++waited_;
    std::unique_lock lock(mu_);
    // The predicate is looked at before sleeping, so a wait on an open gate returns at once, and a
    // spurious wakeup goes back to sleep. The limit ends the wait even if nobody opens.
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return open_; });
  }
  void open() {
    {
      // open_ changes under the mutex the waiters hold while they look at it. Otherwise the change
      // and the notify could fall between a waiter's look and its sleep, and it would sleep on
      // until its 120 s are over.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Several requests may be held at one gate, and waking a single one would leave the others
    // there.
    cv_.notify_all();
  }
  // How many waits began.
  int waited() const { return waited_; }
  // A body's onRead: the first piece goes, the rest is held at the gate and
  // then breaks off.
  std::function<std::optional<http::IoResult>(size_t)> holdAfterFirstPiece() {
    // pos is how many bytes were handed out before this read. For the body "{" with piece 1, the
    // first read has pos 0 and gives the brace; the second has pos 1, waits at the gate and then
    // fails. The function keeps a pointer to the gate, so the gate must outlive the requests.
    return [this](size_t pos) -> std::optional<http::IoResult> {
      if (pos == 0) return std::nullopt;
      wait();
      return http::IoResult{0, std::make_error_code(std::errc::timed_out)};
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  // Atomic because waited() reads it without the mutex while other threads count themselves in.
  std::atomic<int> waited_{0};
};

// Each test gets an access folder and a budget of its own. A test puts files straight on the disk,
// sends requests through run or post, and then checks both the answer and the disk.
class RestFiles : public testing::Test {
 protected:
  // Sends one request through dispatch and collects the outcome. It opens a new Space on the
  // folder and keeps its request, recorder and session local, so several threads may run requests
  // at once; what they share is the folder and the budget.
  Answer run(const Req& q, bool readOnly = false) {
    auto space = fsaccess::Open(dir_.string(), readOnly, -1, -1);
    EXPECT_TRUE(space) << space.error().message();
    http::Request r;
    r.method = q.method;
    r.path = "/v1/files/" + q.path;
    r.rawPath = r.path;
    r.rawQuery = q.query;
    r.target = r.path + (q.query.empty() ? "" : "?" + q.query);
    r.headers.set("Host", "api.example:2084");
    for (const auto& [k, v] : q.headers) r.headers.add(k, v);
    // -1 stands for a chunked body. Otherwise it is the announced length, or the body's real size
    // when none is given: a test can announce 50331648 and send a single "{".
    r.contentLength = q.chunked ? -1 : q.announce.value_or(static_cast<int64_t>(q.body.size()));
    // The read position lives on the heap because r.body is a std::function, which may be copied;
    // copies then go on from the same position instead of starting the body again.
    auto pos = std::make_shared<size_t>(0);
    auto body = std::make_shared<std::string>(q.body);
    auto first = std::make_shared<std::function<void()>>(q.onFirstRead);
    size_t breakAfter = q.breakAfter, piece = q.piece;
    auto onRead = q.onRead;
    r.body = [pos, body, breakAfter, piece, first, onRead](std::span<char> buf) -> http::IoResult {
      // Runs before a single byte is handed out and is then emptied, so it runs once. An upload
      // has checked its conditions by this time but has not put its file in place, which makes
      // this the moment to change the disk under it.
      if (*first) {
        (*first)();
        *first = nullptr;
      }
      // Asked before the limits below, so it can delay a read, move a test's clock or replace the
      // read's result. Without a result the read goes on as usual.
      if (onRead)
        if (auto res = onRead(*pos)) return *res;
      // Bytes before the limit are still delivered, and the read after them fails. The default is
      // the largest size_t, which no body of these tests reaches.
      if (*pos >= breakAfter) return {0, std::make_error_code(std::errc::connection_reset)};
      // The smallest of four limits: the caller's buffer, the rest of the body, the bytes left
      // before the break, and the piece. With breakAfter 5000 and piece 7, 714 reads give 4998
      // bytes, one more gives 2, and the next fails.
      size_t n = std::min({buf.size(), body->size() - *pos, breakAfter - *pos, piece});
      std::copy_n(body->data() + *pos, n, buf.data());
      *pos += n;
      // Once the whole body is handed out, n is 0 without an error, which is how the reader learns
      // that the body has ended.
      return {n, {}};
    };
    http::ResponseRecorder w;
    w.head = q.method == "HEAD";
    w.gone = q.gone;
    Session sess;
    sess.Login = q.login;
    // Username is the key under which the request takes from the budget and the hash slots; Login
    // tells the account's tokens apart.
    sess.Username = q.account;
    // The request holds references to the recorder, the request, the Space and the session, all of
    // them local here, so dispatch has to be done with them when it returns.
    FileRequest fr{.w = w,
                   .r = r,
                   .space = *space,
                   .path = q.path,
                   .sess = sess,
                   .budget = q.budget ? *q.budget : budget_,
                   .pace = q.pace,
                   .hashes = q.hashes};
    Answer a;
    a.call = dispatch(fr);
    a.status = w.code;
    a.headers = w.sent;
    a.body = w.body;
    a.aborted = w.aborted;
    // Other answers, such as a download, leave doc null. The false turns exceptions off: text that
    // does not parse gives a discarded value, which is no object, so code() answers "" and the
    // test fails on its own check instead of on a throw.
    if (w.sent.get("Content-Type") == "application/json") a.doc = json::parse(w.body, nullptr, false);
    return a;
  }
  // A JSON body in pieces of up to 1 MiB; the default of 7 bytes a read would make large bodies
  // needlessly slow.
  Answer post(const std::string& path, const json& body, bool readOnly = false) {
    return run({.method = "POST", .path = path, .body = body.dump(), .piece = 1 << 20}, readOnly);
  }

  fs::path at(const std::string& rel) const { return dir_ / rel; }
  // Puts a file on the disk past the Space, as another program would, making its parent folders
  // and replacing earlier content.
  void file(const std::string& rel, const std::string& data) {
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << data;
  }
  // A file that is missing reads as "", the same as an empty one, so a test that means "not there"
  // has to ask fs::exists.
  std::string read(const std::string& rel) {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The relative names of what is in the folder, hidden and reserved ones included, so a temporary
  // file left behind shows up. Contents are not compared.
  std::set<std::string> tree() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) out.insert(fs::relative(e.path(), dir_).string());
    return out;
  }
  // The ETag as the server derives it from the file's metadata now. Tests compare against it
  // without knowing its format, and must ask again after a write, since the tag belongs to the
  // state it was taken from.
  std::string etag(const std::string& rel) {
    auto space = fsaccess::Open(dir_.string(), false, -1, -1);
    auto fi = space->Stat(rel);
    return fi ? restEtag(*fi) : "";
  }

  // Declared before dir_, which is initialised from it: members are initialised in the order they
  // are declared.
  support::Scratch scratch_{"pelmora-rest"};
  fs::path dir_ = scratch_.root();
  // The full size, but a wait of 1 s instead of JSONBudgetWait, so a request that cannot get its
  // share fails the test quickly.
  Budget budget_{JSONBudgetBytes, std::chrono::seconds(1)};
};

// Calls preconditions directly, without an upload: the result has to say both whether the upload
// may go on and whether its write must refuse to replace a file that turns up later.
TEST_F(RestFiles, PreconditionsOfAnUpload) {
  file("old.txt", "old");
  fs::create_directory(at("dir"));
  const std::string current = etag("old.txt");
  // A case names either the failure or the two flags; with fail set the flags are not looked at.
  struct Case {
    std::string path;
    bool overwrite;
    std::string ifNoneMatch, ifMatch;
    std::optional<Fail> fail;
    bool existed = false, noReplace = false;
  };
  // The order of the checks shows in the combined cases: overwrite=false refuses an existing file
  // even when If-Match carries its current ETag. noReplace is set just where the file was missing
  // and the client asked for that, since an existing file already failed. If-Match "*" passes for
  // a missing file here, while a concrete ETag does not.
  const std::vector<Case> cases = {
      {"new.txt", true, "", "", std::nullopt, false, false},
      {"new.txt", false, "", "", std::nullopt, false, true},
      {"new.txt", true, "*", "", std::nullopt, false, true},
      {"new.txt", true, "", "*", std::nullopt, false, false},
      {"new.txt", true, "", current, Fail::ETagMismatch},
      {"old.txt", true, "", "", std::nullopt, true, false},
      {"old.txt", false, "", "", Fail::FileExists},
      {"old.txt", true, "*", "", Fail::FileExists},
      {"old.txt", true, "\"other\"", "", std::nullopt, true, false},  // no other If-None-Match is looked at
      {"old.txt", true, "", current, std::nullopt, true, false},
      {"old.txt", true, "", "*", std::nullopt, true, false},
      {"old.txt", true, "", "\"1-1\"", Fail::ETagMismatch},
      {"old.txt", false, "", current, Fail::FileExists},
      {"dir", true, "", "", Fail::IsFolder},
  };
  auto space = fsaccess::Open(dir_.string(), false, -1, -1);
  for (const Case& c : cases) {
    http::Request r;
    if (!c.ifNoneMatch.empty()) r.headers.set("If-None-Match", c.ifNoneMatch);
    if (!c.ifMatch.empty()) r.headers.set("If-Match", c.ifMatch);
    auto p = preconditions(*space, c.path, c.overwrite, r);
    std::string what = c.path + " overwrite=" + std::to_string(c.overwrite) + " inm=" + c.ifNoneMatch + " im=" + c.ifMatch;
    // Stops the test on a mismatch, because the lines below read the error or the value, and
    // reading the one that is not there is undefined.
    ASSERT_EQ(p.has_value(), !c.fail.has_value()) << what;
    if (c.fail) {
      EXPECT_EQ(p.error(), *c.fail) << what;
    } else {
      EXPECT_EQ(p->existed, c.existed) << what;
      EXPECT_EQ(p->noReplace, c.noReplace) << what;
    }
  }
}

TEST_F(RestFiles, PutCreatesThenReplacesAndAnswersItsConditions) {
  // Chunked, so the size of 5 in the answer must come from counting what arrived. The folders a
  // and b do not exist yet; an upload makes them unless parents=false.
  Answer a = run({.method = "PUT", .path = "a/b/c.txt", .body = "hello", .chunked = true});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.doc, json::parse(R"({"success":true,"path":"a/b/c.txt","size":5,"created":true})"));
  EXPECT_EQ(a.call.action, "upload");
  EXPECT_EQ(a.call.path, "a/b/c.txt");
  EXPECT_EQ(a.call.bytes, 5);
  EXPECT_EQ(read("a/b/c.txt"), "hello");
  // The mode must be exactly 0644. The mask fs::perms::all is 0777, which leaves the set-id and
  // sticky bits out of the comparison.
  EXPECT_EQ(fs::status(at("a/b/c.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Replacing answers 200 with created false, where the first upload answered 201 with created
  // true.
  a = run({.method = "PUT", .path = "a/b/c.txt", .body = "again"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.doc["created"], false);

  struct Case {
    Req req;
    int status;
    std::string code;
  };
  // Each of these must fail and leave the disk as it is, since the checks after the loop look for
  // the content "again". A failed condition is 412, while a path that cannot take a file (a
  // folder, or something below a file) is 409, and the access folder itself is 400.
  const std::vector<Case> cases = {
      {{.method = "PUT", .path = "a/b/c.txt", .query = "overwrite=false", .body = "x"}, 412, "exists"},
      {{.method = "PUT", .path = "a/b/c.txt", .headers = {{"If-None-Match", "*"}}, .body = "x"}, 412, "exists"},
      {{.method = "PUT", .path = "a/b/c.txt", .headers = {{"If-Match", "\"0-0\""}}, .body = "x"}, 412, "etag_mismatch"},
      {{.method = "PUT", .path = "none.txt", .headers = {{"If-Match", "\"0-0\""}}, .body = "x"}, 412, "etag_mismatch"},
      {{.method = "PUT", .path = "missing/x.txt", .query = "parents=false", .body = "x"}, 404, "not_found"},
      {{.method = "PUT", .path = "a/b", .body = "x"}, 409, "wrong_type"},
      {{.method = "PUT", .path = ".", .body = "x"}, 400, "invalid_path"},
      {{.method = "PUT", .path = "a/b/c.txt/d", .body = "x"}, 409, "wrong_type"},
  };
  for (const Case& c : cases) {
    Answer f = run(c.req);
    EXPECT_EQ(f.status, c.status) << c.req.path << "?" << c.req.query << ": " << f.body;
    EXPECT_EQ(f.code(), c.code) << c.req.path;
    EXPECT_EQ(f.call.action, "") << "a failure records nothing";
  }
  EXPECT_EQ(read("a/b/c.txt"), "again");
  EXPECT_FALSE(fs::exists(at("missing")));
  EXPECT_FALSE(fs::exists(at("none.txt")));

  // The tag is taken after "again" was written, so it matches, and a matching If-Match lets the
  // replacement through.
  a = run({.method = "PUT", .path = "a/b/c.txt", .headers = {{"If-Match", etag("a/b/c.txt")}}, .body = "third"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(read("a/b/c.txt"), "third");
}

// Fault: "exists, so refuse" followed by a replacing write replaced a file
// that appeared between the check and the rename.
TEST_F(RestFiles, AnUploadThatMustNotReplaceNeverReplacesAFileMadeMeanwhile) {
  for (std::string how : {"overwrite", "if-none-match"}) {
    // A name for each way of asking, so that the second round starts without the file too and
    // passes the first check.
    const std::string name = "race-" + how + ".txt";
    Req q{.method = "PUT", .path = name, .body = "mine"};
    if (how == "overwrite") q.query = "overwrite=false";
    else q.headers = {{"If-None-Match", "*"}};
    // The other client's file appears after the check found nothing and before the upload is put
    // in place. The no-replace rename then fails, and the client gets the same 412 "exists" as
    // from the early check.
    q.onFirstRead = [&] { file(name, "theirs"); };
    Answer a = run(q);
    EXPECT_EQ(a.status, 412) << how << ": " << a.body;
    EXPECT_EQ(a.code(), "exists") << how;
    EXPECT_EQ(read(name), "theirs") << how;
  }
  // The refused upload had written its bytes under a reserved temporary name, and that file must
  // be gone as well.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmora-")) << "left " << e.path();
}

TEST_F(RestFiles, APutCutMidBodyKeepsTheOldContent) {
  file("f.bin", "old content");
  // 100000 bytes are announced and 5000 arrive before the connection breaks, so the upload fails
  // in the middle of its writing. The old file can survive this only if the new bytes go elsewhere
  // until they are complete.
  Answer a = run({.method = "PUT", .path = "f.bin", .body = std::string(100000, 'x'), .breakAfter = 5000});
  EXPECT_GE(a.status, 400);
  EXPECT_EQ(a.call.action, "");
  EXPECT_EQ(read("f.bin"), "old content");
  // One name is left, so the unfinished temporary file was removed.
  EXPECT_EQ(tree(), (std::set<std::string>{"f.bin"}));
}

TEST_F(RestFiles, ListingPagesThroughTheCursorAndHidesReservedNames) {
  file("b.txt", "bb");
  file("a.txt", "a");
  fs::create_directory(at("c"));
  file(".pelmora-trash/x", "hidden");
  file(".pelmora-tmp-0011223344556677", "hidden");

  // Three names are eligible: a.txt, b.txt and c. For a limit of 2 the page reads 3, and the third
  // serves just to tell that more follows. The cursor is the last name given, b.txt, not the first
  // one held back.
  Answer a = run({.method = "GET", .path = ".", .query = "limit=2"});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.doc["entries"].size(), 2u) << a.body;
  EXPECT_EQ(a.doc["path"], ".");
  EXPECT_EQ(a.doc["entries"][0]["name"], "a.txt");
  EXPECT_EQ(a.doc["entries"][0]["type"], "file");
  EXPECT_EQ(a.doc["entries"][0]["size"], 1);
  EXPECT_EQ(a.doc["entries"][0]["etag"], etag("a.txt"));
  EXPECT_EQ(a.doc["next_cursor"], "b.txt");
  EXPECT_EQ(a.call.action, "") << "a listing records nothing";

  // The cursor itself is not repeated: a page starts with the first name above it. Here one entry
  // is left, so there is no further cursor.
  a = run({.method = "GET", .path = ".", .query = "limit=2&cursor=b.txt"});
  ASSERT_EQ(a.doc["entries"].size(), 1u) << a.body;
  EXPECT_EQ(a.doc["entries"][0]["name"], "c");
  EXPECT_EQ(a.doc["entries"][0]["type"], "dir");
  EXPECT_FALSE(a.doc["entries"][0].contains("size"));
  EXPECT_FALSE(a.doc["entries"][0].contains("etag"));
  EXPECT_FALSE(a.doc.contains("next_cursor"));

  a = run({.method = "GET", .path = "c"});
  // An empty folder gives an empty array, not a missing field, so a client can loop over it
  // without a check.
  EXPECT_EQ(a.doc["entries"], json::array());
  EXPECT_EQ(a.doc["path"], "c");

  // The limit equals the number of eligible names. A fourth is looked for and not found, and the
  // two reserved names do not count as one, so no cursor sends the client to an empty page.
  a = run({.method = "GET", .path = ".", .query = "limit=3"});
  EXPECT_EQ(a.doc["entries"].size(), 3u);
  EXPECT_FALSE(a.doc.contains("next_cursor")) << "no eligible entry remains";
}

TEST_F(RestFiles, ListingLimitsFallBackAndCap) {
  // One file more than MaxListLimit, so that the cap of 1000 can be told from "everything there
  // is".
  for (int i = 0; i < 1001; ++i) file("f" + std::to_string(10000 + i), "");
  struct Case {
    std::string query;
    size_t want;
  };
  // A limit that is no positive whole number gives the default of 200 instead of an error: "5x" is
  // not read as 5, and the number that overflows is not taken as "very large" and capped. 5000 can
  // be read and is capped to 1000. %2B7 decodes to "+7", which counts as 7.
  for (const Case& c : std::vector<Case>{{"", 200},
                                         {"limit=0", 200},
                                         {"limit=-3", 200},
                                         {"limit=abc", 200},
                                         {"limit=5x", 200},
                                         {"limit=5000", 1000},
                                         {"limit=99999999999999999999", 200},
                                         {"limit=%2B7", 7},
                                         {"limit=7", 7}}) {
    Answer a = run({.method = "GET", .path = ".", .query = c.query});
    EXPECT_EQ(a.doc["entries"].size(), c.want) << c.query;
  }
}

// The page keeps only limit+1 names while it reads: every page of a walk
// must still be exactly the next names in byte order.
TEST_F(RestFiles, APagedWalkGivesEveryNameOnceInByteOrder) {
  // A fixed seed, so a failing set of names comes back on the next run.
  std::mt19937 rng(7);
  std::set<std::string> names;
  // Counts distinct names: a duplicate leaves the set's size as it is, and the loop draws again.
  while (names.size() < 300) {
    std::string n;
    // Names of 1 to 6 characters from eight whose byte order is - . 0 B _ a z ~. A comparison by
    // locale or without regard to case would order them differently, and short names give many
    // that are prefixes of others.
    for (int k = 0, len = 1 + int(rng() % 6); k < len; ++k) n.push_back("aBz0_.~-"[rng() % 8]);
    if (n == "." || n == ".." || n.starts_with(".pelmora-")) continue;
    names.insert(n);
  }
  for (const std::string& n : names) file(n, "");
  std::vector<std::string> walked;
  std::string cursor;
  // 300 names at 13 a page take 24 pages. The bound of 100 ends the walk if a cursor stops moving
  // forward.
  for (int pages = 0; pages < 100; ++pages) {
    std::string q = "limit=13";
    if (!cursor.empty()) q += "&cursor=" + cursor;
    // Cursors of this walk hold no "&", "=", "%" or "+".
    Answer a = run({.method = "GET", .path = ".", .query = q});
    for (const auto& e : a.doc["entries"]) walked.push_back(e["name"]);
    if (!a.doc.contains("next_cursor")) break;
    cursor = a.doc["next_cursor"];
  }
  // std::set sorts strings by their bytes, so this one comparison finds a missing name, a repeated
  // one and a wrong order.
  std::vector<std::string> want(names.begin(), names.end());
  EXPECT_EQ(walked, want);
}

TEST_F(RestFiles, StatAndHash) {
  file("d/abc.txt", "abc");
  // The access folder has no name of its own, so name is empty and the path is ".".
  Answer a = run({.method = "GET", .path = ".", .query = "stat=1"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.doc["name"], "");
  EXPECT_EQ(a.doc["path"], ".");
  EXPECT_EQ(a.doc["type"], "dir");
  EXPECT_EQ(a.doc["success"], true);

  a = run({.method = "GET", .path = "d/abc.txt", .query = "stat=yes&hash=sha256"});
  EXPECT_EQ(a.doc["name"], "abc.txt");
  EXPECT_EQ(a.doc["size"], 3);
  // The well-known SHA-256 of the three bytes "abc".
  EXPECT_EQ(a.doc["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a.call.action, "") << "?stat records nothing";
  EXPECT_TRUE(std::string(a.doc["modified"]).ends_with("Z"));

  // An algorithm other than sha256 leaves the hash out; it is not computed under another name.
  a = run({.method = "GET", .path = "d/abc.txt", .query = "stat=1&hash=md5"});
  EXPECT_FALSE(a.doc.contains("sha256"));
  a = run({.method = "GET", .path = "nope", .query = "stat=1"});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.code(), "not_found");
}

// A listing showed a link as itself (its own size and ETag, "file" also for
// a folder) while ?stat and downloads followed it, so an If-Match with the
// listed ETag answered 412; a link leading out could not be removed.
TEST_F(RestFiles, ALinkIsListedAsWhatItLeadsToAndRemovedAsItself) {
  file("docs/real.txt", "hello");
  file("top.txt", "top");
  file("sub/inner.txt", "inner");
  // Six links: to a file beside it, to a file above docs but inside the access, to a folder, to an
  // absolute path outside, to a path that climbs above the access, and to nothing. The first three
  // stay inside and count as what they lead to.
  fs::create_symlink("real.txt", at("docs/link.txt"));
  fs::create_symlink("../top.txt", at("docs/up.txt"));
  fs::create_directory_symlink("../sub", at("docs/dirlink"));
  fs::create_symlink("/etc/passwd", at("docs/out"));
  fs::create_symlink("../../x", at("docs/climbs"));
  fs::create_symlink("missing", at("docs/nowhere"));

  Answer a = run({.method = "GET", .path = "docs"});
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> names;
  for (const auto& e : a.doc["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"dirlink", "link.txt", "real.txt", "up.txt"}))
      << "links that lead out or nowhere are not listed";
  // These are references into a.doc, so a must not be assigned again while they are in use; the
  // requests below get Answers of their own.
  const json& dirlink = a.doc["entries"][0];
  const json& link = a.doc["entries"][1];
  EXPECT_EQ(dirlink["type"], "dir");
  EXPECT_FALSE(dirlink.contains("etag"));
  EXPECT_EQ(link["type"], "file");
  EXPECT_EQ(link["size"], 5);
  EXPECT_EQ(link["etag"], etag("docs/real.txt"));
  EXPECT_EQ(a.doc["entries"][3]["size"], 3);

  // The ETag from the listing must be the one that ?stat and a download give, and it must pass as
  // If-Match on an upload through the same link.
  Answer st = run({.method = "GET", .path = "docs/link.txt", .query = "stat=1"});
  EXPECT_EQ(st.doc["etag"], link["etag"]);
  Answer dl = run({.method = "GET", .path = "docs/link.txt"});
  EXPECT_EQ(dl.headers.get("ETag"), link["etag"]);
  Answer put = run({.method = "PUT", .path = "docs/link.txt", .headers = {{"If-Match", link["etag"]}}, .body = "new"});
  EXPECT_EQ(put.status, 200) << put.body;

  // A path below a file or with a name too long is the client's fault,
  // never an internal failure.
  const std::string longName = std::string(4095, 'n');
  // A name of 4095 characters is far beyond the 255 bytes that common file systems allow for one
  // name. The check takes 400 to 499, since the cases differ in their exact status.
  for (const Req& q : std::vector<Req>{{.method = "GET", .path = "top.txt/x"},
                                       {.method = "PUT", .path = "top.txt/x", .body = "x"},
                                       {.method = "DELETE", .path = "top.txt/x"},
                                       {.method = "GET", .path = longName},
                                       {.method = "PUT", .path = "docs/" + longName, .body = "x"},
                                       {.method = "DELETE", .path = longName}}) {
    Answer r = run(q);
    EXPECT_TRUE(r.status >= 400 && r.status < 500) << q.method << " " << q.path.substr(0, 20) << " " << r.body;
  }
  EXPECT_EQ(read("top.txt"), "top");

  // A link that leads out is answered like a missing file, so the answer does not tell whether the
  // target exists. docs/climbs/y has the link in the middle of its path, where it must be stopped
  // too.
  for (std::string path : {"docs/out", "docs/climbs/y", "docs/nowhere"}) {
    Answer r = run({.method = "GET", .path = path, .query = "stat=1"});
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
    EXPECT_EQ(r.code(), "not_found") << path;
  }

  // Removing and moving act on the link, wherever it leads.
  struct Case {
    // gone is the link that must have disappeared, made the one that must have appeared; an empty
    // made means the request creates nothing.
    Req req;
    std::string gone, made;
  } cases[] = {
      {{.method = "DELETE", .path = "docs/out"}, "docs/out", ""},
      {{.method = "DELETE", .path = "docs/dirlink", .query = "recursive=true"}, "docs/dirlink", ""},
      {{.method = "POST", .path = "docs/climbs", .body = R"({"action":"delete"})", .piece = 1 << 20},
       "docs/climbs",
       ""},
      {{.method = "PATCH", .path = "docs/nowhere", .body = R"({"to":"docs/moved"})", .piece = 1 << 20},
       "docs/nowhere",
       "docs/moved"},
  };
  for (const Case& c : cases) {
    Answer r = run(c.req);
    EXPECT_EQ(r.status, 200) << c.req.path << " " << r.body;
    // symlink_status looks at the link itself. fs::exists follows it and would report a dangling
    // link as gone while it is still there.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at(c.gone)))) << c.gone;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at(c.made)))) << c.made;
    }
  }
  // dirlink was deleted with recursive=true, which must remove the link without going down into
  // sub.
  EXPECT_EQ(read("sub/inner.txt"), "inner") << "the folder a link led to keeps its content";
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(RestFiles, DownloadsAndWhichOfThemRecord) {
  std::string data(1000, 'x');
  file("dl/the file.bin", data);
  Answer a = run({.method = "GET", .path = "dl/the file.bin"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, data);
  EXPECT_EQ(a.headers.get("ETag"), etag("dl/the file.bin"));
  EXPECT_EQ(a.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"the file.bin\"");
  EXPECT_EQ(a.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.call.action, "download");

  struct Case {
    Req req;
    int status;
    bool records;
  };
  // A download is recorded when it takes in the first byte. bytes=100- is how a client resumes,
  // and recording it would list one download twice; HEAD transfers no content.
  const std::vector<Case> cases = {
      {{.method = "GET", .path = "dl/the file.bin", .headers = {{"Range", "bytes=0-99"}}}, 206, true},
      {{.method = "GET", .path = "dl/the file.bin", .headers = {{"Range", "bytes=100-"}}}, 206, false},
      {{.method = "GET", .path = "dl/the file.bin", .headers = {{"Range", "bytes=0-9,20-29"}}}, 206, true},
      {{.method = "HEAD", .path = "dl/the file.bin"}, 200, false},
  };
  for (const Case& c : cases) {
    Answer r = run(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.call.action == "download", c.records) << c.req.method << " " << (c.req.headers.empty() ? "" : c.req.headers[0].second);
  }
  Answer cached = run({.method = "GET", .path = "dl/the file.bin", .headers = {{"If-None-Match", etag("dl/the file.bin")}}});
  EXPECT_EQ(cached.status, 304);

  // A range outside the file: REST's JSON error (it was plain text), with
  // the size.
  Answer outside = run({.method = "GET", .path = "dl/the file.bin", .headers = {{"Range", "bytes=5000-"}}});
  // The file has 1000 bytes, so 5000 lies past its end. The headers of a download must not stay on
  // this answer: Content-Disposition would have the client save the error text as the file.
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.body,
            "{\"error\":{\"code\":\"range_not_satisfiable\",\"message\":\"the requested range is not within the "
            "file\"},\"success\":false}\n");
  EXPECT_EQ(outside.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(outside.headers.get("Content-Range"), "bytes */1000");
  EXPECT_FALSE(outside.headers.has("Content-Disposition"));
}

// Fault guarded: a FIFO a customer made must never make a request hang.
TEST_F(RestFiles, AFifoIsRefusedAtOnceAndCountedButNotCopied) {
  fs::create_directory(at("p"));
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and here
  // nobody does. If a request opened it that way, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(at("p/fifo").c_str(), 0644), 0);
  file("p/a.txt", "a");
  for (std::string q : {"", "stat=1", "stat=1&hash=sha256"}) {
    Answer a = run({.method = "GET", .path = "p/fifo", .query = q});
    EXPECT_EQ(a.status, 403) << q;
    EXPECT_EQ(a.code(), "forbidden") << q;
  }
  // The copy goes on past the FIFO and succeeds, and the FIFO is part of the count although the
  // destination has none.
  Answer c = post("p", {{"action", "copy"}, {"to", "q"}});
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_EQ(c.doc["entries"], 3) << "the folder, the file and the FIFO";
  EXPECT_TRUE(fs::exists(at("q/a.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("q/fifo"))));
}

TEST_F(RestFiles, CopyFollowsItsRules) {
  file("src/a.txt", "a");
  file("src/sub/b.txt", "b");
  file("src/.pelmora-trash/x", "never copied");
  file("other.txt", "other");

  // The destination is cleaned of its outer slashes: "/dst//" is answered as "dst" and recorded as
  // "/dst". The 4 entries are src, a.txt, sub and sub/b.txt; the reserved folder and its file are
  // neither copied nor counted.
  Answer a = post("src", {{"action", "copy"}, {"to", "/dst//"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.doc, json::parse(R"({"success":true,"path":"dst","from":"src","entries":4})"));
  EXPECT_EQ(a.call.action, "copy");
  EXPECT_EQ(a.call.path, "src");
  EXPECT_EQ(a.call.detail, "/dst");
  EXPECT_EQ(read("dst/sub/b.txt"), "b");
  EXPECT_FALSE(fs::exists(at("dst/.pelmora-trash")));

  struct Case {
    std::string path;
    json body;
    int status;
    std::string code, message;
  };
  // The copy into itself is refused before the destination is looked at: src onto src is 400,
  // although src exists and would otherwise give 409. For "." any destination lies inside the
  // source. A reserved name is refused anywhere in "to", not just as its first part.
  const std::vector<Case> cases = {
      {"src", {{"action", "copy"}, {"to", "dst"}}, 409, "exists", "the destination exists (overwrite=true replaces a file)"},
      {"src", {{"action", "copy"}, {"to", "src/inner"}}, 400, "invalid_path", "a folder cannot be copied into itself"},
      {"src", {{"action", "copy"}, {"to", "src"}}, 400, "invalid_path", "a folder cannot be copied into itself"},
      {".", {{"action", "copy"}, {"to", "anywhere"}}, 400, "invalid_path", "a folder cannot be copied into itself"},
      {"src", {{"action", "copy"}}, 400, "missing_destination", "\"to\" is required"},
      {"src", {{"action", "copy"}, {"to", "/"}}, 400, "invalid_path", "\"to\" is not an allowed path"},
      {"src", {{"action", "copy"}, {"to", "a/.pelmora-x"}}, 400, "invalid_path", "\"to\" is not an allowed path"},
      {"gone", {{"action", "copy"}, {"to", "x"}}, 404, "not_found", "no such file or folder"},
      {"other.txt", {{"action", "copy"}, {"to", "dst/a.txt"}}, 409, "exists", "the destination exists (overwrite=true replaces a file)"},
  };
  for (const Case& c : cases) {
    Answer f = post(c.path, c.body);
    EXPECT_EQ(f.status, c.status) << c.body.dump() << ": " << f.body;
    EXPECT_EQ(f.code(), c.code) << c.body.dump();
    // Looks at the message only if there is one, so a request that wrongly succeeded is reported
    // by the checks above.
    if (f.doc.is_object() && f.doc.contains("error")) {
      EXPECT_EQ(f.doc["error"]["message"], c.message);
    }
  }
  // A copy answers 201 even when it replaced a file, unlike PUT, which tells the two apart.
  a = post("other.txt", {{"action", "copy"}, {"to", "dst/a.txt"}, {"overwrite", true}});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(read("dst/a.txt"), "other");
  // A file copied into its own folder's name is no copy into itself.
  a = post("other.txt", {{"action", "copy"}, {"to", "other.txt/x"}});
  EXPECT_EQ(a.status, 409) << a.body;
}

// Copies followed links into folders: a folder holding two links to "."
// copied its file again at every level until the disk was full, and a link
// to a folder above the destination read what the copy wrote. A link to a
// folder is counted and not copied, and a copy whose source leads to a
// folder holding the destination is a copy into itself.
TEST_F(RestFiles, ACopyIsBoundedByWhatIsReallyUnderItsSource) {
  file("loop/big.bin", std::string(1 << 16, 'b'));
  fs::create_directory_symlink(".", at("loop/self"));
  fs::create_directory_symlink(".", at("loop/again"));
  Answer a = post("loop", {{"action", "copy"}, {"to", "copied"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.doc["entries"], 4) << "the folder, its file and two links counted";
  EXPECT_EQ(read("copied/big.bin"), std::string(1 << 16, 'b'));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("copied/self"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("copied/again"))));

  // This link leads to the access folder, which holds the destination. The names "root" and
  // "into/c" do not show that, so the check has to compare what the source leads to.
  fs::create_directory_symlink(".", at("root"));
  fs::create_directories(at("into"));
  // The parent into/new does not exist yet, so for the second destination the check has to work
  // from the part of the path that does.
  for (const std::string to : {"into/c", "into/new/c"}) {
    Answer f = post("root", {{"action", "copy"}, {"to", to}});
    EXPECT_EQ(f.status, 400) << to << ": " << f.body;
    EXPECT_EQ(f.code(), "invalid_path") << to;
    EXPECT_FALSE(fs::exists(at(to))) << to;
  }
}

TEST_F(RestFiles, ACopyDeeperThanThirtyTwoLevelsStopsAndKeepsWhatItCopied) {
  // 32 is the last depth that passes and 33 the first that fails. The chain is deep33/d1/d2 and so
  // on down to d33, one folder in each.
  for (int depth : {32, 33}) {
    std::string p = "deep" + std::to_string(depth);
    for (int i = 1; i <= depth; ++i) p += "/d" + std::to_string(i);
    fs::create_directories(at(p));
    const std::string src = "deep" + std::to_string(depth), dst = "copy" + std::to_string(depth);
    Answer a = post(src, {{"action", "copy"}, {"to", dst}});
    if (depth == 32) {
      EXPECT_EQ(a.status, 201) << a.body;
      // The source folder itself and its 32 levels.
      EXPECT_EQ(a.doc["entries"], 33);
    } else {
      EXPECT_EQ(a.status, 413) << a.body;
      EXPECT_EQ(a.code(), "too_many_entries");
      // The depth limit gives the same answer as the limit on entries, although this tree has just
      // 34 folders.
      EXPECT_EQ(a.doc["error"]["message"], "a copy is limited to 10000 entries");
      std::string kept = dst;
      for (int i = 1; i <= 32; ++i) kept += "/d" + std::to_string(i);
      EXPECT_TRUE(fs::is_directory(at(kept))) << "the partial copy stays";
      EXPECT_FALSE(fs::exists(at(kept + "/d33")));
      // The failed copy leaves 32 levels behind and is still not recorded, like other failures.
      EXPECT_EQ(a.call.action, "");
    }
  }
}

// A tree far deeper than a path can name: a copy stops at its depth limit,
// a recursive delete removes it all; both end holding few descriptors.
TEST_F(RestFiles, ADeepTreeIsCopiedToItsLimitAndDeletedWhole) {
  // Even with one-letter names the full path takes 40000 bytes, where Linux accepts 4096, so the
  // tree can be walked only folder by folder, relative to open descriptors.
  constexpr int kLevels = 20000;
  const std::string content = "at the bottom";
  support::makeDeepTree(dir_, "deep", kLevels, &content);
  // A failed ASSERT in a helper ends the helper, not the test, so the test has to stop itself
  // here.
  ASSERT_FALSE(HasFatalFailure());
  // Leads back up to deep. A copy or removal that followed it would go round in circles.
  fs::create_directory_symlink("..", at("deep/d/loop"));

  support::DescriptorPeak copying;
  Answer c = post("deep", {{"action", "copy"}, {"to", "copy"}});
  // A copy walks two trees, the source and the destination, hence twice OpenLevels, with 8 more
  // for what else is open.
  EXPECT_LT(copying.stop(), 2 * fsaccess::OpenLevels + 8);
  EXPECT_EQ(c.status, 413) << c.body;
  EXPECT_EQ(c.code(), "too_many_entries");

  support::DescriptorPeak removing;
  Answer d = run({.method = "DELETE", .path = "deep", .query = "recursive=true"});
  // Far below one a level: the removal keeps a bounded stack of folders
  // open (a descriptor and a listing each).
  EXPECT_LT(removing.stop(), 200u);
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("deep"))));
  // What the copy left is no deeper than its limit, so the ordinary remove_all can deal with it.
  if (fs::exists(at("copy"))) fs::remove_all(at("copy"));
}

TEST_F(RestFiles, MoveFollowsItsRules) {
  file("a.txt", "a");
  file("b.txt", "b");
  file("dir/x.txt", "x");
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string code, message;
  };
  // overwrite=true replaces a file by a file; it does not let a file take the place of a folder,
  // which stays a 409 with another code. Moving a file onto itself falls under the rule for moving
  // into itself and is refused before the destination counts as existing.
  const std::vector<Case> cases = {
      {"PATCH", "a.txt", {{"to", "b.txt"}}, 409, "exists", "the destination exists (overwrite=true replaces a file)"},
      {"PATCH", "a.txt", {{"to", "a.txt"}}, 400, "invalid_path", "a folder cannot be moved into itself"},
      {"PATCH", "dir", {{"to", "dir/sub"}}, 400, "invalid_path", "a folder cannot be moved into itself"},
      {"PATCH", ".", {{"to", "x"}}, 400, "invalid_path", "the folder of the access itself cannot be moved"},
      {"PATCH", "a.txt", json::object(), 400, "missing_destination", "\"to\" is required"},
      {"PATCH", "nope", {{"to", "x"}}, 404, "not_found", "no such file or folder"},
      {"PATCH", "a.txt", {{"to", "dir"}, {"overwrite", true}}, 409, "wrong_type",
       "a file was expected where there is a folder, or the reverse"},
  };
  for (const Case& c : cases) {
    Answer f = run({.method = c.method, .path = c.path, .body = c.body.dump()});
    EXPECT_EQ(f.status, c.status) << c.body.dump() << ": " << f.body;
    EXPECT_EQ(f.code(), c.code) << c.body.dump();
    if (f.doc.is_object() && f.doc.contains("error")) {
      EXPECT_EQ(f.doc["error"]["message"], c.message);
    }
  }
  // A move answers 200, where a copy answers 201, and the history calls it "rename", with the
  // destination in detail.
  Answer a = run({.method = "PATCH", .path = "a.txt", .body = R"({"to":"b.txt","overwrite":true})"});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read("b.txt"), "a");
  EXPECT_EQ(a.doc, json::parse(R"({"success":true,"path":"b.txt","from":"a.txt"})"));
  EXPECT_EQ(a.call.action, "rename");
  EXPECT_EQ(a.call.detail, "/b.txt");

  // POST with the action "move" does what PATCH does. The folders new and new/place do not exist
  // and are made on the way.
  a = post("dir", {{"action", "move"}, {"to", "new/place/dir"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read("new/place/dir/x.txt"), "x");
}

// Fault: a move or copy without overwrite checked the destination, then
// renamed or wrote over whatever had appeared there meanwhile.
TEST_F(RestFiles, TwoClientsMovingOntoOneNewNameNeverLoseAFile) {
  for (int round = 0; round < 100; ++round) {
    const std::string one = "one-" + std::to_string(round), two = "two-" + std::to_string(round);
    const std::string target = "target-" + std::to_string(round);
    file(one, "1");
    file(two, "2");
    // Both threads count themselves in and spin until the other has too, so the two moves start as
    // close together as possible and often pass the check on the destination before either
    // renames.
    std::atomic<int> ready{0};
    Answer a, b;
    auto go = [&](Answer& out, const std::string& from) {
      ready++;
      while (ready < 2) std::this_thread::yield();
      out = run({.method = "PATCH", .path = from, .body = json{{"to", target}}.dump(), .piece = 1 << 20});
    };
    std::thread t1(go, std::ref(a), one), t2(go, std::ref(b), two);
    t1.join();
    t2.join();
    std::multiset<int> statuses{a.status, b.status};
    // Which client wins is left open; that exactly one does is not. The multiset compares the two
    // statuses without their order.
    ASSERT_EQ(statuses, (std::multiset<int>{200, 409})) << a.body << b.body;
    // The winner is at the target, the loser where it was.
    const bool firstWon = a.status == 200;
    EXPECT_EQ(read(target), firstWon ? "1" : "2");
    EXPECT_TRUE(fs::exists(at(firstWon ? two : one)));
  }
  // The same race with copies, which write 200000 bytes before the file is in place, so the two
  // overlap for longer.
  for (int round = 0; round < 30; ++round) {
    const std::string one = "c1-" + std::to_string(round), two = "c2-" + std::to_string(round);
    const std::string target = "ct-" + std::to_string(round);
    file(one, std::string(200000, '1'));
    file(two, std::string(200000, '2'));
    Answer a, b;
    std::thread t1([&] { a = post(one, {{"action", "copy"}, {"to", target}}); });
    std::thread t2([&] { b = post(two, {{"action", "copy"}, {"to", target}}); });
    t1.join();
    t2.join();
    std::multiset<int> statuses{a.status, b.status};
    ASSERT_EQ(statuses, (std::multiset<int>{201, 409})) << a.body << b.body;
    // The whole content must come from the winner: a mix of 1s and 2s would mean that both wrote
    // into the same file.
    EXPECT_EQ(read(target), std::string(200000, a.status == 201 ? '1' : '2'));
  }
}

TEST_F(RestFiles, DeleteAndTheMethodOverride) {
  file("full/x.txt", "x");
  Answer a = run({.method = "DELETE", .path = "full"});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "not_empty");
  EXPECT_TRUE(fs::exists(at("full/x.txt")));
  a = run({.method = "DELETE", .path = "full", .query = "recursive=true"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.doc, json::parse(R"({"success":true,"path":"full"})"));
  EXPECT_EQ(a.call.action, "delete");
  EXPECT_FALSE(fs::exists(at("full")));

  file("f.txt", "f");
  // The override works for a lower-case method name, and the request needs no body, since it is
  // handled as a DELETE and not as a POST.
  a = run({.method = "POST", .path = "f.txt", .headers = {{"X-HTTP-Method-Override", "delete"}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(fs::exists(at("f.txt")));

  file("g.txt", "g");
  // GET is not taken as an override, so the file is neither sent nor touched and is still there
  // for the delete below.
  a = run({.method = "POST", .path = "g.txt", .headers = {{"X-HTTP-Method-Override", "GET"}}});
  EXPECT_EQ(a.status, 400) << "still a POST, which needs an action";
  EXPECT_EQ(a.code(), "invalid_action");
  a = post("g.txt", {{"action", "delete"}});
  EXPECT_EQ(a.status, 200);

  a = run({.method = "DELETE", .path = "."});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.doc["error"]["message"], "the folder of the access itself cannot be deleted");

  // Allow names the methods that are served, as HTTP asks of a 405.
  a = run({.method = "OPTIONS", .path = "."});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.headers.get("Allow"), "GET, HEAD, PUT, POST, PATCH, DELETE");
  EXPECT_EQ(a.code(), "method_not_allowed");
}

TEST_F(RestFiles, MkdirIsCreatedAlsoWhenItExists) {
  // The second round finds the folder that the first one made, parents included, and gets the same
  // answer, so a client may simply repeat the request.
  for (int i = 0; i < 2; ++i) {
    Answer a = post("x/y/z", {{"action", "mkdir"}});
    EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.call.action, "mkdir");
  }
  EXPECT_TRUE(fs::is_directory(at("x/y/z")));
}

TEST_F(RestFiles, Base64Uploads) {
  // Line breaks and spaces are skipped and the padding may be missing. What remains is 15
  // characters, 90 bits, which give 11 bytes with 2 bits left over. Without an action,
  // content_base64 alone makes it an upload.
  Answer a = post("b/h.txt", {{"content_base64", "aGVs\nbG8g\r\nd29y bGQ"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(read("b/h.txt"), "hello world");
  EXPECT_EQ(a.call.bytes, 11);
  // The URL-safe alphabet is accepted too: "-" is 62 and "_" is 63, so "-__-" is 111110 111111
  // 111111 111110, the bytes fb ff fe.
  a = post("b/u.bin", {{"action", "upload"}, {"content_base64", "-__-"}});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(read("b/u.bin"), std::string("\xfb\xff\xfe", 3));
  a = post("b/e.txt", {{"action", "upload"}, {"content_base64", ""}});
  EXPECT_EQ(a.status, 201) << "an empty text is an empty file";
  EXPECT_EQ(read("b/e.txt"), "");

  struct Case {
    std::string path;
    json body;
    int status;
    std::string code;
  };
  // The rules are those of PUT, with overwrite and parents given in the body. The last case has
  // neither an action nor content_base64: a missing field is not an empty file.
  const std::vector<Case> cases = {
      {"b/h.txt", {{"content_base64", "eA"}, {"overwrite", false}}, 412, "exists"},
      {"b/x.txt", {{"content_base64", "!!"}}, 400, "invalid_base64"},
      {".", {{"content_base64", "eA"}}, 400, "invalid_path"},
      {"b", {{"content_base64", "eA"}}, 409, "wrong_type"},
      {"none/x.txt", {{"content_base64", "eA"}, {"parents", false}}, 404, "not_found"},
      {"b/x.txt", {{"action", "rename"}}, 400, "invalid_action"},
      {"b/x.txt", json::object(), 400, "invalid_action"},
  };
  for (const Case& c : cases) {
    Answer f = post(c.path, c.body);
    EXPECT_EQ(f.status, c.status) << c.body.dump() << ": " << f.body;
    EXPECT_EQ(f.code(), c.code) << c.body.dump();
  }
  EXPECT_EQ(read("b/h.txt"), "hello world");
}

TEST_F(RestFiles, Base64LengthBoundaries) {
  auto upload = [&](const std::string& text) {
    // The body is put together by hand; base64 text and "!" need no JSON escapes.
    return run({.method = "POST", .path = "big.bin", .body = "{\"content_base64\":\"" + text + "\"}", .piece = 1 << 20});
  };
  // Not base64 at all: the longest allowed text is tried (400), one more
  // character is refused before any decoding (413).
  Answer a = upload(std::string(MaxBase64Chars, '!'));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.code(), "invalid_base64");
  a = upload(std::string(MaxBase64Chars + 1, '!'));
  EXPECT_EQ(a.status, 413);
  // The message is the one about base64 and not the one about the JSON body, so a text of this
  // length still fits in MaxJSONBody and is refused by its own limit.
  EXPECT_EQ(a.doc["error"]["message"], "a file sent as base64 is limited to 32 MB: send it with PUT");
  // Exactly 32 MiB fits.
  a = upload(secret::EncodeStdBase64(std::string(MaxBase64Bytes, 'z')));
  // 33554432 bytes become 44739244 characters of base64, which leaves room below the 50331648
  // bytes of a JSON body.
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(fs::file_size(at("big.bin")), MaxBase64Bytes);
}

TEST_F(RestFiles, JSONBodies) {
  struct Case {
    std::string body;
    bool chunked;
    int status;
    std::string code;
  };
  // A known field of the wrong type makes the whole body invalid, while null counts as not given,
  // and so does an empty or blank body. Unknown fields are skipped with their content, so the
  // inner "action":5 does no harm. Text after the object is ignored. Of two equal keys the last
  // counts: the final case makes a folder and deletes nothing.
  const std::vector<Case> cases = {
      {R"({"action":"mkdir","overwrite":"yes"})", false, 400, "invalid_json"},
      {R"({"action":5})", false, 400, "invalid_json"},
      {R"({"to":["a"]})", false, 400, "invalid_json"},
      {R"([{"action":"mkdir"}])", false, 400, "invalid_json"},
      {R"("mkdir")", false, 400, "invalid_json"},
      {R"({"action":"mkdir")", false, 400, "invalid_json"},
      {"", false, 400, "invalid_action"},
      {"  \n", true, 400, "invalid_action"},
      {"null", false, 400, "invalid_action"},
      {R"({"action":null})", false, 400, "invalid_action"},
      {R"({"action":"mkdir","extra":{"deep":[1,{"action":5}]},"overwrite":null} trailing junk)", false, 201, ""},
      {R"({"action":"delete","action":"mkdir"})", true, 201, ""},
  };
  for (const Case& c : cases) {
    Answer a = run({.method = "POST", .path = "j", .body = c.body, .chunked = c.chunked});
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.body;
  }
  // The padding alone has MaxJSONBody bytes, so the body is over the limit by its few other
  // characters. The announced length gives this away at the start; a chunked body shows it only as
  // it is read.
  for (bool chunked : {false, true}) {
    Answer a = run({.method = "POST",
                    .path = "j",
                    .body = R"({"action":"mkdir","pad":")" + std::string(MaxJSONBody, ' ') + "\"}",
                    .chunked = chunked,
                    .piece = 1 << 20});
    EXPECT_EQ(a.status, 413) << "chunked " << chunked;
    EXPECT_EQ(a.doc["error"]["message"], "the JSON body is too large: send big files with PUT");
  }
}

TEST_F(RestFiles, AReadOnlyAccessWritesNothing) {
  file("a.txt", "a");
  file("d/b.txt", "b");
  const auto before = tree();
  // Each way to write, on new and on existing names. The mkdir of d is refused too, although the
  // folder exists and nothing would change.
  const std::vector<Req> writes = {
      {.method = "PUT", .path = "n.txt", .body = "x"},
      {.method = "PUT", .path = "a.txt", .body = "x"},
      {.method = "PUT", .path = "a.txt", .query = "parents=false", .body = "x"},
      {.method = "POST", .path = "u.txt", .body = R"({"content_base64":"eA"})"},
      {.method = "POST", .path = "d", .body = R"({"action":"mkdir"})"},
      {.method = "POST", .path = "m", .body = R"({"action":"mkdir"})"},
      {.method = "POST", .path = "a.txt", .body = R"({"action":"move","to":"z.txt"})"},
      {.method = "PATCH", .path = "a.txt", .body = R"({"to":"d/a.txt"})"},
      {.method = "POST", .path = "d", .body = R"({"action":"copy","to":"e"})"},
      {.method = "POST", .path = "a.txt", .body = R"({"action":"copy","to":"c.txt"})"},
      {.method = "DELETE", .path = "a.txt"},
      {.method = "DELETE", .path = "d", .query = "recursive=1"},
      {.method = "POST", .path = "d", .body = R"({"action":"delete","recursive":true})"},
  };
  for (const Req& q : writes) {
    Answer a = run(q, true);
    EXPECT_EQ(a.status, 403) << q.method << " " << q.path << " " << q.body << ": " << a.body;
    EXPECT_EQ(a.code(), "read_only") << q.method << " " << q.path;
  }
  // Compares the names, so neither a new file nor a temporary one may have appeared, and nothing
  // may be gone.
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(run({.method = "GET", .path = "a.txt"}, true).status, 200);
}

TEST_F(RestFiles, JSONBodiesWaitForTheBudgetThenAnswerBusy) {
  // Small enough to fill by hand, with a wait short enough to run out within the test.
  Budget small(1000, std::chrono::milliseconds(50));
  auto space = fsaccess::Open(dir_.string(), false, -1, -1);
  auto call = [&](const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.contentLength = static_cast<int64_t>(body.size());
    auto pos = std::make_shared<size_t>(0);
    r.body = [pos, body](std::span<char> buf) -> http::IoResult {
      size_t n = std::min(buf.size(), body.size() - *pos);
      std::copy_n(body.data() + *pos, n, buf.data());
      *pos += n;
      return {n, {}};
    };
    http::ResponseRecorder w;
    Session sess;
    FileRequest fr{.w = w, .r = r, .space = *space, .path = "m", .sess = sess, .budget = small};
    dispatch(fr);
    return std::make_pair(w.code, w.sent.get("Retry-After"));
  };
  // 327 bytes. With 600 of the 1000 taken, 400 are left, which would hold the bare text; the
  // request is refused all the same, because it takes its read buffer from the budget as well.
  // With the full 1000 it goes through.
  const std::string body = R"({"action":"mkdir","pad":")" + std::string(300, ' ') + "\"}";
  auto taken = small.hold();
  ASSERT_TRUE(taken.growTo(600));
  auto busy = call(body);
  EXPECT_EQ(busy.first, 503);
  EXPECT_EQ(busy.second, "30");
  EXPECT_EQ(small.inUse(), 600u) << "a refused request keeps nothing";
  taken.release();
  EXPECT_EQ(call(body).first, 201);
  // The hold ends with the request, so a request that succeeded gives everything back too.
  EXPECT_EQ(small.inUse(), 0u);
}

// Three POSTs of one token announced 48, 48 and 32 MiB and sent "{": the
// budget was taken for what they announced, and every other account's
// mkdir and move waited 30 s and answered 503. What a body holds is taken
// as its bytes come, and one account holds at most its share.
TEST_F(RestFiles, BodiesThatAnnounceMuchAndSendNothingStallNobodyElse) {
  Budget budget(JSONBudgetBytes, JSONBudgetWait);
  Gate gate;
  const auto hold = gate.holdAfterFirstPiece();
  // A future from std::async waits in its destructor for its thread. Locals end in reverse order,
  // so opens, declared below, opens the gate first, and a failed ASSERT cannot leave the test
  // waiting for held requests.
  std::vector<std::future<Answer>> held;
  const auto opens = gate.opensAtEnd();
  for (int64_t announced : {50331648, 50331648, 33554429})
    held.push_back(std::async(std::launch::async, [&, announced] {
      return run({.method = "POST",
                  .path = "h",
                  .body = "{",
                  .piece = 1,
                  .onRead = hold,
                  .announce = announced,
                  .account = "hog",
                  .budget = &budget});
    }));
  // Sending must have reached the gate in all three requests before the budget is looked at; until
  // then its figures would depend on the threads' timing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gate.waited() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(gate.waited(), 3);
  // 3 * 2 * 65536 is 393216 bytes, against more than 134 million announced.
  EXPECT_LE(budget.inUse("hog"), 3 * 2 * ReadPiece) << "a byte holds a piece, not what was announced";

  file("a.txt", "a");
  // 31457280 bytes, 41943040 characters as base64: a large upload that the budget must still have
  // room for beside the held bodies.
  const std::string content(30 << 20, 'x');
  std::string encoded = secret::EncodeStdBase64(content);
  struct Case {
    Req req;
    int status;
  };
  const std::vector<Case> others = {
      {{.method = "POST", .path = "new", .body = R"({"action":"mkdir"})"}, 201},
      {{.method = "PATCH", .path = "a.txt", .body = R"({"to":"b.txt"})"}, 200},
      {{.method = "POST", .path = "up.bin", .body = R"({"content_base64":")" + encoded + "\"}", .piece = 1 << 20}, 201},
  };
  // The case has its own copy inside its body by now, so these 40 MB can go.
  encoded = {};
  // Taken by value, so that the account and the budget can be set without touching the table.
  for (Case c : others) {
    c.req.account = "other";
    c.req.budget = &budget;
    const auto start = std::chrono::steady_clock::now();
    Answer a = run(c.req);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.status, c.status) << c.req.path << ": " << a.body;
    // Far below the budget's 30 s wait, which they met before answering
    // 503 (the upload's own work, 40 MB of JSON, is slow under the
    // sanitizers: its status tells).
    if (c.req.path != "up.bin") {
      EXPECT_LT(took, std::chrono::seconds(20)) << c.req.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(at("new")));
  EXPECT_EQ(read("b.txt"), "a");
  EXPECT_EQ(fs::file_size(at("up.bin")), content.size());
  EXPECT_EQ(budget.inUse("other"), 0u);

  // The held reads now fail, each body is cut after its first byte, and the requests can answer.
  gate.open();
  for (auto& h : held) {
    Answer a = h.get();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "invalid_json");
    EXPECT_EQ(a.headers.get("Connection"), "close") << "a cut body ends its connection";
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

// One byte a minute kept a body, and its share of the budget, for ever: the
// stall limit bounds only the pause between two reads. A body has its own
// deadline, 120 s plus its bytes at 64 KiB/s (here 1 s plus the same rate,
// on a clock that each read moves on).
TEST_F(RestFiles, ABodyHasADeadlineOfItsOwn) {
  struct Case {
    std::string name;
    bool chunked;
    size_t piece;
    std::chrono::milliseconds perRead;
    int status;
  };
  const std::string pad(256 * 1024, ' ');
  const std::string body = R"({"action":"mkdir","pad":")" + pad + "\"}";
  // The body has 262171 bytes, so the announced one gets 1 s plus about 4 s. A byte every 300 ms
  // passes that at the 17th read. A chunked body earns time only with what arrived: after 4 reads
  // 1.2 s are gone and 4 bytes allow hardly more than 1 s. At 64 KiB a read the body comes in five
  // pieces, 4.5 s in all.
  const std::vector<Case> cases = {
      {"a trickle past the deadline", false, 1, std::chrono::milliseconds(300), 400},
      {"a chunked trickle past the deadline", true, 1, std::chrono::milliseconds(300), 400},
      {"a body that comes at the rate", false, 64 * 1024, std::chrono::milliseconds(900), 201},
      {"a chunked body that comes at the rate", true, 64 * 1024, std::chrono::milliseconds(900), 201},
  };
  for (const Case& c : cases) {
    // The time moves only when a read moves it, so the seconds of the deadline pass without being
    // waited for, and a slow machine does not change the outcome.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    Budget budget(JSONBudgetBytes, std::chrono::seconds(1));
    Answer a =
        run({.method = "POST",
             .path = "m",
             .body = body,
             .chunked = c.chunked,
             .piece = c.piece,
             .onRead = [&](size_t) -> std::optional<http::IoResult> {
               *clock += c.perRead;
               // No result of its own: the hook has only moved the clock, and the read goes on.
               return std::nullopt;
             },
             .pace = {.base = std::chrono::seconds(1), .bytesPerSecond = 64 * 1024, .now = [clock] { return *clock; }},
             .budget = &budget});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.code(), "invalid_json") << c.name;
      EXPECT_EQ(a.headers.get("Connection"), "close") << c.name;
      EXPECT_FALSE(fs::exists(at("m"))) << c.name;
    }
    EXPECT_EQ(budget.inUse(), 0u) << c.name;
    // The next case must find no m of an earlier one. Removing what is not there is no error.
    fs::remove(at("m"));
  }
}

// A hash of a 100 GiB sparse file kept a CPU busy for 75 s after its client
// gave up at 10 s. Between two pieces the hash asks whether the client is
// still there.
TEST_F(RestFiles, AHashStopsWhenItsClientLeaves) {
  file("huge.bin", "");
  // 1 TiB in length but sparse, so it takes next to no room on the disk. A file system may refuse
  // a file this long, hence the ASSERT.
  ASSERT_EQ(::truncate(at("huge.bin").c_str(), off_t(1) << 40), 0);
  HashSlots slots;
  std::atomic<bool> left{false};
  std::thread leave([&] {
    // Long enough for the hash to be under way when the client leaves, so that the stop in the
    // middle is tested and not a refusal at the start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    left = true;
  });
  const auto start = std::chrono::steady_clock::now();
  Answer a = run({.method = "GET", .path = "huge.bin", .query = "stat=1&hash=sha256", .hashes = &slots, .gone = [&] {
                    return left.load();
                  }});
  const auto took = std::chrono::steady_clock::now() - start;
  leave.join();
  EXPECT_TRUE(a.aborted);
  EXPECT_EQ(a.body, "") << "nobody is answered";
  // A whole hash of 1 TiB takes many minutes; stopping takes one piece.
  EXPECT_LT(took, std::chrono::seconds(1 + 10));
  // The request names no account, so its slot is counted under "". A hash that was given up must
  // free it like one that finished.
  EXPECT_EQ(slots.running(""), 0u);
}

TEST_F(RestFiles, TwoHashesOfOneAccountRunAtOnceAndTheRestWait) {
  file("f.txt", "abc");
  HashSlots slots(2, std::chrono::milliseconds(300));
  // The slots are taken directly, without a hash, so they stay occupied for as long as these
  // variables hold them.
  auto one = slots.take("acc", {});
  auto two = slots.take("acc", {});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(slots.running("acc"), 2u);
  Answer a = run({.method = "GET", .path = "f.txt", .query = "stat=1&hash=sha256", .account = "acc", .hashes = &slots});
  EXPECT_EQ(a.status, 503) << "the third waited its time, then was refused";
  EXPECT_EQ(a.code(), "busy");
  EXPECT_EQ(a.headers.get("Retry-After"), "30");
  a = run({.method = "GET", .path = "f.txt", .query = "stat=1&hash=sha256", .account = "other", .hashes = &slots});
  EXPECT_EQ(a.doc["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "another account has slots of its own";
  // A waiting hash whose client leaves stops waiting.
  const auto start = std::chrono::steady_clock::now();
  // The wait is 60 s and the check below allows 30, so an early end can come only from the client
  // having left, not from the wait running out.
  HashSlots patient(2, std::chrono::seconds(60));
  auto p1 = patient.take("acc", {}), p2 = patient.take("acc", {});
  a = run({.method = "GET",
           .path = "f.txt",
           .query = "stat=1&hash=sha256",
           .account = "acc",
           .hashes = &patient,
           .gone = [] { return true; }});
  EXPECT_TRUE(a.aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A slot given back lets the next one in.
  auto waiting = std::async(std::launch::async, [&] { return patient.take("acc", {}).has_value(); });
  // Gives the other thread time to start waiting. If it is late, it finds the slot already free,
  // and the test passes just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Emptying the optional gives the slot back, which must wake the waiting thread well before its
  // 60 s are over.
  p1.reset();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(patient.running("acc"), 1u) << "the waiting slot was given back when its test ended";
}

// Keyed by access, three REST tokens of one account held all of the 256 MiB
// (each under its 96 MiB share) with half-sent bodies, and every other
// account's JSON request waited 30 s for a 503. The share is the account's,
// whichever of its tokens sends. Here the budget is twelve bodies' worth and
// the share four: each held body holds a read piece and the buffer its first
// byte went to.
TEST_F(RestFiles, TheBodiesOfOneAccountsTokensLeaveOtherAccountsServed) {
  const uint64_t body = 2 * ReadPiece;
  // In numbers: a body holds 131072 bytes, the budget has 1572864 and an account's share is
  // 524288, so four bodies fill the share and two thirds of the budget stay free for others.
  Budget budget(12 * body, std::chrono::milliseconds(300), 4 * body);
  Gate gate;
  const auto hold = gate.holdAfterFirstPiece();
  std::vector<std::future<Answer>> held;
  const auto opens = gate.opensAtEnd();
  // One after the other, as a client sends them, so that no two wait for
  // the same last bytes of the share.
  for (int i = 0; i < 12; ++i) {
    // Taken before the request starts, so the loop below can tell whether this very request
    // reached the gate.
    const int before = gate.waited();
    // i is captured by value: the loop moves on while the thread runs. The three logins take turns
    // under the one account.
    held.push_back(std::async(std::launch::async, [&, i] {
      return run({.method = "POST",
                  .path = "h",
                  .body = "{",
                  .piece = 1,
                  .onRead = hold,
                  .announce = 1 << 20,
                  .login = "acme1-api" + std::to_string(i % 3),
                  .account = "acme1",
                  .budget = &budget});
    }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Goes on when the request is held at the gate or has already been refused; waiting 5 ms for
    // the future doubles as the pause between two looks.
    while (gate.waited() == before && held.back().wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
    }
  }
  EXPECT_EQ(gate.waited(), 4) << "the account's share holds four bodies";
  EXPECT_LE(budget.inUse("acme1"), budget.share());

  const auto start = std::chrono::steady_clock::now();
  Answer other = run({.method = "POST",
                      .path = "new",
                      .body = R"({"action":"mkdir"})",
                      .login = "acme2-api",
                      .account = "acme2",
                      .budget = &budget});
  EXPECT_EQ(other.status, 201) << other.body;
  // 300 ms is the budget's own wait, so a shorter time shows that the request got its share
  // without queuing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it never waited";
  EXPECT_TRUE(fs::is_directory(at("new")));

  gate.open();
  int busy = 0;
  for (auto& h : held) {
    Answer a = h.get();
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.code(), "busy");
    } else {
      EXPECT_EQ(a.code(), "invalid_json") << a.body;
    }
  }
  // 12 sent less the 4 that were held. Those four were cut when the gate opened and answer
  // invalid_json instead.
  EXPECT_EQ(busy, 8) << "the bodies past the account's share";
  EXPECT_EQ(budget.inUse(), 0u);
}

// Keyed by access, nine hashes over three tokens of one account ran six at
// once. The account runs its share, whichever of its tokens asks.
TEST_F(RestFiles, HashesOverTheTokensOfOneAccountRunItsShare) {
  file("f.txt", "abc");
  HashSlots slots(2, std::chrono::milliseconds(300));
  Gate gate;
  // A hash asks between its pieces whether its client is still there: these
  // two go on until the gate opens.
  auto lasting = [&] {
    // The first question holds the hash at the gate, with its slot taken. Once the gate is open
    // the answer is "still there", so the hash runs to its end and answers 200.
    gate.wait();
    return false;
  };
  auto hash = [&](std::string login, std::string account, std::function<bool()> gone = {}) {
    return run({.method = "GET",
                .path = "f.txt",
                .query = "stat=1&hash=sha256",
                .login = std::move(login),
                .account = std::move(account),
                .hashes = &slots,
                .gone = std::move(gone)});
  };
  std::vector<std::future<Answer>> running;
  const auto opens = gate.opensAtEnd();
  for (std::string login : {"acme1-api0", "acme1-api1"})
    running.push_back(std::async(std::launch::async, [&, login] { return hash(login, "acme1", lasting); }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both hashes must be at the gate, and so hold their slots, before the third one asks; otherwise
  // it could get a slot itself.
  while (gate.waited() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(gate.waited(), 2);
  EXPECT_EQ(slots.running("acme1"), 2u);

  Answer third = hash("acme1-api2", "acme1");
  EXPECT_EQ(third.status, 503) << "a third token of the account waited, then was refused: " << third.body;
  EXPECT_EQ(third.code(), "busy");
  // Asked while the first account still holds both its slots, so it would be refused if the limit
  // were one for all accounts together.
  Answer other = hash("acme2-api0", "acme2");
  EXPECT_EQ(other.doc["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << other.body;

  gate.open();
  for (auto& r : running) EXPECT_EQ(r.get().status, 200);
  // The login that was refused above now gets its hash, so what stopped it was the account's share
  // and nothing about the token.
  EXPECT_EQ(hash("acme1-api2", "acme1").status, 200) << "the slots were given back";
}

}  // namespace
}  // namespace pelmora::gateway::rest
