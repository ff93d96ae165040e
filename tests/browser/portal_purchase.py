"""A coin purchase on the portal in a real browser, sized like a phone.

Usage: portal_purchase.py BASE_URL SCREENSHOT_DIR
Starts a purchase on /login, drops five coins (rows of coin_events, as the
coin service records them), finishes, and follows the page as it connects
the new code and shows the time left counting down. Then pauses and
resumes from the logout page with the code. The browser must log no error
on the way. Screenshots are left in SCREENSHOT_DIR.
"""
import os
import re
import sqlite3
import sys
import tempfile
import time

from portal_login import browser, errors
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

STATE_DB = "/var/lib/quillet/state.db"
CLOCK = re.compile(r"^\d+:\d\d(:\d\d)?$")


def drop_coins(count):
    with sqlite3.connect(STATE_DB, timeout=5) as db:
        for i in range(count):
            db.execute("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (?, ?)", (int(time.time()), i))


def clock_text(driver):
    return driver.find_element(By.ID, "clock").text.strip()


def main(base_url, shots):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, 20)
            driver.get(base_url + "/login")
            wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
            driver.find_element(By.ID, "coin-start").click()
            wait.until(ec.visibility_of_element_located((By.ID, "coin-panel")))
            drop_coins(5)
            wait.until(lambda d: "5" in d.find_element(By.ID, "coin-amount").text)
            driver.save_screenshot(os.path.join(shots, "purchase-coins.png"))
            # The rate card fits the phone's screen.
            wide = driver.execute_script(
                "return [...document.querySelectorAll('#rates li, #rates li *')]"
                ".filter(e => e.getBoundingClientRect().right > window.innerWidth).length"
                " + Math.max(0, document.documentElement.scrollWidth - window.innerWidth)")
            assert wide == 0, wide
            driver.find_element(By.ID, "coin-done").click()

            # The page connects the new code by itself and moves to the status page.
            wait.until(lambda d: d.current_url.endswith("/status"))
            wait.until(lambda d: CLOCK.match(clock_text(d)))
            first = clock_text(driver)
            time.sleep(2.5)
            second = clock_text(driver)
            assert first != second, "the time left does not count down: " + first
            code = driver.find_element(By.ID, "s-code").text.strip()
            assert re.fullmatch(r"[A-Z0-9]{8}", code), code
            driver.save_screenshot(os.path.join(shots, "status-after-purchase.png"))

            driver.find_element(By.ID, "pause-btn").click()
            wait.until(lambda d: "/logout" in d.current_url)
            assert code in driver.page_source
            driver.save_screenshot(os.path.join(shots, "logout-paused.png"))
            driver.find_element(By.ID, "resume-btn").click()
            wait.until(lambda d: d.current_url.endswith("/status"))
            wait.until(lambda d: CLOCK.match(clock_text(d)))

            problems = errors(driver)
            assert not problems, problems
            print("bought and resumed", code)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
