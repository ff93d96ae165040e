"""A whole first boot of the admin through the setup wizard, on a phone, and
the portal's look carried to a second box.

Usage:
  admin_wizard.py first-boot ADMIN_URL SCREENSHOT_DIR KERNEL_HOSTNAME PORTAL_URL PROFILE_PATH
  admin_wizard.py second-box ADMIN_URL SCREENSHOT_DIR STATE_DB PROFILE_PATH

first-boot, on a fresh state database: the admin sends the browser to the
wizard; it sets the owner password, the host name and DHCP on the WAN,
watches the connectivity test arrive while the page is still loading,
takes the role the board allows and finishes on the dashboard. A second
visit of the wizard goes to the dashboard, and the about page shows the
installed revision and the running host name (hostnamectl being a recording
stand-in, the kernel's name stays KERNEL_HOSTNAME). Then it uploads a banner, makes it live, names the shop in
the preview before saving it, sees the banner on the portal's login page
and saves the exported profile to PROFILE_PATH.

second-box, on another fresh state database with an owner password: it
loads PROFILE_PATH and finds the shop's name and the banner there.

Exits non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import json
import os
import re
import struct
import sys
import tempfile
import urllib.request
import zlib

from selenium.webdriver.common.by import By

from admin_browser import browser, check_clean, loaded, log_in, session_cookie, store_first_password, until

PASSWORD = "Owner pass 1"
SHOP = "Lab Shop"


def path_is(driver, path):
    until(driver, lambda d: d.current_url.split("://", 1)[1].split("/", 1)[1] == path.lstrip("/"), 60,
          lambda: driver.current_url)
    loaded(driver)


def step(driver, shots, name):
    # Works on a phone: nothing wider than the screen, the way on visible.
    driver.save_screenshot(os.path.join(shots, "wizard-" + name + ".png"))
    width = driver.execute_script("return document.documentElement.scrollWidth")
    wide = driver.execute_script(
        "return [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > 391)"
        ".map(e => e.tagName + '#' + e.id + '.' + e.className).slice(0, 5)")
    assert width <= 390, (name, width, wide)
    check_clean(driver)


def on_a_desktop(driver, base_url, path, shots, name):
    """A screenshot of path on a desktop screen, in the phone's session."""
    cookie = session_cookie(driver)
    with tempfile.TemporaryDirectory() as profile:
        desktop = browser(profile)
        try:
            desktop.get(base_url + "/static/favicon.svg")
            desktop.add_cookie({"name": cookie["name"], "value": cookie["value"], "path": "/"})
            desktop.get(base_url + path)
            path_is(desktop, path)
            desktop.save_screenshot(os.path.join(shots, name + ".png"))
            check_clean(desktop)
        finally:
            desktop.quit()


def button_look(driver):
    """How the step's way on (#next) looks: colours, size of its words, padding."""
    return driver.execute_script(
        "const s = getComputedStyle(document.getElementById('next'));"
        "return [s.backgroundColor, s.color, s.fontSize, s.fontWeight, s.paddingTop, s.paddingLeft, s.textDecorationLine];")


def type_into(driver, field_id, text):
    field = driver.find_element(By.ID, field_id)
    field.clear()
    field.send_keys(text)


def banner_png(width=120, height=40):
    """A small striped PNG, made here so its bytes are known."""
    rows = b"".join(b"\x00" + bytes((200, 40 + y * 4, 60) * width) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def fetch_text(driver, path):
    """A same-origin GET from the page, with the page's session."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.text()).then(done, e => done('ERR ' + e));",
        path)


def wizard(driver, base_url, shots, kernel_name):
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

    type_into(driver, "password", PASSWORD)
    type_into(driver, "password_confirm", PASSWORD)
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/hostname")
    cookie = next(c for c in driver.get_cookies() if c["name"] == "quillet_admin_session")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Lax", cookie
    suggested = driver.find_element(By.ID, "hostname").get_attribute("value")
    assert suggested.startswith("quillet-"), suggested
    step(driver, shots, "2-hostname")

    type_into(driver, "hostname", "Lab-Box")
    # Capitals are stored as small letters, and the page says so first.
    stored = driver.find_element(By.ID, "hostname-stored")
    assert stored.is_displayed() and stored.text == "Will be stored as lab-box.", stored.text
    type_into(driver, "hostname", "Box.Two")
    message = driver.execute_script("return document.getElementById('hostname').validationMessage")
    assert "letters, digits or hyphens" in message, message
    type_into(driver, "hostname", "Lab-Box")
    step(driver, shots, "2-hostname-capitals")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/wan")
    assert driver.find_element(By.ID, "mode-dhcp").is_selected()
    assert not driver.find_element(By.ID, "address").is_displayed()
    driver.find_element(By.ID, "mode-static").click()
    assert driver.find_element(By.ID, "address").is_displayed()
    step(driver, shots, "3-wan-static")
    driver.find_element(By.ID, "mode-dhcp").click()
    assert not driver.find_element(By.ID, "address").is_displayed()
    # The uplink now, in words.
    now = driver.find_element(By.ID, "wan-now-state").text
    assert now.split(" · ")[0] not in ("dhcp", "static", "pppoe", "unknown") and not re.search(r"\d", now), now
    # A working uplink without a profile of ours is not "not set up".
    assert now == "Connected, type not chosen yet", now
    wan_button = button_look(driver)
    on_a_desktop(driver, base_url, "/wizard/wan", shots, "wizard-3-wan-desktop")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/test")
    # The ping answers only after a delay: the page was on screen, its
    # "Checking…" line showing, before its last byte arrived.
    paint, response_end = driver.execute_script(
        "const paint = performance.getEntriesByName('first-contentful-paint')[0];"
        "return [paint ? paint.startTime : null, performance.getEntriesByType('navigation')[0].responseEnd];")
    assert paint is not None and paint < response_end, (paint, response_end)
    assert driver.find_element(By.ID, "ping-result").text == "Reachable"
    server = driver.find_element(By.ID, "server-result").text
    assert server.startswith("Not reachable") or server.startswith("Reachable"), server
    pending = [e for e in driver.find_elements(By.CSS_SELECTOR, ".check.pending") if e.is_displayed()]
    assert not pending, [e.text for e in pending]
    # The cloud's answer in words, not the client library's reason.
    assert "network:" not in driver.find_element(By.ID, "test-results").text
    # The way on looks like the other steps' buttons.
    assert button_look(driver) == wan_button, (button_look(driver), wan_button)
    step(driver, shots, "4-test")
    on_a_desktop(driver, base_url, "/wizard/test", shots, "wizard-4-test-desktop")

    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/done")
    summary = driver.find_element(By.ID, "summary").text
    assert kernel_name in summary, summary
    # The box had "vendo" stored. Without a coin slot the page says it can
    # only be a hub, and the hub is the option checked: finishing stores it.
    vendo = driver.find_element(By.CSS_SELECTOR, "input[name=device_role][value=vendo]")
    server = driver.find_element(By.CSS_SELECTOR, "input[name=device_role][value=server]")
    hub_only = "can only serve as a hub" in driver.find_element(By.ID, "done-form").text
    if hub_only:
        assert not vendo.is_enabled() and not vendo.is_selected() and server.is_selected(), \
            (vendo.is_enabled(), vendo.is_selected(), server.is_selected())
    else:
        server.click()
    step(driver, shots, "5-done")
    on_a_desktop(driver, base_url, "/wizard/done", shots, "wizard-5-done-desktop")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/dashboard?flash=wizard_done")
    driver.save_screenshot(os.path.join(shots, "wizard-6-dashboard.png"))

    driver.get(base_url + "/wizard")
    path_is(driver, "/dashboard")
    driver.get(base_url + "/about")
    path_is(driver, "/about")
    assert driver.find_element(By.ID, "about-hostname").text == kernel_name
    assert driver.find_element(By.ID, "about-role").text == "server"
    # The installed tree is a checkout: its revision with git's own date.
    revision = driver.find_element(By.ID, "about-git").text
    assert " · 2026-12-14 16:14:09 +0000 · Box release" in revision, revision
    step(driver, shots, "7-about")
    on_a_desktop(driver, base_url, "/about", shots, "about-desktop")


def preview_title(driver):
    driver.switch_to.frame("portal-preview")
    try:
        return driver.find_element(By.TAG_NAME, "h1").text
    finally:
        driver.switch_to.default_content()


def banner_and_profile(driver, base_url, shots, portal_url, profile_path, scratch):
    png = banner_png()
    picture = os.path.join(scratch, "banner.png")
    with open(picture, "wb") as out:
        out.write(png)
    driver.get(base_url + "/customization")
    path_is(driver, "/customization")
    driver.find_element(By.ID, "banner-file").send_keys(picture)
    driver.find_element(By.CSS_SELECTOR, "#banner-upload-form button").click()
    until(driver, lambda d: d.find_elements(By.ID, "banner-confirm"))
    loaded(driver)
    driver.find_element(By.ID, "banner-confirm").click()
    path_is(driver, "/customization?flash=banner_applied")
    assert fetch_text(driver, "/customization/banner/active") != "", "no live banner"

    # The preview shows a name typed but not yet saved, then the form saves it.
    type_into(driver, "portal_business_name", SHOP)
    until(driver, lambda d: preview_title(d) == SHOP, 30, lambda: preview_title(driver))
    driver.switch_to.frame("portal-preview")
    banner = driver.find_element(By.CSS_SELECTOR, "img.banner")
    assert banner.get_attribute("src").endswith("/customization/banner/active"), banner.get_attribute("src")
    assert driver.execute_script("return arguments[0].naturalWidth", banner) == 120
    driver.switch_to.default_content()
    driver.find_element(By.ID, "preview").location_once_scrolled_into_view
    driver.save_screenshot(os.path.join(shots, "customization-preview.png"))
    driver.find_element(By.CSS_SELECTOR, "#portal-form button[type=submit]").click()
    path_is(driver, "/customization?flash=settings_saved")
    check_clean(driver)

    # The portal's own login page, as a phone on the LAN gets it.
    with urllib.request.urlopen(portal_url + "/branding/banner", timeout=10) as answer:
        assert answer.read() == png, "the portal serves other banner bytes"
    driver.get(portal_url + "/login")
    loaded(driver)
    banner = driver.find_element(By.CSS_SELECTOR, "img.banner")
    assert banner.get_attribute("src") == portal_url + "/branding/banner", banner.get_attribute("src")
    assert driver.execute_script("return arguments[0].naturalWidth", banner) == 120
    assert driver.find_element(By.TAG_NAME, "h1").text == SHOP
    driver.save_screenshot(os.path.join(shots, "portal-login-with-banner.png"))

    driver.get(base_url + "/customization")
    path_is(driver, "/customization")
    profile = json.loads(fetch_text(driver, "/customization/export"))
    with open(profile_path, "w") as out:
        json.dump(profile, out)


def first_boot(base_url, shots, kernel_name, portal_url, profile_path):
    with tempfile.TemporaryDirectory() as scratch:
        driver = browser(os.path.join(scratch, "profile"), phone=True)
        try:
            wizard(driver, base_url, shots, kernel_name)
            banner_and_profile(driver, base_url, shots, portal_url, profile_path, scratch)
        finally:
            driver.quit()


def refusals_keep_the_way_on(driver, base_url, shots):
    """A refused host name stays in its field; a WAN that fails to come up
    offers to finish without internet."""
    driver.get(base_url + "/wizard/hostname")
    path_is(driver, "/wizard/hostname")
    type_into(driver, "hostname", "Box.Two")
    driver.execute_script("document.getElementById('hostname-form').noValidate = true")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/hostname?error=invalid_hostname&hostname=Box.Two")
    assert driver.find_element(By.ID, "hostname").get_attribute("value") == "Box.Two"
    assert "no spaces, dots or other signs" in driver.find_element(By.ID, "wizard-error").text
    step(driver, shots, "2-hostname-refused")
    type_into(driver, "hostname", "Box-Two")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/wan")
    assert not driver.find_elements(By.ID, "wan-skip")
    # A PPPoE login that fails comes back as typed, but for its password.
    driver.find_element(By.ID, "mode-pppoe").click()
    type_into(driver, "username", "isp-user")
    type_into(driver, "wan-password", "Secret-99")
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/wan?error=wan_apply_failed&mode=pppoe&username=isp-user")
    assert driver.find_element(By.ID, "mode-pppoe").is_selected()
    assert driver.find_element(By.ID, "username").get_attribute("value") == "isp-user"
    assert driver.find_element(By.ID, "wan-password").get_attribute("value") == ""
    assert "Secret-99" not in driver.page_source
    step(driver, shots, "3-wan-pppoe-failed")
    driver.find_element(By.ID, "mode-dhcp").click()
    driver.find_element(By.ID, "next").click()
    path_is(driver, "/wizard/wan?error=wan_apply_failed")
    assert "could not be set up" in driver.find_element(By.ID, "wizard-error").text
    way_on = driver.find_element(By.ID, "wan-skip")
    driver.execute_script("arguments[0].scrollIntoView()", way_on)
    assert way_on.is_displayed()
    step(driver, shots, "3-wan-failed")
    way_on.click()
    path_is(driver, "/wizard/done")
    step(driver, shots, "5-done-without-internet")


def second_box(base_url, shots, state_db, profile_path):
    store_first_password(state_db, PASSWORD)
    with tempfile.TemporaryDirectory() as scratch:
        driver = browser(os.path.join(scratch, "profile"), phone=True)
        try:
            driver.get(base_url + "/")
            path_is(driver, "/wizard/welcome")
            type_into(driver, "password", PASSWORD)
            driver.find_element(By.ID, "next").click()
            path_is(driver, "/wizard/hostname")
            driver.get(base_url + "/customization")
            path_is(driver, "/customization")
            assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") != SHOP
            assert not driver.find_elements(By.CSS_SELECTOR, "#banner-live img")
            driver.find_element(By.ID, "profile-file").send_keys(profile_path)
            driver.find_element(By.CSS_SELECTOR, "#profile-import-form button").click()
            path_is(driver, "/customization?flash=profile_loaded")
            assert driver.find_element(By.ID, "portal_business_name").get_attribute("value") == SHOP
            live = driver.find_element(By.CSS_SELECTOR, "#banner-live img")
            assert driver.execute_script("return arguments[0].naturalWidth", live) == 120
            driver.save_screenshot(os.path.join(shots, "second-box-imported.png"))
            check_clean(driver)
            refusals_keep_the_way_on(driver, base_url, shots)
        finally:
            driver.quit()


def main(phase, *args):
    os.makedirs(args[1], exist_ok=True)
    if phase == "first-boot":
        first_boot(*args)
    elif phase == "second-box":
        second_box(*args)
    else:
        raise SystemExit("unknown phase " + phase)


if __name__ == "__main__":
    main(sys.argv[1], *sys.argv[2:])
