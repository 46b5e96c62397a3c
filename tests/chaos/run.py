#!/usr/bin/python3
"""The partition test: a cluster of hearthd on one PostgreSQL server under a seeded schedule of
faults and a real workload, judged once it has settled.

  run.py [--seed N] [--duration S] [--hosts N] [--kinds a,b,...] [--lasting KIND=LO:HI]
         [--no-fencing] [--keep]

Prints the seed first (a failing run is repeated with the same --seed), every fault as it
starts, the failover times it measured, and the checker's findings; exits 1 when a check fails.
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "scenarios"))

import checker  # noqa: E402
from cluster import Cluster  # noqa: E402
from harness import cli, config_records  # noqa: E402
from inventories import build_datacenter  # noqa: E402
from nemesis import KINDS, Nemesis, schedule  # noqa: E402
from pgcluster import log_wall_time  # noqa: E402
from workload import Workload  # noqa: E402

CLOUD = "chaos-lab"
SETTLE_S = 150


@dataclass
class Result:
    seed: int
    problems: dict = field(default_factory=dict)     # check -> [problem]
    failovers: list = field(default_factory=list)    # (fault kind, seconds until a new leader)
    writes: tuple = (0, 0)                           # (acknowledged, not)
    faults: int = 0

    @property
    def ok(self):
        return not any(self.problems.values())


def _wait(what, check, timeout, log):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last is True:
                return
        except AssertionError as e:
            last = str(e)[:300]
        time.sleep(0.5)
    log(f"settle: {what} not reached within {timeout} s ({last})")


def _complete(cluster):
    h = cluster.wait_leader(timeout=30)
    vc = config_records(h.admin_port, "CorvelVcenterRuntime").get(CLOUD, {})
    return vc.get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE" or vc.get("inventory_state")


def _failovers(nemesis, cluster):
    """For each fault that struck the leader: seconds from the fault until another hearthd's log
    says it leads (None: the struck one kept leading, after a short pause or cut)."""
    elections = []
    for h in cluster.hosts:
        for proc, line in h.lines():
            if "leader lock: this host leads (epoch" in line:
                elections.append((log_wall_time(line), proc.p.pid))
    out = []
    ends = [d[0] for d in nemesis.done[1:]] + [float("inf")]
    for (started, fault, struck), until in zip(nemesis.done, ends):
        if fault.kind not in ("blackhole_leader", "kill_leader", "pause_leader", "blackhole_lock"):
            continue
        # Another process leads: another host, or the struck one started again.
        after = sorted(t for t, pid in elections
                       if t is not None and started < t < until and pid != struck)
        out.append((fault.kind, round(after[0] - started, 1) if after else None))
    return out


def run(seed, duration, tmp, hosts=3, fencing=True, kinds=KINDS, down_s=None, log=print):
    rng = random.Random(seed)
    account = {"url": "vc.chaos.lab", "username": "administrator@chaos.lab",
               "password": f"Pw-{rng.randrange(10 ** 6):06d}", "name": "vcenter-chaos",
               "api_version": "7.0.3"}
    inv = build_datacenter(rng, "chaos", 0, account, "chaos-dc")
    path = os.path.join(tmp, "inventory.json")
    with open(path, "w") as f:
        json.dump(inv.inv, f, indent=1)
    faults = schedule(seed, duration, kinds, down_s)
    log(f"chaos: seed {seed}, {duration} s, {hosts} hosts, fencing {'on' if fencing else 'OFF'}; "
        f"{len(faults)} faults")
    result = Result(seed, faults=len(faults))
    cluster = Cluster(tmp, path, n_hosts=hosts, fencing=fencing, log=log)
    workload = None
    try:
        cluster.start()
        leader = cluster.wait_leader()
        pw = os.path.join(tmp, "vc-password")
        with open(pw, "w") as f:
            f.write(account["password"] + "\n")
        res = cli(leader.admin_port, "cloud", "add", CLOUD, f"--uuid={CLOUD}",
                  f"--url={account['url']}", f"--user={account['username']}",
                  f"--password-file={pw}", "--datacenter=chaos-dc",
                  f"--mgmt_network={inv.mgmt_mor}-{CLOUD}", check=False)
        if res.returncode != 0:
            raise RuntimeError(f"cannot add {CLOUD}: {res.stderr}")
        _wait("first discovery", lambda: _complete(cluster), 120, log)

        workload = Workload(cluster, rng, inv, path, log)
        nemesis = Nemesis(cluster, log)
        workload.start()
        nemesis.run(faults, time.monotonic())
        # The workload stops with the schedule; then every fault is healed and the cluster
        # settles.
        time.sleep(2)
        workload.stop()
        for h in cluster.hosts:
            h.proxy.set("pass")
        log("chaos: schedule done; settling")
        _wait("one leader, discovery complete", lambda: _complete(cluster), SETTLE_S, log)
        leader = cluster.wait_leader()
        _wait("the inventory", lambda: not checker.inventory(
            leader.admin_port, inv.inv, CLOUD, cluster.sql) or "not yet", SETTLE_S, log)
        _wait("every mirror", lambda: not checker.caches(cluster.pg, cluster.dsn,
                                                         cluster.live_hosts()) or "not yet",
              60, log)
        workload.read_log()

        leader = cluster.wait_leader()
        result.problems = {
            "leadership": checker.leadership(workload.changes, cluster.hosts),
            "fencing": checker.fencing(workload.changes),
            "writes": checker.writes(workload.writes, checker.stored_clouds(leader.admin_port)),
            "caches": checker.caches(cluster.pg, cluster.dsn, cluster.live_hosts()),
            "inventory": checker.inventory(leader.admin_port, inv.inv, CLOUD, cluster.sql),
        }
        acked = sum(1 for w in workload.writes if w.ok)
        result.writes = (acked, len(workload.writes) - acked)
        result.failovers = _failovers(nemesis, cluster)
    finally:
        cluster.stop()
        cluster.save_logs(tmp)
        cluster.remove()
    log(f"chaos: {result.faults} faults, {result.writes[0]} writes acknowledged, "
        f"{result.writes[1]} not, {len(workload.changes) if workload else 0} commits in the log")
    for kind, took in result.failovers:
        log(f"chaos: failover after {kind}: "
            + (f"{took} s" if took is not None else "the leader kept leading"))
    for check, problems in result.problems.items():
        log(f"checker: {check}: " + ("ok" if not problems else f"{len(problems)} problems"))
        for p in problems[:20]:
            log(f"  {p}")
    if fencing and tuple(kinds) == KINDS and not down_s:
        repeat = f"make chaos-cluster SEED={seed} DURATION={duration:g}"
    else:
        repeat = (f"tests/chaos/run.py --seed {seed} --duration {duration:g}"
                  + ("" if fencing else " --no-fencing")
                  + ("" if tuple(kinds) == KINDS else f" --kinds {','.join(kinds)}")
                  + "".join(f" --lasting {k}={lo:g}:{hi:g}"
                            for k, (lo, hi) in sorted((down_s or {}).items())))
    log(f"chaos: seed {seed}: {'PASSED' if result.ok else 'FAILED'} (repeat: {repeat})")
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--duration", type=float, default=120)
    ap.add_argument("--hosts", type=int, default=3)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--no-fencing", action="store_true",
                    help="the hosts' test-only switch that turns fencing off (the checker should "
                         "then find stale-epoch commits)")
    ap.add_argument("--lasting", action="append", default=[], metavar="KIND=LO:HI",
                    help="how long faults of KIND last, in seconds (instead of the defaults)")
    ap.add_argument("--keep", action="store_true", help="keep the run's directory and logs")
    args = ap.parse_args()
    down_s = {}
    for item in args.lasting:
        kind, _, span = item.partition("=")
        lo, _, hi = span.partition(":")
        down_s[kind] = (float(lo), float(hi or lo))
    seed = args.seed if args.seed is not None else random.randrange(10 ** 9)
    print(f"chaos: seed {seed}", flush=True)
    tmp = tempfile.mkdtemp(prefix="kyv-chaos-")
    lock = threading.Lock()

    def log(msg):
        with lock:
            print(msg, flush=True)

    try:
        result = run(seed, args.duration, tmp, hosts=args.hosts, fencing=not args.no_fencing,
                     kinds=tuple(args.kinds.split(",")), down_s=down_s, log=log)
    finally:
        if args.keep:
            print(f"chaos: logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if result.ok else 1)


if __name__ == "__main__":
    main()
