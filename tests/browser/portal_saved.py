"""A purchase the box saves for the phone, in a real browser sized like a phone.

Usage: portal_saved.py BASE_URL SCREENSHOT_DIR OLDER_CODE SECOND_ADDRESS
The phone already holds OLDER_CODE, saved for it earlier and never used:
the paused page gives the time to start it by. Another customer (the phone's SECOND_ADDRESS) holds the coin slot: the
login page says the phone is in line and about how long it waits, then
gets the slot once it is free. Five coins go in, the page goes quiet (its
polls hang, as on a phone that locked its screen) and the box finishes the
purchase by itself; Done then opens the code this page bought, not the
older one, and the status page asks to note it, since the customer never
saw it. Paused, the code is offered on the login page with the same
"valid until" the status page showed, the older code with the time it must
be started by; started from there, the older code's note shows too. The
browser must log no error. Screenshots are left in SCREENSHOT_DIR.
"""
import http.client
import json
import os
import sqlite3
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

import admin_browser
from admin_browser import until
from portal_login import browser, errors
from portal_purchase import drop_coins

STATE_DB = "/var/lib/quillet/state.db"
NOTE = "Your code is {}. Write it down: you need it to use your time on another device, or when this page is gone."


class OtherCustomer:
    """Requests from the phone's second address: another device to the box."""

    def __init__(self, base_url, address):
        self.host = base_url.split("//", 1)[1]
        self.address = address
        self.token = ""

    def post(self, path):
        conn = http.client.HTTPConnection(self.host, 80, timeout=20, source_address=(self.address, 0))
        headers = {"X-Coin-Token": self.token} if self.token else {}
        conn.request("POST", path, headers=headers)
        answer = conn.getresponse()
        body = json.loads(answer.read().decode() or "{}")
        conn.close()
        return answer.status, body


def bought_code(older):
    with sqlite3.connect(STATE_DB, timeout=5) as db:
        row = db.execute("SELECT code FROM vouchers WHERE status = 'pending' AND source = 'vend' AND code <> ?",
                         (older,)).fetchone()
    return row[0] if row else None


def row_of(driver, end):
    rows = driver.find_elements(By.CSS_SELECTOR, "#resumable li")
    return next(r for r in rows if r.find_element(By.CSS_SELECTOR, ".code").text == "\u2026" + end)


def note_of(driver):
    return until(driver, lambda d: (lambda n: n.is_displayed() and n.text)(d.find_element(By.ID, "notice")), 20)


def main(base_url, shots, older, second_address):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            # The paused page of the saved code, never started: a time to
            # start it by, not a validity that runs on while paused.
            driver.get(base_url + "/logout")
            admin_browser.loaded(driver)
            dt = driver.find_element(By.XPATH, "//dd[@id='use-by']/preceding-sibling::dt").text
            assert dt.lower() == "start by", dt
            assert "keeps running" not in driver.find_element(By.TAG_NAME, "main").text
            driver.save_screenshot(os.path.join(shots, "logout-saved.png"))

            driver.get(base_url + "/login")
            admin_browser.loaded(driver)
            saved_row = row_of(driver, older[-3:])
            assert saved_row.find_element(By.CSS_SELECTOR, ".w-by").text.startswith("start by "), saved_row.text

            # The slot is another customer's: the phone waits in line and is
            # told about how long (their countdown, 5 min on this box).
            other = OtherCustomer(base_url, second_address)
            status, body = other.post("/api/insert-coin/start")
            assert status == 200, body
            other.token = body["token"]
            driver.find_element(By.ID, "coin-start").click()
            line = until(driver, lambda d: (lambda t: "in line" in t and t)(d.find_element(By.ID, "coin-msg").text), 20)
            assert "You are in line: it is yours as soon as it is free, in about 5 min." in line, line
            driver.save_screenshot(os.path.join(shots, "login-in-line.png"))
            status, body = other.post("/api/insert-coin/cancel")
            assert status == 200, body
            until(driver, ec.visibility_of_element_located((By.ID, "coin-panel")), 20)

            drop_coins(5)
            until(driver, lambda d: "5" in d.find_element(By.ID, "coin-amount").text, 20)
            # The phone locks its screen: its polls hang, and the box
            # finishes the purchase for the device.
            driver.execute_script(
                "const real = window.fetch;"
                "window.fetch = (url, opt) =>"
                "  String(url).endsWith('/api/status') ? new Promise(() => {}) : real(url, opt);")
            code = until(driver, lambda d: bought_code(older), 60)
            driver.find_element(By.ID, "coin-done").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: d.find_element(By.ID, "s-code").text.strip() == code, 20)
            assert note_of(driver) == NOTE.format(code)
            valid = driver.find_element(By.ID, "s-valid").text.strip()
            assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
            driver.save_screenshot(os.path.join(shots, "status-saved-purchase.png"))

            driver.find_element(By.ID, "pause-btn").click()
            until(driver, lambda d: "/logout" in d.current_url, 20)
            dt = driver.find_element(By.XPATH, "//dd[@id='use-by']/preceding-sibling::dt").text
            assert dt.lower() == "valid until", dt
            assert driver.find_element(By.ID, "use-by").text == valid

            # One code, one wording: paused, it is valid until the time the
            # status page showed; the older code is still to be started.
            driver.get(base_url + "/login")
            admin_browser.loaded(driver)
            paused = row_of(driver, code[-3:])
            assert paused.find_element(By.CSS_SELECTOR, ".w-by").text == "valid until " + valid, paused.text
            saved_row = row_of(driver, older[-3:])
            assert saved_row.find_element(By.CSS_SELECTOR, ".w-by").text.startswith("start by "), saved_row.text
            assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
            driver.save_screenshot(os.path.join(shots, "login-paused-and-saved.png"))

            saved_row.find_element(By.CSS_SELECTOR, "[data-resume]").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: d.find_element(By.ID, "s-code").text.strip() == older, 20)
            assert note_of(driver) == NOTE.format(older)
            driver.save_screenshot(os.path.join(shots, "status-saved-from-login.png"))

            # The box's own refusals (the slot in line, Done after the box
            # finished the purchase) are the only errors.
            problems = errors(driver, "status of 409", "status of 400")
            assert not problems, problems
            print("opened", code)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:5])
