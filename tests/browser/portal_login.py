"""The portal's login page in a real browser, sized like a phone.

Usage: portal_login.py BASE_URL SCREENSHOT_DIR LOCK_END
Loads /login, checks the rate card, that the coin slot's lock says how long
it still lasts (until LOCK_END, Unix seconds) on a phone and a desktop, and that
the browser logged no error, types a code the box does not know into the
form and sends it: on both screens the answer is the box's own words and
the field says what a code looks like. Exits non-zero on a failed check;
screenshots are left in SCREENSHOT_DIR.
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

CODE_HINT = "A code is 8 letters and digits, like K7QM2XPA. Codes made by this hotspot have no O, 0, I or 1."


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


def errors(driver, *expected):
    """The console's errors, except those holding one of the expected texts."""
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and not any(text in entry["message"] for text in expected)]


def wrong_code(driver, code, shots, name):
    """A code the box does not know: its answer, and beside the field what
    a code looks like, marked, on screen and not cut off."""
    hint = driver.find_element(By.ID, "code-hint")
    assert hint.is_displayed() and hint.text == CODE_HINT, hint.text
    assert "warn" not in hint.get_attribute("class")
    field = driver.find_element(By.ID, "code")
    assert field.get_attribute("aria-describedby") == "code-hint"
    field.send_keys(code)
    driver.find_element(By.ID, "voucher-btn").click()
    until(driver, ec.visibility_of_element_located((By.ID, "voucher-msg")), 15)
    message = until(driver, lambda d: (lambda t: t != "Connecting…" and t)(
        d.find_element(By.ID, "voucher-msg").text.strip()), 15)
    assert message == "Voucher not found", message
    assert "warn" in hint.get_attribute("class") and hint.is_displayed()
    assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", hint)
    driver.save_screenshot(os.path.join(shots, name + ".png"))
    return message


def minutes_left(lock_end):
    """Whole minutes the lock still lasts, its last one counted whole."""
    return -(-(lock_end - int(time.time())) // 60)


def lock_endings(before, lock_end):
    """What the lock's note of a page asked for when before minutes were
    left may end with: minutes may run out while a slow machine loads it."""
    return {"Try again in %d min." % left for left in range(minutes_left(lock_end), before + 1)}


def lock_on_a_desktop(base_url, shots, lock_end):
    """The lock's note and the wrong-code answer on a desktop's screen as well."""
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
            wrong_code(driver, "WXYZ7654", shots, "login-wrong-code-desktop")
            assert not errors(driver, "/api/voucher/connect"), errors(driver)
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
            # The seeded names only say the rate again ("P1 = 12 min"): left out.
            assert "=" not in driver.find_element(By.ID, "rates").text, driver.find_element(By.ID, "rates").text
            problems = errors(driver)
            assert not problems, problems
            driver.save_screenshot(os.path.join(shots, "login.png"))
            note = driver.find_element(By.ID, "coin-locked").text
            endings = lock_endings(before, lock_end)
            assert note in {"Too many tries without a coin: the coin slot is locked for you. " + ending
                            for ending in endings}, (note, endings)
            assert driver.find_element(By.ID, "coin-start").get_attribute("disabled")

            message = wrong_code(driver, "abcd2345", shots, "login-voucher-sent")
            print("voucher message:", message)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    lock_on_a_desktop(sys.argv[1], sys.argv[2], int(sys.argv[3]))
