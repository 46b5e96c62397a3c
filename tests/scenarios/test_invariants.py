"""The invariants judge a faulty system as faulty: a datastore that mirrors the inventory passes,
and each kind of fault the connector could make is named."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import invariants  # noqa: E402
from inventories import build_datacenter  # noqa: E402
from model import COMPLETE, Cloud, CloudConfig, Model  # noqa: E402

CLOUD = "cloud-c01"
ACCOUNT = {"url": "vc1.lab.local", "username": "admin", "password": "pw"}


def world():
    dc = build_datacenter(random.Random(5), "vc1-dc1", 0, ACCOUNT, "dc-1-1")
    model = Model({ACCOUNT["url"]: ACCOUNT}, {dc.key: dc.snapshot()})
    model.clouds[CLOUD] = Cloud("c01", CLOUD, CloudConfig(
        ACCOUNT["url"], "admin", "pw", "dc-1-1", f"{dc.mgmt_mor}-{CLOUD}"), ever_added=True)
    model.clouds["cloud-c02"] = Cloud("c02", "cloud-c02", ever_added=True)  # deleted
    return model, dc.snapshot()


def mirror(inv):
    """The records a faultless connector stores for CLOUD: the expected views as records."""
    want = invariants.expected_records(inv, CLOUD)
    snap = {t: {} for t in invariants.ALL_TYPES}
    for rtype, recs in want.items():
        for uuid, view in recs.items():
            rec = {"uuid": uuid, "cloud_uuid": CLOUD, "managed_object_id": uuid[:-len(CLOUD) - 1]}
            rec.update({k: v for k, v in view.items() if k not in ("subnets", "nics")})
            if "subnets" in view:
                rec["ip_subnet"] = [{"prefix": {"ip_addr": {"addr": a}, "mask": m}, "ref_count": n}
                                    for a, m, n in view["subnets"]]
            if "nics" in view:
                rec["guest_nic"] = [{"mac_addr": mac, "network_uuid": pg} for mac, pg in view["nics"]]
            snap[rtype][uuid] = rec
    dc = next(iter(want["CorvelDCRuntime"]))
    snap["CorvelVcenterRuntime"][CLOUD] = {"uuid": CLOUD, "cloud_uuid": CLOUD,
                                           "inventory_state": COMPLETE, "datacenter_uuids": [dc]}
    return snap


IDLE = {"discovery_slots_in_use": 0}


def names(violations):
    return [v.invariant for v in violations]


def test_a_mirror_of_the_inventory_passes_and_each_fault_is_named():
    model, inv = world()
    assert invariants.check_settled(model, mirror(inv), IDLE) == []

    def fault(change):
        snap = mirror(inv)
        change(snap)
        return invariants.check_settled(model, snap, IDLE)

    pgs = lambda s: s["CorvelNWRuntime"]  # noqa: E731
    busy_pg = next(u for u, r in mirror(inv)["CorvelNWRuntime"].items() if r["vm_uuids"])
    a_vm = next(iter(mirror(inv)["CorvelVMRuntime"]))
    a_host = next(u for u, r in mirror(inv)["CorvelHostRuntime"].items() if r["vm_uuids"])
    cases = {
        "a port group lists no VM": (
            lambda s: pgs(s)[busy_pg].update(vm_uuids=[]), "records equal the inventory"),
        "a VM stays on its old host": (
            lambda s: s["CorvelHostRuntime"][a_host]["vm_uuids"].append(a_vm + "x"),
            "records equal the inventory"),
        "a VM is missing": (lambda s: s["CorvelVMRuntime"].pop(a_vm), "records equal the inventory"),
        "a subnet counted once too often": (
            lambda s: pgs(s)[busy_pg]["ip_subnet"][0].update(
                ref_count=pgs(s)[busy_pg]["ip_subnet"][0]["ref_count"] + 1),
            "records equal the inventory"),
        "a reference held twice": (
            lambda s: s["CorvelHostRuntime"][a_host]["vm_uuids"].append(
                s["CorvelHostRuntime"][a_host]["vm_uuids"][0]), "no duplicates"),
        "a record of the deleted cloud": (
            lambda s: s["CloudConnectorStatus"].update({"cloud-c02": {"uuid": "cloud-c02"}}),
            "no record of a deleted cloud"),
        "discovery never completed": (
            lambda s: s["CorvelVcenterRuntime"][CLOUD].update(
                inventory_state="VCENTER_DISCOVERY_RESYNCING"), "cloud state"),
    }
    for what, (change, invariant) in cases.items():
        assert invariant in names(fault(change)), what
    assert names(invariants.check_settled(model, mirror(inv), {"discovery_slots_in_use": 1})) == \
        ["throttle back to 0"]


def test_the_sampled_throttle():
    def sample(t, slots, discovering=(), waiting=()):
        return (t, 1, {"discovery_slots_in_use": slots, "discovery_slots_peak": max(slots, 1),
                       "clouds_discovering": list(discovering),
                       "clouds_waiting_for_slot": list(waiting)})

    ok = [sample(0, 1, ["a"]), sample(1, 3, "abc", ["d"]), sample(2, 2, "ab", ["d"]),
          sample(3, 3, "abd")]
    assert invariants.check_status_samples(ok) == []  # a wait with a free slot, seen once
    cases = {
        "four slots": [sample(0, 4, "abcd")],
        "a count without its clouds": [sample(0, 2, ["a"])],
        "discovering and waiting": [sample(0, 1, ["a"], ["a"])],
        "waiting while a slot is free, twice": [sample(0, 1, ["a"], ["b"]), sample(1, 1, ["a"], ["b"])],
    }
    for what, samples in cases.items():
        assert names(invariants.check_status_samples(samples)) == ["discovery throttle"], what
