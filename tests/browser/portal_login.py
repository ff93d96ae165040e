"""The portal's login page in a real browser, sized like a phone.

Usage: portal_login.py BASE_URL SCREENSHOT_DIR LOCK_END
Loads /login, checks the rate card, that the coin slot's lock says how long
it still lasts (until LOCK_END, Unix seconds) on a phone and a desktop, and that
the browser logged no error, types a voucher code into the form and sends
it. Exits non-zero on a
failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

import admin_browser
from admin_browser import until


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir):
        options.add_argument(arg)
    # A phone's screen: headless windows cannot be made that narrow.
    options.add_experimental_option("mobileEmulation",
                                    {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return admin_browser.chrome(options)


def errors(driver):
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def minutes_left(lock_end):
    """Whole minutes the lock still lasts, its last one counted whole."""
    return -(-(lock_end - int(time.time())) // 60)


def lock_endings(before, lock_end):
    """What the lock's note of a page asked for when before minutes were
    left may end with: minutes may run out while a slow machine loads it."""
    return {"Try again in %d min." % left for left in range(minutes_left(lock_end), before + 1)}


def lock_on_a_desktop(base_url, shots, lock_end):
    """The lock's note on a desktop's screen as well."""
    with tempfile.TemporaryDirectory() as profile:
        driver = admin_browser.browser(profile)
        try:
            before = minutes_left(lock_end)
            driver.get(base_url + "/login")
            until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 15)
            note = driver.find_element(By.ID, "coin-locked").text
            endings = lock_endings(before, lock_end)
            assert any(note.endswith(ending) for ending in endings), (note, endings)
            driver.save_screenshot(os.path.join(shots, "login-locked-desktop.png"))
        finally:
            driver.quit()


def main(base_url, shots, lock_end):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            before = minutes_left(lock_end)
            driver.get(base_url + "/login")
            until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 15)
            assert driver.title == "Quillet WiFi", driver.title
            assert driver.find_elements(By.CSS_SELECTOR, "#rates li"), "no rate on the card"
            # The script turns the raw minutes into readable text.
            first_rate = until(driver, lambda d: (lambda text: "min · valid" not in text and text)(
                d.find_element(By.CSS_SELECTOR, "#rates li").text), 15)
            assert "₱1" in first_rate, first_rate
            problems = errors(driver)
            assert not problems, problems
            driver.save_screenshot(os.path.join(shots, "login.png"))
            note = driver.find_element(By.ID, "coin-locked").text
            endings = lock_endings(before, lock_end)
            assert note in {"Too many tries without a coin: the coin slot is locked for you. " + ending
                            for ending in endings}, (note, endings)
            assert driver.find_element(By.ID, "coin-start").get_attribute("disabled")

            field = driver.find_element(By.ID, "code")
            field.send_keys("abcd2345")
            driver.find_element(By.ID, "voucher-btn").click()
            until(driver, ec.visibility_of_element_located((By.ID, "voucher-msg")), 15)
            message = until(driver, lambda d: d.find_element(By.ID, "voucher-msg").text.strip(), 15)
            driver.save_screenshot(os.path.join(shots, "login-voucher-sent.png"))
            print("voucher message:", message)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    lock_on_a_desktop(sys.argv[1], sys.argv[2], int(sys.argv[3]))
