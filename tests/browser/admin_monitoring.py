"""The admin's dashboard and traffic page in a real browser.

Usage: admin_monitoring.py BASE_URL SCREENSHOT_DIR STATE_DB CLIENT_IP
Signs in (storing the owner password as the setup wizard would), waits for
the dashboard to draw its WAN, history and sales charts from the JSON
endpoints, then opens the traffic page, waits for the row of CLIENT_IP and
sorts the table by download rate. Exits non-zero on a failed check or a
console error; screenshots are left in SCREENSHOT_DIR.
"""
import base64
import hashlib
import os
import sqlite3
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
                "--window-size=1280,800"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def errors(driver):
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def store_password(db_path, password):
    salt = os.urandom(16)
    key = hashlib.scrypt(password.encode(), salt=salt, n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
    value = "scrypt$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode()
    with sqlite3.connect(db_path) as conn:
        conn.execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, ?)",
                     (value, int(time.time())))


def wait(driver, what, seconds=20):
    WebDriverWait(driver, seconds).until(lambda d: what(d))


def lines_drawn(driver, chart_id):
    return driver.execute_script(
        "return document.querySelectorAll('#' + arguments[0] + ' path.line').length", chart_id)


def main(base_url, shots, db_path, client_ip):
    os.makedirs(shots, exist_ok=True)
    store_password(db_path, "Owner pass 1")
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/login")
            driver.find_element(By.ID, "password").send_keys("Owner pass 1")
            driver.find_element(By.ID, "login-btn").click()
            wait(driver, lambda d: d.current_url.endswith("/dashboard"))
            assert driver.title == "Dashboard — Quillet Admin", driver.title

            # Two throughput polls make a line; the history and sales come from seeded rows.
            wait(driver, lambda d: lines_drawn(d, "wan-chart") == 2)
            wait(driver, lambda d: lines_drawn(d, "history-chart") == 2)
            wait(driver, lambda d: lines_drawn(d, "stats-chart") == 1)
            wait(driver, lambda d: d.find_element(By.ID, "connected-clients").text.isdigit())
            assert driver.find_element(By.ID, "stats-summary").text.startswith("₱"), \
                driver.find_element(By.ID, "stats-summary").text
            cores = driver.find_elements(By.CSS_SELECTOR, "#cpu-cores span")
            assert cores, "no per-core bars"
            driver.find_element(By.CSS_SELECTOR, "#history-ranges button[value='24h']").click()
            wait(driver, lambda d: d.find_element(By.CSS_SELECTOR, "#history-ranges button[value='24h']")
                 .get_attribute("aria-pressed") == "true")
            driver.save_screenshot(os.path.join(shots, "dashboard.png"))

            driver.get(base_url + "/traffic")
            assert driver.title == "Traffic — Quillet Admin", driver.title
            row = "#traffic-table tbody tr[data-ip='%s']" % client_ip
            wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, row))
            cells = [c.text for c in driver.find_elements(By.CSS_SELECTOR, row + " td")]
            assert cells[0] == client_ip, cells
            assert cells[6] != "0 B", cells  # the class's counter
            down = driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps'] button")
            down.click()
            assert driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps']").get_attribute("aria-sort") \
                == "descending"
            down.click()
            assert driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps']").get_attribute("aria-sort") \
                == "ascending"
            # A later poll keeps the row and the chosen order.
            time.sleep(3.5)
            assert driver.find_elements(By.CSS_SELECTOR, row)
            driver.save_screenshot(os.path.join(shots, "traffic.png"))
            problems = errors(driver)
            assert not problems, problems
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
