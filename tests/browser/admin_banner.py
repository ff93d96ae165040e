"""The customization page's banner and profile sections in a real browser on
a phone screen.

Usage: admin_banner.py BASE_URL SCREENSHOT_DIR PASSWORD PICTURE
Signs in, uploads PICTURE (a 5x3 JPEG) through the page's form, sees it
staged, has a file that only pretends to be a picture refused, confirms the
upload, downloads the profile, loads an edited copy of it with one refused
value and sees the counts, then loads the original. Exits non-zero on a failed
check; screenshots are left in SCREENSHOT_DIR.
"""
import json
import os
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

import admin_browser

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
    admin_browser.until(driver, lambda d: d.find_element(By.ID, "banner-upload-error").is_displayed(), 20)
    message = driver.find_element(By.ID, "banner-upload-error")
    assert message.text == "That does not look like a valid PNG/JPG.", message.text

    driver.find_element(By.ID, "banner-file").send_keys(picture)
    driver.find_element(By.CSS_SELECTOR, "#banner-upload-form button").click()
    admin_browser.until(driver, lambda d: "flash=banner_uploaded" in d.current_url, 20)
    admin_browser.loaded(driver)
    admin_browser.until(driver, lambda d: picture_width("#banner-staged img") == 5, 20)
    assert "Banner uploaded." in driver.page_source
    shot("customization-banner-staged.png", "banner")

    driver.find_element(By.ID, "banner-confirm").click()
    admin_browser.until(driver, lambda d: "flash=banner_applied" in d.current_url, 20)
    admin_browser.loaded(driver)
    admin_browser.until(driver, lambda d: picture_width("#banner-live img") == 5, 20)
    assert not driver.find_elements(By.ID, "banner-staged")

    driver.find_element(By.ID, "profile-export").click()
    exported = os.path.join(downloads, "quillet-portal-profile.json")
    deadline = time.time() + 20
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
    admin_browser.until(driver, lambda d: "error=import_partial" in d.current_url, 20)
    admin_browser.loaded(driver)
    assert driver.find_element(By.ID, "import-counts").text == "9 settings applied, 1 skipped."
    assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") == "Imported Shop"
    shot("customization-profile-partial.png", "profile")

    driver.find_element(By.ID, "profile-file").send_keys(exported)
    driver.find_element(By.CSS_SELECTOR, "#profile-import-form button").click()
    admin_browser.until(driver, lambda d: "flash=profile_loaded" in d.current_url, 20)
    admin_browser.loaded(driver)
    assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") == \
        profile["settings"]["portal_business_name"]
    # The refused upload's answer is the only error the console may hold.
    admin_browser.check_clean(driver, "/customization/banner/upload")
finally:
    driver.quit()
print("banner and profile sections ok")
