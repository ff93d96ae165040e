"""What the browser tests share: headless Chromium on a desktop or a phone
screen, waiting for a page or a condition, the console's errors, a stored
first password and signing in."""
import base64
import hashlib
import os
import sqlite3
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PHONE = {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2}}


def browser(profile_dir, phone=False):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
                "--window-size=1280,800"):
        options.add_argument(arg)
    if phone:
        options.add_experimental_option("mobileEmulation", PHONE)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# A reload, a poll or a frame switch can replace an element between finding
# it and reading it: inside a wait that only means "not yet".
REPLACED = (NoSuchElementException, StaleElementReferenceException)


def until(driver, condition, seconds=30, describe=None):
    """Waits for condition(driver) to be truthy and returns its value. On
    time-out, describe() (when given) says what was seen instead."""
    try:
        return WebDriverWait(driver, seconds, ignored_exceptions=REPLACED).until(condition)
    except TimeoutException:
        if describe is None:
            raise
        raise TimeoutException(describe()) from None


def loaded(driver, seconds=30):
    until(driver, lambda d: d.execute_script("return document.readyState") == "complete", seconds)


def errors(driver, *expected):
    """The console's errors since the last call, except the icon the browser
    asks for by itself and any message holding one of the expected texts."""
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and "/favicon.ico" not in entry["message"]
            and not any(text in entry["message"] for text in expected)]


def check_clean(driver, *expected):
    problems = errors(driver, *expected)
    assert not problems, problems


def store_first_password(db_path, password):
    """Stores an owner password the way the set-up step does (scrypt)."""
    salt = os.urandom(16)
    key = hashlib.scrypt(password.encode(), salt=salt, n=16384, r=8, p=1, dklen=32, maxmem=64 * 1024 * 1024)
    value = "scrypt$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode()
    with sqlite3.connect(db_path) as conn:
        conn.execute("INSERT INTO config (key, value, updated_at) VALUES ('owner_password_hash', ?, ?)",
                     (value, int(time.time())))


def sign_in(driver, password):
    field = driver.find_element(By.ID, "password")
    field.clear()
    field.send_keys(password)
    driver.find_element(By.ID, "login-btn").click()
    loaded(driver)


def log_in(driver, base_url, password):
    driver.get(base_url + "/login")
    loaded(driver)
    sign_in(driver, password)


def session_cookie(driver):
    return next((c for c in driver.get_cookies() if c["name"] == "quillet_admin_session"), None)
