"""A phone holding two paused codes, in a real browser sized like a phone.

Usage: portal_waiting.py BASE_URL SCREENSHOT_DIR
The login page offers both codes, each by the end of its code (never the
whole code: the page is anyone's who copies the phone's MAC); resuming one
leads to the status page, which names the other the same way. When the
running code's time is up (before the box's billing pass ends it), the
status page says so, names the time the phone still holds and resumes it.
The browser must log no error. Exits non-zero on a failed check;
screenshots are left in SCREENSHOT_DIR.
"""
import os
import sqlite3
import sys
import tempfile

from selenium.webdriver.common.by import By

from admin_browser import until
from portal_login import browser, errors

STATE_DB = "/var/lib/quillet/state.db"


def time_up():
    """The running voucher's minutes are all used. The box's next billing
    pass would end it; until then it is still active."""
    with sqlite3.connect(STATE_DB) as db:
        db.execute("UPDATE vouchers SET minutes_used = minutes_total WHERE status = 'active'")


def overflow(driver):
    return driver.execute_script(
        "return Math.max(0, document.documentElement.scrollWidth - window.innerWidth)")


def main(base_url, shots):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/login")
            until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 20)
            rows = driver.find_elements(By.CSS_SELECTOR, "#resumable li")
            offered = sorted(r.find_element(By.CSS_SELECTOR, ".code").text for r in rows)
            assert offered == ["\u2026DA2", "\u2026DB3"], offered
            assert "PAUSEDA2" not in driver.page_source and "PAUSEDB3" not in driver.page_source
            text = driver.find_element(By.ID, "resumable").text
            assert "50 min" in text and "20 min" in text, text
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "login-welcome-back.png"))

            row = next(r for r in rows if r.find_element(By.CSS_SELECTOR, ".code").text.endswith("DB3"))
            row.find_element(By.CSS_SELECTOR, "[data-resume]").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: d.find_element(By.ID, "waiting-card").is_displayed(), 20)
            waiting = driver.find_element(By.ID, "waiting").text
            assert "\u2026DA2" in waiting and "DB3" not in waiting, waiting
            assert "PAUSEDA2" not in driver.page_source
            # Nothing to resume while other time runs: both would be billed.
            assert not driver.find_elements(By.CSS_SELECTOR, "#waiting button")
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "status-also-on-device.png"))

            time_up()
            driver.get(base_url + "/status")
            ends = until(driver, lambda d: (lambda t: "still holds" in t and t)(d.find_element(By.ID, "ends").text), 20)
            assert "50 min" in ends.replace("\u00a0", " "), ends
            assert "Your time is up" in ends, ends
            buttons = driver.find_elements(By.CSS_SELECTOR, "#waiting button")
            assert len(buttons) == 1 and buttons[0].is_displayed(), len(buttons)
            assert not driver.find_element(By.ID, "waiting-note").is_displayed()
            # Nothing runs to pause: pausing would land on another code.
            assert not driver.find_element(By.ID, "pause-card").is_displayed()
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "status-time-up.png"))

            buttons[0].click()
            until(driver, lambda d: d.find_element(By.ID, "s-code").text.endswith("DA2"), 20)
            assert not driver.find_element(By.ID, "waiting-card").is_displayed()

            problems = errors(driver)
            assert not problems, problems
            print("offered", " ".join(o.lstrip("\u2026") for o in offered))
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
