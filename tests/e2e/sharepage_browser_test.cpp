// A password link in a real browser: Chromium headless driven by Debian's
// python3-selenium, in French and in English. The password form is the
// page's own form post, so it carries the page's origin only under the
// pages' Referrer-Policy (a browser sends "Origin: null" under
// no-referrer, which the origin check refuses): a wrong password shows the
// error, the right one the download page, whose cookie then opens the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/bcrypt/bcrypt.h"
#include "support/process.h"
#include "support/clients/browser.h"
#include "support/require.h"
#include "support/gateway/sharepage_fixture.h"
#include "support/gateway/sharepage_server.h"

namespace pelmora::testsupport {
namespace {

using nlohmann::json;

const char* kGateScript = R"PY(
password = sys.argv[4]

def page():
    warn = d.find_elements(By.CSS_SELECTOR, "p.warn")
    return {"h1": d.find_element(By.TAG_NAME, "h1").text, "url": d.current_url,
            "warn": warn[0].text if warn else "", "body": d.find_element(By.TAG_NAME, "body").text}

def submit(text):
    old = d.find_element(By.TAG_NAME, "html")
    d.find_element(By.NAME, "password").send_keys(text)
    d.find_element(By.CSS_SELECTOR, "form.gate button[type=submit]").click()
    WebDriverWait(d, 20).until(lambda d: old.id != d.find_element(By.TAG_NAME, "html").id)

try:
    d.get(url)
    out = {"gate": page()}
    submit("not the password")
    out["wrong"] = page()
    submit(password)
    out["right"] = page()
    out["cookies"] = [c["name"] for c in d.get_cookies()]
    # The unlock cookie goes with the page's own requests for the file.
    out["get"] = d.execute_async_script("""
      var done = arguments[arguments.length - 1];
      fetch(arguments[0]).then(r => r.text().then(t => done([r.status, t])), e => done([0, String(e)]));
    """, url + "/get?p=report.txt")
    print(json.dumps(out))
finally:
    d.quit()
)PY";

class SharePageBrowserE2E : public ::testing::Test {
 protected:
  ShareFixture f;
};

TEST_F(SharePageBrowserE2E, ThePasswordFormFromABrowser) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::chromiumMissing());
  const std::string password = "open sésame";
  auto hash = bcrypt::Hash(password);
  ASSERT_TRUE(hash) << hash.error().message();
  f.write("docs/report.txt", "the quarterly report");
  ShareServer server(f);
  ASSERT_NE(server.port(), 0);
  const std::string script = (f.root / "drive.py").string();
  std::ofstream(script) << support::kChromiumPrelude << kGateScript;

  struct Case {
    std::string lang, gate, wrong, shared;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"fr", "Mot de passe", "Mot de passe incorrect.", "Fichiers partagés avec vous"},
                                          {"en", "Password", "Wrong password.", "Files shared with you"}}) {
    SCOPED_TRACE(c.lang);
    const std::string token = "BrowserGateToken" + c.lang + "0123456789abcdefghij";
    f.addLink(token, "docs").PasswordHash = *hash;
    const std::string url = server.url("/s/" + token);
    support::ProcessOptions o;
    o.timeout = std::chrono::minutes(2);
    auto r = support::runProcess("/usr/bin/python3",
                                 {script, url, c.lang, (f.root / ("profile-" + c.lang)).string(), password}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;

    EXPECT_EQ(j["gate"]["h1"], c.gate);
    EXPECT_EQ(j["gate"]["warn"], "");
    // A wrong password: the form again with the error, not a refusal of
    // the post's origin.
    EXPECT_EQ(j["wrong"]["h1"], c.gate) << j["wrong"]["body"];
    EXPECT_EQ(j["wrong"]["warn"], c.wrong) << j["wrong"]["body"];
    // The right one: the download page at the link's own address.
    EXPECT_EQ(j["right"]["h1"], c.shared) << j["right"]["body"];
    EXPECT_EQ(j["right"]["url"], url);
    EXPECT_NE(j["right"]["body"].get<std::string>().find("report.txt"), std::string::npos) << j["right"]["body"];
    ASSERT_EQ(j["cookies"].size(), 1u) << j["cookies"];
    EXPECT_TRUE(j["cookies"][0].get<std::string>().starts_with("pelmora_share_")) << j["cookies"];
    EXPECT_EQ(j["get"], json::array({200, "the quarterly report"}));

    // The wrong try was seen as one.
    ++n;
    std::ifstream log(f.authLog);
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    EXPECT_EQ(lines, n);
  }
}

// Each page in a phone-sized window: nothing reaches past the right edge
// (the folder table cut its Download column off and the page scrolled
// sideways at 390 px), every download link is inside the window.
const char* kNarrowScript = R"PY(
try:
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    out = {}
    pages = sys.argv[4:]
    for name, address in zip(pages[0::2], pages[1::2]):
        d.get(address)
        out[name] = d.execute_script("""
          var w = window.innerWidth, over = [];
          document.querySelectorAll("body *").forEach(function (el) {
            var r = el.getBoundingClientRect();
            if (r.width > 0 && r.right > w + 0.5) over.push(el.tagName + "." + el.className + ":" + Math.round(r.right));
          });
          var links = Array.prototype.map.call(document.querySelectorAll("a.dl"), function (a) {
            var r = a.getBoundingClientRect();
            return r.width > 0 && r.right <= w;
          });
          return {width: w, scroll: document.documentElement.scrollWidth, over: over.slice(0, 5), links: links};
        """)
    print(json.dumps(out))
finally:
    d.quit()
)PY";

TEST_F(SharePageBrowserE2E, EveryPageFitsANarrowWindow) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::chromiumMissing());
  f.write("docs/Quarterly report of the northern region 2026 final version.pdf", std::string(1234567, 'x'));
  f.write("docs/a.txt", "a");
  f.write("docs/photos-from-the-summer-holidays/x.jpg", "x");
  f.addLink("NarrowFolderToken0123456789abcdefghij", "docs");
  f.addLink("NarrowGateToken0123456789abcdefghijkl", "docs").PasswordHash = "$2b$10$abcdefghijklmnopqrstuu";
  f.addLink("NarrowUploadToken0123456789abcdefghij", "docs", "upload");
  ShareServer server(f);
  ASSERT_NE(server.port(), 0);
  const std::string script = (f.root / "narrow.py").string();
  std::ofstream(script) << support::kChromiumPrelude << kNarrowScript;
  support::ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  auto r = support::runProcess("/usr/bin/python3",
                               {script, server.url("/"), "en", (f.root / "profile").string(), "folder",
                                server.url("/s/NarrowFolderToken0123456789abcdefghij"), "gate",
                                server.url("/s/NarrowGateToken0123456789abcdefghijkl"), "upload",
                                server.url("/s/NarrowUploadToken0123456789abcdefghij")},
                               o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  for (const char* page : {"folder", "gate", "upload"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(j[page]["width"], 390);
    EXPECT_LE(j[page]["scroll"].get<int>(), 390);
    EXPECT_EQ(j[page]["over"], json::array());
  }
  EXPECT_EQ(j["folder"]["links"], json::array({true, true, true})) << "the zip's and each file's download link";
}

}  // namespace
}  // namespace pelmora::testsupport
