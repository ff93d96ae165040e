"""The PPPoE, collections, sales and audit pages in a real browser.

Usage: admin_pppoe_sales.py BASE_URL SCREENSHOT_DIR STATE_DB
Logs in, turns the PPPoE server on with new settings, adds, edits and
deletes an account, books a collection with a count, filters the sales and
downloads their CSV, and goes through the audit log's kinds; then, on a
phone's screen after one wrong password, sees each page fit and the failed
login marked. Exits non-zero
on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import csv
import io
import os
import re
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select

from admin_browser import (browser, check_clean, loaded, log_in, loose_checks, page_fits, sign_in,
                           store_first_password, submit, until)


def message(driver, kind):
    found = driver.find_elements(By.CSS_SELECTOR, "p.msg." + kind)
    return found[0].text if found else ""


def pppoe(driver, base_url, shots):
    driver.get(base_url + "/pppoe")
    loaded(driver)
    assert driver.title == "PPPoE — Quillet Admin", driver.title
    assert driver.find_element(By.ID, "no-accounts").is_displayed()
    driver.find_element(By.ID, "pppoe_enabled").click()
    for field, value in (("pppoe_vlan_id", "120"), ("pppoe_subnet", "10.0.120.0/24"), ("pppoe_max_sessions", "12")):
        box = driver.find_element(By.ID, field)
        box.clear()
        box.send_keys(value)
    submit(driver, driver.find_element(By.ID, "pppoe-save"))
    assert driver.current_url.endswith("/pppoe?flash=enabled"), driver.current_url
    assert message(driver, "ok") == "PPPoE subscriber server enabled.", message(driver, "ok")
    assert "eth0.120" in driver.page_source and "10.0.120.1" in driver.page_source
    driver.save_screenshot(os.path.join(shots, "pppoe-enabled.png"))

    # A taken name shows its error beside the add form.
    for name in ("ana", "ana"):
        driver.find_element(By.ID, "new_username").send_keys(name)
        driver.find_element(By.ID, "new_password").send_keys("pw-ana-1")
        down = driver.find_element(By.ID, "new_down")
        down.clear()
        down.send_keys("2.5")
        submit(driver, driver.find_element(By.ID, "add-btn"))
    assert driver.current_url.endswith("/pppoe?error=username_taken&src=add"), driver.current_url
    assert driver.find_element(By.ID, "add-error").text == "That username is already in use."
    driver.save_screenshot(os.path.join(shots, "pppoe-add-error.png"))

    row = driver.find_element(By.CSS_SELECTOR, "tr[data-user='ana']")
    assert "2.5 Mbps" in row.text and "Unlimited" in row.text, row.text
    assert "pw-ana-1" not in driver.page_source
    row.find_element(By.TAG_NAME, "summary").click()
    up = row.find_element(By.NAME, "up_mbps")
    up.clear()
    up.send_keys("1")
    row.find_element(By.NAME, "expires_date").send_keys("01312025")
    driver.save_screenshot(os.path.join(shots, "pppoe-edit.png"))
    submit(driver, row.find_element(By.CSS_SELECTOR, ".edit-form button"))
    assert driver.current_url.endswith("/pppoe?flash=account_updated"), driver.current_url
    row = driver.find_element(By.CSS_SELECTOR, "tr[data-user='ana']")
    assert "1 Mbps" in row.text and "2025-01-31" in row.text and "(expired)" in row.text, row.text

    row.find_element(By.CSS_SELECTOR, "form.confirm button").click()
    alert = until(driver, ec.alert_is_present(), 10)
    assert alert.text == "Delete ana?", alert.text
    alert.accept()
    until(driver, lambda d: d.current_url.endswith("flash=account_deleted"), 60)
    loaded(driver)
    assert driver.current_url.endswith("/pppoe?flash=account_deleted"), driver.current_url
    assert driver.find_element(By.ID, "no-accounts").is_displayed()
    check_clean(driver)


def collections(driver, base_url, shots):
    driver.get(base_url + "/collections")
    loaded(driver)
    box = driver.find_element(By.CSS_SELECTOR, "section.box[data-device='opi']")
    assert "12 coins" in box.text, box.text
    assert box.find_element(By.NAME, "counted_coins").get_attribute("disabled")
    box.find_element(By.NAME, "record_count").click()
    box.find_element(By.NAME, "counted_coins").send_keys("11")
    box.find_element(By.NAME, "note").send_keys("one coin short")
    submit(driver, box.find_element(By.CSS_SELECTOR, ".collect-form button"))
    assert driver.current_url.endswith("/collections?flash=collected"), driver.current_url
    history = driver.find_element(By.ID, "history").text
    assert "one coin short" in history and "-1" in history, history
    box = driver.find_element(By.CSS_SELECTOR, "section.box[data-device='opi']").text
    assert "0 coins" in box and "₱0 custom" not in box, box
    assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", history), history
    assert not loose_checks(driver), loose_checks(driver)
    driver.save_screenshot(os.path.join(shots, "collections.png"))
    check_clean(driver)


def sales(driver, base_url, shots):
    driver.get(base_url + "/sales")
    loaded(driver)
    Select(driver.find_element(By.ID, "range")).select_by_value("all")
    Select(driver.find_element(By.ID, "source")).select_by_value("vend")
    submit(driver, driver.find_element(By.ID, "filter-btn"))
    assert "range=all" in driver.current_url and "source=vend" in driver.current_url, driver.current_url
    assert driver.find_element(By.ID, "sum-count").text == "3"
    assert driver.find_element(By.ID, "sum-pesos").text == "12"
    assert driver.find_element(By.ID, "sum-minutes").text == "3h"
    listed = driver.find_elements(By.CSS_SELECTOR, "#sales tbody tr")
    minutes = [row.find_elements(By.TAG_NAME, "td")[4].text for row in listed]
    assert minutes == ["1h"] * 3, minutes
    assert len(driver.find_elements(By.CSS_SELECTOR, "#chart-day .bar")) == 2
    driver.save_screenshot(os.path.join(shots, "sales.png"))
    link = driver.find_element(By.ID, "export").get_attribute("href")
    assert link.endswith("/sales/export.csv?range=all&source=vend"), link
    body = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(r => r.text().then(t => done([r.headers.get('content-disposition'), t])));", link)
    assert body[0] == 'attachment; filename="quillet-sales-all-vend.csv"', body[0]
    rows = list(csv.reader(io.StringIO(body[1], newline="")))
    assert rows[0] == ["ts_iso", "code", "mac", "source", "minutes_total", "paid_pesos"], rows
    assert [r[1] for r in rows[1:]] == ["VEND0001", "VEND,02", "VEND0003"], rows
    assert rows[2][2] == "'=cmd", rows[2]
    # Coin sales hold no printed card; all sources hold the one not used yet,
    # and the page says so beside the figure. Filters and sources in words.
    assert not driver.find_elements(By.ID, "unused-cards")
    Select(driver.find_element(By.ID, "source")).select_by_value("all")
    submit(driver, driver.find_element(By.ID, "filter-btn"))
    assert driver.find_element(By.ID, "sum-count").text == "4"
    assert driver.find_element(By.ID, "unused-cards").text == "1 printed card not used yet"
    assert "counts as a sale" in driver.find_element(By.ID, "unused-cards-why").text
    assert Select(driver.find_element(By.ID, "range")).first_selected_option.text == "All"
    sources = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#chart-source .bar-label")]
    assert sources == ["Printed cards", "Coins at the box"], sources
    driver.save_screenshot(os.path.join(shots, "sales-all.png"))
    check_clean(driver)


def audit(driver, base_url, shots):
    driver.get(base_url + "/audit")
    loaded(driver)
    tabs = {a.get_attribute("data-kind"): a for a in driver.find_elements(By.CSS_SELECTOR, ".tabs a")}
    # A chip for every kind with rows, in words.
    assert list(tabs) == ["all", "auth", "pppoe", "collection"], list(tabs)
    assert [a.text.split()[0] for a in tabs.values()] == ["All", "Sign-in", "PPPoE", "Coin"], \
        [a.text for a in tabs.values()]
    # Actions in words, never their stored keys.
    listed = driver.find_element(By.ID, "audit").text
    for label in ("PPPoE server settings saved", "PPPoE account added", "PPPoE account changed",
                  "PPPoE account deleted", "Coin collection recorded", "Signed in"):
        assert label in listed, (label, listed)
    for action in ("pppoe.config", "pppoe.account", "collection.record", "auth.login"):
        assert action not in listed, (action, listed)
    driver.save_screenshot(os.path.join(shots, "audit-all.png"))
    submit(driver, tabs["auth"])
    assert driver.current_url.endswith("/audit?range=30d&kind=auth"), driver.current_url
    listed = driver.find_element(By.ID, "audit").text
    assert "Signed in" in listed and "PPPoE" not in listed, listed
    # A kind without rows has no chip; asked for, it lists nothing.
    driver.get(base_url + "/audit?range=30d&kind=rate")
    loaded(driver)
    assert driver.find_element(By.CSS_SELECTOR, ".tabs a.active").get_attribute("data-kind") == "rate"
    assert driver.find_element(By.ID, "no-rows").is_displayed()
    Select(driver.find_element(By.ID, "range")).select_by_value("today")
    submit(driver, driver.find_element(By.ID, "filter-btn"))
    assert "range=today" in driver.current_url and "kind=rate" in driver.current_url, driver.current_url
    driver.save_screenshot(os.path.join(shots, "audit-rate-today.png"))
    check_clean(driver)


def on_a_phone(base_url, shots):
    """A wrong password first, then the pages on a phone's screen: the
    failed login marked in the audit list's first screen, every table's
    controls reachable, every checkbox by its words."""
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=True)
        try:
            log_in(driver, base_url, "Not the password")
            assert driver.current_url.endswith("/login?error=invalid"), driver.current_url
            sign_in(driver, "Owner pass 1")
            for page in ("pppoe", "collections", "sales?range=all"):
                driver.get(base_url + "/" + page)
                loaded(driver)
                page_fits(driver, page)
                driver.save_screenshot(os.path.join(shots, page.split("?")[0] + "-phone.png"))
            driver.get(base_url + "/audit?kind=auth")
            loaded(driver)
            failed = driver.find_element(By.CSS_SELECTOR, "#audit tr.failed")
            cell = failed.find_elements(By.TAG_NAME, "td")[1]
            assert cell.text.startswith("Sign-in refused: wrong password") and "Failed" in cell.text, cell.text
            assert cell.rect["x"] + cell.rect["width"] <= 390, cell.rect
            ok = driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr:not(.failed)")
            assert ok and all("Failed" not in row.text for row in ok), [row.text for row in ok]
            page_fits(driver, "audit")
            driver.save_screenshot(os.path.join(shots, "audit-phone.png"))
            check_clean(driver, "/login")
        finally:
            driver.quit()


def main():
    base_url, shots, db_path = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    store_first_password(db_path, "Owner pass 1")
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=False)
        try:
            log_in(driver, base_url, "Owner pass 1")
            pppoe(driver, base_url, shots)
            collections(driver, base_url, shots)
            sales(driver, base_url, shots)
            audit(driver, base_url, shots)
            for page in ("pppoe", "collections", "sales", "audit"):
                driver.get(base_url + "/" + page)
                loaded(driver)
                page_fits(driver, page)
        finally:
            driver.quit()
    on_a_phone(base_url, shots)
    print("ok")


if __name__ == "__main__":
    main()
