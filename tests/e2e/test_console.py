"""The operator's web console in a real browser (headless chromium through selenium), against a
host and the vCenter manager simulator: signing in with the token, adding a cloud through the
form and watching its discovery to the end without a reload, paging through its VMs, the live
events, and the connector's refusals in words. Each page is saved as a screenshot under
KYV_BUILD_DIR/screenshots/, and any error the browser logs fails the test."""
import json
import os
import re
import shutil
import urllib.error
import urllib.request

import pytest

from harness import ADMIN_TOKEN, BUILD, REPO, reserve_port

webdriver = pytest.importorskip("selenium.webdriver", reason="needs python3-selenium")
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None or CHROMEDRIVER is None,
    reason="needs chromium and chromium-driver (scripts/install-deps.sh installs them)")

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
SHOTS = os.path.join(BUILD, "screenshots")
WAIT = 30  # seconds any one thing may take to show


class Console:
    """A headless browser on one host's console, with the checks every test wants."""

    def __init__(self, tmp_path, port):
        self.base = f"http://127.0.0.1:{port}"
        self.port = port
        opts = Options()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,800", "--no-first-run", "--disable-extensions",
                    f"--user-data-dir={tmp_path}/chromium"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_page_load_timeout(WAIT)
        # The pages rebuild their tables: an element read as it is replaced is asked again.
        self.wait = WebDriverWait(self.driver, WAIT,
                                  ignored_exceptions=(StaleElementReferenceException,))
        # Answers the test provokes on purpose ("/api/v1/status 403"): the browser logs each
        # failed request as an error, and only those may be.
        self.expected_failures = set()
        self.log = []

    def quit(self):
        self.driver.quit()

    def open(self, hash_route=""):
        self.driver.get(f"{self.base}/{hash_route}")

    def find(self, css):
        return self.wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def until(self, what, predicate):
        try:
            return self.wait.until(lambda d: predicate(d))
        except TimeoutException:
            self.check_log()
            raise AssertionError(f"not within {WAIT}s: {what}") from None

    def text_of(self, css, pattern):
        """Waits until the element's text matches `pattern`; returns the text."""
        return self.until(f"{css} matching {pattern!r}", lambda d: (
            (t := d.find_element(By.CSS_SELECTOR, css).text) and re.search(pattern, t) and t))

    def type(self, css, text):
        box = self.find(css)
        box.clear()
        box.send_keys(text)

    def click(self, css):
        """Clicks the element, finding it again if the page rebuilt it meanwhile."""
        self.until(f"a click on {css}", lambda d: d.find_element(By.CSS_SELECTOR, css).click() or True)

    def go(self, page):
        self.driver.find_element(By.CSS_SELECTOR, f'#nav a[data-page="{page}"]').click()
        self.until(f"the {page} page", lambda d: d.find_element(
            By.CSS_SELECTOR, f'#nav a[data-page="{page}"]').get_attribute("aria-current") == "page")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(SHOTS, f"console-{name}.png"))

    def check_log(self):
        """Fails on any error the browser logged but the failed requests expected."""
        self.log += self.driver.get_log("browser")
        errors = []
        for entry in self.log:
            if entry["level"] not in ("SEVERE", "ERROR"):
                continue
            m = re.search(r"^(\S+) - Failed to load resource: .* status of (\d+)", entry["message"])
            if (entry.get("source") == "network" and m and
                    f"{m.group(1).replace(self.base, '')} {m.group(2)}" in self.expected_failures):
                continue
            errors.append(entry["message"])
        assert not errors, "the browser logged errors:\n" + "\n".join(errors)

    def sign_in(self, token):
        self.type("#token", token)
        self.find("#token-form button[type=submit]").click()


@pytest.fixture
def host(procs):
    """A host whose vCenter manager answers slowly enough that discovery is seen under way."""
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}", "--latency_ms=150")
    proc = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         "--http_port=0")
    proc.http_port = int(proc.wait_for(r"hearthd http_port=(\d+)").group(1))
    proc.wait_for(r"Tcp Connection Success Callback")
    return proc


@pytest.fixture
def console(tmp_path, host):
    c = Console(tmp_path, host.http_port)
    yield c
    try:
        c.check_log()
    finally:
        c.quit()


def api_post(port, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                 method="POST", headers={"Authorization": f"Bearer {ADMIN_TOKEN}",
                                                         "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as rsp:
            return rsp.status
    except urllib.error.HTTPError as e:
        return e.code


def fill_cloud_form(c, name, password, vcenter=VC["url"]):
    for css, value in (("#cloud-name", name), ("#cloud-vcenter", vcenter),
                       ("#cloud-user", VC["username"]), ("#cloud-password", password),
                       ("#cloud-datacenter", INV["datacenter"]["name"])):
        c.type(css, value)
    c.find("#cloud-form button[type=submit]").click()


def page_names(c):
    return [th.text for th in c.driver.find_elements(By.CSS_SELECTOR, "#inventory tbody th")]


def test_the_road_through_the_console(console, host):
    c = console
    c.open()
    # A token the host does not take is refused in words, and nothing else shows.
    c.expected_failures.add("/api/v1/status 403")
    c.sign_in("not-the-token")
    c.text_of("#token-message", "does not accept that token")
    assert not c.driver.find_element(By.ID, "nav").is_displayed()
    c.shot("sign-in")
    c.sign_in(ADMIN_TOKEN)
    c.find("#cloud-form")
    assert c.driver.current_url.endswith("#/clouds")
    # The token stays in this tab's session storage only.
    assert c.driver.execute_script("return sessionStorage.length") == 1
    assert c.driver.execute_script("return localStorage.length") == 0

    # Add the demo cloud through the form and watch its discovery go to 100 % on the same page:
    # every figure the row shows is recorded, and the page must not load again meanwhile.
    c.driver.execute_script("""
      window.stayed = true;
      window.seen = [];
      new MutationObserver(() => {
        const row = document.querySelector('#clouds tr[data-cloud="lab"]');
        if (row && row.dataset.progress) window.seen.push(Number(row.dataset.progress));
      }).observe(document.getElementById('clouds'),
                 {subtree: true, childList: true, attributes: true});""")
    fill_cloud_form(c, "lab", VC["password"])
    c.text_of("#cloud-message", r"Cloud lab added")
    c.until("the discovery of lab at 100 %", lambda d: d.find_element(
        By.CSS_SELECTOR, '#clouds tr[data-cloud="lab"]').get_attribute("data-progress") == "100")
    row = c.driver.find_element(By.CSS_SELECTOR, '#clouds tr[data-cloud="lab"]')
    assert row.find_element(By.TAG_NAME, "progress").get_attribute("value") == "100"
    assert "100 %" in row.text and "Discovered" in row.text, row.text
    assert VC["url"] in row.text and INV["datacenter"]["name"] in row.text, row.text
    seen = c.driver.execute_script("return window.seen")
    assert c.driver.execute_script("return window.stayed") is True
    assert any(p < 100 for p in seen) and seen[-1] == 100, seen
    c.shot("clouds")

    # The inventory of VMs, five to a page: every VM once, no page over five, and back again.
    c.go("inventory")
    Select(c.find("#inv-table")).select_by_value("vms")
    Select(c.find("#inv-limit")).select_by_value("5")
    c.find("#inventory-form button[type=submit]").click()
    c.text_of("#page-where", r"^Page 1$")
    c.text_of("#inventory caption", "VMs of cloud lab, page 1")
    first = page_names(c)
    names = list(first)
    page = 1
    while c.driver.find_element(By.ID, "page-next").is_enabled():
        assert 0 < len(page_names(c)) <= 5
        page += 1
        c.driver.find_element(By.ID, "page-next").click()
        c.text_of("#page-where", rf"^Page {page}$")
        c.text_of("#inventory caption", rf"page {page}$")
        names += page_names(c)
    assert page >= 2
    assert sorted(names) == sorted(vm["name"] for vm in INV["vms"])
    c.shot("inventory")
    while page > 1:
        page -= 1
        c.driver.find_element(By.ID, "page-prev").click()
        c.text_of("#page-where", rf"^Page {page}$")
    c.text_of("#inventory caption", r"page 1$")
    assert page_names(c) == first
    assert not c.driver.find_element(By.ID, "page-prev").is_enabled()
    # Plain text in the filter box searches names through the API's filter.
    c.type("#inv-filter", "web")
    c.find("#inventory-form button[type=submit]").click()
    want = sorted(vm["name"] for vm in INV["vms"] if "web" in vm["name"].lower())
    assert want
    c.until("only the web VMs", lambda d: sorted(page_names(c)) == want)

    # Events: the tail at once, then new ones as they happen (a refused cloud raises one).
    c.go("events")
    c.text_of("#events-state", "Live")
    c.until("the discovery events", lambda d: d.find_elements(
        By.CSS_SELECTOR, '#events tr[data-event="VINFRA_DISC_HOST"]'))
    assert not c.driver.find_elements(By.CSS_SELECTOR, '#events tr[data-event="VCENTER_BAD_CREDENTIALS"]')
    assert api_post(host.http_port, "/api/v1/clouds", {
        "name": "other", "vcenter_configuration": {
            "vcenter_url": VC["url"], "username": VC["username"], "password": "nope",
            "datacenter": INV["datacenter"]["name"]}}) == 422
    c.until("the bad credentials event, live", lambda d: d.find_elements(
        By.CSS_SELECTOR, '#events tr[data-event="VCENTER_BAD_CREDENTIALS"]'))
    top = c.driver.find_element(By.CSS_SELECTOR, "#events tbody tr")
    assert "Bad credentials" in top.text, top.text
    assert re.search(r"\d", top.find_element(By.TAG_NAME, "td").text), top.text  # its time
    # Keeping to one cloud shows that cloud's events only.
    Select(c.find("#events-cloud")).select_by_visible_text("lab")
    c.until("lab's events only", lambda d: (
        rows := d.find_elements(By.CSS_SELECTOR, "#events tbody tr")) and
        all(r.find_elements(By.TAG_NAME, "td")[2].text == "lab" for r in rows))
    c.shot("events")
    c.check_log()


def test_refusals_and_deletion_in_words(console, host):
    c = console
    c.open("#/clouds")
    c.sign_in(ADMIN_TOKEN)
    c.find("#cloud-form")
    c.expected_failures.update({"/api/v1/clouds 422", "/api/v1/clouds 409"})
    # The connector's answers in words; a refused cloud is stored all the same.
    cases = [
        ("bad", "wrong-password", VC["url"], r"^⚠? ?Bad credentials: .*stored"),
        ("far", VC["password"], "10.9.9.9", r"vCenter 10\.9\.9\.9 cannot be reached.*stored"),
        ("bad", VC["password"], VC["url"], r"A cloud named bad already exists"),
    ]
    for name, password, vcenter, pattern in cases:
        fill_cloud_form(c, name, password, vcenter)
        text = c.text_of("#cloud-message", pattern)
        assert password not in text, text
        assert c.driver.find_element(By.ID, "cloud-password").get_attribute("value") == ""
        c.find(f'#clouds tr[data-cloud="{name}"]')
        if name == "bad" and "already" not in text:
            c.text_of('#clouds tr[data-cloud="bad"] td.state', "Login refused")
            c.shot("bad-credentials")
    # Delete one, once confirmed.
    c.click('#clouds tr[data-cloud="bad"] button.danger')
    c.wait.until(EC.alert_is_present()).accept()
    c.text_of("#cloud-message", "Cloud bad deleted")
    c.until("the row gone", lambda d: not d.find_elements(By.CSS_SELECTOR, '#clouds tr[data-cloud="bad"]'))
    c.find('#clouds tr[data-cloud="far"]')
    # A narrow window keeps everything reachable.
    c.driver.set_window_size(420, 800)
    c.find("#cloud-form button[type=submit]")
    c.shot("clouds-narrow")
    # Forgetting the token leaves the console signed out.
    c.find("#sign-out").click()
    c.find("#token")
    assert c.driver.execute_script("return sessionStorage.length") == 0
    c.check_log()
