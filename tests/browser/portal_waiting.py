"""A phone holding two paused codes, in a real browser sized like a phone.

Usage: portal_waiting.py BASE_URL SCREENSHOT_DIR
The login page offers both codes; resuming one leads to the status page,
which names the other. When the running time is over (the session view is
made to answer so), the status page names the time the phone still holds
and offers it. The browser must log no error. Exits non-zero on a failed
check; screenshots are left in SCREENSHOT_DIR.
"""
import os
import sys
import tempfile

from selenium.webdriver.common.by import By

from admin_browser import until
from portal_login import browser, errors

# The session view as it answers once the running voucher is over: the
# device's paused and saved codes stay.
TIME_UP = """
const real = window.fetch;
window.fetch = (url, opt) => real(url, opt).then(async (res) => {
  if (!String(url).endsWith('/api/session')) return res;
  const d = await res.json();
  d.voucher = null;
  return new Response(JSON.stringify(d), {status: 200, headers: {'Content-Type': 'application/json'}});
});
"""


def overflow(driver):
    return driver.execute_script(
        "return Math.max(0, document.documentElement.scrollWidth - window.innerWidth)")


def main(base_url, shots):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            driver.get(base_url + "/login")
            until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 20)
            offered = [b.get_attribute("data-resume") for b in driver.find_elements(By.CSS_SELECTOR, "[data-resume]")]
            assert sorted(offered) == ["PAUSEDA2", "PAUSEDB3"], offered
            text = driver.find_element(By.ID, "resumable").text
            assert "50 min" in text and "20 min" in text, text
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "login-welcome-back.png"))

            driver.find_element(By.CSS_SELECTOR, "[data-resume='PAUSEDB3']").click()
            until(driver, lambda d: d.current_url.endswith("/status"), 20)
            until(driver, lambda d: d.find_element(By.ID, "waiting-card").is_displayed(), 20)
            waiting = driver.find_element(By.ID, "waiting").text
            assert "PAUSEDA2" in waiting and "PAUSEDB3" not in waiting, waiting
            # Nothing to resume while other time runs: both would be billed.
            assert not driver.find_elements(By.CSS_SELECTOR, "#waiting button")
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "status-also-on-device.png"))

            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": TIME_UP})
            driver.get(base_url + "/status")
            ends = until(driver, lambda d: (lambda t: "still holds" in t and t)(d.find_element(By.ID, "ends").text), 20)
            assert "50 min" in ends.replace("\u00a0", " "), ends
            buttons = driver.find_elements(By.CSS_SELECTOR, "#waiting button")
            assert len(buttons) == 1 and buttons[0].is_displayed(), len(buttons)
            assert overflow(driver) == 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "status-time-up.png"))

            problems = errors(driver)
            assert not problems, problems
            print("offered", " ".join(sorted(offered)))
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
