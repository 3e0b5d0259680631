#!/usr/bin/env python3
"""flashlog report's pages in a real browser: headless Chromium through chromium-driver.

PAGES is the folder report_test fills: NAME.html and NAME.expect.json (that card's
verify --json, slot -> the status its cell must show, and a slot to hover with a text its
tooltip must show). For each page: it loads from file:// with the network off, logs no console
error and makes no request but the file itself; the verdict and the counts in the page equal
verify's; the cells have their statuses' colours, read back from the canvas; hovering the slot
shows its entry; a screenshot NAME.png is left beside the page.

Exits 77 (a skip) where Selenium or Chromium cannot start, saying why.
"""
import json
import os
import shutil
import sys

SKIP = 77


def skip(why):
    print('skipped: ' + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError as e:
    skip('python3-selenium is not installed (%s)' % e)


def start_browser():
    driver_path = shutil.which('chromedriver') or '/usr/bin/chromedriver'
    if not os.path.exists(driver_path):
        skip('chromium-driver is not installed')
    options = webdriver.ChromeOptions()
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--window-size=1200,1600', '--force-device-scale-factor=1',
                '--no-first-run', '--disable-background-networking', '--disable-sync',
                '--disable-component-update', '--disable-default-apps'):
        options.add_argument(arg)
    if os.path.exists('/usr/bin/chromium'):
        options.binary_location = '/usr/bin/chromium'
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
    try:
        return webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # no browser, no display libraries, a sandbox refused
        skip('Chromium cannot start: %s' % str(e).splitlines()[0])


def requests_made(driver):
    urls = []
    for entry in driver.get_log('performance'):
        message = json.loads(entry['message'])['message']
        if message.get('method') == 'Network.requestWillBeSent':
            urls.append(message['params']['request']['url'])
    return urls


def hex_colour(rgba):
    return '#%02x%02x%02x' % tuple(rgba[:3])


def check_page(driver, folder, name, failures):
    def fail(what):
        failures.append('%s: %s' % (name, what))

    page = os.path.join(folder, name + '.html')
    with open(os.path.join(folder, name + '.expect.json')) as f:
        expect = json.load(f)
    url = 'file://' + os.path.abspath(page)
    driver.get_log('performance')  # what came before this page
    driver.get_log('browser')
    driver.get(url)

    errors = [e for e in driver.get_log('browser') if e['level'] in ('SEVERE', 'ERROR')]
    if errors:
        fail('console errors: %s' % errors)
    others = [u for u in requests_made(driver) if u != url]
    if others:
        fail('requests other than the page itself: %s' % others)

    verify = expect['verify']
    verdict = driver.find_element(By.ID, 'verdict').text
    if verdict != verify['result']:
        fail('verdict %r, verify says %r' % (verdict, verify['result']))
    for key in ('sound_entries', 'checksum_errors', 'never_written', 'unreadable', 'out_of_order',
                'entries'):
        shown = driver.find_element(By.CSS_SELECTOR, '#counts td[data-key="%s"]' % key).text
        if shown != str(verify[key]):
            fail('%s shows %r, verify says %r' % (key, shown, verify[key]))

    # The colour at the centre of each cell, read back from the canvas.
    colours = driver.execute_script('return window.flashlogReport.statusColours')
    for slot, status in expect['cells'].items():
        rgba = driver.execute_script(
            'const c = window.flashlogReport.cellCentre(arguments[0]);'
            'const canvas = document.getElementById("slot-map");'
            'const r = canvas.width / canvas.clientWidth;'
            'return Array.from(canvas.getContext("2d")'
            '.getImageData(Math.floor(c.x * r), Math.floor(c.y * r), 1, 1).data);', int(slot))
        if hex_colour(rgba) != colours[status]:
            fail('slot %s is %s, not %s (%s)' % (slot, hex_colour(rgba), status, colours[status]))

    # Hovering the slot's cell shows its entry.
    hover = expect['hover']
    canvas = driver.find_element(By.ID, 'slot-map')
    centre = driver.execute_script('return window.flashlogReport.cellCentre(arguments[0])',
                                   hover['slot'])
    size = canvas.size
    ActionChains(driver).move_to_element_with_offset(
        canvas, int(centre['x'] - size['width'] / 2), int(centre['y'] - size['height'] / 2)).perform()
    tip = driver.find_element(By.ID, 'slot-tip')
    if not tip.is_displayed() or hover['text'] not in tip.text.split('\n'):
        fail('hovering slot %d shows %r, not %r' % (hover['slot'], tip.text, hover['text']))

    driver.save_screenshot(os.path.join(folder, name + '.png'))


def main():
    if len(sys.argv) != 2:
        print('usage: report_browser_test.py PAGES')
        return 2
    folder = sys.argv[1]
    names = sorted(f[:-len('.expect.json')] for f in os.listdir(folder) if f.endswith('.expect.json'))
    if not names:
        print('no pages in %s: report_test leaves them there' % folder)
        return 1
    driver = start_browser()
    failures = []
    try:
        # No network at all: a page that tried to fetch anything would fail to, and say so.
        driver.execute_cdp_cmd('Network.enable', {})
        driver.execute_cdp_cmd('Network.emulateNetworkConditions', {
            'offline': True, 'latency': 0, 'downloadThroughput': 0, 'uploadThroughput': 0})
        for name in names:
            check_page(driver, folder, name, failures)
    finally:
        driver.quit()
    for f in failures:
        print('FAILED ' + f)
    print('%d pages checked, %d failures' % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
