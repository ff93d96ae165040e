"""The customization page's banner and profile sections in a real browser on
a phone screen.

Usage: admin_banner.py BASE_URL SCREENSHOT_DIR PASSWORD PICTURE
Signs in, uploads PICTURE (a 5x3 JPEG) through the page's form, sees it
staged, has a file that only pretends to be a picture refused, confirms the
upload, downloads the profile, loads an edited copy of it with one refused
value and sees the counts, then loads the original; locks a device on the
abuse page (phone and desktop) and looks at the portal preview's rate card;
with a session that ran out, a large upload leads to the login page.
Exits non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import json
import os
import re
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

import admin_browser

# Each wait ends at its event; the bound only stops a run that went wrong,
# and a busy machine takes its time.
EVENT_WAIT = 120

base, shots, password, picture = sys.argv[1:5]
os.makedirs(shots, exist_ok=True)
work = tempfile.mkdtemp()
downloads = os.path.join(work, "downloads")
os.makedirs(downloads)

driver = admin_browser.browser(os.path.join(work, "profile"), phone=True)
driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})


def shot(name, element_id):
    driver.execute_script("document.getElementById(arguments[0]).scrollIntoView()", element_id)
    driver.save_screenshot(os.path.join(shots, name))


def picture_width(selector):
    return driver.execute_script(
        "var i = document.querySelector(arguments[0]); return i && i.complete ? i.naturalWidth : -1", selector)


def abuse_page(browser_driver, phone):
    """The abuse page with one manual lock: times as dates, the time left as
    a duration, the log counted in words, no paging links on a lone page,
    the Unlock button on screen."""
    suffix = "-phone" if phone else ""
    browser_driver.get(base + "/abuse")
    admin_browser.loaded(browser_driver)
    assert not browser_driver.find_elements(By.ID, "log-newer")
    if not browser_driver.find_elements(By.CSS_SELECTOR, "#locked tbody tr"):
        form = browser_driver.find_element(By.ID, "manual-lock")
        form.find_element(By.NAME, "identifier").send_keys("AA:BB:CC:DD:EE:01")
        minutes = form.find_element(By.NAME, "lock_minutes")
        minutes.clear()
        minutes.send_keys("90")
        form.find_element(By.CSS_SELECTOR, "button").click()
        admin_browser.until(browser_driver, lambda d: "flash=manual_lock" in d.current_url, EVENT_WAIT)
        admin_browser.loaded(browser_driver)
    cells = [c.text for c in browser_driver.find_elements(By.CSS_SELECTOR, "#locked tbody tr td")]
    # The customer and the log in words, not the lockout's own keys.
    assert cells[0] == "aa:bb:cc:dd:ee:01" and cells[4] in ("1h 30m", "1h 29m"), cells
    assert browser_driver.title == "Lockouts — Quillet Admin", browser_driver.title
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", cells[3]), cells
    log = browser_driver.find_element(By.ID, "log-h").text
    assert log == "Log (1 entry)", log
    row = [c.text for c in browser_driver.find_elements(By.CSS_SELECTOR, "#abuse-log tbody tr td")]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row[1]) and row[4] == cells[3], row
    assert row[0] == "aa:bb:cc:dd:ee:01" and row[2] == "Locked by hand" and row[5] == "Operator", row
    assert not browser_driver.find_elements(By.CSS_SELECTOR, "#log-newer, #log-older")
    admin_browser.page_fits(browser_driver, "abuse" + suffix)
    browser_driver.save_screenshot(os.path.join(shots, "abuse" + suffix + ".png"))
    browser_driver.execute_script("document.getElementById('log-h').scrollIntoView()")
    browser_driver.save_screenshot(os.path.join(shots, "abuse-log" + suffix + ".png"))
    admin_browser.check_clean(browser_driver)


def portal_preview(browser_driver):
    """The portal's page as the preview shows it: the sample rates fit the
    phone's screen and name no validity they do not have; the page around
    the preview says they are a sample."""
    browser_driver.get(base + "/customization")
    admin_browser.loaded(browser_driver)
    sample = browser_driver.find_element(By.ID, "preview-sample")
    assert sample.is_displayed() and sample.text.startswith("The rates and the time in the preview are a sample"), \
        sample.text
    browser_driver.get(base + "/customization/preview")
    admin_browser.loaded(browser_driver)
    rates = browser_driver.find_element(By.ID, "rates")
    assert "valid" not in rates.text, rates.text
    assert [li.text.split("\n") for li in rates.find_elements(By.TAG_NAME, "li")][0][:2] == ["₱1", "5 min"], rates.text
    assert admin_browser.overflow(browser_driver) <= 0, admin_browser.overflow(browser_driver)
    browser_driver.execute_script("arguments[0].scrollIntoView()", rates)
    browser_driver.save_screenshot(os.path.join(shots, "customization-preview-rates-phone.png"))


try:
    admin_browser.log_in(driver, base, password)
    driver.get(base + "/customization#banner")
    admin_browser.loaded(driver)
    assert "No banner: the portal shows the Quillet logo." in driver.find_element(By.ID, "banner").text

    # A text file named like a picture is refused in place.
    fake = os.path.join(work, "notes.png")
    with open(fake, "w") as f:
        f.write("not a picture")
    driver.find_element(By.ID, "banner-file").send_keys(fake)
    driver.find_element(By.CSS_SELECTOR, "#banner-upload-form button").click()
    admin_browser.until(driver, lambda d: d.find_element(By.ID, "banner-upload-error").is_displayed(), EVENT_WAIT)
    message = driver.find_element(By.ID, "banner-upload-error")
    assert message.text == "That does not look like a valid PNG/JPG.", message.text

    driver.find_element(By.ID, "banner-file").send_keys(picture)
    driver.find_element(By.CSS_SELECTOR, "#banner-upload-form button").click()
    admin_browser.until(driver, lambda d: "flash=banner_uploaded" in d.current_url, EVENT_WAIT)
    admin_browser.loaded(driver)
    admin_browser.until(driver, lambda d: picture_width("#banner-staged img") == 5, EVENT_WAIT)
    assert "Banner uploaded." in driver.page_source
    shot("customization-banner-staged.png", "banner")

    driver.find_element(By.ID, "banner-confirm").click()
    admin_browser.until(driver, lambda d: "flash=banner_applied" in d.current_url, EVENT_WAIT)
    admin_browser.loaded(driver)
    admin_browser.until(driver, lambda d: picture_width("#banner-live img") == 5, EVENT_WAIT)
    assert not driver.find_elements(By.ID, "banner-staged")

    driver.find_element(By.ID, "profile-export").click()
    exported = os.path.join(downloads, "quillet-portal-profile.json")
    deadline = time.time() + EVENT_WAIT
    while not os.path.exists(exported) and time.time() < deadline:
        time.sleep(0.2)
    with open(exported) as f:
        profile = json.load(f)
    assert profile["quillet_portal_profile"] is True and profile["banner"]["ext"] == "jpg", profile.keys()

    edited = dict(profile, settings=dict(profile["settings"], portal_business_name="Imported Shop",
                                         portal_coin_countdown_secs=5))
    edited_path = os.path.join(work, "edited.json")
    with open(edited_path, "w") as f:
        json.dump(edited, f)
    driver.find_element(By.ID, "profile-file").send_keys(edited_path)
    driver.find_element(By.CSS_SELECTOR, "#profile-import-form button").click()
    admin_browser.until(driver, lambda d: "error=import_partial" in d.current_url, EVENT_WAIT)
    admin_browser.loaded(driver)
    assert driver.find_element(By.ID, "import-counts").text == "9 settings applied, 1 skipped."
    assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") == "Imported Shop"
    shot("customization-profile-partial.png", "profile")

    driver.find_element(By.ID, "profile-file").send_keys(exported)
    driver.find_element(By.CSS_SELECTOR, "#profile-import-form button").click()
    admin_browser.until(driver, lambda d: "flash=profile_loaded" in d.current_url, EVENT_WAIT)
    admin_browser.loaded(driver)
    assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") == \
        profile["settings"]["portal_business_name"]
    # The refused upload's answer is the only error the console may hold.
    admin_browser.check_clean(driver, "/customization/banner/upload")
    abuse_page(driver, phone=True)
    portal_preview(driver)
finally:
    driver.quit()

desktop = admin_browser.browser(os.path.join(work, "desktop"))
try:
    admin_browser.log_in(desktop, base, password)
    abuse_page(desktop, phone=False)
    # A session that ran out (a restart of the admin ends them all): an
    # upload too large for a visitor still leads to the login page, from the
    # page's form and from the banner's upload in the background.
    big = os.path.join(work, "big.json")
    with open(big, "w") as f:
        f.write(" " * (200 * 1024))
    for i, (form, field) in enumerate((("#profile-import-form", "profile-file"),
                                       ("#banner-upload-form", "banner-file"))):
        if i:
            admin_browser.log_in(desktop, base, password)
        desktop.get(base + "/customization")
        admin_browser.loaded(desktop)
        desktop.add_cookie({"name": "quillet_admin_session", "value": "ran-out", "path": "/"})
        desktop.find_element(By.ID, field).send_keys(big)
        desktop.find_element(By.CSS_SELECTOR, form + " button").click()
        admin_browser.until(desktop, lambda d: d.current_url == base + "/login", EVENT_WAIT)
finally:
    desktop.quit()
print("banner and profile sections ok")
