"""The operator's pages read as words, in a real browser at 1280x900 and on
a 390x844 phone.

Usage: admin_words.py BASE_URL SCREENSHOT_DIR STATE_DB
Expects the rows words_browser_test.cpp stores: segment 12 at the global
caps, vouchers of each source (one paid custom voucher not used yet), a
lockout, a LAN device without a voucher and an update check in the audit
log. On each screen: a cap's hint follows the unit chosen beside it;
voucher sources, traffic statuses, the lockout log and audit actions show
no stored key; Sales says which paid custom vouchers wait for their first
use; monospace holds only codes, addresses and MACs. Exits non-zero on a
failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import re
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from admin_browser import browser, check_clean, loaded, log_in, page_fits, store_first_password, until

# What monospace may hold: one token with a digit in it (a voucher code, a
# MAC, an address, a password), or a dash for none; never a word.
MACHINE_TEXT = re.compile(r"^(\S*\d\S*|—)$")
# A stored key: lower-case words joined by dots, dashes or underscores.
STORED_KEY = re.compile(r"^[a-z]+([._-][a-z]+)+$|^(vend|batch|custom|esp)$")


def monospace_words(driver):
    """Visible texts set in a monospace font that are not machine texts,
    a cell's name that a phone shows before its value among them."""
    texts = driver.execute_script("""
        const out = [];
        for (const el of document.querySelectorAll('main *')) {
          if (el.offsetParent === null) continue;
          const before = getComputedStyle(el, '::before');
          if (/^".*[a-z].*"$/i.test(before.content) && /mono/i.test(before.fontFamily)) out.push(before.content.slice(1, -1));
          if (!/mono/i.test(getComputedStyle(el).fontFamily)) continue;
          const own = [...el.childNodes].filter(n => n.nodeType === Node.TEXT_NODE).map(n => n.textContent).join('').trim();
          if (own) out.push(own);
        }
        return out;""")
    return [t for t in texts if not MACHINE_TEXT.match(t)]


def shot(driver, shots, name, element=None):
    if element is not None:
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    driver.save_screenshot(os.path.join(shots, name + ".png"))


def open_page(driver, base_url, path):
    driver.get(base_url + path)
    loaded(driver)
    assert not monospace_words(driver), (path, monospace_words(driver))


def caps(driver, base_url, shots, size):
    open_page(driver, base_url, "/network")
    segment = driver.find_element(By.ID, "segment-12")
    field = segment.find_element(By.NAME, "per_client_down_value")
    unit = Select(segment.find_element(By.NAME, "per_client_down_unit"))
    # The hint and the unit agree: "5" typed now means 5 Mbps.
    assert unit.first_selected_option.get_attribute("value") == "mbps", unit.first_selected_option.text
    assert field.get_attribute("placeholder") == "5 Mbps", field.get_attribute("placeholder")
    shot(driver, shots, "caps-mbps-" + size, segment)
    unit.select_by_value("kbps")
    assert field.get_attribute("placeholder") == "5000 kbps", field.get_attribute("placeholder")
    shot(driver, shots, "caps-kbps-" + size, segment)
    unit.select_by_value("mbps")
    assert field.get_attribute("placeholder") == "5 Mbps", field.get_attribute("placeholder")


def vouchers(driver, base_url, shots, size):
    open_page(driver, base_url, "/vouchers")
    sources = {row.get_attribute("data-code"): row.find_element(By.CSS_SELECTOR, "td .muted").text
               for row in driver.find_elements(By.CSS_SELECTOR, "#vouchers tbody tr")}
    assert sources == {"VEND2345": "Coin sale", "BTCH2345": "Printed card", "CUST2345": "Issued by hand",
                       "WAIT2345": "Issued by hand"}, sources
    shot(driver, shots, "vouchers-" + size, driver.find_element(By.ID, "vouchers"))


def traffic(driver, base_url, shots, size):
    open_page(driver, base_url, "/traffic")
    row = until(driver, lambda d: d.find_element(By.CSS_SELECTOR, "#traffic-table tbody tr[data-ip='10.0.10.120']"))
    status = row.find_element(By.CSS_SELECTOR, ".status").text
    assert status == "no voucher", status
    assert not any(STORED_KEY.match(td.text) for td in row.find_elements(By.TAG_NAME, "td")), row.text
    shot(driver, shots, "traffic-" + size, row)


def lockouts(driver, base_url, shots, size):
    open_page(driver, base_url, "/abuse")
    log = driver.find_element(By.ID, "abuse-log")
    labels = [td.get_attribute("data-label") for td in log.find_elements(By.CSS_SELECTOR, "tbody tr:first-child td")]
    assert "#" not in labels and "Entry" in labels, labels
    heads = [th.text for th in log.find_elements(By.CSS_SELECTOR, "thead th")]
    assert "#" not in heads, heads
    shot(driver, shots, "lockouts-" + size, log)


def audit(driver, base_url, shots, size):
    open_page(driver, base_url, "/audit?range=all&kind=all")
    actions = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#audit .action")]
    assert "Checked for updates" in actions and "Signed in" in actions, actions
    cells = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#audit tbody td")]
    assert not any(STORED_KEY.search(line) for cell in cells for line in cell.split("\n")), cells
    shot(driver, shots, "audit-" + size, driver.find_element(By.ID, "audit"))


def sales(driver, base_url, shots, size):
    open_page(driver, base_url, "/sales?range=all&source=all")
    assert driver.find_element(By.ID, "sum-pesos").text == "25"
    note = driver.find_element(By.ID, "waiting-custom").text
    assert note == "₱50 more in 1 custom voucher, counted once used", note
    why = driver.find_element(By.ID, "waiting-custom-why").text
    assert why.startswith("A paid custom voucher counts as a sale when a customer first uses it"), why
    shot(driver, shots, "sales-" + size, driver.find_element(By.ID, "summary"))


def run(base_url, shots, phone):
    size = "390x844" if phone else "1280x900"
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=phone, desktop_size=(1280, 900))
        try:
            log_in(driver, base_url, "Owner pass 1")
            for page in (caps, vouchers, traffic, lockouts, audit, sales):
                page(driver, base_url, shots, size)
                if phone:
                    page_fits(driver, page.__name__)
            check_clean(driver)
        finally:
            driver.quit()


def main():
    base_url, shots, db_path = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    store_first_password(db_path, "Owner pass 1")
    run(base_url, shots, phone=False)
    run(base_url, shots, phone=True)
    print("ok")


if __name__ == "__main__":
    main()
