"""The admin's dashboard and traffic page in a real browser.

Usage: admin_monitoring.py BASE_URL SCREENSHOT_DIR STATE_DB CLIENT_IP
Signs in (storing the owner password as the setup wizard would), waits for
the dashboard to draw its WAN, history and sales charts from the JSON
endpoints, then opens the traffic page, waits for the row of CLIENT_IP and
sorts the table by download rate; then shows both pages on a phone's
screen. Exits non-zero on a failed check or a console error; screenshots
are left in SCREENSHOT_DIR.
"""
import os
import re
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

from admin_browser import browser, check_clean, log_in, store_first_password, until


def lines_drawn(driver, chart_id):
    return driver.execute_script(
        "return document.querySelectorAll('#' + arguments[0] + ' path.line').length", chart_id)


def clipped_labels(driver):
    """Texts of the charts' labels that start left of their chart."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('svg.chart text'))"
        ".filter(function (t) { return t.getBBox().x < 0; }).map(function (t) { return t.textContent; })")


def axis_labels(driver, chart_id):
    """The texts along the chart's time axis, left to right."""
    return driver.execute_script(
        "var svg = document.getElementById(arguments[0]), h = svg.viewBox.baseVal.height;"
        "return Array.from(svg.querySelectorAll('text')).filter(function (t) { return Number(t.getAttribute('y')) === h - 6; })"
        ".map(function (t) { return t.textContent; })", chart_id)


def one_hour_of_sales(driver, shots, suffix):
    """The last 24 hours hold one hour of sales: a dot on an axis of hours."""
    driver.find_element(By.CSS_SELECTOR, "#stats-ranges button[value='24h']").click()
    until(driver, lambda d: d.execute_script("return document.querySelectorAll('#stats-chart circle.dot').length") == 1)
    labels = axis_labels(driver, "stats-chart")
    assert labels and all(re.fullmatch(r"\d\d:\d\d", t) for t in labels) and len(set(labels)) == len(labels), labels
    driver.execute_script("document.getElementById('stats-chart').scrollIntoView()")
    driver.save_screenshot(os.path.join(shots, "dashboard-sales-one-hour" + suffix + ".png"))
    driver.find_element(By.CSS_SELECTOR, "#stats-ranges button[value='7d']").click()
    until(driver, lambda d: lines_drawn(d, "stats-chart") == 1
         and not d.execute_script("return document.querySelectorAll('#stats-chart circle.dot').length"))
    driver.execute_script("window.scrollTo(0, 0)")


def first_wan_sample(driver, shots):
    """The WAN chart's first sample, taken now, stands at the right end of
    its axis: the axis never runs past now."""
    ends = driver.execute_script("""
        var svg = document.getElementById('wan-chart');
        var now = Math.floor(Date.now() / 1000);
        QuilletCharts.line(svg, [{ color: '#0369a1', points: [{ x: now, y: 120 }] }], QuilletCharts.kbps);
        var h = svg.viewBox.baseVal.height;
        var axis = Array.from(svg.querySelectorAll('text')).filter(function (t) { return Number(t.getAttribute('y')) === h - 6; });
        var two = function (n) { return String(n).padStart(2, '0'); };
        var d = new Date(now * 1000);
        return [axis[axis.length - 1].textContent, two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds())];""")
    assert ends[0] == ends[1], ends
    driver.execute_script("document.getElementById('wan-chart').scrollIntoView()")
    driver.save_screenshot(os.path.join(shots, "dashboard-wan-first-sample.png"))


def overflow(driver):
    """How far the page is wider than the screen, in CSS pixels."""
    return driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")


def on_a_phone(base_url, shots, client_ip):
    """The same two pages on a phone's screen: charts drawn, nothing wider
    than the screen but the table's own scroll box."""
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile, phone=True)
        try:
            log_in(driver, base_url, "Owner pass 1")
            until(driver, lambda d: d.current_url.endswith("/dashboard"))
            until(driver, lambda d: lines_drawn(d, "wan-chart") == 2)
            until(driver, lambda d: lines_drawn(d, "history-chart") == 2)
            assert not clipped_labels(driver), clipped_labels(driver)
            assert overflow(driver) <= 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "dashboard-phone.png"))
            one_hour_of_sales(driver, shots, "-phone")
            driver.execute_script("document.getElementById('wan-chart').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "dashboard-phone-charts.png"))
            driver.get(base_url + "/traffic")
            until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#traffic-table tbody tr[data-ip='%s']" % client_ip))
            assert overflow(driver) <= 0, overflow(driver)
            driver.save_screenshot(os.path.join(shots, "traffic-phone.png"))
            check_clean(driver)
        finally:
            driver.quit()


def main(base_url, shots, db_path, client_ip):
    os.makedirs(shots, exist_ok=True)
    store_first_password(db_path, "Owner pass 1")
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            log_in(driver, base_url, "Owner pass 1")
            until(driver, lambda d: d.current_url.endswith("/dashboard"))
            assert driver.title == "Dashboard — Quillet Admin", driver.title

            # Two throughput polls make a line; the history and sales come from seeded rows.
            until(driver, lambda d: lines_drawn(d, "wan-chart") == 2)
            until(driver, lambda d: lines_drawn(d, "history-chart") == 2)
            until(driver, lambda d: lines_drawn(d, "stats-chart") == 1)
            # A week of sales is labelled by days.
            until(driver, lambda d: axis_labels(d, "stats-chart"))
            assert all(re.fullmatch(r"\d+/\d+", t) for t in axis_labels(driver, "stats-chart")), \
                axis_labels(driver, "stats-chart")
            until(driver, lambda d: d.find_element(By.ID, "connected-clients").text.isdigit())
            assert driver.find_element(By.ID, "stats-summary").text.startswith("₱"), \
                driver.find_element(By.ID, "stats-summary").text
            cores = driver.find_elements(By.CSS_SELECTOR, "#cpu-cores span")
            assert cores, "no per-core bars"
            driver.find_element(By.CSS_SELECTOR, "#history-ranges button[value='24h']").click()
            until(driver, lambda d: d.find_element(By.CSS_SELECTOR, "#history-ranges button[value='24h']")
                 .get_attribute("aria-pressed") == "true")
            assert not clipped_labels(driver), clipped_labels(driver)
            driver.save_screenshot(os.path.join(shots, "dashboard.png"))
            one_hour_of_sales(driver, shots, "")
            driver.execute_script("document.getElementById('wan-chart').scrollIntoView()")
            driver.save_screenshot(os.path.join(shots, "dashboard-charts.png"))
            first_wan_sample(driver, shots)

            driver.get(base_url + "/traffic")
            assert driver.title == "Traffic — Quillet Admin", driver.title
            row = "#traffic-table tbody tr[data-ip='%s']" % client_ip
            # Each poll redraws the rows: read the cells inside the wait.
            cells = until(driver, lambda d: [c.text for c in d.find_elements(By.CSS_SELECTOR, row + " td")])
            assert cells[0] == client_ip, cells
            assert cells[5] != "0 B", cells  # the class's counter, downloaded
            down = driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps'] button")
            down.click()
            assert driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps']").get_attribute("aria-sort") \
                == "descending"
            down.click()
            assert driver.find_element(By.CSS_SELECTOR, "th[data-key='down_kbps']").get_attribute("aria-sort") \
                == "ascending"
            # A later poll keeps the row and the chosen order.
            time.sleep(3.5)
            assert driver.find_elements(By.CSS_SELECTOR, row)
            driver.save_screenshot(os.path.join(shots, "traffic.png"))
            check_clean(driver)
        finally:
            driver.quit()
    on_a_phone(base_url, shots, client_ip)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4])
