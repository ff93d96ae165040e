"""A page of another site, opened on the phone, cannot act for it at the portal.

Usage: portal_cross_site.py BASE_URL SCREENSHOT_DIR hostile|own
hostile: serves a page of its own on http://127.0.0.1:8099 (another
origin) that auto-submits empty forms to BASE_URL's /api/voucher/logout and
/api/insert-coin/start, and waits until the portal has answered both;
prints "hostile answered".
own: opens the portal's status page and pauses the phone's voucher with
its button, as the customer would; prints "own pause ok".
Exits non-zero on a failed check; screenshots are left in SCREENSHOT_DIR.
"""
import http.server
import os
import sys
import tempfile
import threading

from admin_browser import until
from portal_login import browser, errors
from selenium.webdriver.common.by import By

HOSTILE = """<!doctype html><title>Win a phone</title>
<iframe name="a"></iframe><iframe name="b"></iframe>
<form id="logout" method="post" action="{base}/api/voucher/logout" target="a"></form>
<form id="start" method="post" action="{base}/api/insert-coin/start" target="b"></form>
<script>
window.answered = 0;
for (const frame of document.querySelectorAll("iframe"))
  frame.addEventListener("load", () => window.answered++);
document.getElementById("logout").submit();
document.getElementById("start").submit();
</script>"""


def serve_hostile(base_url):
    page = HOSTILE.format(base=base_url).encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if self.path == "/" else "image/x-icon")
            self.send_header("Content-Length", str(len(page) if self.path == "/" else 0))
            self.end_headers()
            if self.path == "/":
                self.wfile.write(page)

        def log_message(self, *args):
            pass

    # One thread per connection: Chromium opens spare connections that may
    # send nothing for a long time, and a single-threaded server would wait
    # on such a one before it reads the page's real request.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8099), Page)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def hostile(driver, base_url, shots):
    server = serve_hostile(base_url)
    try:
        driver.get("http://127.0.0.1:8099/")
        until(driver, lambda d: d.execute_script("return window.answered") == 2, 60)
        driver.save_screenshot(os.path.join(shots, "cross-site-page.png"))
        print("hostile answered")
    finally:
        server.shutdown()


def own(driver, base_url, shots):
    driver.get(base_url + "/status")
    until(driver, lambda d: d.execute_script("return document.readyState") == "complete", 60)
    driver.find_element(By.ID, "pause-btn").click()
    until(driver, lambda d: "/logout" in d.current_url, 60)
    driver.save_screenshot(os.path.join(shots, "cross-site-own-pause.png"))
    problems = errors(driver)
    assert not problems, problems
    print("own pause ok")


def main(base_url, shots, phase):
    os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            {"hostile": hostile, "own": own}[phase](driver, base_url, shots)
        finally:
            driver.quit()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
