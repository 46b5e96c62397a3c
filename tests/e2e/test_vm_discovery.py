"""A cloud discovered to completion against the simulator: its VMs, SE images and VM changes."""
import json
import os
import shutil
import signal
import time

from harness import REPO, cli, reserve_port

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
CLOUD = "cloud-lab"
IMAGE = {"uuid": "image-se-1", "name": "se-22.1.3",
         "se_info": {"build": {"version": "22.1.3", "tag": "22.1.3-9001"},
                     "path": "/opt/kyv/images/22.1.3/se.pkg"}}


def uuid_of(mor):
    return f"{mor}-{CLOUD}"


def start(procs, inventory=INVENTORY, *sim_args):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={inventory}", f"--notify_port={notif}", *sim_args)
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    return sim, host


def records(host, rtype):
    return {r["uuid"]: r for r in cli(host.admin_port, "config", "list", rtype, "--json")}


def record(host, rtype, uuid):
    """The stored record, or None."""
    res = cli(host.admin_port, "config", "get", rtype, uuid, "--json", check=False)
    return res if isinstance(res, dict) else None


def wait_until(what, pred, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def add_and_complete(host):
    res = cli(host.admin_port, "cloud", "add", "lab", f"--uuid={CLOUD}", f"--url={VC['url']}",
              f"--user={VC['username']}", f"--password={VC['password']}",
              f"--datacenter={INV['datacenter']['name']}",
              f"--mgmt_network={uuid_of('network-11')}", check=False)
    assert res.returncode == 0, res.stderr
    wait_until("discovery to complete", lambda: (record(host, "CorvelVcenterRuntime", CLOUD) or {})
               .get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE")


def test_discovery_completes_with_the_simulators_vms_and_se_images(procs):
    sim, host = start(procs)
    cli(host.admin_port, "config", "put", "Image", json.dumps(IMAGE))
    add_and_complete(host)

    vms = records(host, "CorvelVMRuntime")
    assert set(vms) == {uuid_of(v["managed_object_id"]) for v in INV["vms"]}
    hosts = records(host, "CorvelHostRuntime")
    dc = record(host, "CorvelDCRuntime", uuid_of(INV["datacenter"]["managed_object_id"]))
    for want in INV["vms"]:
        got = vms[uuid_of(want["managed_object_id"])]
        for field in ("name", "managed_object_id", "powerstate", "connection_state", "num_cpu",
                      "memory"):
            # The command line prints 64-bit numbers as numbers; the inventory file as text.
            assert str(got.get(field)) == str(want.get(field)), (got["uuid"], field)
        assert got["host"] == uuid_of(want["host"])
        assert got["cloud_uuid"] == CLOUD and got["vcenter_datacenter_uuid"] == dc["uuid"]
        nics = {n["mac_addr"]: n for n in got.get("guest_nic", [])}
        for nic in want.get("guest_nic", []):
            stored = nics[nic["mac_addr"]]
            assert stored["network_uuid"] == uuid_of(nic["network_uuid"])
            assert ([ip["prefix"]["ip_addr"]["addr"] for ip in stored.get("guest_ip", [])] ==
                    [ip["prefix"]["ip_addr"]["addr"] for ip in nic.get("guest_ip", [])])
        # References both ways.
        assert got["uuid"] in hosts[got["host"]].get("vm_uuids", [])
        assert got["uuid"] in dc.get("vm_uuids", [])

    # Port-group subnets learned from the vNICs.
    pgs = records(host, "CorvelNWRuntime")
    for want in INV["vms"]:
        for nic in want.get("guest_nic", []):
            for ip in nic.get("guest_ip", []):
                a, mask = ip["prefix"]["ip_addr"]["addr"], ip["prefix"]["mask"]
                net = ".".join(a.split(".")[:3]) + ".0" if mask == 24 else None
                subnets = {(s["prefix"]["ip_addr"]["addr"], s["prefix"]["mask"])
                           for s in pgs[uuid_of(nic["network_uuid"])].get("ip_subnet", [])}
                if net:
                    assert (net, 24) in subnets, (nic["network_uuid"], subnets)

    status = record(host, "CloudConnectorStatus", CLOUD)
    assert status["state"] == "CC_STATE_PLACEMENT_READY"
    wait_until("the SE image", lambda: any(
        s.get("state") == "IMG_GEN_COMPLETE" and s["version"] == "22.1.3-9001"
        for s in (record(host, "CloudConnectorStatus", CLOUD) or {}).get("se_image_state", [])))
    sim.wait_for(r"SE OVA for version 22.1.3-9001 made from /opt/kyv/images/22.1.3/se.pkg")

    events = cli(host.admin_port, "events", "--json")
    assert "VINFRA_DISC_COMPLETE" in [e["event_id"] for e in events]
    with open(os.path.join(procs.tmp, "events.log"), "rb") as f:
        assert VC["password"].encode() not in f.read()


def test_vm_changes_in_the_inventory_file_reach_the_datastore(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    shutil.copy(INVENTORY, inventory)
    sim, host = start(procs, str(inventory))
    add_and_complete(host)

    changed = json.loads(inventory.read_text())
    by_mor = {v["managed_object_id"]: v for v in changed["vms"]}
    by_mor["vm-101"]["powerstate"] = "poweredOff"
    by_mor["vm-102"]["name"] = "web-02-renamed"
    changed["vms"] = [v for v in changed["vms"] if v["managed_object_id"] != "vm-103"]
    inventory.write_text(json.dumps(changed))
    sim.p.send_signal(signal.SIGUSR1)

    wait_until("the VM removal", lambda: record(host, "CorvelVMRuntime", uuid_of("vm-103")) is None)
    wait_until("the power change", lambda: (record(host, "CorvelVMRuntime", uuid_of("vm-101")) or {})
               .get("powerstate") == "poweredOff")
    wait_until("the rename", lambda: (record(host, "CorvelVMRuntime", uuid_of("vm-102")) or {})
               .get("name") == "web-02-renamed")
    dc = record(host, "CorvelDCRuntime", uuid_of(INV["datacenter"]["managed_object_id"]))
    assert uuid_of("vm-103") not in dc.get("vm_uuids", [])
    hosts = records(host, "CorvelHostRuntime")
    assert all(uuid_of("vm-103") not in h.get("vm_uuids", []) for h in hosts.values())


def test_a_resync_error_removes_no_stale_vm(procs, tmp_path):
    sim, host = start(procs)
    add_and_complete(host)
    # vCenter forgets vm-103 while the link is down, and its next resynchronisation reports an
    # error: the stored vm-103 must survive it.
    inventory = tmp_path / "inventory.json"
    changed = dict(INV)
    changed["vms"] = [v for v in INV["vms"] if v["managed_object_id"] != "vm-103"]
    inventory.write_text(json.dumps(changed))
    notif = sim.args[[a.startswith("--notify_port") for a in sim.args].index(True)]
    assert sim.stop() == 0
    sim2 = procs.vcmgr_sim(f"--inventory={inventory}", notif, "--fault=RESYNC_ERROR:1",
                           port=sim.port)
    # The link comes back, the cloud is resynchronised (its VM monitor started again) and
    # completes once more.
    sim2.wait_for(rf"VM monitor started for cloud {CLOUD}", timeout=60)
    wait_until("the resynchronisation", lambda: (record(host, "CorvelVcenterRuntime", CLOUD) or {})
               .get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE")
    assert record(host, "CorvelVMRuntime", uuid_of("vm-103")) is not None
    assert len(records(host, "CorvelVMRuntime")) == len(INV["vms"])
