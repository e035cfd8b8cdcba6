// The upload page in a real browser: Chromium headless driven by Debian's
// python3-selenium, in French and in English, against the link pages on a
// loopback port with the link's row in the test MariaDB. Two files dropped
// on the zone are sent one POST each and show in the tab's history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/clients/browser.h"
#include "support/require.h"
#include "support/gateway/share_upload.h"
#include "support/gateway/sharepage_server.h"

namespace pelmora::testsupport {
namespace {

using nlohmann::json;

// Appended to the browser prelude, which has to supply d, url and the imports. It prints one JSON
// object, which the test parses, and quits the browser even when a step fails. The wait needs both
// two history rows and a queue of 0. That counter is read through textContent because Selenium's
// text is empty for a hidden element. The reload comes last, after the rows were read, to count
// what survives it.
const char* kUploadScript = R"PY(
shot = sys.argv[4]
try:
    d.set_window_size(1100, 900)
    d.get(url)
    out = {"lang": d.find_element(By.TAG_NAME, "html").get_attribute("lang"),
           "title": d.title, "h1": d.find_element(By.TAG_NAME, "h1").text}
    # Two files dropped on the zone, as a file manager's drag would.
    d.execute_script("""
      var dt = new DataTransfer();
      dt.items.add(new File(["hello from the browser"], "note.txt"));
      dt.items.add(new File([new Uint8Array(3000)], "zeros.bin"));
      var z = document.getElementById("zone");
      z.dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
    """)
    out["queued"] = d.find_element(By.ID, "qn").text
    d.find_element(By.ID, "send").click()
    WebDriverWait(d, 30).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#hist tr")) == 2
                               and d.find_element(By.ID, "qn").get_attribute("textContent") == "0")
    out["rows"] = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                   for tr in d.find_elements(By.CSS_SELECTOR, "#hist tr")]
    out["count"] = d.find_element(By.ID, "hcount").text
    d.save_screenshot(shot)
    d.refresh()
    out["after_reload"] = len(d.find_elements(By.CSS_SELECTOR, "#hist tr"))
    print(json.dumps(out))
finally:
    d.quit()
)PY";

// Adds nothing to the database fixture but a suite name of its own.
class ShareUploadBrowserE2E : public ShareUploadDbTest {};

TEST_F(ShareUploadBrowserE2E, TheUploadPageInFrenchAndEnglish) {
  PELMORA_REQUIRE_NOTHING_MISSING(support::chromiumMissing());
  ShareServer server(handler());
  ASSERT_NE(server.port(), 0);
  const std::string script = (root / "drive.py").string();
  // The unnamed stream closes at the end of the statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(script) << support::kChromiumPrelude << kUploadScript;

  struct Case {
    std::string lang, title, ok, count;
  };
  // The count is compared as a prefix, so the page may add more text after "2 files".
  for (const Case& c : std::vector<Case>{{"fr", "Déposer des fichiers", "✓ ", "2 fichiers"},
                                          {"en", "Upload files", "✓ ", "2 files"}}) {
    SCOPED_TRACE(c.lang);
    // Each language gets its own folder, link and browser profile. Shared ones would carry over
    // the first round's files, counters and history, and the checks for exactly two would fail.
    const std::string folder = "drop-" + c.lang;
    const std::string token = addUploadLink(folder, ", max_file_mb", ", 5");
    const std::string shot = (root / ("upload-" + c.lang + ".png")).string();
    support::ProcessOptions o;
    // Longer than the script's own wait of 30 seconds, so a page that hangs is reported by
    // Selenium's error instead of a killed process.
    o.timeout = std::chrono::minutes(2);
    // The order is the script's argv: address, language, profile folder, screenshot.
    auto r = support::runProcess("/usr/bin/python3",
                                 {script, server.url("/s/" + token), c.lang, (root / ("profile-" + c.lang)).string(), shot},
                                 o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["lang"], c.lang);
    EXPECT_EQ(j["title"], c.title);
    EXPECT_EQ(j["h1"], c.title);
    EXPECT_EQ(j["queued"], "2");
    // Fatal, because the rows are indexed next.
    ASSERT_EQ(j["rows"].size(), 2u) << r.out;
    // Newest first: the second file sent is on top.
    EXPECT_EQ(j["rows"][0][0], "zeros.bin");
    // Units are of 1024: 3000 / 1024 is 2.93, shown as 2.9. The other file's text is 22
    // characters.
    EXPECT_EQ(j["rows"][0][1], "2.9 KB");
    EXPECT_TRUE(j["rows"][0][3].get<std::string>().starts_with(c.ok)) << r.out;
    EXPECT_EQ(j["rows"][1][0], "note.txt");
    EXPECT_EQ(j["rows"][1][1], "22 B");
    EXPECT_TRUE(j["count"].get<std::string>().starts_with(c.count)) << r.out;
    EXPECT_EQ(j["after_reload"], 2);  // the tab keeps its history
    // The page's word is not enough: the bytes must be in the storage as well.
    EXPECT_EQ(slurp(storage / folder / "note.txt"), "hello from the browser");
    EXPECT_EQ(std::filesystem::file_size(storage / folder / "zeros.bin"), 3000u);
    // A rough floor against an empty picture; the exact size depends on the rendering.
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
    EXPECT_EQ(counters(token).files, 2u);
    // Kept for a look after the run.
    std::filesystem::copy_file(shot, "/tmp/pelmora-upload-page-" + c.lang + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace pelmora::testsupport
