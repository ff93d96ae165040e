"""The voucher list, print sheets and rate card in a real browser, and the
portal's answer to a code revoked there.

Usage: admin_vouchers.py ADMIN_URL PORTAL_URL SCREENSHOT_DIR STATE_DB LIVE_CODE ODD_CODE
Logs in, logs LIVE_CODE out at the portal and reads when it was last seen,
issues a batch of 50 and prints it to PDF on A4 and on the thermal
roll, adds time to one of them, revokes LIVE_CODE (bound to this machine)
and ODD_CODE (a code that needs encoding in a URL), issues and extends a
voucher with the optional numbers left empty, switches the 5-coin rate
off, then asks the portal to connect LIVE_CODE. Exits non-zero on a failed
check; screenshots and the PDFs are left in SCREENSHOT_DIR.
"""
import base64
import json
import os
import re
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By

from admin_browser import (browser, check_clean, loaded, log_in, overflow, page_fits, store_first_password,
                           submit)

PASSWORD = "counter-pass-24"
BATCH = 50


def message(driver, kind):
    found = driver.find_elements(By.CSS_SELECTOR, "p.msg." + kind)
    return found[0].text if found else ""


def fill(form, name, value):
    box = form.find_element(By.NAME, name)
    box.clear()
    box.send_keys(str(value))


def row_of(driver, code):
    """The list row of code, compared as text: codes may hold any character."""
    rows = [r for r in driver.find_elements(By.CSS_SELECTOR, "#vouchers tbody tr") if r.get_attribute("data-code") == code]
    assert rows, "no row for " + code
    return rows[0]


def durations(row):
    """The row's minutes used of total and its validity, as shown."""
    labels = ("Time used", "Validity")
    return [row.find_element(By.CSS_SELECTOR, "td[data-label='%s']" % label).text for label in labels]


def search(driver, text):
    form = driver.find_element(By.ID, "filter-form")
    fill(form, "q", text)
    submit(driver, form.find_element(By.CSS_SELECTOR, "button.btn"))


def printed_pages(driver, shots, name, paper=None):
    """Prints the page as Chromium does on paper, with the page sizes of its
    own style sheet or on paper (inches) chosen in the print dialog; the
    size of each PDF page in millimetres, rounded."""
    chosen = {"preferCSSPageSize": False, "paperWidth": paper[0], "paperHeight": paper[1]} if paper else \
        {"preferCSSPageSize": True}
    printed = driver.execute_cdp_cmd("Page.printToPDF", dict(chosen, printBackground=True))
    data = base64.b64decode(printed["data"])
    with open(os.path.join(shots, name), "wb") as out:
        out.write(data)
    boxes = re.findall(rb"/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]", data)
    assert len(boxes) == len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", data)), "a page without its own size"
    return [(round(float(w) / 72 * 25.4), round(float(h) / 72 * 25.4)) for w, h in boxes]


# Printable width and height of each paper in millimetres, inside the
# sheet's 10 mm margins.
PAPERS = {"A4": (190, 277), "Letter": (195.9, 259.4)}


def cards_poking_out(driver, paper):
    """Lays the sheet out as the printer does on paper's printable width
    (print media, no scroll bar): every card one of whose lines reaches out
    of its own box, the cut lines, or which is too tall to stay whole on a
    page; each with what pokes out."""
    width, height = PAPERS[paper]
    px = 96 / 25.4
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": round(width * px), "height": 1000, "deviceScaleFactor": 1, "mobile": False})
    driver.execute_cdp_cmd("Emulation.setScrollbarsHidden", {"hidden": True})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    try:
        return driver.execute_script("""
            const [pageHeight] = arguments;
            return [...document.querySelectorAll('#cards .card')].flatMap(card => {
              const box = card.getBoundingClientRect();
              const out = [...card.querySelectorAll('*')].filter(line => {
                const r = line.getBoundingClientRect();
                return r.height > 0 && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5
                  || r.left < box.left - 0.5 || r.right > box.right + 0.5);
              }).map(line => line.className);
              if (box.height > pageHeight) out.push('taller than a page');
              return out.length ? [[card.dataset.code, out]] : [];
            });""", height * px)
    finally:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
        driver.execute_cdp_cmd("Emulation.setScrollbarsHidden", {"hidden": False})
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def paper_view(driver, shots, name):
    """A screenshot of the page as the printer gets it."""
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    driver.save_screenshot(os.path.join(shots, name))
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})


def issue_and_print(driver, admin, shots):
    driver.get(admin + "/vouchers")
    loaded(driver)
    form = driver.find_element(By.ID, "batch-form")
    fill(form, "quantity", BATCH)
    fill(form, "minutes", 30)
    fill(form, "face_value_pesos", 20)
    submit(driver, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
    cards = driver.find_elements(By.CSS_SELECTOR, "#cards .card")
    codes = [card.get_attribute("data-code") for card in cards]
    assert len(codes) == BATCH and len(set(codes)) == BATCH, codes
    first = cards[0].text
    assert "Wi-Fi: Kanto WiFi" in first and codes[0] in first and "30m of internet" in first and "₱20" in first, first
    assert "Use by " in first and "Join the Wi-Fi, open any page, type this code. Keep this card: it holds your " \
        "time." in first, first
    toolbar = driver.find_element(By.CSS_SELECTOR, ".toolbar")
    assert toolbar.value_of_css_property("position") == "sticky", toolbar.value_of_css_property("position")
    assert driver.find_element(By.ID, "print-btn").value_of_css_property("background-color") == "rgba(3, 105, 161, 1)"
    driver.save_screenshot(os.path.join(shots, "print-sheet.png"))
    check_clean(driver)
    paper_view(driver, shots, "print-sheet-paper.png")
    # Cut along its dashes, each card keeps all its lines, its use-by date
    # the last of them; a row is as tall as its cards.
    for paper in PAPERS:
        poking = cards_poking_out(driver, paper)
        assert not poking, (paper, poking[:4])
    a4 = printed_pages(driver, shots, "batch-a4.pdf")
    assert len(a4) > 1 and set(a4) == {(210, 297)}, a4
    letter = printed_pages(driver, shots, "batch-letter.pdf", (8.5, 11))
    assert len(letter) > 1 and set(letter) == {(216, 279)}, letter

    driver.get(admin + "/vouchers/print?format=thermal&price=20&codes=" + ",".join(codes))
    loaded(driver)
    assert len(driver.find_elements(By.CSS_SELECTOR, "body.thermal #cards .card")) == BATCH
    driver.save_screenshot(os.path.join(shots, "print-thermal.png"))
    check_clean(driver)
    paper_view(driver, shots, "print-thermal-paper.png")
    # One card to each 40 mm of a 58 mm roll.
    roll = printed_pages(driver, shots, "batch-thermal.pdf")
    assert roll == [(58, 40)] * BATCH, roll
    sheets_on_a_phone(driver, admin, shots, codes)
    return codes


def sheets_on_a_phone(driver, admin, shots, codes):
    """Both layouts fit a phone's screen, cards whole."""
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "screen"})
    driver.set_window_size(390, 844)
    for layout in ("a4", "thermal"):
        driver.get(admin + "/vouchers/print?format=" + layout + "&price=20&codes=" + ",".join(codes[:6]))
        loaded(driver)
        assert overflow(driver) <= 0, (layout, overflow(driver))
        cut = driver.execute_script(
            "return [...document.querySelectorAll('#cards .card')].filter(c => c.scrollWidth > c.clientWidth"
            " || c.getBoundingClientRect().right > window.innerWidth).length")
        assert cut == 0, (layout, cut)
        driver.save_screenshot(os.path.join(shots, "print-" + layout + "-phone.png"))
    driver.set_window_size(1280, 800)


def last_seen(driver, admin, code):
    """The list's "Last seen" of code, in Unix seconds read as local time."""
    driver.get(admin + "/vouchers")
    loaded(driver)
    search(driver, code)
    shown = row_of(driver, code).find_element(By.CSS_SELECTOR, "td[data-label='Last seen']").text
    return time.mktime(time.strptime(shown, "%Y-%m-%d %H:%M:%S"))


def logout_last_seen(driver, admin, portal, shots, live):
    """The box's span clock stands an hour behind its wall clock (a clock
    put right after the boot): the list shows the moment of a logout on the
    wall clock."""
    before = int(time.time())
    status, body = portal_post(portal, "/api/voucher/logout", {})
    after = time.time()
    assert status == 200 and body["vouchers_paused"] == 1, (status, body)
    seen = last_seen(driver, admin, live)
    # The span clock's whole seconds, moved to the wall clock, may end a
    # second early.
    assert before - 1 <= seen <= after, (time.ctime(before), time.ctime(seen))
    driver.save_screenshot(os.path.join(shots, "vouchers-last-seen.png"))


def extend_and_revoke(driver, admin, shots, extended, live, odd):
    driver.get(admin + "/vouchers")
    loaded(driver)
    driver.save_screenshot(os.path.join(shots, "vouchers.png"))
    row = row_of(driver, extended)
    # A printed card is paid to whoever sold it: the box knows no price.
    paid = row.find_element(By.CSS_SELECTOR, "td[data-label='Paid']").text
    assert paid == "sold by hand, not recorded", paid
    row.find_element(By.CSS_SELECTOR, "details summary").click()
    form = row.find_element(By.CSS_SELECTOR, "form.extend-form")
    fill(form, "minutes", 15)
    fill(form, "paid_pesos", 5)
    submit(driver, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
    assert message(driver, "ok") == "Time added to the voucher.", message(driver, "ok")
    assert driver.find_element(By.ID, "flash-code").text == extended
    assert durations(row_of(driver, extended)) == ["0m / 45m", "45m"], durations(row_of(driver, extended))

    # Older than the batch, so off the first page: found by searching. The
    # odd code has no validity bound, which shows as nothing.
    shown = {live: ["0m / 1h", "2h"], odd: ["1h 30m / 1d", ""]}
    for code in (live, odd):
        search(driver, code)
        assert durations(row_of(driver, code)) == shown[code], (code, durations(row_of(driver, code)))
        if code == odd:
            driver.set_window_size(390, 844)
            driver.execute_script("arguments[0].scrollIntoView()", row_of(driver, code))
            driver.save_screenshot(os.path.join(shots, "vouchers-no-validity-narrow.png"))
            driver.set_window_size(1280, 800)
        before = int(time.time())
        submit(driver, row_of(driver, code).find_element(By.CSS_SELECTOR, "form.revoke-form button"))
        after = time.time()
        assert driver.current_url == admin + "/vouchers?flash=revoked", driver.current_url
        assert message(driver, "ok") == "Voucher revoked. Any active session for its MAC has been deauthorized."
        driver.save_screenshot(os.path.join(shots, "vouchers-revoked.png"))
        search(driver, code)
        assert row_of(driver, code).get_attribute("data-status") == "revoked", code
        if code == live:
            # A revocation is last seen when it happened, on the same clock.
            seen = last_seen(driver, admin, code)
            assert before - 1 <= seen <= after, (time.ctime(before), time.ctime(seen))
    check_clean(driver)
    driver.get(admin + "/vouchers?status=pending")
    loaded(driver)
    table = driver.find_element(By.ID, "vouchers")
    driver.execute_script("arguments[0].scrollIntoView()", table)
    driver.save_screenshot(os.path.join(shots, "vouchers-list.png"))
    page_fits(driver, "vouchers")
    driver.set_window_size(390, 844)
    driver.execute_script("arguments[0].scrollIntoView()", table)
    driver.save_screenshot(os.path.join(shots, "vouchers-list-narrow.png"))
    page_fits(driver, "vouchers narrow")
    driver.set_window_size(1280, 800)


def empty_optional_numbers(driver, admin, shots):
    """Number boxes left empty are as if left out: their defaults apply."""
    driver.get(admin + "/vouchers")
    loaded(driver)
    form = driver.find_element(By.ID, "custom-form")
    fill(form, "minutes", 20)
    for name in ("shelf_life_minutes", "paid_pesos"):
        form.find_element(By.NAME, name).clear()
    submit(driver, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
    assert message(driver, "ok") == "Custom voucher issued.", driver.page_source[:300]
    code = driver.find_element(By.ID, "flash-code").text
    driver.save_screenshot(os.path.join(shots, "vouchers-custom-empty-numbers.png"))
    # The new code reads large beside its print button; the search and print
    # buttons stand as tall as their boxes, on one line with them.
    size = "return parseFloat(getComputedStyle(arguments[0]).fontSize)"
    shown = driver.find_element(By.ID, "flash-code")
    button = driver.find_element(By.CSS_SELECTOR, "#print-one button")
    assert driver.execute_script(size, shown) >= 1.5 * driver.execute_script(size, button), "the code is small"
    for form, box in (("filter-form", "input[name=q]"), ("print-form", "input[name=price]")):
        field = driver.find_element(By.CSS_SELECTOR, "#%s %s" % (form, box)).rect
        press = driver.find_element(By.CSS_SELECTOR, "#%s button.btn:last-child" % form).rect
        assert abs(field["height"] - press["height"]) <= 2 and \
            abs(field["y"] + field["height"] - press["y"] - press["height"]) <= 2, (form, field, press)
    assert driver.find_element(By.CSS_SELECTOR, "#print-form .bar-title").text.startswith("Print the vouchers listed")
    for hint in ("c-shelf-hint", "b-shelf-hint"):
        assert "7" in driver.find_element(By.ID, hint).text, hint

    driver.set_window_size(390, 844)
    row = row_of(driver, code)
    row.find_element(By.CSS_SELECTOR, "details summary").click()
    form = row.find_element(By.CSS_SELECTOR, "form.extend-form")
    fill(form, "minutes", 5)
    for name in ("validity_minutes", "paid_pesos"):
        form.find_element(By.NAME, name).clear()
    submit(driver, form.find_element(By.CSS_SELECTOR, "button[type=submit]"))
    assert message(driver, "ok") == "Time added to the voucher.", driver.page_source[:300]
    assert durations(row_of(driver, code)) == ["0m / 25m", "25m"], durations(row_of(driver, code))
    driver.save_screenshot(os.path.join(shots, "vouchers-extend-empty-numbers-narrow.png"))
    driver.set_window_size(1280, 800)
    check_clean(driver)
    return code


def toggle_rate(driver, admin, shots):
    driver.get(admin + "/rates")
    loaded(driver)
    row = driver.find_element(By.CSS_SELECTOR, "#rates tr[data-coins='5']")
    assert row.get_attribute("data-active") == "1"
    submit(driver, row.find_element(By.CSS_SELECTOR, "form.toggle-form button"))
    assert message(driver, "ok") == "Rate status changed.", message(driver, "ok")
    assert driver.find_element(By.CSS_SELECTOR, "#rates tr[data-coins='5']").get_attribute("data-active") == "0"
    driver.save_screenshot(os.path.join(shots, "rates.png"))
    page_fits(driver, "rates")
    driver.set_window_size(390, 844)
    page_fits(driver, "rates narrow")
    # Every box of a rate's row has its name beside it, on a phone as well.
    labels = driver.find_elements(By.CSS_SELECTOR, "#rates tr[data-coins='5'] form.edit-form label.field")
    assert len(labels) == 3, len(labels)
    for label in labels:
        assert label.is_displayed() and label.text.split("\n")[0] in ("Minutes", "Validity (minutes)", "Name"), \
            label.text
    driver.save_screenshot(os.path.join(shots, "rates-narrow.png"))
    driver.set_window_size(1280, 800)
    check_clean(driver)


def portal_post(portal, path, body):
    """The portal's answer to this machine posting body: status and body."""
    request = urllib.request.Request(portal + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def remote_units(driver, admin, shots):
    """The Remote units page: named as the menu names it, its table whole on
    a desktop and as cards on a phone, every figure with its name."""
    for size, name in (((1280, 800), "remote-units.png"), ((390, 844), "remote-units-narrow.png")):
        driver.set_window_size(*size)
        driver.get(admin + "/esp-vouchers")
        loaded(driver)
        assert driver.title == "Remote units — Quillet Admin", driver.title
        assert driver.find_element(By.TAG_NAME, "h1").text == "Remote units"
        row = driver.find_element(By.CSS_SELECTOR, "#grants tr[data-code='unit-ab12']")
        driver.save_screenshot(os.path.join(shots, name))
        page_fits(driver, name)
        if size[0] < 640:
            # A card: no header row; each figure carries its column's name
            # (shown before it by the style sheet).
            assert not driver.find_element(By.CSS_SELECTOR, "#grants thead").is_displayed()
            labels = [td.get_attribute("data-label") for td in row.find_elements(By.TAG_NAME, "td")
                      if td.get_attribute("data-label")]
            # The unit's customer has not connected yet: no device line.
            assert labels == ["Segment", "Device", "Used", "Left", "Created"], labels
            assert not row.find_element(By.CSS_SELECTOR, "td[data-label='Device']").is_displayed()
            before = driver.execute_script(
                "return getComputedStyle(arguments[0], '::before').content",
                row.find_element(By.CSS_SELECTOR, "td[data-label='Segment']"))
            assert before == '"Segment: "', before
    driver.set_window_size(1280, 800)
    check_clean(driver)


def main():
    admin, portal, shots, state_db, live, odd = sys.argv[1:7]
    os.makedirs(shots, exist_ok=True)
    store_first_password(state_db, PASSWORD)
    driver = browser(tempfile.mkdtemp(prefix="admin-vouchers-"))
    try:
        log_in(driver, admin, PASSWORD)
        logout_last_seen(driver, admin, portal, shots, live)
        codes = issue_and_print(driver, admin, shots)
        extend_and_revoke(driver, admin, shots, codes[0], live, odd)
        custom = empty_optional_numbers(driver, admin, shots)
        toggle_rate(driver, admin, shots)
        remote_units(driver, admin, shots)
    finally:
        driver.quit()
    status, body = portal_post(portal, "/api/voucher/connect", {"code": live})
    assert (status, body) == (403, {"ok": False, "error": "voucher is revoked"}), (status, body)
    print("extended " + codes[0])
    print("custom " + custom)


if __name__ == "__main__":
    main()
