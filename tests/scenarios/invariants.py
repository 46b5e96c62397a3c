"""The invariants a scenario is judged by, each a function that returns the violations it finds
(a violation: the invariant's name and what was seen).

After the system has settled:
- every configured cloud is in the state its configuration dictates (model.expected_states);
- a discovered cloud's records are exactly its datacenter's inventory: the datacenter, clusters,
  hosts, port groups and VMs by uuid and name, and every reference both ways (cluster <-> host,
  host <-> VM, host <-> port group, VM <-> port group through its vNICs, the datacenter's lists,
  the vCenter record's datacenter), with the port groups' subnets counted from the VMs' addresses;
- a cloud whose datacenter does not exist keeps no inventory record;
- no record of a deleted (or never added) cloud, and no object or reference held twice;
- the discovery throttle at rest: no slot in use, no cloud discovering or waiting.

While the scenario runs (hearthd's status, sampled):
- never more than three slots in use, nor a peak above three; the slot count matches the
  clouds that hold one; no cloud both holds a slot and waits for one;
- no cloud waiting for a slot while one is free, twice in a row.

And: hearthd never ended unless killed or restarted for a credential change; its SQLite file
passes SQLite's integrity check and holds no key of a deleted cloud.
"""
import ipaddress
import sqlite3
from collections import Counter

from model import DISCOVERED, NO_DATACENTER

MAX_SLOTS = 3

# Discovery states that the connector leaves by itself (a running discovery, a retry every 20 s).
RETRIED_STATES = ("VCENTER_DISCOVERY_RETRIEVING_DC", "VCENTER_DISCOVERY_WAITING_DC",
                  "VCENTER_DISCOVERY_RETRIEVING_NW", "VCENTER_DISCOVERY_ONGOING",
                  "VCENTER_DISCOVERY_RESYNCING", "VCENTER_DISCOVERY_DELETING_VCENTER",
                  "VCENTER_DISCOVERY_FAILURE", "VCENTER_DISCOVERY_MAKING_SE_OVA",
                  "VCENTER_DISCOVERY_RESYNC_FAILED")

INVENTORY_TYPES = ("CorvelDCRuntime", "CorvelClusterRuntime", "CorvelHostRuntime",
                   "CorvelNWRuntime", "CorvelVMRuntime")
ALL_TYPES = ("Cloud", "CorvelVcenterRuntime", "CloudConnectorStatus", "CorvelSEVMRuntime") + \
    INVENTORY_TYPES
# Reference lists of each record type (each must hold an entry once).
REFERENCE_LISTS = ("datacenter_uuids", "cluster_uuids", "host_uuids", "nw_uuids", "vm_uuids",
                   "sevm_uuids", "network_uuids")
# Shown per violation at most.
MAX_DETAILS = 12


class Violation:
    def __init__(self, invariant, details):
        self.invariant = invariant
        self.details = details

    def __repr__(self):
        return f"{self.invariant}: {self.details}"

    def __eq__(self, other):
        return repr(self) == repr(other)


# -- expected records -----------------------------------------------------------------------


def _subnet(ip):
    net = ipaddress.ip_network(f"{ip['prefix']['ip_addr']['addr']}/{ip['prefix']['mask']}",
                               strict=False)
    return str(net.network_address), net.prefixlen


def record_view(rtype, rec):
    """What is compared of a stored record: names, power state and every reference (sorted
    lists, so that an entry held twice shows)."""
    refs = lambda f: sorted(rec.get(f, []))  # noqa: E731
    if rtype == "CorvelDCRuntime":
        return {"name": rec.get("name"), **{f: refs(f) for f in (
            "cluster_uuids", "host_uuids", "nw_uuids", "vm_uuids")}}
    if rtype == "CorvelClusterRuntime":
        return {"name": rec.get("name"), "host_uuids": refs("host_uuids")}
    if rtype == "CorvelHostRuntime":
        return {"name": rec.get("name"), "cluster_uuid": rec.get("cluster_uuid"),
                "network_uuids": refs("network_uuids"), "vm_uuids": refs("vm_uuids")}
    if rtype == "CorvelNWRuntime":
        subnets = sorted([s["prefix"]["ip_addr"]["addr"], s["prefix"]["mask"], s.get("ref_count", 0)]
                         for s in rec.get("ip_subnet", []))
        return {"name": rec.get("name"), "host_uuids": refs("host_uuids"),
                "vm_uuids": refs("vm_uuids"), "subnets": subnets}
    if rtype == "CorvelVMRuntime":
        return {"name": rec.get("name"), "host": rec.get("host"),
                "powerstate": rec.get("powerstate"),
                "nics": sorted([n["mac_addr"], n.get("network_uuid", "")]
                               for n in rec.get("guest_nic", []))}
    raise ValueError(rtype)


def expected_records(inv, cloud):
    """The record_view of every record that the discovery of inventory `inv` (as its file holds
    it) stores for `cloud`: type -> uuid -> view."""
    uid = lambda mor: f"{mor}-{cloud}"  # noqa: E731
    uids = lambda objs: sorted(uid(o["managed_object_id"]) for o in objs)  # noqa: E731
    hosts, clusters, pgs, vms = inv["hosts"], inv["clusters"], inv["port_groups"], inv["vms"]
    subnets = Counter()
    for vm in vms:
        for nic in vm.get("guest_nic", []):
            for ip in nic.get("guest_ip", []):
                subnets[(nic["network_uuid"],) + _subnet(ip)] += 1
    on_pg = lambda pg: [v for v in vms if any(  # noqa: E731
        n.get("network_uuid") == pg for n in v.get("guest_nic", []))]
    return {
        "CorvelDCRuntime": {uid(inv["datacenter"]["managed_object_id"]): {
            "name": inv["datacenter"]["name"], "cluster_uuids": uids(clusters),
            "host_uuids": uids(hosts), "nw_uuids": uids(pgs), "vm_uuids": uids(vms)}},
        "CorvelClusterRuntime": {uid(c["managed_object_id"]): {
            "name": c["name"],
            "host_uuids": uids(h for h in hosts if h.get("cluster_uuid") == c["managed_object_id"])}
            for c in clusters},
        "CorvelHostRuntime": {uid(h["managed_object_id"]): {
            "name": h["name"],
            "cluster_uuid": uid(h["cluster_uuid"]) if h.get("cluster_uuid") else None,
            "network_uuids": sorted(uid(n) for n in h.get("network_uuids", [])),
            "vm_uuids": uids(v for v in vms if v["host"] == h["managed_object_id"])}
            for h in hosts},
        "CorvelNWRuntime": {uid(p["managed_object_id"]): {
            "name": p["name"],
            "host_uuids": uids(h for h in hosts if p["managed_object_id"] in h.get("network_uuids", [])),
            "vm_uuids": uids(on_pg(p["managed_object_id"])),
            "subnets": sorted([addr, mask, n] for (pg, addr, mask), n in subnets.items()
                              if pg == p["managed_object_id"])}
            for p in pgs},
        "CorvelVMRuntime": {uid(v["managed_object_id"]): {
            "name": v["name"], "host": uid(v["host"]), "powerstate": v.get("powerstate", "poweredOn"),
            "nics": sorted([n["mac_addr"], uid(n["network_uuid"]) if n.get("network_uuid") else ""]
                           for n in v.get("guest_nic", []))}
            for v in vms},
    }


# -- helpers --------------------------------------------------------------------------------


def belongs(uuid, rec, cloud):
    return uuid == cloud or uuid.endswith("-" + cloud) or rec.get("cloud_uuid") == cloud


def _of_cloud(snapshot, rtype, cloud):
    return {u: r for u, r in snapshot[rtype].items() if belongs(u, r, cloud)}


def _field_diff(got, want):
    """The fields of two views that differ, lists shown as what is missing and what is extra."""
    out = []
    for key in want:
        g, w = got.get(key), want[key]
        if g == w:
            continue
        if isinstance(w, list) and isinstance(g, list):
            gc, wc = Counter(map(str, g)), Counter(map(str, w))
            out.append(f"{key}: missing {sorted((wc - gc).elements())} extra {sorted((gc - wc).elements())}")
        else:
            out.append(f"{key}: stored {g!r} expected {w!r}")
    return "; ".join(out)


def _clip(lines):
    more = len(lines) - MAX_DETAILS
    return "\n    ".join(lines[:MAX_DETAILS] + ([f"... and {more} more"] if more > 0 else []))


# -- after the system settled ---------------------------------------------------------------


def check_cloud_states(model, snapshot):
    bad = []
    for uuid, cloud in sorted(model.configured().items()):
        want = model.expected_states(cloud)
        vc = snapshot["CorvelVcenterRuntime"].get(uuid)
        state = vc.get("inventory_state", "VCENTER_DISCOVERY_BAD_CREDENTIALS") if vc else None
        if state not in want:
            cfg = cloud.config
            bad.append(f"{uuid} ({model.outcome(cloud)}: {cfg.url} {cfg.datacenter} "
                       f"mgmt {cfg.mgmt_network}): state {state} expected {' or '.join(want)}"
                       + (f", progress {vc.get('inventory_progress', '').strip()!r}" if vc else
                          ", no vCenter record"))
    return [Violation("cloud state", _clip(bad))] if bad else []


def check_cloud_records(model, snapshot):
    """Records of discovered clouds equal their inventory; clouds whose datacenter does not
    exist keep none."""
    found = []
    for uuid, cloud in sorted(model.configured().items()):
        outcome = model.outcome(cloud)
        if outcome == NO_DATACENTER:
            left = [f"{t} {u}" for t in INVENTORY_TYPES for u in _of_cloud(snapshot, t, uuid)]
            if left:
                found.append(Violation("records of a cloud without datacenter",
                                       f"{uuid}: " + _clip(left)))
        if outcome != DISCOVERED:
            continue
        inv = model.datacenter(cloud.config.url, cloud.config.datacenter)
        want = expected_records(inv, uuid)
        diffs = []
        for rtype in INVENTORY_TYPES:
            got = {u: record_view(rtype, r) for u, r in _of_cloud(snapshot, rtype, uuid).items()}
            for u in sorted(set(want[rtype]) - set(got)):
                diffs.append(f"{rtype} {u} ({want[rtype][u].get('name')}): missing")
            for u in sorted(set(got) - set(want[rtype])):
                diffs.append(f"{rtype} {u} ({got[u].get('name')}): not in the inventory")
            for u in sorted(set(got) & set(want[rtype])):
                d = _field_diff(got[u], want[rtype][u])
                if d:
                    diffs.append(f"{rtype} {u}: {d}")
        vc = snapshot["CorvelVcenterRuntime"].get(uuid, {})
        dc = next(iter(want["CorvelDCRuntime"]))
        if sorted(vc.get("datacenter_uuids", [])) != [dc]:
            diffs.append(f"CorvelVcenterRuntime {uuid}: datacenter_uuids "
                         f"{vc.get('datacenter_uuids', [])} expected [{dc!r}]")
        if diffs:
            found.append(Violation("records equal the inventory",
                                   f"{uuid} ({cloud.config.url} {cloud.config.datacenter}):\n    "
                                   + _clip(diffs)))
    return found


def check_no_stray_records(model, snapshot):
    """Nothing of a deleted or never added cloud is stored."""
    gone = [u for u, c in sorted(model.clouds.items()) if c.config is None]
    left = [f"{t} {u}" for cloud in gone for t in ALL_TYPES
            for u in _of_cloud(snapshot, t, cloud)]
    return [Violation("no record of a deleted cloud", _clip(left))] if left else []


def check_no_duplicates(snapshot):
    """No two records of one cloud for one managed object, no reference held twice."""
    bad = []
    for rtype in INVENTORY_TYPES:
        keys = Counter((r.get("cloud_uuid"), r.get("managed_object_id"))
                       for r in snapshot[rtype].values() if r.get("managed_object_id"))
        bad += [f"{rtype}: {n} records of {cloud} for {mor}" for (cloud, mor), n in keys.items() if n > 1]
    for rtype in ALL_TYPES:
        for uuid, rec in snapshot[rtype].items():
            for f in REFERENCE_LISTS:
                twice = [v for v, n in Counter(rec.get(f, [])).items() if n > 1]
                if twice:
                    bad.append(f"{rtype} {uuid}: {f} holds {twice} twice")
    return [Violation("no duplicates", _clip(bad))] if bad else []


def check_throttle_at_rest(status):
    slots = status.get("discovery_slots_in_use", 0)
    discovering = status.get("clouds_discovering", [])
    waiting = status.get("clouds_waiting_for_slot", [])
    if slots or discovering or waiting:
        return [Violation("throttle back to 0",
                          f"slots in use {slots}, discovering {discovering}, waiting {waiting}")]
    return []


def check_settled(model, snapshot, status):
    """Every invariant judged on the settled system."""
    return (check_cloud_states(model, snapshot) + check_cloud_records(model, snapshot)
            + check_no_stray_records(model, snapshot) + check_no_duplicates(snapshot)
            + check_throttle_at_rest(status))


# -- while it ran ---------------------------------------------------------------------------


def check_status_samples(samples, started=0.0):
    """The throttle as sampled from hearthd's status: (time, generation, status) in order;
    times are shown from `started`."""
    bad = []
    previous = {}
    for t, generation, s in samples:
        t -= started
        slots = s.get("discovery_slots_in_use", 0)
        peak = s.get("discovery_slots_peak", 0)
        discovering = s.get("clouds_discovering", [])
        waiting = s.get("clouds_waiting_for_slot", [])
        where = f"hearthd #{generation} at {t:.1f}s"
        if not 0 <= slots <= MAX_SLOTS or peak > MAX_SLOTS:
            bad.append(f"{where}: {slots} slots in use, peak {peak}")
        if slots != len(discovering) or len(set(discovering)) != len(discovering):
            bad.append(f"{where}: {slots} slots in use but discovering {discovering}")
        if set(discovering) & set(waiting):
            bad.append(f"{where}: {sorted(set(discovering) & set(waiting))} both discover and wait")
        if waiting and slots < MAX_SLOTS:
            before = previous.get(generation)
            if before and set(waiting) & set(before):
                bad.append(f"{where}: {sorted(set(waiting) & set(before))} waiting for a slot "
                           f"while {MAX_SLOTS - slots} of {MAX_SLOTS} slots are free "
                           "(also at the sample before)")
            previous[generation] = waiting
        else:
            previous[generation] = None
    return [Violation("discovery throttle", _clip(bad))] if bad else []


def check_exits(exits):
    """exits: (generation, status, why) with why None when nothing explains the end."""
    bad = [f"hearthd #{g} ended with status {s}" for g, s, why in exits if why is None]
    bad += [f"hearthd #{g}: {why}" for g, s, why in exits if why and why.startswith("no restart")]
    return [Violation("hearthd ends only when made to", _clip(bad))] if bad else []


def check_datastore_file(path, gone_clouds):
    """hearthd's SQLite file (hearthd stopped): intact, no key of a deleted cloud."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        found = []
        check = con.execute("PRAGMA integrity_check").fetchall()
        if check != [("ok",)]:
            found.append(Violation("datastore file intact", str(check[:MAX_DETAILS])))
        keys = con.execute("SELECT tbl, key FROM objects").fetchall()
    finally:
        con.close()
    left = [f"{tbl} {key}" for tbl, key in keys for c in gone_clouds
            if key == c or key.endswith("-" + c)]
    if left:
        found.append(Violation("no record of a deleted cloud in the file", _clip(left)))
    return found
