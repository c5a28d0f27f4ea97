"""Headless Chromium from the system's packages, driven by Selenium through the system's
chromedriver: nothing is downloaded. Used by the browser tests and tools/preview_screenshot.py."""

import json
import os
import shutil

CHROMIUM_NAMES = ("chromium", "chromium-browser")
WINDOW = (1280, 900)
# Variables that must not reach the browser: under the sanitizer leg the test process
# preloads the sanitizer's runtime, which Chromium is not built for.
WITHHELD_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def browser_paths():
    """Chromium and its driver, or None for each that is not installed."""
    chromium = next(filter(None, map(shutil.which, CHROMIUM_NAMES)), None)
    return chromium, shutil.which("chromedriver")


def chromium_driver(chromium, chromedriver):
    """A headless Chromium at one device pixel per CSS pixel that logs the console and every
    request it makes; any host name it would look up resolves to nothing."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--force-device-scale-factor=1", f"--window-size={WINDOW[0]},{WINDOW[1]}",
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--no-first-run",
                     "--disable-background-networking", "--disable-extensions"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    environment = {k: v for k, v in os.environ.items() if k not in WITHHELD_VARIABLES}
    return webdriver.Chrome(service=Service(chromedriver, env=environment), options=options)


def requested_urls(driver):
    """The URLs the page asked for since the last call."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls
