"""What the browser tests share: headless Chromium on a desktop or a phone
screen, waiting for a page or a condition, the console's errors, a stored
first password and signing in."""
import base64
import contextlib
import hashlib
import os
import sqlite3
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException, TimeoutException,
                                        WebDriverException)
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

PHONE = {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 2}}

# Each step has a limit of its own, so a slow machine gets every step's
# time while a step that hangs fails by itself, naming what it waited for:
# a page load (a get, or a click that loads a page), a script and each wait
# below. The test running a script bounds the whole run only as a safety net.
STEP_SECONDS = 60
# A call to the driver holds a page load's limit inside it.
RemoteConnection.set_timeout(STEP_SECONDS + 60)


def chrome(options):
    """Chromium with these options, each step under its own limit."""
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(STEP_SECONDS)
    driver.set_script_timeout(STEP_SECONDS)
    return driver


def browser(profile_dir, phone=False, desktop_size=(1280, 800)):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir,
                "--window-size=%d,%d" % desktop_size):
        options.add_argument(arg)
    if phone:
        options.add_experimental_option("mobileEmulation", PHONE)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return chrome(options)


# A reload, a poll or a frame switch can replace an element between finding
# it and reading it: inside a wait that only means "not yet".
REPLACED = (NoSuchElementException, StaleElementReferenceException)
# How Chromium's driver reports a node or a script context of a page the tab
# is leaving, read while the next one replaces it: as an unknown error, not
# as a stale element.
PAGE_GONE = ("Node with given id does not belong to the document", "No node with given id found",
             "Cannot find context with specified id", "Execution context was destroyed",
             "Inspected target navigated or closed")


def page_gone(error):
    """Whether error only says that the page changed under the step."""
    return isinstance(error, REPLACED) or any(words in (error.msg or "") for words in PAGE_GONE)


def until(driver, condition, seconds=STEP_SECONDS, describe=None, ignored=REPLACED):
    """Waits for condition(driver) to be truthy and returns its value. The
    condition looks up its elements on each try, so a try that meets a page
    being left is only "not yet". On time-out, describe() (when given) says
    what was seen instead."""
    def attempt(d):
        try:
            return condition(d)
        except WebDriverException as error:
            if page_gone(error):
                return False
            raise

    try:
        return WebDriverWait(driver, seconds, ignored_exceptions=ignored).until(attempt)
    except TimeoutException:
        if describe is None:
            raise
        raise TimeoutException(describe()) from None


def loaded(driver, seconds=STEP_SECONDS):
    until(driver, lambda d: d.execute_script("return document.readyState") == "complete", seconds)


@contextlib.contextmanager
def leaving(driver, seconds=STEP_SECONDS):
    """Around a step that makes the tab load another page, also one at the
    same address (a click, or a page's script that moves on once the box
    answers): waits for that page, so that nothing after the step reads the
    page being left. Until the answer comes the old one is still there,
    complete."""
    driver.execute_script("window.leaving = true")
    yield
    # A new page has a new window object. While the browser swaps them, a
    # script can find no document at all: that is "not yet" too.
    until(driver, lambda d: d.execute_script("return window.leaving !== true"), seconds, ignored=WebDriverException)
    loaded(driver, seconds)


def submit(driver, element, seconds=STEP_SECONDS, confirm=False):
    """Clicks a button or link that loads another page (accepting the page's
    confirmation first when asked to), and waits for that page."""
    with leaving(driver, seconds):
        element.click()
        if confirm:
            until(driver, expected_conditions.alert_is_present(), 10).accept()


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
    submit(driver, driver.find_element(By.ID, "login-btn"))


def log_in(driver, base_url, password):
    driver.get(base_url + "/login")
    loaded(driver)
    sign_in(driver, password)


def session_cookie(driver):
    return next((c for c in driver.get_cookies() if c["name"] == "quillet_admin_session"), None)


def overflow(driver):
    """How far the page is wider than the screen, in CSS pixels."""
    return driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")


def too_wide(driver):
    """The innermost elements that reach past the window's right edge, to
    name what makes a page wider than the screen."""
    return driver.execute_script("""
        const wide = [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > window.innerWidth + 0.5);
        return wide.filter(e => !wide.some(o => o !== e && e.contains(o)))
          .map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ').join('.') : ''))
          .slice(0, 5);""")


def cut_off(driver):
    """The buttons, links and fields of the page's tables that cannot be
    seen without scrolling sideways: past the window's right edge or past
    the edge of a box that clips them."""
    return driver.execute_script("""
        const cut = [];
        for (const el of document.querySelectorAll('table button, table a, table input, table select, table summary')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          let right = window.innerWidth;
          for (let box = el.parentElement; box; box = box.parentElement) {
            const style = getComputedStyle(box);
            if (style.overflowX !== 'visible') right = Math.min(right, box.getBoundingClientRect().right);
          }
          if (r.right > right + 1) cut.push((el.textContent || el.name || el.tagName).trim().slice(0, 30));
        }
        return cut;""")


def loose_checks(driver):
    """Checkboxes and radios that sit apart from their own label's words:
    wider than a box, or the words not right beside them on their line."""
    return driver.execute_script("""
        const loose = [];
        for (const box of document.querySelectorAll('label input[type=checkbox], label input[type=radio]')) {
          if (box.offsetParent === null) continue;
          const label = box.closest('label');
          const words = [...label.childNodes].find(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
          if (!words) continue;
          const range = document.createRange();
          range.selectNodeContents(words);
          const r = box.getBoundingClientRect(), t = range.getBoundingClientRect();
          const middle = (r.top + r.bottom) / 2;
          const gap = Math.max(t.left - r.right, r.left - t.right);
          if (r.width > 40 || gap > 24 || middle < t.top || middle > t.bottom)
            loose.push(box.name + '=' + box.value);
        }
        return loose;""")


def page_fits(driver, name):
    """Nothing wider than the screen, no table control cut off, every
    checkbox beside its words."""
    assert overflow(driver) <= 0, (name, overflow(driver), too_wide(driver))
    assert not cut_off(driver), (name, cut_off(driver))
    assert not loose_checks(driver), (name, loose_checks(driver))
