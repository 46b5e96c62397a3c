"""examples/http-road.sh, the curl session of the whole road over the HTTP API, against a real
host and the vCenter manager simulator: it must run to its end, and what it did must show in the
datastore (the SE deployed, then gone)."""
import json
import http.client
import os
import re
import time
import shutil
import subprocess

import pytest

from harness import REPO, ADMIN_TOKEN, cli, reserve_port
from openapi_check import OpenApiCheck

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]


@pytest.mark.skipif(shutil.which("curl") is None or shutil.which("jq") is None,
                    reason="the example needs curl and jq (scripts/install-deps.sh installs them)")
def test_the_curl_road_runs_to_its_end(procs):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         "--http_port=0")
    port = int(host.wait_for(r"hearthd http_port=(\d+)").group(1))
    host.wait_for(r"Tcp Connection Success Callback")
    env = dict(os.environ, API=f"http://127.0.0.1:{port}", TOKEN=ADMIN_TOKEN, CLOUD="lab",
               VC_URL=VC["url"], VC_USER=VC["username"], VC_PASSWORD=VC["password"],
               VC_DATACENTER=INV["datacenter"]["name"], MGMT_NETWORK="network-11-cloud-lab")
    run = subprocess.run([os.path.join(REPO, "examples", "http-road.sh")], env=env,
                         capture_output=True, text=True, timeout=600)
    out = run.stdout
    assert run.returncode == 0, out + run.stderr
    # Discovery was followed to its end, every VM paged through, the SE deployed and deleted.
    assert "VCENTER_DISCOVERY_COMPLETE 100%" in out, out
    assert f"{len(INV['vms'])} VMs in 1 page(s)" in out, out
    assert out.count("succeeded:") == 2, out
    assert "http-road-se" in out, out
    # The roads and the notifications that drove them are counted.
    metrics = subprocess.run(["curl", "-sS", "-H", f"Authorization: Bearer {ADMIN_TOKEN}",
                              f"http://127.0.0.1:{port}/metrics"], capture_output=True,
                             text=True, timeout=30).stdout
    for line in ('kyv_se_roads_total{road="deploy",outcome="succeeded"} 1',
                 'kyv_se_roads_total{road="delete",outcome="succeeded"} 1',
                 'kyv_se_roads_running 0'):
        assert line in metrics, metrics
    assert re.search(r'^kyv_vcmgr_notifications_total\{kind="vm",outcome="applied"\} [1-9]',
                     metrics, re.M), metrics
    # What the script's routes answer holds to the OpenAPI document: operations, SE list and
    # capacity, a power change of an SE that is gone (a road that fails), an unknown operation.
    check = OpenApiCheck()

    def call(method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        hdrs = {"Authorization": f"Bearer {ADMIN_TOKEN}"}
        if body is not None:
            hdrs["Content-Type"] = "application/json"
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=hdrs)
        rsp = conn.getresponse()
        raw = rsp.read().decode()
        check.check(method, path, rsp.status, dict(rsp.getheaders()), raw)
        conn.close()
        return rsp.status, json.loads(raw) if raw else None

    status, ops = call("GET", "/api/v1/operations")
    assert status == 200 and [o["status"] for o in ops["items"]] == ["succeeded", "succeeded"]
    for op in ops["items"]:
        assert call("GET", f"/api/v1/operations/{op['id']}")[1] == op
    assert call("GET", "/api/v1/clouds/lab/ses")[0] == 200
    assert call("GET", "/api/v1/clouds/lab/se-capacity?cpu=2&memory_mb=4096")[0] == 200
    status, op = call("POST", f"/api/v1/clouds/lab/ses/{ops['items'][0]['se_uuid']}/power",
                      {"action": "off"})
    assert status == 202, op
    deadline = time.monotonic() + 60
    while op["status"] == "running" and time.monotonic() < deadline:
        time.sleep(0.2)
        op = call("GET", f"/api/v1/operations/{op['id']}")[1]
    assert op["status"] == "failed" and op["steps"], op
    assert call("GET", "/api/v1/operations/op-000000-9")[0] == 404

    # The password never came back in any answer the script printed.
    assert VC["password"] not in out + run.stderr
    # What the road left: no SE VM record of the deployed SE remains.
    ses = [r for r in cli(host.admin_port, "config", "list", "CorvelSEVMRuntime", "--json")
           if r.get("name") == "http-road-se"]
    assert ses == [], ses
