"""The operator's web console in a real browser (headless chromium through selenium), against a
host and the vCenter manager simulator: signing in with the token, adding a cloud through the
form and watching its discovery to the end without a reload, editing it, its own page, paging
through its VMs (and those of a 2,500-VM cloud), the live events, the SE road (capacity, deploy,
power, delete, each operation's steps as they come) and the connector's refusals in words.
Each page is saved as a screenshot under KYV_BUILD_DIR/screenshots/ (wide and narrow) and
checked with axe-core, whose serious or critical findings fail the test, as does any error the
browser logs."""
import json
import os
import re
import shutil
import urllib.error
import urllib.request

import pytest

from harness import ADMIN_TOKEN, BUILD, REPO, cli, generated_inventory, reserve_port
from vcmgr_lab import wait_until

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
# axe-core, pinned, as scripts/install-deps.sh installs it.
AXE = os.path.join(REPO, "third_party", "axe-core", "node_modules", "axe-core", "axe.min.js")
NARROW = (420, 800)
WIDE = (1280, 800)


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
        """Checks the page with axe-core and saves it, wide and narrow."""
        os.makedirs(SHOTS, exist_ok=True)
        for size, suffix in ((WIDE, ""), (NARROW, "-narrow")):
            self.viewport(*size)
            self.check_a11y(f"{name}{suffix}")
            self.driver.save_screenshot(os.path.join(SHOTS, f"console-{name}{suffix}.png"))
        self.viewport(*WIDE)

    def viewport(self, width, height):
        """Sizes the window so that the page itself is `width` x `height`."""
        extra = self.driver.execute_script("return [outerWidth - innerWidth, outerHeight - innerHeight]")
        self.driver.set_window_size(width + extra[0], height + extra[1])

    def check_a11y(self, name):
        """Fails on any serious or critical finding of axe-core on the page as it is. The script
        goes in through WebDriver, which the page's Content-Security-Policy does not govern."""
        if not self.driver.execute_script("return typeof window.axe === 'object'"):
            assert os.path.exists(AXE), f"{AXE} is missing: scripts/install-deps.sh installs it"
            with open(AXE) as f:
                self.driver.execute_script(f.read())
        self.driver.set_script_timeout(WAIT)
        result = self.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          axe.run(document, {resultTypes: ['violations']})
             .then((r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                              nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5)}))))
             .catch((e) => done({error: String(e)}));""")
        assert not isinstance(result, dict), result
        bad = [v for v in result if v["impact"] in ("serious", "critical")]
        assert not bad, f"axe-core on the {name} page:\n" + "\n".join(
            f"{v['impact']} {v['id']}: {v['help']} at {v['nodes']}" for v in bad)

    def record_writes(self):
        """From now on, the page keeps each write it sends (method, path, JSON body) in
        window.writes."""
        self.driver.execute_script("""
          window.writes = [];
          const real = window.fetch;
          window.fetch = (path, init = {}) => {
            if (init.method && init.method !== 'GET') {
              window.writes.push({method: init.method, path: String(path),
                                  body: init.body ? JSON.parse(init.body) : null});
            }
            return real(path, init);
          };""")

    def writes(self):
        return self.driver.execute_script("return window.writes")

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


def api(port, method, path, body=None):
    """Calls the host's API; (status, the answer's JSON or None)."""
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}", method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"Authorization": f"Bearer {ADMIN_TOKEN}", "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as rsp:
            raw = rsp.read()
            return rsp.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as e:
        return e.code, None


def api_post(port, path, body):
    return api(port, "POST", path, body)[0]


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
    c.viewport(*NARROW)
    c.find("#cloud-form button[type=submit]")
    c.viewport(*WIDE)
    # Forgetting the token leaves the console signed out.
    c.find("#sign-out").click()
    c.find("#token")
    assert c.driver.execute_script("return sessionStorage.length") == 0
    c.check_log()


def add_cloud(port, name="lab"):
    """Adds the demo cloud through the API; returns once its discovery is complete."""
    status, _ = api(port, "POST", "/api/v1/clouds", {"name": name, "vcenter_configuration": {
        "vcenter_url": VC["url"], "username": VC["username"], "password": VC["password"],
        "datacenter": INV["datacenter"]["name"]}})
    assert status == 201, status


def wait_complete(c, name):
    c.until(f"the discovery of {name} complete", lambda d: d.find_element(
        By.CSS_SELECTOR, f'#clouds tr[data-cloud="{name}"]').get_attribute("data-complete") == "true")


def steps_shown(c):
    return c.driver.execute_script("""
      return [...document.querySelectorAll('#op-steps li')].map(
        (li) => [li.dataset.step, li.dataset.ok === 'true', li.textContent]);""")


def follow_operation(c, port, status="succeeded"):
    """Waits for the operation panel to show the end of its operation; checks that it showed
    every step the host recorded, each with its outcome and detail in words; returns it."""
    c.until(f"the operation {status}", lambda d: d.find_element(
        By.ID, "operation").get_attribute("data-status") == status)
    op_id = c.driver.find_element(By.ID, "operation").get_attribute("data-operation")
    code, op = api(port, "GET", f"/api/v1/operations/{op_id}")
    assert code == 200 and op["status"] == status, op
    shown = steps_shown(c)
    assert [(name, ok) for name, ok, _ in shown] == [(s["step"], s["ok"]) for s in op["steps"]]
    for (_, ok, text), step in zip(shown, op["steps"]):
        assert (": done" if ok else ": failed") in text and step.get("detail", "") in text, text
    line = c.driver.find_element(By.ID, "op-status").text
    assert status in line and op["outcome"] in line, line
    return op


def test_editing_a_cloud_its_page_and_its_se_road(console, host, tmp_path):
    c = console
    add_cloud(host.http_port)
    c.open("#/clouds")
    c.sign_in(ADMIN_TOKEN)
    wait_complete(c, "lab")
    c.record_writes()

    # Edit: the stored password is never shown; left empty, it is not sent.
    c.click('#clouds tr[data-cloud="lab"] button.edit')
    c.text_of("#edit-title", "Edit cloud lab")
    assert c.find("#edit-password").get_attribute("value") == ""
    assert c.find("#edit-vcenter").get_attribute("value") == VC["url"]
    c.type("#edit-network", "network-11-cloud-lab")
    c.shot("cloud-edit")
    c.find("#edit-form button[type=submit]").click()
    c.text_of("#cloud-message", "Cloud lab changed")
    assert c.writes() == [{"method": "PATCH", "path": "/api/v1/clouds/cloud-lab", "body": {
        "vcenter_configuration": {"management_network": "network-11-cloud-lab"}}}]
    assert api(host.http_port, "GET", "/api/v1/clouds/lab")[1]["vcenter_configuration"][
        "management_network"] == "network-11-cloud-lab"
    wait_complete(c, "lab")
    # APIC mode on and off again: the State column and the button say so in words.
    for on in (True, False):
        c.click('#clouds tr[data-cloud="lab"] button.apic')
        c.text_of("#cloud-message", f"APIC mode of cloud lab is {'on' if on else 'off'}")
        c.text_of('#clouds tr[data-cloud="lab"] button.apic', f"Turn APIC {'off' if on else 'on'}")
        state = c.find('#clouds tr[data-cloud="lab"] td.state').text
        assert ("APIC mode on" in state) is on, state
        assert api(host.http_port, "GET", "/api/v1/clouds/lab")[1].get("apic_mode", False) is on
    # Rediscover, and the discovery followed to its end again.
    c.click('#clouds tr[data-cloud="lab"] button.rediscover')
    c.text_of("#cloud-message", "Rediscovery of cloud lab started")
    wait_complete(c, "lab")
    assert [w["path"] for w in c.writes()[-3:]] == [
        "/api/v1/clouds/cloud-lab", "/api/v1/clouds/cloud-lab", "/api/v1/clouds/cloud-lab/rediscover"]

    # An SE version's image, which the connector prepares in the cloud's datacenter.
    pkg = tmp_path / "images" / "30.2" / "se.pkg"
    pkg.parent.mkdir(parents=True)
    pkg.write_text("SE package\n")
    cli(host.admin_port, "config", "put", "Image", json.dumps({"uuid": "image-se-30", "name": "se-30.2",
        "se_info": {"build": {"version": "30.2", "tag": "30.2-1"}, "path": str(pkg)}}))
    status = wait_until("the SE image prepared", lambda: next((
        s for s in [api(host.http_port, "GET", "/api/v1/clouds/lab/connector-status")[1]]
        if any(i.get("state") == "IMG_GEN_COMPLETE" for i in s.get("se_image_state", []))), None),
        timeout=WAIT)
    assert status["state"] == "CC_STATE_PLACEMENT_READY", status
    assert status["detail"]["state"] == "CLOUD_STATE_PLACEMENT_READY", status

    # The cloud's own page: state, SE images, counts, hosts' reachability, its events, new ones
    # live.
    c.click('#clouds tr[data-cloud="lab"] th a')
    c.text_of("#page h1", "^Cloud lab$")
    facts = {"Hosts": len(INV["hosts"]), "Clusters": len(INV["clusters"]),
             "Networks": len(INV["port_groups"]), "VMs": len(INV["vms"]), "SE VMs": 0}
    for term, value in facts.items():
        c.text_of(f'#cloud-counts [data-fact="{term}"] dd', rf"^{value}$")
    c.text_of('#cloud-facts [data-fact="Discovery"] dd', r"^Discovered, 100 %$")
    c.text_of('#cloud-facts [data-fact="Connector"] dd', "Connected to the vCenter manager")
    c.text_of('#cloud-facts [data-fact="Management network"] dd', "network-11-cloud-lab")
    c.text_of('#cloud-facts [data-fact="Connector state"] dd', "^Ready for SE placement$")
    c.text_of('#cloud-facts [data-fact="Cloud state"] dd', "^Ready for SE placement$")
    c.until("the SE image, ready", lambda d: [(r.get_attribute("data-version"), r.text) for r in d.find_elements(
        By.CSS_SELECTOR, "#cloud-se-images tbody tr")] == [("30.2-1", "30.2-1 Ready")])
    c.until("every host reachable", lambda d: sorted(
        (r.get_attribute("data-host"), r.get_attribute("data-reachable"))
        for r in d.find_elements(By.CSS_SELECTOR, "#cloud-hosts tbody tr")) == sorted(
            (h["name"], "true") for h in INV["hosts"]))
    c.text_of("#cloud-events-state", "Live")
    done = '#cloud-events tr[data-event="VINFRA_DISC_COMPLETE"]'
    c.until("the discovery events", lambda d: len(d.find_elements(By.CSS_SELECTOR, done)) >= 2)
    before = len(c.driver.find_elements(By.CSS_SELECTOR, done))
    assert api_post(host.http_port, "/api/v1/clouds/lab/rediscover", {}) == 202
    c.until("a new discovery event, live", lambda d: len(d.find_elements(By.CSS_SELECTOR, done)) > before)
    c.shot("cloud")

    # The SE road: every host has room once the management network is set.
    c.go("seroad")
    c.until("the clouds to pick from", lambda d: d.find_elements(By.CSS_SELECTOR, "#se-cloud option"))
    assert Select(c.find("#se-cloud")).first_selected_option.text == "lab"
    c.until("each host's capacity", lambda d: sorted(
        (r.get_attribute("data-host"), r.get_attribute("data-usable"))
        for r in d.find_elements(By.CSS_SELECTOR, "#capacity tbody tr")) == sorted(
            (h["name"], "true") for h in INV["hosts"]))
    assert "Usable: room for" in c.find("#capacity tbody tr td:last-child").text
    c.find("#ses-empty")
    # A form that cannot be right is refused in words, and nothing is sent.
    sent = len(c.writes())
    for css, value in (("#se-name", "se-1"), ("#se-cpu", "2"), ("#se-memory", "4096"),
                       ("#se-mgmt-ip", "10.10.10.50/24"), ("#se-gateway", "10.10.11.1")):
        c.type(css, value)
    c.click('#se-networks input[data-name="dvpg-web"]')
    for gateway, pattern in (("10.10.11.1", "not in the management subnet"),
                             ("10.10.10.256", "Gateway: write it as a.b.c.d")):
        c.type("#se-gateway", gateway)
        c.find("#deploy-form button[type=submit]").click()
        c.text_of("#deploy-message", pattern)
        assert c.find("#se-gateway").get_attribute("aria-invalid") == "true"
    assert len(c.writes()) == sent
    c.shot("se-deploy-refused")
    # Deploy: each step shows as the road goes, then the SE VM in the list, powered on.
    c.type("#se-gateway", "10.10.10.1")
    c.find("#deploy-form button[type=submit]").click()
    op = follow_operation(c, host.http_port)
    assert c.writes()[-1] == {"method": "POST", "path": "/api/v1/clouds/cloud-lab/ses", "body": {
        "name": "se-1", "num_cpu": 2, "memory": 4096, "mgmt_ip": "10.10.10.50/24",
        "gateway": "10.10.10.1", "data_networks": ["dvportgroup-21-cloud-lab"]}}
    assert {"placement", "creation", "power on"} <= {s["step"] for s in op["steps"]}, op
    c.text_of('#ses tr[data-se="se-1"] td.powerstate', "^On$")
    row = c.find('#ses tr[data-se="se-1"]').text
    assert "10.10.10.50/24" in row and "esx-" in row, row
    c.shot("seroad")
    # Power off, then delete once confirmed: each an operation shown the same way.
    c.click('#ses tr[data-se="se-1"] button.power')
    follow_operation(c, host.http_port)
    c.text_of('#ses tr[data-se="se-1"] td.powerstate', "^Off$")
    c.text_of('#ses tr[data-se="se-1"] button.power', "Power on")
    c.click('#ses tr[data-se="se-1"] button.danger')
    c.wait.until(EC.alert_is_present()).accept()
    follow_operation(c, host.http_port)
    c.find("#ses-empty")
    assert api(host.http_port, "GET", "/api/v1/clouds/lab/ses")[1]["items"] == []
    c.check_log()


@pytest.fixture
def big_host(procs, tmp_path):
    """A host whose vCenter manager serves a generated inventory of 2,500 VMs."""
    path, inv = generated_inventory(tmp_path, "hosts=20,vms=2500,pgs=6")
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={path}", f"--notify_port={notif}")
    proc = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         "--http_port=0")
    proc.http_port = int(proc.wait_for(r"hearthd http_port=(\d+)").group(1))
    proc.wait_for(r"Tcp Connection Success Callback")
    proc.inv = inv
    return proc


def test_paging_through_the_vms_of_a_big_cloud(tmp_path, big_host):
    inv = big_host.inv
    vc = inv["vcenter"]
    assert api_post(big_host.http_port, "/api/v1/clouds", {
        "name": "big", "vcenter_configuration": {
            "vcenter_url": "vcenter.sim.local", "username": vc["username"],
            "password": vc["password"],
            "datacenter": inv["datacenter"]["name"]}}) == 201
    c = Console(tmp_path, big_host.http_port)
    try:
        c.open("#/clouds")
        c.sign_in(ADMIN_TOKEN)
        wait_complete(c, "big")
        c.click('#clouds tr[data-cloud="big"] th a')
        c.text_of('#cloud-counts [data-fact="VMs"] dd', r"^2500$")
        c.go("inventory")
        Select(c.find("#inv-table")).select_by_value("vms")
        Select(c.find("#inv-limit")).select_by_value("500")
        c.find("#inventory-form button[type=submit]").click()
        names = []
        for page in range(1, 7):  # five pages of 500, and one over to catch a walk that never ends
            c.text_of("#inventory caption", rf"VMs of cloud big, page {page}$")
            rows = c.driver.execute_script(
                "return [...document.querySelectorAll('#inventory tbody th')].map((th) => th.textContent)")
            assert 0 < len(rows) <= 500
            names += rows
            if not c.driver.find_element(By.ID, "page-next").is_enabled():
                break
            c.driver.find_element(By.ID, "page-next").click()
        assert page == 5
        assert sorted(names) == sorted(vm["name"] for vm in inv["vms"])

        # Without a management network no host can take an SE VM: the capacity says why in
        # words, and a deployment fails at placement, the step shown as failed.
        c.go("seroad")
        c.until("each host unusable", lambda d: (rows := d.find_elements(
            By.CSS_SELECTOR, "#capacity tbody tr[data-usable]")) and len(rows) == len(inv["hosts"]) and
            all(r.get_attribute("data-usable") == "false" for r in rows))
        why = c.find("#capacity tbody tr td:last-child").text
        assert why.startswith("Not usable: the SE management network is not on this host"), why
        c.type("#se-name", "se-nowhere")
        c.find("#deploy-form button[type=submit]").click()
        op = follow_operation(c, big_host.http_port, "failed")
        assert not op["steps"][-1]["ok"], op
        assert c.find("#op-status").get_attribute("class") == "message error"
        c.shot("seroad-failed")
        c.check_log()
    finally:
        c.quit()
