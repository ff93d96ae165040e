"""The admin's login in a real browser, on a desktop and on a phone.

Usage: admin_login.py BASE_URL SCREENSHOT_DIR STATE_DB
Shows the login form before any owner password exists, stores a first
password (hashed here with Python's own scrypt, standing in for the setup
wizard's step), fails a wrong password with its message, logs in with the
session cookie set HTTP-only and SameSite=Lax, and logs out again. Exits
non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium.webdriver.common.by import By

from admin_browser import browser, check_clean, loaded, session_cookie, sign_in, store_first_password, until


def desktop(base_url, shots, db_path):
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=False)
        try:
            driver.get(base_url + "/login")
            loaded(driver)
            assert driver.title == "Quillet Admin", driver.title
            assert driver.find_element(By.ID, "unset-note").is_displayed(), "no first-password note"
            driver.save_screenshot(os.path.join(shots, "login-no-password.png"))

            store_first_password(db_path, "Owner pass 1")
            driver.get(base_url + "/login")
            loaded(driver)
            assert not driver.find_elements(By.ID, "unset-note"), "note still shown with a password stored"

            sign_in(driver, "wrong password")
            assert driver.current_url.endswith("/login?error=invalid"), driver.current_url
            message = driver.find_element(By.ID, "login-error")
            assert message.is_displayed() and message.text == "Wrong password. Try again.", message.text
            assert session_cookie(driver) is None
            driver.save_screenshot(os.path.join(shots, "login-wrong-password.png"))

            sign_in(driver, "Owner pass 1")
            assert driver.current_url.endswith("/dashboard"), driver.current_url
            cookie = session_cookie(driver)
            assert cookie, driver.get_cookies()
            assert cookie["httpOnly"] is True and cookie["sameSite"] == "Lax", cookie
            assert cookie["path"] == "/" and not cookie["secure"], cookie
            assert len(cookie["value"]) == 43, cookie
            # The script cannot read an HTTP-only cookie.
            assert "quillet_admin_session" not in driver.execute_script("return document.cookie")
            # Logged in, the login page sends the browser on.
            driver.get(base_url + "/login")
            assert driver.current_url.endswith("/dashboard"), driver.current_url

            driver.execute_script(
                "const f = document.createElement('form'); f.method = 'post'; f.action = '/logout';"
                "document.body.append(f); f.submit();")
            until(driver, lambda d: d.current_url.endswith("/login"), 15)
            loaded(driver)
            assert session_cookie(driver) is None, driver.get_cookies()
            assert driver.find_element(By.ID, "password").is_displayed()
            check_clean(driver)
        finally:
            driver.quit()


def phone(base_url, shots):
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=True)
        try:
            driver.get(base_url + "/login")
            loaded(driver)
            sign_in(driver, "not it")
            assert driver.find_element(By.ID, "login-error").is_displayed()
            # Nothing wider than the screen.
            width = driver.execute_script("return document.documentElement.scrollWidth")
            assert width <= 390, width
            driver.save_screenshot(os.path.join(shots, "login-phone.png"))
            # Back from an update: the form says why the owner signs in again.
            driver.get(base_url + "/login?signed_out=update")
            loaded(driver)
            note = driver.find_element(By.ID, "signed-out-note")
            assert note.is_displayed() and "software update" in note.text, note.text
            driver.save_screenshot(os.path.join(shots, "login-after-update-phone.png"))
            check_clean(driver)
        finally:
            driver.quit()


def main(base_url, shots, db_path):
    os.makedirs(shots, exist_ok=True)
    desktop(base_url, shots, db_path)
    phone(base_url, shots)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
