"""A whole first boot of the admin through the setup wizard, on a phone.

Usage: admin_wizard.py BASE_URL SCREENSHOT_DIR KERNEL_HOSTNAME
On a fresh state database: the admin sends the browser to the wizard; it
sets the owner password, the host name and DHCP on the WAN, sees the
connectivity test, chooses the role and finishes on the dashboard. Then a
second visit of the wizard goes to the dashboard, and the about page shows
the running host name (hostnamectl being a recording stand-in, the kernel's
name stays KERNEL_HOSTNAME). Exits non-zero on a failed check; screenshots are left
in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir):
        options.add_argument(arg)
    options.add_experimental_option("mobileEmulation",
                                    {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2}})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def errors(driver):
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and "/favicon.ico" not in entry["message"]]


def loaded(driver):
    WebDriverWait(driver, 60).until(lambda d: d.execute_script("return document.readyState") == "complete")


def path_is(driver, path):
    WebDriverWait(driver, 60).until(lambda d: d.current_url.split("://", 1)[1].split("/", 1)[1] == path.lstrip("/"))
    loaded(driver)


def step(driver, shots, name):
    # Works on a phone: nothing wider than the screen, the way on visible.
    width = driver.execute_script("return document.documentElement.scrollWidth")
    assert width <= 390, (name, width)
    driver.save_screenshot(os.path.join(shots, "wizard-" + name + ".png"))
    problems = errors(driver)
    assert not problems, (name, problems)


def type_into(driver, field_id, text):
    field = driver.find_element(By.ID, field_id)
    field.clear()
    field.send_keys(text)


def first_boot(base_url, shots, kernel_name):
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/")
            path_is(driver, "/wizard/welcome")
            assert driver.title == "Setup — Quillet", driver.title
            step(driver, shots, "1-welcome")

            type_into(driver, "password", "short")
            type_into(driver, "password_confirm", "short")
            # The browser's own minlength check is what a phone shows; the
            # server's answer is checked by posting past it.
            driver.execute_script("document.getElementById('setup-form').noValidate = true")
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/welcome?error=too_short")
            message = driver.find_element(By.ID, "wizard-error")
            assert "at least 8 characters" in message.text, message.text
            step(driver, shots, "1-too-short")

            type_into(driver, "password", "Owner pass 1")
            type_into(driver, "password_confirm", "Owner pass 1")
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/hostname")
            cookie = next(c for c in driver.get_cookies() if c["name"] == "quillet_admin_session")
            assert cookie["httpOnly"] and cookie["sameSite"] == "Lax", cookie
            suggested = driver.find_element(By.ID, "hostname").get_attribute("value")
            assert suggested.startswith("quillet-"), suggested
            step(driver, shots, "2-hostname")

            type_into(driver, "hostname", "Lab-Box")
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/wan")
            assert driver.find_element(By.ID, "mode-dhcp").is_selected()
            assert not driver.find_element(By.ID, "address").is_displayed()
            driver.find_element(By.ID, "mode-static").click()
            assert driver.find_element(By.ID, "address").is_displayed()
            step(driver, shots, "3-wan-static")
            driver.find_element(By.ID, "mode-dhcp").click()
            assert not driver.find_element(By.ID, "address").is_displayed()
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/test")
            assert driver.find_element(By.ID, "ping-result").text == "Reachable"
            server = driver.find_element(By.ID, "server-result").text
            assert server.startswith("Not reachable") or server.startswith("Reachable"), server
            step(driver, shots, "4-test")

            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/done")
            summary = driver.find_element(By.ID, "summary").text
            assert kernel_name in summary, summary
            driver.find_element(By.CSS_SELECTOR, "input[name=device_role][value=server]").click()
            step(driver, shots, "5-done")
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/dashboard?flash=wizard_done")
            driver.save_screenshot(os.path.join(shots, "wizard-6-dashboard.png"))

            driver.get(base_url + "/wizard")
            path_is(driver, "/dashboard")
            driver.get(base_url + "/about")
            path_is(driver, "/about")
            assert driver.find_element(By.ID, "about-hostname").text == kernel_name
            assert driver.find_element(By.ID, "about-role").text == "server"
            step(driver, shots, "7-about")
        finally:
            driver.quit()


def main(base_url, shots, kernel_name):
    os.makedirs(shots, exist_ok=True)
    first_boot(base_url, shots, kernel_name)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
