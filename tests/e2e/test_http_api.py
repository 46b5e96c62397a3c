"""hearthd's HTTP API against a real host and the vCenter manager simulator: clouds with entity
tags, connector outcomes as problem documents, health, metrics, tokens and TLS."""
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import time

import pytest

from harness import REPO, binary, reserve_port
from openapi_check import OpenApiCheck, load_document

DOCUMENT = OpenApiCheck()

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
MGMT = "network-11-cloud-lab"
TOKEN = "tok-e2e-" + os.urandom(8).hex()


class Api:
    """A client of one host's HTTP API; remembers every answer to check none leaks a secret, and
    checks each against the API's OpenAPI document."""

    def __init__(self, port, token=TOKEN, context=None):
        self.port, self.token, self.context = port, token, context
        self.seen = []

    def call(self, method, path, body=None, token=None, headers=None):
        if self.context is not None:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                               timeout=30)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        hdrs = dict(headers or {})
        token = self.token if token is None else token
        if token:
            hdrs["Authorization"] = f"Bearer {token}"
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            hdrs.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=data, headers=hdrs)
            rsp = conn.getresponse()
            raw = rsp.read().decode()
            self.seen.append(raw + "".join(f"{k}: {v}\n" for k, v in rsp.getheaders()))
            DOCUMENT.check(method, path, rsp.status, dict(rsp.getheaders()), raw)
            doc = json.loads(raw) if raw and "json" in (rsp.getheader("Content-Type") or "") \
                else raw
            return rsp.status, dict(rsp.getheaders()), doc
        finally:
            conn.close()

    def assert_no_secret(self, *secrets):
        for text in self.seen:
            for secret in secrets:
                assert secret not in text, text


def http_port(host):
    return int(host.wait_for(r"hearthd http_port=(\d+)").group(1))


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "api.tokens"
    path.write_text(f"# operators of the lab\n{TOKEN}\n")
    return str(path)


def start(procs, token_file, *extra):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         f"--api_token_file={token_file}", *extra)
    host.wait_for(r"Tcp Connection Success Callback")
    return sim, host


def cloud_body(name, password=VC["password"], **vc):
    conf = {"vcenter_url": VC["url"], "username": VC["username"], "password": password,
            "datacenter": INV["datacenter"]["name"]}
    conf.update(vc)
    return {"name": name, "vcenter_configuration": conf}


def wait_for_metric(api, pattern, timeout=30):
    deadline = time.monotonic() + timeout
    text = ""
    while time.monotonic() < deadline:
        status, _, text = api.call("GET", "/metrics")
        assert status == 200
        if re.search(pattern, text, re.M):
            return text
        time.sleep(0.1)
    raise AssertionError(f"no metric matching {pattern!r}:\n{text}")


def test_clouds_crud_with_entity_tags_and_discovery(procs, token_file):
    _, host = start(procs, token_file)
    api = Api(http_port(host))

    status, headers, doc = api.call("POST", "/api/v1/clouds",
                                    cloud_body("lab", management_network=MGMT))
    assert status == 201, doc
    assert headers["Location"] == "/api/v1/clouds/cloud-lab"
    tag = headers["ETag"]
    assert doc["uuid"] == "cloud-lab" and doc["vtype"] == "CLOUD_VCENTER"
    assert "password" not in doc["vcenter_configuration"]

    # The connector validated it and discovers it; the metrics follow its state.
    wait_for_metric(api, r'^kyv_cloud_discovery_state\{cloud="cloud-lab",'
                         r'state="VCENTER_DISCOVERY_COMPLETE"\} 1$')
    text = wait_for_metric(api, r'^kyv_cloud_inventory_objects\{cloud="cloud-lab",kind="hosts"\} '
                                + str(len(INV["hosts"])) + "$")
    assert re.search(r'^kyv_datastore_records\{table="cloud"\} 1$', text, re.M)
    assert re.search(r"^kyv_vcmgr_connected 1$", text, re.M)

    status, headers, doc = api.call("GET", "/api/v1/clouds/lab")
    assert status == 200 and headers["ETag"] == tag and doc["name"] == "lab"
    status, _, doc = api.call("GET", "/api/v1/clouds")
    assert [c["uuid"] for c in doc["items"]] == ["cloud-lab"]

    # Optimistic concurrency: a stale tag is refused and changes nothing.
    status, _, doc = api.call("PATCH", "/api/v1/clouds/lab",
                              {"vcenter_configuration": {"management_network": "x"}},
                              headers={"If-Match": '"stale"'})
    assert status == 412 and doc["status"] == 412
    status, headers, doc = api.call(
        "PATCH", "/api/v1/clouds/cloud-lab",
        {"vcenter_configuration": {"vcenter_template_se_location": "se-templates"}},
        headers={"If-Match": tag})
    assert status == 200, doc
    assert headers["ETag"] != tag
    assert doc["vcenter_configuration"]["vcenter_template_se_location"] == "se-templates"
    assert doc["vcenter_configuration"]["management_network"] == MGMT
    assert doc["vcenter_configuration"]["username"] == VC["username"]

    # Rediscovery through the connector, and its progress (one shot).
    status, headers, doc = api.call("POST", "/api/v1/clouds/lab/rediscover")
    assert status == 202 and doc["status"] == "rediscovery started", doc
    assert headers["Location"] == "/api/v1/clouds/cloud-lab/progress"
    deadline = time.monotonic() + 30
    while True:
        status, _, doc = api.call("GET", "/api/v1/clouds/lab/progress")
        assert status == 200
        if doc["complete"] or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert doc["complete"] and doc["progress"] == 100, doc
    assert doc["num_hosts"] == len(INV["hosts"]) and doc["num_vms"] == len(INV["vms"])

    status, _, doc = api.call("GET", "/api/v1/status")
    assert status == 200 and doc["vcmgr_connected"] is True and "corvel" in doc["services"]

    # The discovered inventory and the events, each answer checked against the document.
    for table in ("datacenters", "clusters", "hosts", "networks", "vms", "sevms"):
        status, _, doc = api.call("GET", f"/api/v1/{table}?cloud=lab")
        assert status == 200, doc
        if table == "hosts":
            assert len(doc["items"]) == len(INV["hosts"])
    status, _, doc = api.call("GET", "/api/v1/events?max=50")
    assert status == 200 and doc["items"], doc
    # The events of the cloud are told as such (the discovery's, by its vCenter record).
    status, _, doc = api.call("GET", "/api/v1/events?cloud=lab")
    assert status == 200 and doc["items"], doc
    assert {e["cloud_name"] for e in doc["items"]} == {"lab"}
    assert all(e["description"] for e in doc["items"])
    # How the connector weighs the cloud's hosts, joined to their records.
    status, _, doc = api.call("GET", "/api/v1/clouds/lab/host-resources")
    assert status == 200, doc
    hosts = {h["uuid"]: h for h in api.call("GET", "/api/v1/hosts?cloud=lab")[2]["items"]}
    assert sorted(r["uuid"] for r in doc["items"]) == sorted(hosts)
    assert all(r["name"] == hosts[r["uuid"]]["name"] and r["quarantined"] is False
               for r in doc["items"]), doc
    assert api.call("GET", "/api/v1/clouds/nope/host-resources")[0] == 404
    # The connector's status of the discovered cloud, by name and by uuid.
    for key in ("lab", "cloud-lab"):
        status, _, doc = api.call("GET", f"/api/v1/clouds/{key}/connector-status")
        assert status == 200 and doc["reported"] is True, doc
        assert doc["state"] == "CC_STATE_PLACEMENT_READY" and doc["name"] == "lab", doc
    assert api.call("GET", "/api/v1/clouds/nope/connector-status")[0] == 404
    assert api.call("GET", "/api/v1/vms?limit=0")[0] == 400
    assert api.call("GET", "/api/v1/clouds/a%2Fb")[0] == 400

    # Name clashes and unknown clouds.
    status, _, doc = api.call("POST", "/api/v1/clouds", cloud_body("lab"))
    assert status == 409 and "lab" in doc["detail"]
    status, _, doc = api.call("GET", "/api/v1/clouds/nope")
    assert status == 404 and doc["instance"] == "/api/v1/clouds/nope"

    status, _, _ = api.call("DELETE", "/api/v1/clouds/lab")
    assert status == 204
    status, _, _ = api.call("DELETE", "/api/v1/clouds/lab")
    assert status == 204
    assert api.call("GET", "/api/v1/clouds")[2] == {"items": []}
    api.assert_no_secret(VC["password"], TOKEN)
    # Nor does any log line carry the password.
    assert not any(VC["password"] in line for line in host.err + host.out)


def test_connector_refusals_and_a_missing_manager(procs, token_file, refusing_port):
    _, host = start(procs, token_file)
    api = Api(http_port(host))
    status, _, doc = api.call("POST", "/api/v1/clouds", cloud_body("bad", password="Wrong-Pw-77"))
    assert status == 422, doc
    assert doc["corvel_status"] == "CORVEL_BAD_CREDENTIALS"
    assert doc["syserr"] == "SYSERR_CORVEL_LOGIN_FAIL_USER_CREDENTIALS"
    assert doc["title"] == "Unprocessable Entity"
    api.assert_no_secret("Wrong-Pw-77", VC["password"])

    # A host whose vCenter manager is down refuses writes that need it, storing nothing.
    down = procs.hearthd(refusing_port, f"--api_token_file={token_file}",
                         datastore="memory")
    api_down = Api(http_port(down))
    status, _, doc = api_down.call("POST", "/api/v1/clouds", cloud_body("lab"))
    assert status == 503, doc
    assert "vCenter manager" in doc["detail"]
    assert api_down.call("GET", "/api/v1/clouds")[2] == {"items": []}
    # A cloud at 0.0.0.0 is never contacted: stored without the manager.
    status, _, doc = api_down.call("POST", "/api/v1/clouds",
                                   cloud_body("parked", vcenter_url="0.0.0.0"))
    assert status == 201, doc


def test_health_metrics_and_tokens(procs, refusing_port):
    # No --api_token_file: the API takes the host's admin token.
    host = procs.hearthd(refusing_port, "--services=vs_mgr", datastore="memory")
    token_path = host.wait_for(r"admin_token_file=(\S+)").group(1)
    if not os.path.isabs(token_path):
        token_path = os.path.join(str(procs.tmp), token_path)
    with open(token_path) as f:
        admin_token = f.readline().strip()
    api = Api(http_port(host), token=admin_token)

    assert api.call("GET", "/healthz", token="")[0] == 200
    status, _, doc = api.call("GET", "/readyz", token="")
    assert status == 200 and doc["status"] == "ready" and doc["connector"] is False

    status, headers, doc = api.call("GET", "/api/v1/clouds", token="")
    assert status == 401 and headers["WWW-Authenticate"] == "Bearer"
    assert headers["Content-Type"] == "application/problem+json"
    assert api.call("GET", "/api/v1/clouds", token="x" + admin_token)[0] == 403
    assert api.call("GET", "/metrics", token="")[0] == 401
    assert api.call("DELETE", "/api/v1/status")[0] == 405
    assert api.call("GET", "/api/v1/clouds")[0] == 200
    # The host serves the document kept in the tree.
    assert api.call("GET", "/api/v1/openapi.json")[2] == load_document()

    # Limits: a body over the limit and a header over the limit.
    status, _, doc = api.call("POST", "/api/v1/clouds", "x" * ((1 << 20) + 1))
    assert status == 413 and doc["status"] == 413
    status, _, _ = api.call("GET", "/api/v1/clouds", headers={"X-Big": "a" * 20000})
    assert status == 431

    status, headers, text = api.call("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    assert re.search(r'^kyv_http_requests_total\{code="401",method="GET",route="unmatched"\} 2$',
                     text, re.M), text
    assert re.search(r'^kyv_http_requests_total\{code="200",method="GET",route="/healthz"\} 1$',
                     text, re.M)
    assert re.search(r'^kyv_http_requests_rejected_total\{reason="body_too_large"\} 1$', text, re.M)
    assert "# TYPE kyv_http_request_duration_seconds histogram" in text
    api.assert_no_secret(admin_token)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_tls_and_exposure_rules(procs, tmp_path, token_file, refusing_port):
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)

    # Beyond loopback without TLS: refused at start.
    res = subprocess.run([binary("hearthd"), "--datastore=memory", "--admin_port=0",
                          "--http_port=0", "--http_bind=0.0.0.0", f"--api_token_file={token_file}",
                          f"--admin_token_file={tmp_path}/admin.token"],
                         capture_output=True, text=True, timeout=30, cwd=str(tmp_path))
    assert res.returncode == 2
    assert "reaches beyond loopback: it needs TLS" in res.stderr

    host = procs.hearthd(refusing_port, "--services=vs_mgr", f"--api_token_file={token_file}",
                         f"--tls_cert={cert}", f"--tls_key={key}", datastore="memory")
    port = http_port(host)
    context = ssl.create_default_context(cafile=cert)
    api = Api(port, context=context)
    assert api.call("GET", "/healthz")[0] == 200
    assert api.call("GET", "/api/v1/clouds")[0] == 200
    # Plain HTTP on the TLS port gets no answer.
    with pytest.raises((http.client.HTTPException, ConnectionError, OSError)):
        Api(port).call("GET", "/healthz")
    status, _, text = api.call("GET", "/metrics")
    assert re.search(r'^kyv_http_connections_closed_total\{reason="tls_handshake"\} 1$', text,
                     re.M), text
