"""A coin purchase on the portal in a real browser, sized like a phone.

Usage: portal_purchase.py BASE_URL SCREENSHOT_DIR
Starts a purchase on /login, checks that leaving the page, before and
after five coins are dropped (rows of coin_events, as the coin service
records them), would finish the purchase rather than cancel it, that a
session the box ends without saying its coins were saved is not called
saved and that starting again goes on with the same session, finishes while the first answer to Done is
a 503 (the page must ask again), and follows the page as it connects the
new code and shows the time left counting down, asking to note the code.
Then pauses (the paused page shows the code and its use-by time, the
address carries neither, the box's page names only the code's end: the
whole code comes from the tab that paused it, while a desktop browser of
the same device sees the end and is not asked for the rest) and resumes
from there. Then uses other codes from the status page, on the phone and
on a desktop: the status page says the running code was paused. The
browser must log no error on the way. Screenshots are left in
SCREENSHOT_DIR.
"""
import os
import re
import sqlite3
import sys
import tempfile
import time

import admin_browser
from admin_browser import until
from portal_login import browser, errors
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec

STATE_DB = "/var/lib/quillet/state.db"
CLOCK = re.compile(r"^\d+:\d\d(:\d\d)?$")


def drop_coins(count):
    with sqlite3.connect(STATE_DB, timeout=5) as db:
        for i in range(count):
            db.execute("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (?, ?)", (int(time.time()), i))


def leave_beacon(driver):
    """The address the page's beacon goes to when the phone leaves it."""
    return driver.execute_script(
        "let sent = null;"
        "navigator.sendBeacon = (url) => { sent = url; return true; };"
        "dispatchEvent(new PageTransitionEvent('pagehide'));"
        "return sent;")


def clock_text(driver):
    return driver.find_element(By.ID, "clock").text.strip()


def add_code(code):
    with sqlite3.connect(STATE_DB, timeout=5) as db:
        db.execute("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, "
                   "source, paid_pesos, paid_coins) VALUES (?, '', 60, 1440, 1, 4102444800, 'pending', 'batch', 0, 0)",
                   (code,))


def served(driver, path):
    """The page as the box serves it, before any script of the tab runs."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {cache: 'no-store'}).then((r) => r.text()).then(done, (e) => done(String(e)));", path)


def use_another_code(driver, code, running, shots, name):
    """Types code into the status page's field while running runs: the
    page comes back with code running and says where the other one went."""
    card = driver.find_element(By.ID, "other-code")
    assert card.is_displayed()
    card.find_element(By.ID, "code").send_keys(code)
    with admin_browser.leaving(driver):
        card.find_element(By.ID, "voucher-btn").click()
    notice = until(driver, lambda d: (lambda n: n.is_displayed() and n.text)(d.find_element(By.ID, "notice")), 20)
    assert "The code that was running here is paused and keeps its time" in notice, notice
    until(driver, lambda d: d.find_element(By.ID, "s-code").text.strip() == code, 20)
    until(driver, lambda d: d.find_element(By.ID, "waiting-card").is_displayed(), 20)
    waiting = driver.find_element(By.ID, "waiting").text
    assert "\u2026" + running[-3:] in waiting and "paused" in waiting, waiting
    assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
    driver.save_screenshot(os.path.join(shots, name + ".png"))


def paused_on_a_desktop(driver, base_url, code, shots):
    """Another browser of the same device: the box's page names the code's
    end and does not ask for the rest."""
    driver.get(base_url + "/logout")
    admin_browser.loaded(driver)
    assert driver.find_element(By.ID, "paused-code").text == "\u2026" + code[-3:]
    note = driver.find_element(By.ID, "code-note")
    assert note.is_displayed() and "ending in " + code[-3:] in note.text, note.text
    assert "type the whole code" not in driver.page_source
    assert not driver.find_element(By.ID, "code-note-whole").is_displayed()
    assert code not in driver.page_source
    assert admin_browser.overflow(driver) <= 0, admin_browser.too_wide(driver)
    driver.save_screenshot(os.path.join(shots, "logout-paused-desktop.png"))
    admin_browser.check_clean(driver)


def another_code_on_a_desktop(driver, base_url, code, running, shots):
    driver.get(base_url + "/status")
    admin_browser.loaded(driver)
    until(driver, lambda d: d.find_element(By.ID, "s-code").text.strip() == running, 20)
    assert not driver.find_element(By.ID, "notice").is_displayed()
    use_another_code(driver, code, running, shots, "status-another-code-desktop")
    admin_browser.check_clean(driver)


def main(base_url, shots):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile, tempfile.TemporaryDirectory() as desktop_profile:
        driver = browser(profile)
        desktop = None
        try:
            driver.get(base_url + "/login")
            until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 20)
            driver.find_element(By.ID, "coin-start").click()
            until(driver, ec.visibility_of_element_located((By.ID, "coin-panel")), 20)
            # Leaving before a coin shows sends Done too: a coin the last
            # poll missed is still credited, and without coins Done only
            # ends the session.
            beacon = leave_beacon(driver)
            assert beacon == "/api/insert-coin/done", beacon
            drop_coins(5)
            until(driver, lambda d: "5" in d.find_element(By.ID, "coin-amount").text, 20)
            driver.save_screenshot(os.path.join(shots, "purchase-coins.png"))
            # The rate card fits the phone's screen.
            wide = driver.execute_script(
                "return [...document.querySelectorAll('#rates li, #rates li *')]"
                ".filter(e => e.getBoundingClientRect().right > window.innerWidth).length"
                " + Math.max(0, document.documentElement.scrollWidth - window.innerWidth)")
            assert wide == 0, wide

            # The box says the session is gone but not that its coins were
            # saved: the page does not claim they were, nor leave for /login.
            driver.execute_script(
                "const real = window.fetch; let once = false;"
                "window.fetch = (url, opt) => {"
                "  if (!once && String(url).endsWith('/api/status')) {"
                "    once = true;"
                "    return Promise.resolve(new Response(JSON.stringify("
                "      {paying_session_active: false, saved_session: null}),"
                "      {status: 200, headers: {'Content-Type': 'application/json'}}));"
                "  }"
                "  return real(url, opt);"
                "};")
            until(driver, lambda d: "coin session has ended" in d.find_element(By.ID, "coin-msg").text, 20)
            assert "saved" not in driver.find_element(By.ID, "coin-msg").text
            assert driver.current_url.endswith("/login"), driver.current_url
            # Starting again goes on with the box's session and its coins.
            driver.find_element(By.ID, "coin-start").click()
            until(driver, ec.visibility_of_element_located((By.ID, "coin-panel")), 20)
            until(driver, lambda d: "5" in d.find_element(By.ID, "coin-amount").text, 20)

            # A phone leaving the page with coins in sends Done, not Cancel.
            beacon = leave_beacon(driver)
            assert beacon == "/api/insert-coin/done", beacon

            # The box cannot count yet: the first Done answers 503, and the
            # page asks again by itself, saying what is going on.
            driver.execute_script(
                "const real = window.fetch; let refused = false;"
                "window.fetch = (url, opt) => {"
                "  if (!refused && String(url).endsWith('/api/insert-coin/done')) {"
                "    refused = true;"
                "    return Promise.resolve(new Response(JSON.stringify("
                "      {ok: false, error: 'coins are still being recorded, try again'}),"
                "      {status: 503, headers: {'Content-Type': 'application/json'}}));"
                "  }"
                "  return real(url, opt);"
                "};")
            driver.find_element(By.ID, "coin-done").click()
            until(driver, lambda d: "Saving your coins" in d.find_element(By.ID, "coin-msg").text, 20)
            driver.save_screenshot(os.path.join(shots, "purchase-saving.png"))

            # The page connects the new code by itself and moves to the status page.
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: CLOCK.match(clock_text(d)), 20)
            first = clock_text(driver)
            time.sleep(2.5)
            second = clock_text(driver)
            assert first != second, "the time left does not count down: " + first
            code = driver.find_element(By.ID, "s-code").text.strip()
            assert re.fullmatch(r"[A-Z0-9]{8}", code), code
            # The new code, to note: the login page that made it is gone.
            notice = driver.find_element(By.ID, "notice")
            assert notice.is_displayed() and notice.text.startswith("Your code is " + code + ". Write it down"), \
                notice.text
            pause_note = driver.find_element(By.CSS_SELECTOR, "#pause-card p.muted").text
            assert "type the code on the Wi-Fi page of another device" in pause_note, pause_note
            driver.save_screenshot(os.path.join(shots, "status-after-purchase.png"))

            driver.find_element(By.ID, "pause-btn").click()
            until(driver, lambda d: "/logout" in d.current_url, 20)
            # The code stays out of the address; the page finds it, with its
            # use-by time, and names it by its end only. The tab that
            # paused it shows the whole code, and asks to note it.
            assert driver.current_url.endswith("/logout"), driver.current_url
            page = served(driver, "/logout")
            assert code not in page and "\u2026" + code[-3:] in page
            assert driver.find_element(By.ID, "paused-code").text == code
            note = driver.find_element(By.ID, "code-note-whole")
            assert note.is_displayed() and "Write it down" in note.text, note.text
            assert not driver.find_element(By.ID, "code-note").is_displayed()
            assert "Quillet" not in driver.find_element(By.TAG_NAME, "main").text
            use_by = driver.find_element(By.ID, "use-by").text
            assert re.search(r"\d:\d\d", use_by), use_by
            driver.save_screenshot(os.path.join(shots, "logout-paused.png"))
            desktop = admin_browser.browser(desktop_profile)
            paused_on_a_desktop(desktop, base_url, code, shots)
            driver.find_element(By.ID, "resume-btn").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: CLOCK.match(clock_text(d)), 20)

            # Another code, typed on the status page: it runs, and the
            # page says the one that ran is paused, and where it is.
            add_code("NEXTCD23")
            add_code("THRDCK45")
            use_another_code(driver, "NEXTCD23", code, shots, "status-another-code")
            another_code_on_a_desktop(desktop, base_url, "THRDCK45", "NEXTCD23", shots)

            problems = errors(driver)
            assert not problems, problems
            print("bought and resumed", code)
        finally:
            if desktop:
                desktop.quit()
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
