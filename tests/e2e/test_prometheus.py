"""A real Prometheus server scrapes a host's /metrics with the host's admin token while the host
discovers the demo cloud and a call to the vCenter manager fails; the values are read back
through Prometheus's own query API, so that they are checked as Prometheus parses them."""
import http.client
import json
import os
import re
import shutil
import time
import urllib.parse

import pytest

from harness import ADMIN_TOKEN, ADMIN_TOKEN_FILE, REPO, cli, reserve_port

PROMETHEUS = shutil.which("prometheus")
pytestmark = pytest.mark.skipif(
    PROMETHEUS is None,
    reason="the prometheus server is not installed (Debian package prometheus, "
           "scripts/install-deps.sh)")

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
CLOUD = "cloud-lab"
API_DOC = os.path.join(REPO, "docs", "api.md")


def documented_metrics():
    """{name: type} of the metrics table in the API's documentation."""
    with open(API_DOC) as f:
        return dict(re.findall(r"^\| `(kyv_\w+)` \| (\w+) \|", f.read(), re.M))


def prometheus_config(path, target):
    """A scrape configuration (YAML is a superset of JSON): the host with the admin token read
    from its file, and the same target without a token, which the host must refuse."""
    scrape = {"static_configs": [{"targets": [target]}], "metrics_path": "/metrics"}
    config = {
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
        "scrape_configs": [
            dict(scrape, job_name="hearthd",
                 authorization={"type": "Bearer", "credentials_file": ADMIN_TOKEN_FILE}),
            dict(scrape, job_name="hearthd-anonymous"),
        ],
    }
    with open(path, "w") as f:
        json.dump(config, f, indent=2)


def http_json(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers=headers)
        rsp = conn.getresponse()
        raw = rsp.read().decode()
        return rsp.status, json.loads(raw) if raw else None
    finally:
        conn.close()


class Prometheus:
    """The query side of a running Prometheus server."""

    def __init__(self, port):
        self.port = port

    def query(self, promql):
        """The instant vector of `promql` as {frozenset of labels (without __name__): value}."""
        status, doc = http_json(self.port, "GET",
                                "/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
        assert status == 200 and doc["status"] == "success", (promql, status, doc)
        assert doc["data"]["resultType"] == "vector", doc
        return {frozenset((k, v) for k, v in r["metric"].items() if k != "__name__"):
                float(r["value"][1]) for r in doc["data"]["result"]}

    def metadata(self):
        """{metric family: type} as Prometheus parsed them from its scrapes."""
        status, doc = http_json(self.port, "GET", "/api/v1/metadata")
        assert status == 200 and doc["status"] == "success", doc
        return {name: entries[0]["type"] for name, entries in doc["data"].items()}

    def targets(self):
        status, doc = http_json(self.port, "GET", "/api/v1/targets")
        assert status == 200, doc
        return {t["labels"]["job"]: t for t in doc["data"]["activeTargets"]}

    def wait(self, promql, predicate, timeout=60):
        """Polls `promql` until `predicate` holds for its vector; returns that vector."""
        deadline = time.monotonic() + timeout
        while True:
            vector = self.query(promql)
            if predicate(vector):
                return vector
            if time.monotonic() > deadline:
                raise AssertionError(f"{promql}: {vector} after {timeout}s; targets: "
                                     f"{json.dumps(self.targets(), indent=1)}")
            time.sleep(0.2)


def values(vector, label):
    """{value of `label`: sample value} of a vector."""
    return {dict(labels)[label]: value for labels, value in vector.items()}


def start(procs, tmp_path):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    # The API's tokens default to the admin token (harness.TOKEN_FLAG): /metrics is not public.
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         "--http_port=0")
    http_port = int(host.wait_for(r"hearthd http_port=(\d+)").group(1))
    host.wait_for(r"Tcp Connection Success Callback")

    config = tmp_path / "prometheus.yml"
    prometheus_config(config, f"127.0.0.1:{http_port}")
    prom_port = reserve_port()
    prom = procs.start([PROMETHEUS, f"--config.file={config}",
                        f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                        f"--web.listen-address=127.0.0.1:{prom_port}"], cwd=str(tmp_path))
    prom.wait_for(r"Server is ready to receive web requests", timeout=60)
    return host, http_port, Prometheus(prom_port)


def test_prometheus_scrapes_discovery_inventory_and_manager_failures(procs, tmp_path):
    host, http_port, prom = start(procs, tmp_path)

    # The token from the credentials file opens /metrics; without one the host refuses.
    up = prom.wait(r'up{job=~"hearthd.*"}', lambda v: len(v) == 2)
    assert values(up, "job") == {"hearthd": 1, "hearthd-anonymous": 0}
    assert "401" in prom.targets()["hearthd-anonymous"]["lastError"]

    vc = INV["vcenter"]
    status, doc = http_json(http_port, "POST", "/api/v1/clouds", {
        "name": "lab", "vcenter_configuration": {
            "vcenter_url": vc["url"], "username": vc["username"], "password": vc["password"],
            "datacenter": INV["datacenter"]["name"],
            "management_network": "network-11-cloud-lab"}}, token=ADMIN_TOKEN)
    assert status == 201, doc

    prom.wait(f'kyv_cloud_discovery_state{{cloud="{CLOUD}",state="VCENTER_DISCOVERY_COMPLETE"}}',
              lambda v: list(v.values()) == [1])
    completed = prom.wait('sum(kyv_discovery_duration_seconds_count{outcome="complete"})',
                          lambda v: v and list(v.values())[0] > 0)
    assert list(completed.values()) == [1]
    # Each phase the discovery went through was timed: together, the whole discovery.
    phases = list(prom.query('sum(kyv_discovery_phase_duration_seconds_sum)').values())
    whole = list(prom.query('sum(kyv_discovery_duration_seconds_sum)').values())
    assert whole[0] > 0 and phases == [pytest.approx(whole[0], rel=1e-6)]

    objects = prom.wait(f'kyv_cloud_inventory_objects{{cloud="{CLOUD}"}}', lambda v: len(v) == 5)
    assert values(objects, "kind") == {
        "datacenters": 1, "clusters": len(INV["clusters"]), "hosts": len(INV["hosts"]),
        "vms": len(INV["vms"]), "networks": len(INV["port_groups"])}
    records = values(prom.query('kyv_datastore_records{job="hearthd"}'), "table")
    assert records["corvelvm"] == len(INV["vms"]) and records["cloud"] == 1, records

    # No call has failed yet; then vCenter refuses the next login, and the failure is counted.
    failed = 'kyv_vcmgr_calls_total{job="hearthd",outcome!~"CORVEL_SUCCESS|sent"}'
    assert prom.query(failed) == {}
    cli(host.admin_port, "fault", "inject", "INVALID_LOGIN", "1")
    login = cli(host.admin_port, "vcenter", "login", "--cloud=lab", check=False)
    assert login.returncode != 0 and "incorrect user name or password" in login.stderr, login
    failures = prom.wait(failed, lambda v: len(v) > 0)
    assert {(dict(k)["method"], dict(k)["outcome"]): n for k, n in failures.items()} == {
        ("VerifyLogin", "CORVEL_BAD_CREDENTIALS"): 1}
    # The failed call was timed too.
    prom.wait('kyv_vcmgr_call_duration_seconds_count{method="VerifyLogin"}',
              lambda v: len(v) == 1 and list(v.values())[0] >= 1)

    # Every family Prometheus took in is in the documentation's table, with the type it parsed.
    scraped = {n: t for n, t in prom.metadata().items() if n.startswith("kyv_")}
    assert {"counter", "gauge", "histogram"} <= set(scraped.values()), scraped
    documented = documented_metrics()
    assert {n: documented.get(n) for n in scraped} == scraped
