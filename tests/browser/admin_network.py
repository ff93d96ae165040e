"""The Network page in a real browser.

Usage: admin_network.py BASE_URL NEW_BASE_URL SCREENSHOT_DIR STATE_DB
Logs in, adds and edits a reservation, pins a device to the address it
holds, releases a lease, changes the DHCP pool, creates a segment, sets its
caps and deletes it; looks at the leases and a shared message on a phone;
then changes the LAN subnet, confirms it from the new address
(NEW_BASE_URL) and starts a second change that is left to expire. Exits
non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium.webdriver.common.by import By

from admin_browser import browser, check_clean, loaded, sign_in, store_first_password, submit, until


def flash(driver):
    found = driver.find_elements(By.CSS_SELECTOR, "main > .msg.ok")
    bad = driver.find_elements(By.CSS_SELECTOR, "main > .msg.err")
    assert not bad, bad[0].text
    assert found, driver.current_url
    return found[0].text


def label_lines(driver, form):
    """How many lines each label's own words take in the form."""
    return driver.execute_script("""
        return [...arguments[0].querySelectorAll('label')].map((label) => {
          const words = [...label.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
          const range = document.createRange();
          range.selectNodeContents(words);
          return [words.textContent.trim(), range.getClientRects().length];
        });""", form)


def submit_form(driver, form):
    submit(driver, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))


def fill(form, name, value):
    field = form.find_element(By.NAME, name)
    field.clear()
    field.send_keys(value)


def network_forms(driver, base_url, shots):
    driver.get(base_url + "/network")
    loaded(driver)
    assert driver.title == "Network — Quillet Admin", driver.title
    driver.save_screenshot(os.path.join(shots, "network.png"))
    # No fixed address yet: a line says so, no empty table; no heading twice.
    assert driver.find_element(By.ID, "no-reservations").is_displayed()
    assert not driver.find_element(By.ID, "res-table").is_displayed()
    headings = [h.text for h in driver.find_elements(By.CSS_SELECTOR, "#reservations h2, #reservations h3")]
    assert len(set(headings)) == len(headings), headings
    driver.execute_script("document.getElementById('reservations').scrollIntoView()")
    driver.save_screenshot(os.path.join(shots, "network-no-reservations.png"))

    form = driver.find_element(By.ID, "res-add-form")
    fill(form, "mac", "02:00:00:00:00:0A")
    fill(form, "ip", "10.0.10.42")
    fill(form, "label", "anna")
    submit_form(driver, form)
    assert flash(driver).startswith("Reservation added."), flash(driver)
    assert not driver.find_elements(By.ID, "no-reservations")
    row = driver.find_element(By.CSS_SELECTOR, "#res-table tbody tr")
    edit = row.find_element(By.TAG_NAME, "form")
    fill(edit, "ip", "10.0.10.43")
    submit_form(driver, edit)
    assert flash(driver).startswith("Reservation updated."), flash(driver)
    assert driver.find_element(By.CSS_SELECTOR, "#res-table input[name=ip]").get_attribute("value") == "10.0.10.43"

    # The device holding 10.0.10.120 (inside the pool) keeps it: Pin.
    lease = driver.find_element(By.CSS_SELECTOR, "#lease-table tr[data-mac='02:00:00:00:00:0b']")
    assert "10.0.10.120" in lease.text, lease.text
    driver.execute_script("arguments[0].scrollIntoView()", lease)
    driver.save_screenshot(os.path.join(shots, "network-leases.png"))
    submit_form(driver, lease.find_element(By.TAG_NAME, "form"))
    assert flash(driver).startswith("Device pinned to its current IP."), flash(driver)
    lease = driver.find_element(By.CSS_SELECTOR, "#lease-table tr[data-mac='02:00:00:00:00:0b']")
    assert "reserved" in lease.text and not lease.find_elements(By.TAG_NAME, "form"), lease.text
    pinned = [row.get_attribute("value") for row in driver.find_elements(By.CSS_SELECTOR, "#res-table input[name=ip]")]
    assert "10.0.10.120" in pinned, pinned
    driver.execute_script("arguments[0].scrollIntoView()", lease)
    driver.save_screenshot(os.path.join(shots, "network-pinned.png"))

    form = driver.find_element(By.ID, "release-form")
    fill(form, "mac", "02:00:00:00:00:0b")
    submit_form(driver, form)
    assert flash(driver).startswith("Dynamic lease cleared."), flash(driver)

    form = driver.find_element(By.ID, "dhcp-form")
    fill(form, "pool_start", "10.0.10.110")
    fill(form, "pool_end", "10.0.10.220")
    submit_form(driver, form)
    assert flash(driver).startswith("DHCP pool range updated."), flash(driver)
    summary = driver.find_element(By.ID, "dhcp-summary").text
    assert summary.startswith("10.0.10.110 – 10.0.10.220"), summary

    form = driver.find_element(By.ID, "segment-add-form")
    fill(form, "vlan_id", "12")
    submit_form(driver, form)
    assert flash(driver).startswith("Sub-vendo segment created."), flash(driver)
    segment = driver.find_element(By.ID, "segment-12")
    caps = segment.find_element(By.CSS_SELECTOR, "form.caps")
    fill(caps, "per_client_down_value", "5")
    caps.find_element(By.NAME, "per_client_down_unit").send_keys("mbps")
    submit_form(driver, caps)
    assert flash(driver).startswith("Segment bandwidth caps updated."), flash(driver)
    segment = driver.find_element(By.ID, "segment-12")
    assert segment.find_element(By.NAME, "per_client_down_value").get_attribute("value") == "5"
    assert segment.find_element(By.NAME, "per_client_down_unit").get_attribute("value") == "mbps"
    driver.save_screenshot(os.path.join(shots, "network-segment.png"))
    # On a phone's width each cap's name stays on one line beside its field.
    driver.set_window_size(390, 844)
    caps = segment.find_element(By.CSS_SELECTOR, "form.caps")
    lines = label_lines(driver, caps)
    assert len(lines) == 4 and all(n == 1 for _, n in lines), lines
    driver.execute_script("arguments[0].scrollIntoView()", caps)
    driver.save_screenshot(os.path.join(shots, "network-segment-caps-phone.png"))
    driver.set_window_size(1280, 800)
    submit(driver, segment.find_element(By.CSS_SELECTOR, "form[data-online] button"), confirm=True)
    assert flash(driver).startswith("Sub-vendo segment removed."), flash(driver)
    assert not driver.find_elements(By.ID, "segment-12")
    check_clean(driver)


def change_subnet(driver, subnet):
    form = driver.find_element(By.ID, "lan-subnet-form")
    fill(form, "lan_subnet", subnet)
    submit_form(driver, form)
    return driver.find_element(By.ID, "new-admin-url").get_attribute("href")


def subnet_changes(driver, base_url, new_base_url, shots):
    driver.get(base_url + "/network")
    loaded(driver)
    url = change_subnet(driver, "192.168.50.0/24")
    assert url == new_base_url + "/network", url
    driver.save_screenshot(os.path.join(shots, "network-applying.png"))

    # The session cookie belongs to the old address: sign in again there.
    driver.get(new_base_url + "/login")
    loaded(driver)
    sign_in(driver, "Owner pass 1")
    driver.get(new_base_url + "/network")
    loaded(driver)
    pending = driver.find_element(By.ID, "lan-pending")
    assert "10.0.10.0/24" in pending.text and "192.168.50.0/24" in pending.text, pending.text
    first = driver.find_element(By.ID, "lan-countdown").text
    until(driver, lambda d: d.find_element(By.ID, "lan-countdown").text != first, 5)
    driver.save_screenshot(os.path.join(shots, "network-pending.png"))
    submit_form(driver, driver.find_element(By.ID, "lan-confirm").find_element(By.XPATH, ".."))
    assert flash(driver).startswith("LAN subnet change confirmed."), flash(driver)
    assert driver.find_element(By.ID, "lan-subnet").text == "192.168.50.0/24"
    assert not driver.find_elements(By.ID, "lan-pending")

    # A second change is left to expire; the session service reverts it.
    url = change_subnet(driver, "192.168.60.0/24")
    assert url == "http://192.168.60.1:8080/network", url
    driver.get(new_base_url + "/network")
    loaded(driver)
    assert driver.find_element(By.ID, "lan-pending").is_displayed()
    check_clean(driver)


def on_a_phone(base_url, shots, profile):
    """The leases with their Pin and a message of the shared tables, on a phone."""
    driver = browser(profile, phone=True)
    try:
        driver.get(base_url + "/login")
        loaded(driver)
        sign_in(driver, "Owner pass 1")
        driver.get(base_url + "/network?error=server")
        loaded(driver)
        error = driver.find_element(By.CSS_SELECTOR, "main > .msg.err").text
        assert error == "Server error. Try again.", error
        driver.save_screenshot(os.path.join(shots, "network-phone-error.png"))
        lease = driver.find_element(By.CSS_SELECTOR, "#lease-table tr[data-mac='02:00:00:00:00:0c']")
        assert lease.find_element(By.CSS_SELECTOR, "form button").is_displayed()
        driver.execute_script("document.getElementById('reservations').scrollIntoView()")
        driver.save_screenshot(os.path.join(shots, "network-phone-leases.png"))
        width = driver.execute_script("return document.documentElement.scrollWidth")
        assert width <= 390, width
        check_clean(driver)
    finally:
        driver.quit()


def main(base_url, new_base_url, shots, db_path):
    os.makedirs(shots, exist_ok=True)
    store_first_password(db_path, "Owner pass 1")
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=False)
        try:
            driver.get(base_url + "/login")
            loaded(driver)
            sign_in(driver, "Owner pass 1")
            network_forms(driver, base_url, shots)
        finally:
            driver.quit()
    with tempfile.TemporaryDirectory() as profile:
        on_a_phone(base_url, shots, profile)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=False)
        try:
            driver.get(base_url + "/login")
            loaded(driver)
            sign_in(driver, "Owner pass 1")
            subnet_changes(driver, base_url, new_base_url, shots)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:5])
