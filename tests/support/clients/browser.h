// Chromium driven through Selenium (Debian's chromium, chromium-driver and
// python3-selenium), for tests of what a real browser does with the pages.
#pragma once

#include <unistd.h>

#include <string>

#include "support/process.h"

namespace pelmora::support {

// Why a browser test cannot run here, or "".
inline std::string chromiumMissing() {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
    if (::access(tool, X_OK) != 0) return std::string("missing ") + tool;
  if (runProcess("/usr/bin/python3", {"-c", "import selenium"}).status != 0) return "python3-selenium is missing";
  return "";
}

// The start of a driving script: sys.argv[1:4] are the page's address, the
// language the browser asks for and a profile folder of its own; the
// script's own arguments follow. The browser is `d`; the script ends with
// d.quit() in a finally block.
inline constexpr const char* kChromiumPrelude = R"PY(
import json, sys
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

url, lang, profile = sys.argv[1:4]
o = Options()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--user-data-dir=" + profile):
    o.add_argument(a)
o.add_experimental_option("prefs", {"intl.accept_languages": lang})
o.binary_location = "/usr/bin/chromium"
d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
)PY";

}  // namespace pelmora::support
