"""Resource changes and connection reports from the simulator, and the reload of every stored
cloud when hearthd or the simulator starts again."""
import json
import signal
import shutil

from harness import cli, reserve_port
from test_vm_discovery import (CLOUD, INV, INVENTORY, VC, add_and_complete, record, records, start,
                               uuid_of, wait_until)

COMPLETE = "VCENTER_DISCOVERY_COMPLETE"
# Every record type a cloud's discovery writes.
TYPES = ("CorvelVcenterRuntime", "CorvelDCRuntime", "CorvelClusterRuntime", "CorvelHostRuntime",
         "CorvelNWRuntime", "CorvelVMRuntime", "CorvelSEVMRuntime", "CloudConnectorStatus")


def reload_inventory(sim, path, change):
    """Rewrites the simulator's inventory file with `change` applied and has it read again."""
    inv = json.loads(path.read_text())
    change(inv)
    path.write_text(json.dumps(inv))
    sim.p.send_signal(signal.SIGUSR1)


def event_ids(host):
    return [e["event_id"] for e in cli(host.admin_port, "events", "--json")]


def state_of(host, cloud=CLOUD):
    return (record(host, "CorvelVcenterRuntime", cloud) or {}).get("inventory_state")


def snapshot(host):
    """Every stored record of the discovered types, by type and uuid."""
    return {t: records(host, t) for t in TYPES}


def test_removed_host_cluster_and_port_group_leave_with_their_references(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    shutil.copy(INVENTORY, inventory)
    sim, host = start(procs, str(inventory))
    add_and_complete(host)
    gone_hosts = {"host-12", "host-13"}

    def remove(inv):
        # Cluster domain-c8 goes with its two hosts and their VMs; port group dvportgroup-23
        # goes from the datacenter, from every host and from vm-105's only vNIC.
        inv["clusters"] = [c for c in inv["clusters"] if c["managed_object_id"] != "domain-c8"]
        inv["hosts"] = [h for h in inv["hosts"] if h["managed_object_id"] not in gone_hosts]
        inv["vms"] = [v for v in inv["vms"] if v["host"] not in gone_hosts]
        inv["port_groups"] = [p for p in inv["port_groups"]
                              if p["managed_object_id"] != "dvportgroup-23"]
        for h in inv["hosts"]:
            h["network_uuids"] = [n for n in h["network_uuids"] if n != "dvportgroup-23"]
        for v in inv["vms"]:
            v["guest_nic"] = [n for n in v.get("guest_nic", [])
                              if n.get("network_uuid") != "dvportgroup-23"]

    reload_inventory(sim, inventory, remove)
    gone = {uuid_of(m) for m in gone_hosts | {"domain-c8", "dvportgroup-23"}}
    wait_until("the removals", lambda: not gone & {
        u for t in ("CorvelHostRuntime", "CorvelClusterRuntime", "CorvelNWRuntime")
        for u in records(host, t)})
    # No stored record names a removed object any more.
    for rtype, recs in snapshot(host).items():
        for uuid, rec in recs.items():
            text = json.dumps(rec)
            assert not [g for g in gone if g in text], (rtype, uuid)
    dc = record(host, "CorvelDCRuntime", uuid_of(INV["datacenter"]["managed_object_id"]))
    assert set(dc["host_uuids"]) == {uuid_of("host-10"), uuid_of("host-11")}
    assert set(dc["cluster_uuids"]) == {uuid_of("domain-c7")}
    assert record(host, "CorvelClusterRuntime", uuid_of("domain-c7"))["host_uuids"] == [
        uuid_of("host-10"), uuid_of("host-11")]
    assert state_of(host) == COMPLETE


def test_connection_reports_set_the_record_and_raise_the_connectivity_events(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    shutil.copy(INVENTORY, inventory)
    sim, host = start(procs, str(inventory))
    add_and_complete(host)

    reload_inventory(sim, inventory, lambda inv: inv["vcenter"].update(connected=False))
    wait_until("the disconnection", lambda: "VCENTER_CONNECTIVITY_FAIL" in event_ids(host))
    vc = record(host, "CorvelVcenterRuntime", CLOUD)
    assert not vc.get("vcenter_connected", False)
    assert vc["inventory_state"] == "VCENTER_DISCOVERY_FAILURE"

    reload_inventory(sim, inventory, lambda inv: inv["vcenter"].update(connected=True))
    wait_until("the connection", lambda: "VCENTER_CONNECTIVITY_SUCCESS" in event_ids(host))
    vc = record(host, "CorvelVcenterRuntime", CLOUD)
    assert vc["vcenter_connected"] is True
    assert vc["inventory_state"] == COMPLETE
    assert event_ids(host).count("VCENTER_CONNECTIVITY_FAIL") == 1


def add_second_cloud(host, cloud):
    res = cli(host.admin_port, "cloud", "add", cloud, f"--uuid={cloud}", f"--url={VC['url']}",
              f"--user={VC['username']}", f"--password={VC['password']}",
              f"--datacenter={INV['datacenter']['name']}",
              f"--mgmt_network=network-11-{cloud}", check=False)
    assert res.returncode == 0, res.stderr
    wait_until(f"discovery of {cloud}", lambda: state_of(host, cloud) == COMPLETE)


def without_volatile(snap):
    """The records with the fields that a resynchronisation rewrites by nature left out."""
    out = {}
    for rtype, recs in snap.items():
        out[rtype] = {u: {k: v for k, v in r.items() if k not in ("disc_start_time",)}
                      for u, r in recs.items()}
    return out


def assert_no_duplicate_reference(snap):
    for rtype, recs in snap.items():
        for uuid, rec in recs.items():
            for field, value in rec.items():
                if isinstance(value, list) and value and isinstance(value[0], str):
                    assert len(value) == len(set(value)), (rtype, uuid, field)


def test_hearthd_killed_and_started_again_rebuilds_every_cloud(procs, tmp_path):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    args = ("--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    db = f"sqlite:{tmp_path}/hearthd.db"
    host = procs.hearthd(sim.port, *args, datastore=db)
    host.wait_for(r"Tcp Connection Success Callback")
    add_and_complete(host)
    add_second_cloud(host, "cloud-two")
    clouds = (CLOUD, "cloud-two")
    before = snapshot(host)
    assert set(before["CorvelVcenterRuntime"]) == set(clouds)
    assert set(before["CloudConnectorStatus"]) == set(clouds)
    for rtype, key in (("CorvelHostRuntime", "hosts"), ("CorvelClusterRuntime", "clusters"),
                       ("CorvelNWRuntime", "port_groups"), ("CorvelVMRuntime", "vms")):
        assert len(before[rtype]) == len(clouds) * len(INV[key]), rtype
    validated = sim.count(r"cloud \S+ validated")
    resyncs = sim.count(r"VM monitor started for cloud")

    host.stop(signal.SIGKILL)
    host = procs.hearthd(sim.port, *args, datastore=db)
    host.wait_for(r"Tcp Connection Success Callback")
    # Every cloud is validated again, rediscovered and resynchronised to completion.
    sim.wait_for_count(r"cloud \S+ validated", validated + len(clouds), timeout=60)
    sim.wait_for_count(r"VM monitor started for cloud", resyncs + len(clouds), timeout=60)
    wait_until("both clouds complete", lambda: all(state_of(host, c) == COMPLETE for c in clouds),
               timeout=60)
    after = snapshot(host)
    assert_no_duplicate_reference(after)
    assert without_volatile(after) == without_volatile(before)


def test_the_simulator_restarted_resynchronises_every_cloud(procs):
    sim, host = start(procs)
    add_and_complete(host)
    notif = sim.args[[a.startswith("--notify_port") for a in sim.args].index(True)]
    assert sim.stop() == 0
    sim2 = procs.vcmgr_sim(f"--inventory={INVENTORY}", notif, port=sim.port)
    host.wait_for_count(r"Tcp Connection Success Callback", 2)
    sim2.wait_for(rf"cloud {CLOUD} validated", timeout=60)
    sim2.wait_for(rf"resource monitor started for cloud {CLOUD}", timeout=60)
    sim2.wait_for(rf"VM monitor started for cloud {CLOUD}", timeout=60)
    wait_until("the resynchronisation", lambda: state_of(host) == COMPLETE, timeout=60)
    assert len(records(host, "CorvelHostRuntime")) == len(INV["hosts"])
    assert len(records(host, "CorvelVMRuntime")) == len(INV["vms"])
