"""One pipeline: a cloud discovered, an SE VM's road and a login check raise events in hearthd;
trailsift reads them back from the host's event log file (the real file, not the in-memory
tail) into a local bulk sink, and they are the events the connector raised, with their
descriptions."""
import base64
import json
import os
import shutil
import subprocess
import urllib.request

from harness import BUILD, REPO, binary, cli
from test_resources_and_reload import reload_inventory
from test_vm_discovery import CLOUD, INVENTORY, VC, add_and_complete, start, wait_until

PYTHON = "/usr/bin/python3"
SINK = os.path.join(REPO, "tools", "bulk_sink", "bulk_sink.py")
INDEX = """
import json, sys, trailsift
ret = trailsift.IndexWorker(sys.argv[1], 0, "events-e2e", "event_log", 100000).run()
print(json.dumps({"total": ret.total, "read_pos": ret.read_pos, "exception": ret.exception}))
"""


def index_events(procs, tmp_path, log):
    """Indexes `log` with trailsift into a fresh bulk sink; returns (run result, documents)."""
    sink = procs.start([PYTHON, SINK, "--port", "0"])
    port = sink.wait_for(r"^(\d+)$").group(1)
    side = tmp_path / "side"
    side.mkdir()
    (side / "openssl_ciphers").write_text("")
    (side / "ip_address_groups_proto").write_bytes(b"")
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"),
               KYV_TRAILSIFT_BULK_PORT=port,
               KYV_TRAILSIFT_REGEXES=os.path.join(REPO, "third_party", "uap-core", "regexes.yaml"),
               KYV_TRAILSIFT_GEOIP_DB=str(side / "GeoIP.dat"),
               KYV_TRAILSIFT_TENANT_MAP=str(side / "vs_tenant_map"),
               KYV_TRAILSIFT_CIPHERS=str(side / "openssl_ciphers"),
               KYV_TRAILSIFT_IP_GROUPS=str(side / "ip_address_groups_proto"))
    res = subprocess.run([PYTHON, "-c", INDEX, str(log)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/_sink/requests", timeout=30) as answer:
        requests = json.load(answer)["requests"]
    docs = []
    for r in requests:
        lines = base64.b64decode(r["body_b64"]).decode("utf-8").split("\n")[:-1]
        docs += [json.loads(lines[i + 1]) for i in range(0, len(lines), 2)]
    return json.loads(res.stdout), docs


def plain(value):
    """A JSON value with every leaf as text, so that protobuf's JSON (64-bit integers as strings)
    and the indexer's documents (numbers) compare."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def test_events_read_back_by_trailsift_are_those_the_connector_raised(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    shutil.copy(INVENTORY, inventory)
    sim, host = start(procs, str(inventory))
    add_and_complete(host)

    # An SE VM's road, then its host powers down under it.
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}", "se", "deploy",
                          f"--cloud={CLOUD}", "--se_name=se-pipe-1", "--step_timeout=20", "--json"],
                         capture_output=True, text=True, timeout=240)
    assert res.returncode == 0, res.stdout + res.stderr
    deployed = json.loads(res.stdout)
    se_uuid, host_uuid = deployed["se_uuid"], deployed["host_uuid"]
    host_mor = host_uuid[:-len("-" + CLOUD)]

    def power_off(inv):
        for h in inv["hosts"]:
            if h["managed_object_id"] == host_mor:
                h["powerstate"] = "poweredOff"

    reload_inventory(sim, inventory, power_off)
    tail = wait_until("the host's power-down event", lambda: [
        e for e in cli(host.admin_port, "events", "--json")
        if e["event_id"] == "ESX_HOST_POWERED_DOWN"])
    assert se_uuid in tail[0].get("related_uuids", [])
    # A login check with a wrong password.
    subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}", "vcenter", "login",
                    f"--url={VC['url']}", f"--user={VC['username']}", "--password=wrong"],
                   capture_output=True, timeout=60)

    raised = cli(host.admin_port, "events", "--json")
    kinds = [e["event_id"] for e in raised]
    for kind in ("VINFRA_DISC_HOST", "VINFRA_DISC_COMPLETE", "ESX_HOST_POWERED_DOWN",
                 "AUDIT_COMPLIANCE_EVENT", "VCENTER_BAD_CREDENTIALS"):
        assert kind in kinds

    log = tmp_path / "events.log"
    result, docs = index_events(procs, tmp_path, log)
    assert result["exception"] is False
    assert result["total"] == len(raised) == len(docs)
    assert result["read_pos"] == os.path.getsize(log)
    for event, doc in zip(raised, docs):
        assert doc["event_id"] == event["event_id"]
        assert doc["obj_uuid"] == event["obj_uuid"]
        assert doc.get("related_uuids", []) == event.get("related_uuids", [])
        assert int(doc["report_timestamp"]) == int(event["report_timestamp"])
        assert plain(doc["event_details"]) == plain(event["event_details"]), event["event_id"]

    # Each event has its rendered description.
    by_kind = {}
    for doc in docs:
        by_kind.setdefault(doc["event_id"], doc)
    assert by_kind["VINFRA_DISC_HOST"]["event_description"] == \
        f"Discovered 4 host(s) in vCenter {CLOUD}"
    down = by_kind["ESX_HOST_POWERED_DOWN"]
    details = down["event_details"]["vcenter_obj_delete_details"]
    assert down["obj_uuid"] == host_uuid
    assert down["event_description"] == \
        f"Host {details['obj_name']} of vCenter {details['vcenter']} powered down"
    assert by_kind["VCENTER_BAD_CREDENTIALS"]["event_description"] == \
        f"Bad credentials for vCenter {VC['url']}, user {VC['username']}"
    assert all(doc.get("event_description") for doc in docs)
    assert "wrong" not in log.read_bytes().decode("latin-1")
