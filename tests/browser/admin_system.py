"""The System page in a real browser: the services' states (one that could
not be read is not drawn as a fault), the WAN/LAN collision warning, restart
a service, check for updates, switch the WAN mode, change the time zone,
toggle remote admin access and save the coin acceptor's pin map. On every
page visited, at desktop and phone width, the header's brand is on top and
links to the dashboard.

Usage: admin_system.py BASE_URL SCREENSHOT_DIR PASSWORD
The owner password is already stored and the recording systemctl, nmcli,
timedatectl, apt-get and apt-cache answer the page's actions (systemctl
finds quillet-session failed, and answers for quillet-api too late the
first time); the calling test checks what they recorded. Exits non-zero on a failed check;
screenshots are left in SCREENSHOT_DIR.
"""
import os
import re
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select

import admin_browser
from admin_browser import browser, check_clean, loaded, log_in, until


def submit(driver, element):
    admin_browser.submit(driver, element, 60)
    until(driver, lambda d: "/system?" in d.current_url, 60)
    loaded(driver)


def message(driver):
    found = driver.find_elements(By.CSS_SELECTOR, "main .msg.ok[role=status], main .msg.err[role=alert]")
    return found[0].text if found else ""


def expect_message(driver, text, shots, name):
    driver.save_screenshot(os.path.join(shots, name + ".png"))
    assert message(driver) == text, (name, message(driver))


def brand_on_top(driver, shots, name):
    """The header's brand is what a click at its middle reaches, with its
    name where the screen has room for it."""
    brand = driver.find_element(By.CSS_SELECTOR, "header.top a.brand")
    assert brand.get_attribute("href").endswith("/"), brand.get_attribute("href")
    hit = driver.execute_script("""
        const hit = (el) => { const r = el.getBoundingClientRect();
          if (!r.width || !r.height) return false;
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!top && (el === top || el.contains(top)); };
        const brand = document.querySelector('header.top a.brand');
        return [hit(brand), hit(brand.querySelector('span'))];""")
    wide = driver.execute_script("return window.innerWidth") >= 480
    assert hit == [True, wide], (name, hit)
    driver.save_screenshot(os.path.join(shots, "brand-" + name.strip("/").replace("/", "-").replace(" ", "-") + ".png"))


def service_states(driver):
    """The services card: each unit's state as shown, and its colour."""
    return {row.find_element(By.CSS_SELECTOR, "td").text: (
        row.find_element(By.CSS_SELECTOR, ".state").text,
        row.find_element(By.CSS_SELECTOR, ".state").value_of_css_property("color"))
        for row in driver.find_elements(By.CSS_SELECTOR, "#services tr")}


def main(base_url, shots, password):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            log_in(driver, base_url, password)
            driver.get(base_url + "/system")
            loaded(driver)
            assert driver.title == "System — Quillet Admin", driver.title
            # Every unit the box runs, the PPPoE server's too. A state not
            # read in time is grey and explained; a failed one red.
            states = service_states(driver)
            assert {unit: shown for unit, (shown, _) in states.items()} == {
                "quillet-coin": "active", "quillet-portal": "active", "quillet-session": "failed",
                "quillet-api": "unknown", "quillet-pppoe": "active", "quillet-admin": "active"}, states
            # The PPPoE server is not restarted from here: it has no button.
            restartable = {form.get_attribute("action").rsplit("/", 1)[1] for form in
                           driver.find_elements(By.CSS_SELECTOR, "#services form[action*='/restart-service/']")}
            assert restartable == set(states) - {"quillet-pppoe"}, restartable
            # In its place, a sentence that says where it is.
            where = driver.find_element(
                By.XPATH, "//section[@id='services']//tr[td[1]='quillet-pppoe']/td[3]").text
            assert where == "Started and stopped on the PPPoE page.", where
            red = states["quillet-session"][1]
            assert states["quillet-api"][1] not in (red, states["quillet-coin"][1]), states
            unread = driver.find_element(By.ID, "services-unread")
            assert unread.is_displayed() and unread.text.startswith("“unknown”: the state could not be read"), \
                unread.text
            driver.execute_script("document.getElementById('services').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "system-services.png"))
            # The WAN holds an address inside the customer LAN: the warning
            # names both networks.
            warning = driver.find_element(By.ID, "wan-collision").text
            assert warning.startswith("Your internet (WAN) address 10.0.10.77 is in 10.0.10.0/24, which overlaps\n"
                                      "your customer network (10.0.10.0/24)\n"), warning
            updates = driver.find_element(By.ID, "updates").text
            assert "Last check: not checked yet." in updates and "()" not in updates, updates
            # The uplink in words: no mode keys, no NetworkManager state numbers.
            mode = driver.find_element(By.ID, "wan-mode").text
            link = driver.find_element(By.ID, "wan-link").text
            assert mode not in ("dhcp", "static", "pppoe", "unknown") and not re.search(r"\d", link), (mode, link)
            driver.save_screenshot(os.path.join(shots, "system.png"))

            # The reboot drops every customer: it asks first, and "Cancel" keeps the box up.
            driver.find_element(By.ID, "reboot").click()
            alert = until(driver, expected_conditions.alert_is_present(), 10)
            assert "Every customer" in alert.text, alert.text
            alert.dismiss()
            assert driver.current_url == base_url + "/system", driver.current_url

            submit(driver, driver.find_element(
                By.CSS_SELECTOR, "form[action='/system/restart-service/quillet-coin'] button"))
            expect_message(driver, "Service restarted.", shots, "system-restarted")
            assert driver.find_element(By.ID, "flash-extra").text == "quillet-coin"
            # Read in time now: nothing unknown, nothing to explain.
            assert service_states(driver)["quillet-api"][0] == "active"
            assert not driver.find_element(By.ID, "services-unread").is_displayed()

            # The update server fails while the internet answers: the
            # message does not blame the internet, the reason shows once.
            submit(driver, driver.find_element(By.ID, "check-updates"))
            assert driver.find_element(By.CSS_SELECTOR, "#wan-status .state").text == "reachable"
            expect_message(driver, "Could not check for updates. The internet is reachable (WAN Status below), so "
                                   "the update server did not answer as expected: its reason is under Software "
                                   "update.", shots, "system-update-failed")
            reason = "Failed to fetch http://apt.quillet.example/InRelease"
            assert driver.page_source.count(reason) == 1, driver.page_source
            assert driver.find_element(By.ID, "ota-error").text.startswith("Reason: E: " + reason)
            driver.set_window_size(390, 844)
            driver.save_screenshot(os.path.join(shots, "system-update-failed-phone.png"))
            driver.set_window_size(1280, 800)

            submit(driver, driver.find_element(By.ID, "check-updates"))
            expect_message(driver, "An update is available. Click Install Update Now to apply it.", shots,
                           "system-update-available")
            assert driver.find_element(By.ID, "install-update").is_displayed()
            updates = driver.find_element(By.ID, "updates").text
            assert re.search(r"Last check: update available \(\S+\), checked \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.",
                             updates), updates

            form = driver.find_element(By.ID, "wan-form")
            Select(form.find_element(By.NAME, "mode")).select_by_value("static")
            for name, value in (("address", "192.168.1.100/24"), ("gateway", "192.168.1.1"), ("dns", "1.1.1.1")):
                field = form.find_element(By.NAME, name)
                field.clear()
                field.send_keys(value)
            submit(driver, form.find_element(By.CSS_SELECTOR, "button"))
            expect_message(driver, "WAN configuration applied. Internet reachability shown above.", shots,
                           "system-wan-static")

            tz = driver.find_element(By.CSS_SELECTOR, "form[action='/system/timezone']")
            Select(tz.find_element(By.NAME, "timezone")).select_by_value("Asia/Tokyo")
            submit(driver, tz.find_element(By.CSS_SELECTOR, "button"))
            expect_message(driver, "System timezone updated. All Asia/Manila-style displays + sales-day rollover "
                                   "now use the new zone; services restarted to pick it up.", shots, "system-timezone")

            remote = driver.find_element(By.CSS_SELECTOR, "form[action='/system/wan-admin']")
            remote.find_element(By.ID, "wan-admin-enabled").click()
            submit(driver, remote.find_element(By.CSS_SELECTOR, "button"))
            assert message(driver).startswith("Remote admin is ON."), message(driver)
            assert driver.find_element(By.ID, "wan-admin-enabled").is_selected()
            assert driver.find_element(By.ID, "wan-admin-url").text == "http://192.168.1.100:8080"
            driver.save_screenshot(os.path.join(shots, "system-remote-admin-on.png"))

            remote = driver.find_element(By.CSS_SELECTOR, "form[action='/system/wan-admin']")
            remote.find_element(By.ID, "wan-admin-enabled").click()
            submit(driver, remote.find_element(By.CSS_SELECTOR, "button"))
            expect_message(driver, "Remote admin is OFF. The admin is reachable only from the customer LAN again. "
                                   "Services are restarting.", shots, "system-remote-admin-off")

            # The coin acceptor's pins: a changed pair restarts the coin service.
            assert Select(driver.find_element(By.ID, "slot_power_line")).first_selected_option.get_attribute(
                "value") == "11"
            Select(driver.find_element(By.ID, "pulse_line")).select_by_value("19")
            submit(driver, driver.find_element(By.ID, "save-pin-map"))
            expect_message(driver, "GPIO pin map saved. quillet-coin restarted with the new pins.", shots,
                           "system-pin-map")
            assert driver.find_element(By.ID, "current-pulse").text == "19"

            for page in ("/system", "/dashboard", "/vouchers", "/about"):
                driver.get(base_url + page)
                loaded(driver)
                brand_on_top(driver, shots, page + " desktop")
            driver.set_window_size(390, 844)
            for page in ("/dashboard", "/about"):
                driver.get(base_url + page)
                loaded(driver)
                brand_on_top(driver, shots, page + " phone")
            driver.get(base_url + "/system")
            loaded(driver)
            brand_on_top(driver, shots, "/system phone")
            assert driver.find_element(By.ID, "wan-collision").is_displayed()
            driver.save_screenshot(os.path.join(shots, "system-phone.png"))
            admin_browser.page_fits(driver, "system-phone")
            for card in ("services", "updates", "wan", "lan", "pin-map"):
                driver.execute_script("document.getElementById(arguments[0]).scrollIntoView()", card)
                driver.save_screenshot(os.path.join(shots, "system-phone-" + card + ".png"))
            check_clean(driver)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
