"""Judges a partition test run once the cluster has settled, from the database, the workload's
history and the hosts' logs. Each check returns a list of problems (empty: it holds):

- leadership: at most one host committed as leader under any epoch, and no two hosts claimed
  one epoch in their logs;
- fencing: no commit of a leader under an epoch older than the one current at its commit;
- writes: every acknowledged Cloud write is stored, or superseded by a write acknowledged
  after it (a register: the stored value comes from a write that no acknowledged write
  followed);
- caches: every running host's Cloud mirror equals the stored Cloud records;
- inventory: the cloud's records equal the simulator's inventory, none stored twice.
"""
import os
import re
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenarios"))

from harness import INVENTORY_TYPES, config_records  # noqa: E402
from invariants import expected_records, record_view  # noqa: E402
from pgcluster import database_mirror, host_mirror  # noqa: E402

LEADS = re.compile(r"leader lock: this host leads \(epoch (\d+)\)")


def leadership(changes, hosts):
    problems = []
    origins = defaultdict(set)
    for seq, origin, epoch, _ in changes:
        if epoch > 0:
            origins[epoch].add(origin)
    for epoch, who in sorted(origins.items()):
        if len(who) > 1:
            problems.append(f"epoch {epoch}: {len(who)} processes committed as leader: "
                            f"{sorted(who)}")
    claims = defaultdict(list)
    for h in hosts:
        for proc, line in h.lines():
            m = LEADS.search(line)
            if m:
                claims[int(m.group(1))].append(f"{h.name()} pid {proc.p.pid}")
    for epoch, who in sorted(claims.items()):
        if len(who) > 1:
            problems.append(f"epoch {epoch} claimed by {who}")
    return problems


def fencing(changes):
    return [f"change {seq} by {origin} committed under epoch {epoch} while epoch {cur} led"
            for seq, origin, epoch, cur in changes if epoch > 0 and epoch != cur]


def writes(history, stored):
    """`stored`: key -> the stored Cloud's name (keys absent: not stored)."""
    problems = []
    by_key = defaultdict(list)
    for w in history:
        by_key[w.key].append(w)
    for key, ws in sorted(by_key.items()):
        value = stored.get(key, "")
        acked = [w for w in ws if w.ok]
        # Writes that may have produced the stored value (an unacknowledged one may have landed).
        sources = [w for w in ws if w.value == value]
        if not sources:
            if value or acked:
                problems.append(f"{key}: stored {value!r}, which no write wrote")
            continue
        # One of them must not be followed by an acknowledged write that began after it ended.
        if all(any(a.invoked > w.completed for a in acked) for w in sources):
            last = max(acked, key=lambda a: a.completed)
            problems.append(f"{key}: stored {value!r}, but the acknowledged write of "
                            f"{last.value!r} (through host{last.host}) came after every write "
                            "of it: lost")
    return problems


def stored_clouds(admin_port):
    return {uuid: rec.get("name", "") for uuid, rec in config_records(admin_port, "Cloud").items()}


def caches(pg, dsn, hosts):
    want = database_mirror(pg, dsn)
    return [f"{h.name()}: mirror {host_mirror(h.proc)} != database {want}"
            for h in hosts if h.alive() and host_mirror(h.proc) != want]


def inventory(admin_port, inv, cloud, sql):
    """The records of `cloud` against the simulator's inventory `inv`, as the scenario runner
    compares them (names, states, references both ways); the vCenter record's discovery-time
    counts are not compared, as live changes do not update them."""
    problems = []
    want = expected_records(inv, cloud)
    for rtype in INVENTORY_TYPES:
        if rtype == "CorvelVcenterRuntime":
            continue
        got = {u: record_view(rtype, r)
               for u, r in config_records(admin_port, rtype, cloud).items()}
        for u in sorted(set(want[rtype]) ^ set(got)):
            problems.append(f"{rtype} {u}: " + ("missing" if u in want[rtype] else "not in the "
                                                                                  "inventory"))
        for u in sorted(set(got) & set(want[rtype])):
            if got[u] != want[rtype][u]:
                problems.append(f"{rtype} {u}: {got[u]} != {want[rtype][u]}")
    vc = config_records(admin_port, "CorvelVcenterRuntime").get(cloud, {})
    if vc.get("inventory_state") != "VCENTER_DISCOVERY_COMPLETE":
        problems.append(f"{cloud}: discovery state {vc.get('inventory_state')}")
    twice = sql("SELECT tbl || ' ' || mor || ' x' || count(*) FROM kyv_objects WHERE mor IS NOT"
                " NULL GROUP BY tbl, mor HAVING count(*) > 1")
    if twice:
        problems.append(f"records stored twice: {twice.splitlines()[:10]}")
    return problems
