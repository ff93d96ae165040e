"""The admin's GPIO tools page in a real browser.

Usage: admin_gpio.py BASE_URL SCREENSHOT_DIR SESSION_ID
With the given admin session: shows the header lines and the pin map in
force, saves a new pin map, starts and stops the pin looper and the pulse
finder and follows their live status (the test serving the page drives a
scripted GPIO chip and fires edges on line 12 while the finder listens).
Exits non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
                "--window-size=1280,800"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def errors(driver):
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and "/favicon.ico" not in entry["message"]]


def loaded(driver):
    WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.readyState") == "complete")


def status(driver, panel, field):
    return driver.find_element(By.CSS_SELECTOR, "#%s [data-field='%s']" % (panel, field)).text


def wait_status(driver, panel, field, wanted, seconds=30):
    WebDriverWait(driver, seconds).until(lambda d: wanted(status(d, panel, field)),
                                         "%s %s: %r" % (panel, field, status(driver, panel, field)))


def flash(driver):
    return driver.find_element(By.CSS_SELECTOR, "p.msg.ok").text


def submit(driver, button_id, url_end):
    driver.find_element(By.ID, button_id).click()
    WebDriverWait(driver, 30).until(lambda d: d.current_url.endswith(url_end), button_id)
    loaded(driver)


def check_clean(driver):
    problems = errors(driver)
    assert not problems, problems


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
            assert Select(driver.find_element(By.ID, "pulse_line")).first_selected_option.get_attribute("value") == "12"
            assert Select(driver.find_element(By.ID, "slot_power_line")).first_selected_option.get_attribute("value") == "11"
            wait_status(driver, "looper-status", "state", lambda t: t == "idle")
            driver.save_screenshot(os.path.join(shots, "gpio-tools.png"))
            check_clean(driver)

            # The pin map: the answer leads to the System page.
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
            WebDriverWait(driver, 30).until(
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


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
