/*
 * Sends multipart uploads to a share link through the fixture's post and compares the answer with
 * the link's counters, the folder on disk, the events, the notifications and the log.
 * addUploadLink returns the token by which post, counters and ids then find the link. Hooks steer
 * the timing: afterLoad runs between loading the link and reserving a file, pacing replaces clock
 * and sleep, and advance moves the time that notification windows follow. A hook, or the clamd
 * path given to handler, has to be set before the post it is meant for.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/fakes/clamd_fake.h"
#include "support/gateway/share_upload.h"

namespace pelmora::testsupport {
namespace {

using nlohmann::json;

// Parses without exceptions: a body that is not JSON becomes a discarded value here, so the
// failure shows up in the checks that follow and not in the parse.
json parsed(const ShareFixture::Answer& a) { return json::parse(a.body, nullptr, false); }

// Whether any ".pelmora-tmp-" file is left in dir.
bool tempLeft(const std::filesystem::path& dir) {
  for (const std::string& n : namesIn(dir))
    if (n.starts_with(".pelmora-tmp-")) return true;
  return false;
}

// Each limit is tried at its exact bound and one step past it, and the counters must hold the
// stored files alone: a refused file may leave neither a count nor bytes behind.
TEST_F(ShareUploadDbTest, LimitsAtTheirBounds) {
  struct Case {
    std::string name;
    std::string cols, values;  // the link's limits and counters
    std::vector<size_t> sizes;  // one file each
    std::vector<std::string> want;  // "" for stored
    Counters after;
  };
  const uint64_t MiB = share::MiB;
  // With 1 MiB = 1,048,576 and 1,000,000 bytes already used, 48,576 are left: a file of 100,000 is
  // refused, one of exactly 48,576 is stored, and a single byte after it is refused. In the case
  // with both limits 1,048,000 + 576 fills the total, so the next byte fails on the total although
  // the per-file limit of 2 MiB is far off.
  const std::vector<Case> cases = {
      {"two files, one slot left", ", max_files, files_count", ", 3, 2", {10, 10}, {"", "limit_files"}, {3, 10}},
      {"per file at its bound", ", max_file_mb", ", 1", {MiB, MiB + 1}, {"", "limit_file_size"}, {1, MiB}},
      {"the total passed", ", max_total_mb, bytes_total", ", 1, 1000000", {100000}, {"limit_total"}, {0, 1000000}},
      {"the total reached exactly", ", max_total_mb, bytes_total", ", 1, 1000000", {MiB - 1000000, 1},
       {"", "limit_total"}, {1, MiB}},
      // Both limits: the smaller room decides, and names the code.
      {"total smaller than per file", ", max_file_mb, max_total_mb, bytes_total", ", 2, 1, 1048000", {576, 1},
       {"", "limit_total"}, {1, MiB}},
      {"per file smaller than the room", ", max_file_mb, max_total_mb", ", 1, 5", {MiB + 1}, {"limit_file_size"},
       {0, 0}},
      {"empty files count as files", ", max_files", ", 2", {0, 0, 0}, {"", "", "limit_files"}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM shares");
    // c refers into the vector, so the pointer difference is its index. A folder per case (in0,
    // in1 and so on) keeps f0.bin free each time; in a shared folder the second case would get "f0
    // (1).bin".
    const std::string folder = "in" + std::to_string(&c - cases.data());
    const std::string token = addUploadLink(folder, c.cols, c.values);
    std::vector<FormFile> files;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      files.push_back({.fileName = "f" + std::to_string(i) + ".bin", .content = std::string(c.sizes[i], 'x')});
    auto a = post(token, multipartBody(files));
    ASSERT_EQ(a.code, 200) << a.body;
    json j = parsed(a);
    // Has to stop the test on a mismatch, because the loop below indexes both lists in step.
    ASSERT_EQ(j["files"].size(), c.want.size()) << a.body;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // A stored file has no error key, and value() then gives the empty default that stands for
      // "stored" in want.
      EXPECT_EQ(j["files"][i].value("error", ""), c.want[i]) << i;
      EXPECT_EQ(j["files"][i]["name"], "f" + std::to_string(i) + ".bin");
      const bool stored = c.want[i].empty();
      EXPECT_EQ(std::filesystem::exists(storage / folder / ("f" + std::to_string(i) + ".bin")), stored) << i;
      if (stored && c.sizes[i] > 0) {
        EXPECT_EQ(j["files"][i]["size"], c.sizes[i]);
      }
      // The size of an empty file is left out of its result, not written as 0.
      if (stored && c.sizes[i] == 0) {
        EXPECT_FALSE(j["files"][i].contains("size")) << a.body;
      }
    }
    const bool anyFailed = std::any_of(c.want.begin(), c.want.end(), [](auto& w) { return !w.empty(); });
    // One refused file makes success false, even when others of the same request were stored.
    EXPECT_EQ(j["success"], !anyFailed);
    Counters got = counters(token);
    EXPECT_EQ(got.files, c.after.files);
    EXPECT_EQ(got.bytes, c.after.bytes);
    EXPECT_FALSE(tempLeft(storage / folder));
  }
}

// The link was usable when loaded and is disabled or expired by the time
// the file is reserved: the reservation itself refuses.
TEST_F(ShareUploadDbTest, ALinkThatEndsMeanwhileTakesNoFile) {
  for (const std::string change : {"state = 'disable'", "expires_at = UTC_TIMESTAMP() - INTERVAL 1 SECOND"}) {
    SCOPED_TRACE(change);
    run("DELETE FROM shares");
    const std::string token = addUploadLink("late");
    // The change is made once the link has passed its first check, so only the reservation can
    // still notice it. The lambda copies change.
    afterLoad = [this, change] { run("UPDATE shares SET " + change); };
    auto a = post(token, multipartBody({{.fileName = "x", .content = "1"}}));
    // Takes the hook away before the next round, which would otherwise alter its link with this
    // round's change.
    afterLoad = nullptr;
    ASSERT_EQ(a.code, 200);
    // The request itself is still answered with 200. The ended link shows up per file, under the
    // same code as a link with no slots left.
    EXPECT_EQ(parsed(a)["files"][0]["error"], "limit_files");
    EXPECT_EQ(counters(token).files, 0u);
    // Empty means no temporary file either, not just no x.
    EXPECT_TRUE(std::filesystem::is_empty(storage / "late"));
  }
}

TEST_F(ShareUploadDbTest, TheAnswerAndWhatIsStored) {
  const std::string token = addUploadLink("inbox", ", max_files", ", 1");
  // The note part has no file name, so it is neither listed nor charged to max_files. a<b>&.txt
  // takes the single slot and b.txt is refused.
  auto a = post(token, multipartBody({{.field = "note", .fileName = std::nullopt, .content = "not a file"},
                                      {.fileName = "a<b>&.txt", .content = "hello"},
                                      {.fileName = "b.txt", .content = "x"}}));
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  // Outer keys in byte order, each result's as name, size, error.
  EXPECT_EQ(a.body,
            "{\"files\":[{\"name\":\"a\\u003cb\\u003e\\u0026.txt\",\"size\":5},{\"name\":\"b.txt\",\"error\":"
            "\"limit_files\"}],\"success\":false}\n");
  // The escapes belong to the JSON text; on disk the name keeps its <, > and & as sent.
  struct stat st{};
  ASSERT_EQ(::stat((storage / "inbox" / "a<b>&.txt").c_str(), &st), 0);
  // The mask 07777 covers setuid, setgid and sticky as well, so the file must have exactly owner
  // read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
  EXPECT_EQ(namesIn(storage / "inbox"), std::vector<std::string>{"a<b>&.txt"});

  // The upload event names the stored file and its bytes.
  auto evs = events->events();
  // One event for two files sent: the refused b.txt leaves none.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Action, "upload");
  EXPECT_EQ(evs[0].Path, "/inbox/a<b>&.txt");
  EXPECT_EQ(evs[0].Bytes, 5);
  EXPECT_EQ(evs[0].Source, "share");
}

TEST_F(ShareUploadDbTest, NamesAreCleanedAndNeverReplace) {
  const std::string token = addUploadLink("drop");
  // These names are taken beforehand, so the matching cases below must move on to a numbered
  // candidate.
  for (const char* existing : {"report.pdf", "archive.tar.gz", "README", ".profile", "passwd"})
    std::ofstream(storage / "drop" / existing) << "old";
  struct Case {
    std::string sent, stored;
  };
  // The order matters: the second report.pdf gets (2) because the first case has already taken
  // (1). A path is cut to its last part, with / as with \, and only then numbered, so
  // ../../etc/passwd ends as "passwd (1)". A name of control characters alone has nothing left and
  // becomes "file". .pelmora-x gets a leading underscore, which keeps uploads off the prefix that
  // the temporary files carry.
  const std::vector<Case> cases = {
      {"report.pdf", "report (1).pdf"},   {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},           {".profile", " (1).profile"},
      {"../../etc/passwd", "passwd (1)"}, {"\x01\x02\x1f", "file"},
      {".pelmora-x", "_.pelmora-x"},      {"report.pdf", "report (2).pdf"},
      {"C:\\Users\\me\\notes.txt", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto a = post(token, multipartBody({{.fileName = c.sent, .content = "new " + c.sent}}));
    ASSERT_EQ(a.code, 200);
    EXPECT_EQ(parsed(a)["files"][0]["name"], c.stored) << a.body;
    EXPECT_EQ(slurp(storage / "drop" / c.stored), "new " + c.sent);
  }
  // The old contents are read again after all the uploads, since a replaced file would still have
  // the right name.
  for (const char* existing : {"report.pdf", "archive.tar.gz", "README", ".profile", "passwd"})
    EXPECT_EQ(slurp(storage / "drop" / existing), "old") << existing;
  EXPECT_FALSE(std::filesystem::exists(root / "etc"));
  EXPECT_FALSE(tempLeft(storage / "drop"));
  // A file stored under another name counts like any other: one slot per case.
  EXPECT_EQ(counters(token).files, cases.size());
}

TEST_F(ShareUploadDbTest, ThePageAnswerWithoutTheScriptHeader) {
  const std::string token = addUploadLink("", ", max_files", ", 1");
  // The false asks for the answer without the script header, which is an HTML page in place of
  // JSON. With one slot, ok.txt is stored and no.txt is refused.
  auto a = post(token, multipartBody({{.fileName = "ok.txt", .content = "1"}, {.fileName = "no.txt", .content = "2"}}),
                false);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("ok.txt"), std::string::npos);
  EXPECT_NE(a.body.find("no.txt"), std::string::npos);
  // Finding the name alone would not show a refusal, as stored files are listed too. The dash
  // after the name is what introduces the error text.
  EXPECT_NE(a.body.find("no.txt &mdash; "), std::string::npos) << a.body;
  // Every file refused: still the page, with the error's text.
  const std::string small = addUploadLink("", ", max_file_mb", ", 1");
  // One byte over the 1 MiB limit, and the only file of the request, so nothing at all is stored.
  auto b = post(small, multipartBody({{.fileName = "late.txt", .content = std::string(share::MiB + 1, 'l')}}),
                false);
  EXPECT_EQ(b.code, 200);
  EXPECT_NE(b.body.find("late.txt &mdash; "), std::string::npos) << b.body;
  EXPECT_EQ(b.headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(ShareUploadDbTest, RequestsThatAreNotUploads) {
  const std::string token = addUploadLink("in");
  struct Case {
    std::string contentType;
    int code;
    std::string body;
  };
  // The three fail on the content type: not multipart, multipart without a boundary, and a
  // boundary of 71 characters where the standard allows 70.
  for (const Case& c : std::vector<Case>{
           {"application/x-www-form-urlencoded", 400, "{\"error\":\"bad_request\",\"success\":false}\n"},
           {"multipart/form-data", 400, "{\"error\":\"bad_request\",\"success\":false}\n"},
           {"multipart/form-data; boundary=" + std::string(71, 'b'), 400,
            "{\"error\":\"bad_request\",\"success\":false}\n"},
       }) {
    SCOPED_TRACE(c.contentType);
    auto a = post(token, "x", true, c.contentType);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.body, c.body);
  }
  // No file in the body: nothing stored, not a success.
  auto a = post(token, multipartBody({{.field = "x", .fileName = std::nullopt, .content = "y"}}));
  EXPECT_EQ(a.body, "{\"files\":[],\"success\":false}\n");
  // A GET of "put" is not a page.
  EXPECT_EQ(counters(token).files, 0u);
}

TEST_F(ShareUploadDbTest, ABodyThatBreaksOffGivesTheFileBack) {
  const std::string token = addUploadLink("in");
  std::string body = multipartBody({{.fileName = "whole.txt", .content = "complete"}});
  // Cuts off the closing delimiter, which is "--", the boundary and "--\r\n": the boundary's
  // length plus 6. The body can then go on with a second part that never gets its end.
  body.resize(body.size() - std::strlen(UploadBoundary) - std::string("----\r\n").size());
  body += "--" + std::string(UploadBoundary) + "\r\nContent-Disposition: form-data; name=\"files\"; "
          "filename=\"cut.txt\"\r\n\r\n" + std::string(100000, 'c');
  auto a = post(token, body);
  ASSERT_EQ(a.code, 200);
  json j = parsed(a);
  // The cut file still has a result of its own, and the request is answered with 200, because
  // whole.txt was complete before the break.
  ASSERT_EQ(j["files"].size(), 2u) << a.body;
  EXPECT_EQ(j["files"][0]["name"], "whole.txt");
  EXPECT_EQ(j["files"][1]["error"], "failed");
  EXPECT_EQ(namesIn(storage / "in"), std::vector<std::string>{"whole.txt"});
  // The slot of cut.txt is free again and none of its 100,000 bytes stay counted; the 8 bytes are
  // the word "complete".
  EXPECT_EQ(counters(token).files, 1u);
  EXPECT_EQ(counters(token).bytes, 8u);
}

// The file's bytes pass the link's own rate in slices, each waited for:
// bytes written without their wait, or one wait for a whole read of the
// socket, would let a paced link take a burst as large as the read.
TEST_F(ShareUploadDbTest, AFileIsPacedByTheLinksRateInSlices) {
  // A clock that moves only when the code sleeps, so nearly three seconds of pacing pass without
  // real waiting and the sums are exact. The hooks share ownership of it and of the list because
  // pacing outlives the locals of this test.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto sleeps = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  pacing.now = [now] { return *now; };
  pacing.sleep = [now, sleeps](std::chrono::nanoseconds d) {
    sleeps->push_back(d);
    *now += d;
  };
  // 800 kbit/s: 100,000 bytes a second.
  const std::string token = addUploadLink("slow", ", max_kbps", ", 800");
  const std::string content(300000, 'p');
  auto a = post(token, multipartBody({{.fileName = "paced.bin", .content = content}}));
  ASSERT_EQ(a.code, 200);
  EXPECT_EQ(parsed(a)["success"], true) << a.body;
  EXPECT_EQ(slurp(storage / "slow" / "paced.bin"), content);

  std::chrono::nanoseconds slept{};
  for (auto d : *sleeps) {
    slept += d;
    // No wait is longer than one slice takes at the rate.
    EXPECT_LE(d, std::chrono::nanoseconds(gateway::SliceBytes * 1'000'000'000ull / 100000) + std::chrono::microseconds(1))
        << d.count();
  }
  // All but the first burst (16 KiB at this rate) waited for.
  const double want = (300000.0 - 16384.0) / 100000.0;
  // (300,000 - 16,384) / 100,000 is about 2.836 seconds. The tolerance of 0.01 s equals 1,000
  // bytes at this rate.
  EXPECT_NEAR(std::chrono::duration<double>(slept).count(), want, 0.01);
  // The total alone would also be right with one long wait; the number of sleeps shows that the
  // file went through slice by slice.
  EXPECT_GE(sleeps->size(), 300000 / gateway::SliceBytes - 1);
}

TEST_F(ShareUploadDbTest, AtMostAThousandFilesPerRequest) {
  const std::string token = addUploadLink("many");
  std::vector<FormFile> files;
  for (int i = 0; i < 1001; ++i) files.push_back({.fileName = "n" + std::to_string(i), .content = "z"});
  auto a = post(token, multipartBody(files));
  json j = parsed(a);
  EXPECT_EQ(j["files"].size(), 1000u);
  // The file past the limit, n1000, is dropped without a result. With no error listed, success
  // stays true.
  EXPECT_EQ(j["success"], true);
  EXPECT_FALSE(std::filesystem::exists(storage / "many" / "n1000"));
  EXPECT_EQ(counters(token).files, 1000u);
}

// The folder was checked by path and opened afterwards: a folder swapped
// for a link leading out of the storage got the files.
TEST_F(ShareUploadDbTest, AFolderSwappedForALinkOutsideIsRefused) {
  const std::string token = addUploadLink("inbox");
  const auto outside = root / "outside";
  std::filesystem::create_directories(outside);
  // remove takes away the still empty folder so that a link can stand in its place.
  std::filesystem::remove(storage / "inbox");
  std::filesystem::create_directory_symlink(outside, storage / "inbox");
  testing::internal::CaptureStderr();
  auto a = post(token, multipartBody({{.fileName = "x.txt", .content = "x"}}));
  std::string err = testing::internal::GetCapturedStderr();
  // The folder is refused before any file is handled, so the whole request fails and there is no
  // list of results.
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "{\"error\":\"failed\",\"success\":false}\n");
  // The log names the link by its id, not by the token, which is what opens the link.
  EXPECT_NE(err.find("share upload " + ids.at(token) + ": "), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(counters(token).files, 0u);

  // A link inside the storage is followed; a missing folder fails.
  std::filesystem::remove(storage / "inbox");
  std::filesystem::create_directories(storage / "real");
  std::filesystem::create_directory_symlink("real", storage / "inbox");
  EXPECT_EQ(post(token, multipartBody({{.fileName = "y.txt", .content = "y"}})).code, 200);
  EXPECT_TRUE(std::filesystem::exists(storage / "real" / "y.txt"));
  // Removes the link itself and not its target, which leaves the upload folder missing.
  std::filesystem::remove(storage / "inbox");
  EXPECT_EQ(post(token, multipartBody({{.fileName = "z.txt", .content = "z"}})).code, 500);
}

// While uploads run, the folder is swapped for a link out of the storage
// again and again: nothing ever lands outside.
TEST_F(ShareUploadDbTest, SwappingTheFolderDuringUploadsNeverLeadsOut) {
  const std::string token = addUploadLink("inbox");
  const auto outside = root / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(storage / "spare");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto in = storage / "inbox", tmp = storage / "swap";
    while (!stop) {
      // The calls report through ec, because an exception leaving the thread would end the whole
      // test program.
      std::error_code ec;
      std::filesystem::create_directory_symlink(outside, tmp, ec);
      std::filesystem::rename(tmp, in, ec);  // a link now stands for the folder
      std::filesystem::remove(in, ec);
      std::filesystem::create_directory(in, ec);
    }
  });
  handler();
  // The answers are ignored: an upload may fail while the folder is missing for a moment, and only
  // what lands in outside is judged.
  for (int i = 0; i < 200; ++i) (void)post(token, multipartBody({{.fileName = "f.txt", .content = "x"}}));
  stop = true;
  // The thread uses stop and outside by reference, so it must have ended before they go, and
  // before the folder is examined.
  swapper.join();
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(ShareUploadDbTest, TwoRequestsForTheLastSlot) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    run("DELETE FROM shares");
    const std::string folder = "r" + std::to_string(round);
    const std::string token = addUploadLink(folder, ", max_files, files_count", ", 3, 2");
    handler();
    // Both requests pass the loader (the link still has its slot) before
    // either reserves: they meet at the reservation.
    std::atomic<int> loaded{0};
    // A barrier for exactly two requests: each spins until the other has loaded the link as well.
    // A further post with this hook set would pass at once, while a lone one would wait forever.
    afterLoad = [&] {
      loaded++;
      while (loaded < 2) std::this_thread::yield();
    };
    // Sized before the threads start, so each writes an element of its own and no lock is needed.
    std::vector<std::string> codes(2);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        auto a = post(token, multipartBody({{.fileName = "t" + std::to_string(i), .content = std::string(5000, 'a')}}));
        codes[i] = parsed(a)["files"][0].value("error", "");
      });
    for (auto& t : ts) t.join();
    // The hook refers to loaded, which ends with this round.
    afterLoad = nullptr;
    // Either request may win. Sorting puts the empty code of the winner first.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"", "limit_files"}));
    EXPECT_EQ(counters(token).files, 3u);
    EXPECT_EQ(counters(token).bytes, 5000u);
    // One file in the folder: the loser has left no temporary file behind.
    EXPECT_EQ(namesIn(storage / folder).size(), 1u);
  }
}

TEST_F(ShareUploadDbTest, OneNameAtOnceEndsAsDistinctWholeFiles) {
  const std::string token = addUploadLink("same");
  handler();
  constexpr int kN = 6;
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i)
    ts.emplace_back([&, i] {
      // A starting line: no thread posts until all six are running, so that the uploads overlap
      // and compete for report.pdf.
      ready++;
      while (ready < kN) {
      }
      (void)post(token, multipartBody({{.fileName = "report.pdf", .content = std::string(200000, char('a' + i))}}));
    });
  for (auto& t : ts) t.join();
  std::vector<std::string> want = {"report.pdf"};
  for (int i = 1; i < kN; ++i) want.push_back("report (" + std::to_string(i) + ").pdf");
  // Sorting moves report.pdf to the end, since the space in "report (1).pdf" comes before the dot.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(namesIn(storage / "same"), want);
  std::set<char> seen;
  for (const std::string& n : want) {
    std::string data = slurp(storage / "same" / n);
    ASSERT_EQ(data.size(), 200000u) << n;
    // Each upload consists of one repeated letter, so a second letter in a file would mean that
    // the bytes of two uploads were mixed.
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << n;
    seen.insert(data[0]);
  }
  // Six different letters in six files: no upload was lost and none was stored twice.
  EXPECT_EQ(seen.size(), size_t{kN});
  EXPECT_EQ(counters(token).files, uint64_t{kN});
  EXPECT_EQ(counters(token).bytes, uint64_t{kN} * 200000);
}

TEST_F(ShareUploadDbTest, TheOwnerHearsOncePerFiveMinutes) {
  const std::string labelled = addUploadLink("a", ", label", ", 'Invoices'");
  const std::string plain = addUploadLink("b/c");
  auto send = [&](const std::string& token, int n) {
    std::vector<FormFile> files;
    for (int i = 0; i < n; ++i) files.push_back({.fileName = "x" + std::to_string(i), .content = "1"});
    return post(token, multipartBody(files));
  };
  // The first request opens the link's window and its notice says 2 files. The next one falls into
  // the same window and adds no notice, nor does it raise the 2 to 3. The other link has a window
  // of its own.
  send(labelled, 2);
  send(labelled, 1);
  send(plain, 1);
  // Nothing stored: nothing told.
  run("UPDATE shares SET max_files = files_count");
  send(plain, 1);
  auto got = inbox("share_upload");
  ASSERT_EQ(got.size(), 2u);
  json first = json::parse(got[0]), second = json::parse(got[1]);
  // A link without a label is named by its folder, /b/c. The names are compared as a set because
  // the order of the two notices does not matter.
  std::set<std::string> names = {first["name"], second["name"]};
  EXPECT_EQ(names, (std::set<std::string>{"Invoices", "/b/c"}));
  for (const json& j : {first, second}) {
    if (j["name"] == "Invoices") {
      EXPECT_EQ(j["files"], "2");
      EXPECT_EQ(j["key"], "share-upload:" + ids.at(labelled));
    } else {
      EXPECT_EQ(j["files"], "1");
    }
  }
  auto link = rows("SELECT link, severity FROM notifications WHERE type = 'share_upload' LIMIT 1");
  EXPECT_EQ(link.rows.at(0).str(0), "/shares");
  EXPECT_EQ(link.rows.at(0).str(1), "info");

  // 0 lifts the limit set above for both links; otherwise the next upload would be refused and
  // tell nothing.
  run("UPDATE shares SET max_files = 0");
  advance(std::chrono::minutes(6));
  send(labelled, 3);
  EXPECT_EQ(inbox("share_upload").size(), 3u);
}


// --- the antivirus, with a stand-in clamd ---------------------------------------

class ShareUploadScanDbTest : public ShareUploadDbTest {
 protected:
  // Only a path: until something binds it there is no file, which NoDaemonOrADeadOne relies on for
  // its first upload.
  std::string socketPath() { return (root / "clamd.ctl").string(); }
};

TEST_F(ShareUploadScanDbTest, VerdictsDecideWhatIsKept) {
  support::FakeClamdOptions o;
  // The lengths count the closing NUL, which a constructor from a plain C string would drop:
  // "stream: OK" is 10 characters and is sent as 11. The size error starts above 1,000 bytes, so
  // big.bin with 1,001 gets it.
  o.answerFor = [](const std::string& payload) {
    if (payload.find("EVIL") != std::string::npos) return std::string("stream: Test.Evil.UNOFFICIAL FOUND\0", 35);
    if (payload.size() > 1000) return std::string("INSTREAM size limit exceeded. ERROR\0", 36);
    return std::string("stream: OK\0", 11);
  };
  support::FakeClamd clamd(socketPath(), o);
  const std::string token = addUploadLink("scan");
  handler(socketPath());
  testing::internal::CaptureStderr();
  auto a = post(token, multipartBody({{.fileName = "clean.txt", .content = "fine"},
                                      {.fileName = "bad.exe", .content = "xxEVILxx"},
                                      {.fileName = "big.bin", .content = std::string(1001, 'b')},
                                      {.fileName = "bad2.exe", .content = "EVIL again"}}));
  std::string err = testing::internal::GetCapturedStderr();
  json j = parsed(a);
  ASSERT_EQ(j["files"].size(), 4u) << a.body;
  EXPECT_FALSE(j["files"][0].contains("error"));
  EXPECT_EQ(j["files"][1]["error"], "infected");
  // A scan that ends in an error is no clean verdict: the file is refused, under a code of its
  // own.
  EXPECT_EQ(j["files"][2]["error"], "not_scanned");
  EXPECT_EQ(j["files"][3]["error"], "infected");
  EXPECT_EQ(namesIn(storage / "scan"), std::vector<std::string>{"clean.txt"});
  EXPECT_EQ(counters(token).files, 1u);
  // Just the 4 bytes of "fine" remain counted; the three refused files have given back their slots
  // and bytes.
  EXPECT_EQ(counters(token).bytes, 4u);
  const std::string id = ids.at(token);
  EXPECT_NE(err.find("share " + id + ": infected upload refused (Test.Evil.UNOFFICIAL)"), std::string::npos) << err;
  EXPECT_NE(err.find("share " + id + ": antivirus: "), std::string::npos) << err;
  // Two infected files in one window: one notification.
  auto told = inbox("share_infected");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::parse(told[0])["signature"], "Test.Evil.UNOFFICIAL");
  EXPECT_EQ(json::parse(told[0])["key"], "share-infected:" + id);
  EXPECT_EQ(rows("SELECT severity FROM notifications WHERE type = 'share_infected'").rows.at(0).str(0), "danger");
  // Past the window, so the next infected file is told again.
  advance(std::chrono::minutes(11));
  (void)post(token, multipartBody({{.fileName = "bad3.exe", .content = "EVIL"}}));
  EXPECT_EQ(inbox("share_infected").size(), 2u);
  // clamd got the bytes of each file, and only those.
  EXPECT_EQ(clamd.payload(), "EVIL");
}

TEST_F(ShareUploadScanDbTest, NoDaemonOrADeadOne) {
  const std::string token = addUploadLink("scan");
  // The scanner path is set although nothing exists there yet. A missing socket lets the file
  // through, while a socket that refuses the connection does not.
  handler(socketPath());
  // No socket: stored without a scan.
  auto a = post(token, multipartBody({{.fileName = "a.txt", .content = "a"}}));
  EXPECT_FALSE(parsed(a)["files"][0].contains("error")) << a.body;
  // A socket file that nobody listens on (a killed daemon): not scanned, at
  // once.
  {
    support::FakeClamd gone(socketPath());
  }
  if (!std::filesystem::exists(socketPath())) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto b = post(token, multipartBody({{.fileName = "b.txt", .content = "b"}}));
  (void)testing::internal::GetCapturedStderr();
  // The refusal has to come from the failed connection itself and not from waiting out a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(parsed(b)["files"][0]["error"], "not_scanned") << b.body;
  EXPECT_EQ(namesIn(storage / "scan"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(counters(token).files, 1u);
}

}  // namespace
}  // namespace pelmora::testsupport
