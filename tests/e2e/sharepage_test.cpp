// The link pages through a real HTTP listener, checked with the clients a
// visitor has: curl, unzip, Python's zipfile and bsdtar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/require.h"
#include "support/gateway/sharepage_fixture.h"
#include "support/gateway/sharepage_server.h"

namespace pelmora {
namespace {

using support::runProcess;
using testsupport::ShareFixture;
using testsupport::ShareServer;

const std::string kToken = "ZipTokenZipTokenZipToken0123456789abcdef";

bool have(const std::string& tool) { return ::access(tool.c_str(), X_OK) == 0; }

class SharePageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    for (std::string tool : {"/usr/bin/curl", "/usr/bin/unzip", "/usr/bin/bsdtar", "/usr/bin/python3"})
      if (!have(tool)) missing += (missing.empty() ? "" : ", ") + tool;
    PELMORA_REQUIRE(missing.empty(), "missing " + missing);
    server = std::make_unique<ShareServer>(f);
    ASSERT_NE(server->port(), 0);
    out = (f.root / "out").string();
    std::filesystem::create_directories(out);
  }

  // curl's exit status; the body goes to file.
  support::ProcessResult curl(const std::vector<std::string>& args, const std::string& file) {
    std::vector<std::string> a = {"-sS", "-o", file, "-w", "%{http_code}"};
    a.insert(a.end(), args.begin(), args.end());
    support::ProcessOptions o;
    o.timeout = std::chrono::minutes(10);
    return runProcess("/usr/bin/curl", a, o);
  }

  // Every tool accepts the archive; Python lists name and size per entry.
  void checkZip(const std::string& zip, const std::vector<std::string>& expect) {
    support::ProcessOptions o;
    o.timeout = std::chrono::minutes(10);
    auto u = runProcess("/usr/bin/unzip", {"-tq", zip}, o);
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    auto p = runProcess("/usr/bin/python3", {"-m", "zipfile", "-t", zip}, o);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    auto b = runProcess("/usr/bin/bsdtar", {"-tvf", zip});
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    auto l = runProcess("/usr/bin/python3",
                        {"-c", "import sys,zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                               "print(i.filename, i.file_size, bool(i.flag_bits & 0x800))",
                         zip});
    ASSERT_EQ(l.status, 0) << l.err;
    for (const std::string& line : expect) EXPECT_NE(l.out.find(line + "\n"), std::string::npos) << line << "\n" << l.out;
  }

  ShareFixture f;
  std::unique_ptr<ShareServer> server;
  std::string out;
};

TEST_F(SharePageE2E, ZipByGetAndByPostedSelection) {
  f.addLink(kToken, "photos/2024");
  f.write("photos/2024/été.txt", "summer");
  f.write("photos/2024/<img src=x onerror=alert(1)>&\"'/in.txt", "in");
  f.write("photos/2024/a&b#c%d+e f", "odd");
  f.write("photos/2024/.pelmora-trash/1/item", "trashed");
  const std::string zip = out + "/all.zip";
  auto r = curl({"-D", out + "/head", server->url("/s/" + kToken + "/zip")}, zip);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  checkZip(zip, {"été.txt 6 True", "<img src=x onerror=alert(1)>&\"'/in.txt 2 False", "a&b#c%d+e f 3 False"});
  auto list = runProcess("/usr/bin/unzip", {"-l", zip});
  EXPECT_EQ(list.out.find(".pelmora-trash"), std::string::npos);

  // The selection as the page's form posts it.
  const std::string sel = out + "/sel.zip";
  r = curl({"-H", "Origin: http://127.0.0.1:" + std::to_string(server->port()), "--data-urlencode",
            "f=a&b#c%d+e f", "--data-urlencode", "f=<img src=x onerror=alert(1)>&\"'", "--data-urlencode",
            "f=.pelmora-trash/1/item", server->url("/s/" + kToken + "/zip")},
           sel);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  checkZip(sel, {"a&b#c%d+e f 3 False", "<img src=x onerror=alert(1)>&\"'/in.txt 2 False"});
  list = runProcess("/usr/bin/unzip", {"-l", sel});
  EXPECT_EQ(list.out.find("item"), std::string::npos);
  EXPECT_EQ(list.out.find("été"), std::string::npos);
}

// Zip64: a sparse file one byte past 4 GiB, too large for the 32-bit size
// fields, is listed with its size by every tool (each byte more is read by
// the server, curl and three zip readers).
TEST_F(SharePageE2E, AFileOverFourGiBInTheZip) {
  f.addLink(kToken, "");
  f.write("big/small.txt", "x");
  {
    auto p = f.storage / "big" / "over4g.bin";
    std::ofstream(p).close();
    std::filesystem::resize_file(p, 4294967297ull);
  }
  const std::string zip = out + "/download.zip";
  auto r = curl({"-D", out + "/head", server->url("/s/" + kToken + "/zip")}, zip);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  auto head = runProcess("/bin/cat", {out + "/head"});
  EXPECT_NE(head.out.find("filename=download.zip"), std::string::npos) << head.out;
  auto b = runProcess("/usr/bin/bsdtar", {"-tvf", zip});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("4294967297"), std::string::npos) << b.out;
  checkZip(zip, {"big/over4g.bin 4294967297 False", "big/small.txt 1 False"});
}

// A file cut while it is sent: the transfer must look broken (curl 18),
// for one file and for the zip alike.
TEST_F(SharePageE2E, AFileTruncatedDuringItsDownload) {
  f.addLink(kToken, "").MaxKbps = 800;  // 100 kB/s
  // Bytes that do not compress, so the zip is as slow as the file.
  std::string noise(400000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  for (std::string target : {"/get?p=a.bin", "/zip"}) {
    SCOPED_TRACE(target);
    f.write("a.bin", noise);
    const std::string got = out + "/cut";
    std::filesystem::remove(got);
    // Cut once the first bytes arrived (the file is open and being sent),
    // not after a fixed time, which a loaded machine can spend before the
    // request is served at all.
    std::thread cut([&] {
      std::error_code ec;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until &&
             !(std::filesystem::exists(got, ec) && std::filesystem::file_size(got, ec) >= 20000 && !ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::filesystem::resize_file(f.storage / "a.bin", 1000);
    });
    auto r = curl({server->url("/s/" + kToken + target)}, got);
    cut.join();
    EXPECT_EQ(r.status, 18) << r.out << r.err;
  }
}

TEST_F(SharePageE2E, OneFileWithRangesAndTheDownloadLimit) {
  f.addLink(kToken, "docs").MaxDownloads = 1;
  f.write("docs/été.txt", "0123456789");
  const std::string url = server->url("/s/" + kToken + "/get?p=%C3%A9t%C3%A9.txt");
  // A resume does not count: the link still has its one download.
  auto resume = curl({"-H", "Range: bytes=4-", url}, out + "/resume");
  EXPECT_EQ(resume.out, "206");
  auto head = curl({"-I", url}, out + "/head");
  EXPECT_EQ(head.out, "200");
  auto hdr = runProcess("/bin/cat", {out + "/head"});
  EXPECT_NE(hdr.out.find("filename*=utf-8''%C3%A9t%C3%A9.txt"), std::string::npos) << hdr.out;
  // Two at once: one is served, the other is refused.
  support::ProcessResult a, b;
  std::thread t1([&] { a = curl({url}, out + "/a"); });
  std::thread t2([&] { b = curl({url}, out + "/b"); });
  t1.join();
  t2.join();
  std::vector<std::string> codes = {a.out, b.out};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "410"}));
  // A suffix that holds the whole file is a download like any other.
  EXPECT_EQ(curl({"-H", "Range: bytes=-10", url}, out + "/suffix").out, "410");
}

// The link's own speed is a total for all its visitors.
TEST_F(SharePageE2E, TwoVisitorsShareTheLinksSpeed) {
  f.addLink(kToken, "").MaxKbps = 800;  // 100,000 bytes per second
  f.write("a.bin", std::string(150000, 'a'));
  const std::string url = server->url("/s/" + kToken + "/get?p=a.bin");
  auto start = std::chrono::steady_clock::now();
  support::ProcessResult a, b;
  std::thread t1([&] { a = curl({url}, out + "/a"); });
  std::thread t2([&] { b = curl({url}, out + "/b"); });
  t1.join();
  t2.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(a.out, "200");
  EXPECT_EQ(b.out, "200");
  // 300 kB at 100 kB/s together: about 3 s, never the 1.5 s two separate
  // limits would give.
  EXPECT_GT(secs, 2.4);
  EXPECT_LT(secs, 20.0);
}

}  // namespace
}  // namespace pelmora
