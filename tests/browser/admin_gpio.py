"""The admin's GPIO tools page in a real browser.

Usage: admin_gpio.py BASE_URL SCREENSHOT_DIR SESSION_ID
With the given admin session: shows the header lines and the pin map in
force, saves a new pin map on the System page it links to, starts and stops the pin looper and the pulse
finder and follows their live status (the test serving the page drives a
scripted GPIO chip and fires edges on line 12 while the finder listens).
Exits non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import admin_browser
from admin_browser import browser, check_clean, loaded, until


def status(driver, panel, field):
    return driver.find_element(By.CSS_SELECTOR, "#%s [data-field='%s']" % (panel, field)).text


def wait_status(driver, panel, field, wanted, seconds=30):
    until(driver, lambda d: wanted(status(d, panel, field)), seconds,
          lambda: "%s %s: %r" % (panel, field, status(driver, panel, field)))


def flash(driver):
    return driver.find_element(By.CSS_SELECTOR, "p.msg.ok").text


def submit(driver, button_id, url_end):
    admin_browser.submit(driver, driver.find_element(By.ID, button_id))
    until(driver, lambda d: d.current_url.endswith(url_end), 30, lambda: button_id + ": " + driver.current_url)
    loaded(driver)


def main(base_url, shots, session_id):
    os.makedirs(shots, exist_ok=True)
    tools = base_url + "/system/gpio-tools"
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/static/favicon.svg")
            driver.add_cookie({"name": "quillet_admin_session", "value": session_id, "path": "/"})
            driver.get(tools)
            loaded(driver)
            assert driver.title == "GPIO Hardware Tools — Quillet Admin", driver.title
            labels = [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#header-lines li")]
            assert len(labels) == 15 and labels[0].startswith("PA0"), labels
            assert driver.find_element(By.ID, "current-pulse").text == "12"
            assert driver.find_element(By.ID, "current-slot").text == "11"
            wait_status(driver, "looper-status", "state", lambda t: t == "idle")
            driver.save_screenshot(os.path.join(shots, "gpio-tools.png"))
            check_clean(driver)

            # The pin map is saved on the System page the tools page links to.
            driver.find_element(By.CSS_SELECTOR, "#pin-map a[href='/system#pin-map']").click()
            until(driver, lambda d: d.current_url.endswith("/system#pin-map"))
            loaded(driver)
            assert Select(driver.find_element(By.ID, "pulse_line")).first_selected_option.get_attribute("value") == "12"
            Select(driver.find_element(By.ID, "pulse_line")).select_by_value("19")
            submit(driver, "save-pin-map", "/system?flash=gpio_saved")
            driver.get_log("browser")  # the System page is not this test's
            driver.get(tools)
            loaded(driver)
            assert driver.find_element(By.ID, "current-pulse").text == "19"

            submit(driver, "looper-start", "/system/gpio-tools?flash=looper_started")
            assert flash(driver) == "Pin looper started. Watch the hardware and note the pin label when it reacts.", \
                flash(driver)
            wait_status(driver, "looper-status", "line", lambda t: t.startswith("PA"))
            wait_status(driver, "looper-status", "phase", lambda t: t.split(" ")[0] in ("HIGH", "LOW", "rest"))
            driver.save_screenshot(os.path.join(shots, "gpio-looper-running.png"))
            submit(driver, "looper-stop", "/system/gpio-tools?flash=looper_stopping")
            wait_status(driver, "looper-status", "state", lambda t: t == "stopped")
            check_clean(driver)

            submit(driver, "finder-start", "/system/gpio-tools?flash=pulse_finder_started")
            wait_status(driver, "finder-status", "watched", lambda t: t.startswith("15 line(s)"))
            until(driver,
                  lambda d: any("PA12" in td.text for td in d.find_elements(By.CSS_SELECTOR, "#finder-events td")))
            driver.execute_script("document.getElementById('finder').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "gpio-finder-listening.png"))
            submit(driver, "finder-stop", "/system/gpio-tools?flash=pulse_finder_stopping")
            wait_status(driver, "finder-status", "state", lambda t: t == "stopped")
            assert driver.find_elements(By.CSS_SELECTOR, "#finder-events tr"), "events gone after the stop"
            driver.save_screenshot(os.path.join(shots, "gpio-finder-stopped.png"))
            check_clean(driver)

        finally:
            driver.quit()

    # On a phone: the same page in one column, nothing wider than the screen.
    with tempfile.TemporaryDirectory() as profile:
        phone = browser(profile, phone=True)
        try:
            phone.get(base_url + "/static/favicon.svg")
            phone.add_cookie({"name": "quillet_admin_session", "value": session_id, "path": "/"})
            phone.get(tools)
            loaded(phone)
            wait_status(phone, "finder-status", "state", lambda t: t == "stopped")
            wide = phone.execute_script(
                "const w = document.documentElement.clientWidth;"
                "return [...document.querySelectorAll('main *')].filter(e =>"
                "  e.getBoundingClientRect().right > w + 1 || e.scrollWidth > e.clientWidth + 1"
                ").map(e => e.tagName + '#' + e.id + ' ' + e.textContent.slice(0, 40));")
            assert not wide, wide
            phone.save_screenshot(os.path.join(shots, "gpio-tools-phone.png"))
            for panel in ("finder", "tester", "header-lines"):
                phone.execute_script("document.getElementById(arguments[0]).scrollIntoView()", panel)
                phone.save_screenshot(os.path.join(shots, "gpio-%s-phone.png" % panel))
            check_clean(phone)
        finally:
            phone.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
