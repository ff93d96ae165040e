"""The status page after a refusal and as its codes change, in a real
browser sized like a phone.

Usage: portal_refusal.py BASE_URL SCREENSHOT_DIR LONG_CODE SHORT_CODE LAST_CODE
LONG_CODE's validity lasts far past its minutes, SHORT_CODE's no longer
than its minutes, LAST_CODE has no validity of its own (its use-by stays its
end). The phone connects LONG_CODE; the Pause card says until when its
minutes keep. Another page of the phone then connects SHORT_CODE, and this
tab, still showing LONG_CODE, is refused a code it sends ("Still working on
your last request…", as the box answers while the device's last change
runs): the words show right under the button, on screen, and the page reads
the device's state at once and shows SHORT_CODE, whose Pause card warns
that a pause loses its length. LAST_CODE, connected from the page, runs
out: the notice that another code is paused goes with it. The browser must
log no error. Screenshots are left in SCREENSHOT_DIR.
"""
import http.client
import json
import os
import sqlite3
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

import admin_browser
from admin_browser import until
from portal_login import browser, errors

STATE_DB = "/var/lib/quillet/state.db"
DEVICE_BUSY = "Still working on your last request. Try again in a moment."
PAUSED_OTHER = "To use it again, pause this code, then resume that one."


def connect_elsewhere(base_url, code):
    """Another page of the same phone connects code."""
    conn = http.client.HTTPConnection(base_url.split("//", 1)[1], 80, timeout=20)
    conn.request("POST", "/api/voucher/connect", body=json.dumps({"code": code}),
                 headers={"Content-Type": "application/json"})
    answer = conn.getresponse()
    body = answer.read().decode()
    conn.close()
    assert answer.status == 200, body


def send_code(driver, code):
    card = driver.find_element(By.ID, "other-code")
    field = card.find_element(By.ID, "code")
    field.clear()
    field.send_keys(code)
    card.find_element(By.ID, "voucher-btn").click()


def running(driver, code):
    until(driver, lambda d: d.find_element(By.ID, "s-code").text.strip() == code, 20)


def pause_card(driver):
    card = driver.find_element(By.ID, "pause-card")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", card)
    loses = driver.find_element(By.ID, "pause-loses")
    return card.find_element(By.CSS_SELECTOR, "p.muted").text, loses.text if loses.is_displayed() else None


def main(base_url, shots, long_code, short_code, last_code):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/login")
            admin_browser.loaded(driver)
            driver.find_element(By.ID, "code").send_keys(long_code)
            driver.find_element(By.ID, "voucher-btn").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            running(driver, long_code)
            valid = driver.find_element(By.ID, "s-valid").text.strip()
            text, loses = pause_card(driver)
            assert text.endswith("another device, before they run out at " + valid +
                                 ": the validity keeps running while the code is paused."), text
            assert loses is None, loses

            # Another page of the phone starts another code; this tab still
            # shows the first, and the box refuses what it sends.
            connect_elsewhere(base_url, short_code)
            driver.execute_script(
                "const real = window.fetch, busy = arguments[0]; let refuse = true; window.fetchLog = [];"
                "window.fetch = (url, opt) => {"
                "  const u = String(url), at = performance.now();"
                "  if (refuse && u.endsWith('/api/voucher/connect')) {"
                "    refuse = false;"
                "    window.fetchLog.push({u, at, refused: true});"
                "    return Promise.resolve(new Response(JSON.stringify({ok: false, error: busy}),"
                "      {status: 409, headers: {'Content-Type': 'application/json'}}));"
                "  }"
                "  window.fetchLog.push({u, at});"
                "  return real(url, opt);"
                "};", DEVICE_BUSY)
            assert driver.find_element(By.ID, "s-code").text.strip() == long_code
            send_code(driver, last_code)
            message = until(driver, lambda d: (lambda m: m.is_displayed() and m.text)(
                d.find_element(By.ID, "voucher-msg")), 20)
            assert message == DEVICE_BUSY, message
            # The device's state, read at once: the code that runs now.
            running(driver, short_code)
            log = driver.execute_script("return window.fetchLog")
            refused = next(i for i, e in enumerate(log) if e.get("refused"))
            assert log[refused + 1]["u"].endswith("/api/session"), log
            # The words right under the button, on the phone's screen.
            gap, top, bottom, height = driver.execute_script(
                "const row = document.querySelector('#other-code .row').getBoundingClientRect();"
                "const msg = document.getElementById('voucher-msg').getBoundingClientRect();"
                "return [msg.top - row.bottom, msg.top, msg.bottom, innerHeight];")
            assert 0 <= gap <= 16, gap
            assert 0 <= top and bottom <= height + 1, (top, bottom, height)
            driver.save_screenshot(os.path.join(shots, "status-refused-beside.png"))

            # This code's validity ends with its minutes: a pause loses its length.
            valid = driver.find_element(By.ID, "s-valid").text.strip()
            text, loses = pause_card(driver)
            assert loses == ("Pausing does not stop this code\u2019s validity: its minutes run out at " + valid +
                             ", paused or not, so the time you pause is lost."), loses
            assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
            driver.save_screenshot(os.path.join(shots, "status-pause-loses.png"))

            # A code that runs out soon, sent from the page: the notice names
            # the paused one, until nothing runs any more.
            with sqlite3.connect(STATE_DB, timeout=5) as db:
                db.execute("UPDATE vouchers SET expires_at = ? WHERE code = ?", (int(time.time()) + 20, last_code))
            with admin_browser.leaving(driver):
                send_code(driver, last_code)
            until(driver, lambda d: d.find_element(By.ID, "notice").is_displayed(), 20)
            assert driver.current_url.endswith("/status"), driver.current_url
            running(driver, last_code)
            assert PAUSED_OTHER in driver.find_element(By.ID, "notice").text
            until(driver, lambda d: "Your time is up" in d.find_element(By.ID, "ends").text, 60)
            assert not driver.find_element(By.ID, "notice").is_displayed(), driver.find_element(By.ID, "notice").text
            assert len(driver.find_elements(By.CSS_SELECTOR, "#waiting button")) == 2
            driver.execute_script("window.scrollTo(0, 0)")
            driver.save_screenshot(os.path.join(shots, "status-second-code-ran-out.png"))

            problems = errors(driver)
            assert not problems, problems
            print("refused, then showed", short_code, "after", round(log[refused + 1]["at"] - log[refused]["at"]), "ms")
        finally:
            driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:6])
