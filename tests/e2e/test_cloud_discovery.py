"""A vCenter cloud added through corvel-cli, validated and discovered against the simulator."""
import json
import os
import time

from harness import REPO, cli, reserve_port

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
DC_NAME = INV["datacenter"]["name"]
CLOUD = "cloud-lab"


def start(procs):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    return sim, host


def add(host, password=VC["password"], datacenter=DC_NAME, check=False, url=VC["url"]):
    return cli(host.admin_port, "cloud", "add", "lab", f"--uuid={CLOUD}", f"--url={url}",
               f"--user={VC['username']}", f"--password={password}",
               f"--datacenter={datacenter}", f"--mgmt_network=network-11-{CLOUD}", check=check)


def records(host, rtype):
    """The committed records of a type, by uuid, for this cloud."""
    return {r["uuid"]: r for r in cli(host.admin_port, "config", "list", rtype, "--json")
            if r.get("cloud_uuid", CLOUD) == CLOUD}


def wait_discovered(host, dc_uuid, timeout=30):
    """Waits until the cloud's discovery is complete; returns its datacenter record."""
    deadline = time.monotonic() + timeout
    vc = {}
    while time.monotonic() < deadline:
        vc = records(host, "CorvelVcenterRuntime").get(CLOUD, {})
        if vc.get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE":
            return records(host, "CorvelDCRuntime")[dc_uuid]
        time.sleep(0.1)
    raise AssertionError(f"discovery of {CLOUD} did not complete: {vc}")


def uuid_of(mor):
    return f"{mor}-{CLOUD}"


def test_a_cloud_added_with_good_credentials_is_discovered(procs):
    sim, host = start(procs)
    res = add(host)
    assert res.returncode == 0, res.stderr
    dc_uuid = uuid_of(INV["datacenter"]["managed_object_id"])
    dc = wait_discovered(host, dc_uuid)
    assert dc["name"] == DC_NAME and dc["vcenter_uuid"] == CLOUD

    # Exactly the simulator's objects, referenced both ways.
    assert set(records(host, "CorvelDCRuntime")) == {dc_uuid}
    for rtype, key, listed in [("CorvelHostRuntime", "hosts", "host_uuids"),
                               ("CorvelClusterRuntime", "clusters", "cluster_uuids"),
                               ("CorvelNWRuntime", "port_groups", "nw_uuids")]:
        stored = records(host, rtype)
        want = {uuid_of(o["managed_object_id"]): o["name"] for o in INV[key]}
        assert {u: r["name"] for u, r in stored.items()} == want, rtype
        assert set(dc[listed]) == set(want), rtype
    vc = records(host, "CorvelVcenterRuntime")[CLOUD]
    assert vc["datacenter_uuids"] == [dc_uuid]
    assert vc["num_hosts"] == len(INV["hosts"])
    hosts = records(host, "CorvelHostRuntime")
    for h in INV["hosts"]:
        assert hosts[uuid_of(h["managed_object_id"])]["cluster_uuid"] == uuid_of(h["cluster_uuid"])

    for line in (rf"performance monitor started for cloud {CLOUD}",
                 rf"VM monitor started for cloud {CLOUD}",
                 rf"resource monitor started for cloud {CLOUD}"):
        sim.wait_for(line)

    # The password is in no answer of the host.
    shown = cli(host.admin_port, "cloud", "show", CLOUD, "--json")
    assert VC["password"] not in json.dumps(shown)


def test_bad_credentials_are_reported_then_fixed_by_a_second_add(procs):
    sim, host = start(procs)
    res = add(host, password="wrong-password")
    assert res.returncode != 0
    assert ("the vCenter manager refused the cloud: Cannot complete login"
            in res.stdout + res.stderr)
    vc = records(host, "CorvelVcenterRuntime")[CLOUD]
    assert vc["inventory_state"] == "VCENTER_DISCOVERY_BAD_CREDENTIALS"
    events = cli(host.admin_port, "events", "--json")
    ids = [e["event_id"] for e in events]
    assert "VCENTER_BAD_CREDENTIALS" in ids and "AUDIT_COMPLIANCE_EVENT" in ids
    assert "wrong-password" not in json.dumps(events)
    assert records(host, "CorvelHostRuntime") == {}

    res = add(host)
    assert res.returncode == 0, res.stderr
    wait_discovered(host, uuid_of(INV["datacenter"]["managed_object_id"]))
    assert len(records(host, "CorvelHostRuntime")) == len(INV["hosts"])
    assert "wrong-password" not in open(os.path.join(procs.tmp, "events.log"), "rb").read().decode(
        "latin-1")


def test_a_changed_datacenter_flushes_and_discovers_again(procs):
    sim, host = start(procs)
    assert add(host).returncode == 0
    dc_uuid = uuid_of(INV["datacenter"]["managed_object_id"])
    wait_discovered(host, dc_uuid)
    # A datacenter the vCenter does not have: the old inventory is flushed, the new one refused.
    res = add(host, datacenter="no-such-dc")
    assert res.returncode != 0
    assert records(host, "CorvelHostRuntime") == {}
    assert records(host, "CorvelDCRuntime") == {}
    # Back to the real datacenter: discovered again from scratch.
    assert add(host).returncode == 0
    wait_discovered(host, dc_uuid)
    assert len(records(host, "CorvelHostRuntime")) == len(INV["hosts"])


def test_address_0000_creates_nothing(procs):
    sim, host = start(procs)
    res = add(host, url="0.0.0.0")
    assert res.returncode == 0, res.stderr
    assert records(host, "CorvelVcenterRuntime") == {}
    assert sim.count("validated") == 0
