#!/usr/bin/python3
"""Renders link pages in headless Chromium and checks that they load cleanly.

    screens.py OUT_DIR NAME=URL [NAME=URL ...]

For each page, in French and English, light and dark: loads the URL, waits
for the document to be complete, saves OUT_DIR/<NAME>-<lang>-<scheme>.png and
collects the browser's console (a Content-Security-Policy refusal, a script
error or a failed load all show there). A NAME ending in "password" is also
sent a wrong password, then PASSWORD_OK, when SUBMIT=1 (the environment),
and the page that follows is saved too. Extra request headers (the proxy's, say)
come from HEADERS, "Name: value" lines. Prints one JSON line per page and
exits 1 when any page logged an error.
"""
import json
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def driver():
    o = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1100,800", "--user-data-dir=" + os.environ.get("CHROME_PROFILE", "/tmp/pelmora-chrome")):
        o.add_argument(a)
    o.binary_location = "/usr/bin/chromium"
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def extra_headers():
    out = {}
    for line in os.environ.get("HEADERS", "").splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            out[k.strip()] = v.strip()
    return out


def settle(d):
    WebDriverWait(d, 15).until(lambda x: x.execute_script("return document.readyState") == "complete")


def problems(d, gate=False):
    # Everything but plain info lines. The favicon is not ours to serve, and
    # the password page is a 401 by design: Chromium logs that as a failed load.
    out = []
    for e in d.get_log("browser"):
        m = e["message"]
        if e["level"] not in ("SEVERE", "WARNING") or "favicon.ico" in m:
            continue
        if gate and e.get("source") == "network" and "status of 401" in m:
            continue
        out.append(m)
    return out


def main():
    out_dir, pages = sys.argv[1], [a.split("=", 1) for a in sys.argv[2:]]
    os.makedirs(out_dir, exist_ok=True)
    d = driver()
    failed = False
    try:
        d.execute_cdp_cmd("Network.enable", {})
        for lang in ("fr", "en"):
            headers = dict(extra_headers(), **{"Accept-Language": lang + ";q=1.0"})
            d.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": headers})
            for scheme in ("light", "dark"):
                d.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                  {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                for name, url in pages:
                    d.delete_all_cookies()
                    shots = []
                    d.get(url)
                    settle(d)
                    shot = os.path.join(out_dir, f"{name}-{lang}-{scheme}.png")
                    d.save_screenshot(shot)
                    shots.append(shot)
                    gate = name.endswith("password")
                    errs = problems(d, gate)
                    html_lang = d.execute_script("return document.documentElement.lang")
                    if gate and os.environ.get("SUBMIT") == "1":
                        for attempt, tag in ((("wrong-password"), "wrong"), (os.environ.get("PASSWORD_OK"), "open")):
                            if not attempt:
                                continue
                            box = d.find_element(By.CSS_SELECTOR, "input[type=password]")
                            box.clear()
                            box.send_keys(attempt)
                            box.submit()
                            settle(d)
                            shot = os.path.join(out_dir, f"{name}-{tag}-{lang}-{scheme}.png")
                            d.save_screenshot(shot)
                            shots.append(shot)
                            errs += problems(d, gate)
                    ok = not errs and html_lang == lang
                    failed |= not ok
                    print(json.dumps({"page": name, "lang": lang, "scheme": scheme, "html_lang": html_lang,
                                      "title": d.title, "errors": errs, "shots": shots}), flush=True)
    finally:
        d.quit()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
