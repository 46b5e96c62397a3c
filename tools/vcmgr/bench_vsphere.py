#!/usr/bin/python3
"""Discovery of a vCenter-sized datacenter through vcmgr on govmomi's simulator, beside the same
counts served by vcmgr-sim.

For each manager: starts it, hearthd on a SQLite file in a temporary directory, adds a cloud with
corvel-cli and waits until its discovery is complete; waits for the monitors' resynchronisation
to be taken in; then makes two live changes (a VM renamed, a VM's vNIC moved to another port group
of its host) and times each until the connector has stored it. Prints, for both managers, the time
from `cloud add` to complete, the manager's and hearthd's peak resident memory, the live changes'
latencies (for vcmgr in two parts: until vCenter reported the change, and the rest), the ratios,
whether each goal is met and the machine's load average.

  tools/vcmgr/bench_vsphere.py [--size=full|small] [--hosts=N --clusters=N --vms=N --portgroups=N]
                               [--runs=N] [--profile=DIR] [--only=vcmgr|vcmgr-sim]

--size=full (the default; also SIZE=full in the environment) is a vCenter at its maximum:
2,500 hosts in 125 clusters, 40,000 VMs, 3,000 port groups. --size=small is 200 hosts, 4,000 VMs
and 23 port groups, for a quick run. --runs repeats each discovery (a fresh manager and hearthd,
the same simulator) and prints every run's figures. --profile writes to DIR vcmgr's CPU profile of each run,
its heap profile once the monitors are in sync, and the simulator's CPU profile once it is built.
"""
import argparse
import datetime
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build")), "bin")
CLOUD = "cloud-bench"

# The lab adds the management port group "kyv-mgmt" to its --portgroups; the simulator has the
# standard "VM Network" and the switch's uplinks: three port groups more than --portgroups.
SIZES = {
    "full": dict(hosts=2500, clusters=125, vms=40000, portgroups=2997),
    "small": dict(hosts=200, clusters=10, vms=4000, portgroups=20),
}


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class Proc:
    """A process of the run, with its output in the temporary directory."""

    def __init__(self, args, tmp, name, env=None):
        self.name = name
        self.out = open(os.path.join(tmp, name + ".out"), "w+")
        self.err = open(os.path.join(tmp, name + ".log"), "w+")
        self.p = subprocess.Popen(args, stdout=self.out, stderr=self.err, cwd=tmp,
                                  env=dict(os.environ, **(env or {})))

    def logged_at(self, pattern, since):
        """Wall-clock time of the first log line after `since` (seconds since the epoch) that
        matches pattern; the line starts with Go's log timestamp. None when there is none."""
        rx = re.compile(pattern)
        self.err.seek(0)
        for line in self.err:
            m = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d+) ", line)
            if not m or not rx.search(line):
                continue
            at = datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S.%f").timestamp()
            if at >= since:
                return at
        return None

    def peak_mib(self):
        """Peak resident memory so far (the kernel's high-water mark)."""
        try:
            with open(f"/proc/{self.p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return 0.0

    def wait_for(self, pattern, timeout=300, stream="out"):
        rx = re.compile(pattern)
        f = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f.seek(0)
            m = rx.search(f.read())
            if m:
                return m
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        self.err.seek(0)
        tail = "".join(self.err.readlines()[-15:])
        sys.exit(f"bench: {self.name}: no line matching {pattern!r} (exit status {self.p.poll()}); "
                 f"the end of {self.err.name}:\n{tail}")

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Admin:
    """hearthd's admin port, and the file of the token its clients present (None when it keeps
    none)."""

    def __init__(self, port, token_file):
        self.port, self.token_file = port, token_file


def cli(admin, *args, timeout=900, env=None):
    env = dict(os.environ, **(env or {}))
    if admin.token_file:
        env["KYV_ADMIN_TOKEN_FILE"] = admin.token_file
    return subprocess.run([os.path.join(BIN, "corvel-cli"), f"--admin-port={admin.port}", *args],
                          capture_output=True, text=True, timeout=timeout, env=env)


def cli_json(admin, *args):
    res = cli(admin, *args, "--json")
    if res.returncode != 0:
        return None
    try:
        return json.loads(res.stdout)
    except ValueError:
        return None


def count(admin, rtype):
    out = cli_json(admin, "config", "list", rtype)
    if out is None:
        return -1
    return len(out if isinstance(out, list) else out.get("objects", []))


def record(admin, rtype, uuid):
    out = cli_json(admin, "config", "get", rtype, uuid)
    return out if isinstance(out, dict) else None


def settle(procs, quiet_s=3.0, timeout=900):
    """Waits until the processes together use under a tenth of a core for quiet_s: the work the
    discovery set off (monitors, their resynchronisation, its storing) is done."""
    deadline = time.monotonic() + timeout
    last = sum(cpu_seconds(p.p.pid) for p in procs)
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = sum(cpu_seconds(p.p.pid) for p in procs)
        if now - last > 0.05:
            quiet_since = time.monotonic()
        last = now
        if time.monotonic() - quiet_since >= quiet_s:
            return
    log("bench: the processes never went quiet; measuring the live changes anyway")


def wait_stored(admin, uuid, pred, timeout=120, every=0.1):
    """Polls the connector's record every `every` seconds until pred holds; the wall-clock time
    when it did (None on time-out). Each poll runs corvel-cli, which takes CPU from the processes
    measured: a tenth of a second is fine enough for changes that take a second or more."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        r = record(admin, "CorvelVMRuntime", uuid)
        if r is not None and pred(r):
            return time.time()
        time.sleep(max(0.0, every - (time.monotonic() - t0) % every))
    return None


def nic_network(r):
    nics = r.get("guest_nic") or [{}]
    return nics[0].get("network_uuid", "")


class Result:
    def __init__(self, name):
        self.name = name
        self.discovery_s = 0.0
        self.mgr_mib = 0.0
        self.host_mib = 0.0
        self.counts = {}
        self.rename_s = None
        self.move_s = None
        # When the manager had each change from vCenter (seconds after it was made); None where
        # it is not known (vcmgr-sim, which reads its own inventory file).
        self.rename_seen_s = None
        self.move_seen_s = None
        self.settle_s = 0.0


class Connector:
    """hearthd on a SQLite file, connected to a manager."""

    def __init__(self, tmp, tag, mgr_port, notif):
        self.proc = Proc([os.path.join(BIN, "hearthd"), f"--datastore=sqlite:{tmp}/{tag}.db", "--admin_port=0",
                          f"--vcmgr_port={mgr_port}", "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                          f"--event_log_file={tmp}/{tag}-events.log"], tmp, tag + "-hearthd")
        m = self.proc.wait_for(r"hearthd ready admin_port=(\d+)(?: admin_token_file=(\S+))?")
        self.admin = Admin(int(m.group(1)), m.group(2) and os.path.join(tmp, m.group(2)))
        self.proc.wait_for(r"Tcp Connection Success Callback", timeout=60, stream="err")

    def discover(self, res, url, user, password, dc, timeout):
        t0 = time.monotonic()
        out = cli(self.admin, "cloud", "add", "bench", f"--uuid={CLOUD}", f"--url={url}", f"--user={user}",
                  f"--datacenter={dc}", "--wait", f"--wait-timeout={timeout}",
                  timeout=timeout + 120, env={"KYV_VCENTER_PASSWORD": password})
        res.discovery_s = time.monotonic() - t0
        if out.returncode != 0:
            sys.exit(f"bench: discovery through {res.name} failed: {out.stdout}{out.stderr}")
        log(f"{res.name}: discovery complete in {res.discovery_s:.1f} s ({load()})")

    def counts(self, res):
        res.counts = {t: count(self.admin, t) for t in ("CorvelHostRuntime", "CorvelClusterRuntime",
                                                          "CorvelNWRuntime", "CorvelVMRuntime")}

    def pick_move(self, vm_uuid, prefix):
        """Another port group of the VM's host, named with prefix, for its first vNIC: its uuid and
        name."""
        vm = record(self.admin, "CorvelVMRuntime", vm_uuid) or {}
        host = record(self.admin, "CorvelHostRuntime", vm.get("host", "")) or {}
        for pg in host.get("network_uuids", []):
            if pg == nic_network(vm):
                continue
            nw = record(self.admin, "CorvelNWRuntime", pg) or {}
            if nw.get("name", "").startswith(prefix):
                return pg, nw["name"]
        sys.exit(f"bench: no port group to move the vNIC of {vm_uuid} to")


def live_changes(res, conn, rename, move, seen=None):
    """rename(): renames a VM and returns (its uuid, the new name, when it asked for the change);
    move(): moves a vNIC and returns (the VM's uuid, the port group's uuid, when it asked). Each
    is timed from the moment it was asked for (wall-clock) until it is stored; seen(uuid, since),
    when given, tells when the manager had the change from vCenter."""
    for what, change, pred in (("VM renamed", rename, lambda want: lambda r: r.get("name") == want),
                               ("vNIC moved", move, lambda want: lambda r: nic_network(r) == want)):
        uuid, want, made = change()
        stored = wait_stored(conn.admin, uuid, pred(want))
        took = None if stored is None else stored - made
        part, reported = "", None
        if seen and took is not None:
            at = seen(uuid, made)
            if at is not None:
                reported = at - made
                part = f" (vCenter reported it after {reported:.2f} s, vcmgr and hearthd stored it {took - reported:.2f} s later)"
        if what == "VM renamed":
            res.rename_s, res.rename_seen_s = took, reported
        else:
            res.move_s, res.move_seen_s = took, reported
        log(f"{res.name}: {what}, stored after {fmt(took)} s{part}")


def fmt(v, form=".2f"):
    return "-" if v is None else format(v, form)


# --- vcmgr on govmomi's simulator ------------------------------------------------------------------

class Lab:
    def __init__(self, tmp, size, timeout, profile):
        t0 = time.monotonic()
        args = [os.path.join(BIN, "vcsim-lab"), f"--hosts={size['hosts']}", f"--clusters={size['clusters']}",
                f"--vms={size['vms']}", f"--portgroups={size['portgroups']}", f"--cert_out={tmp}/lab.pem"]
        if profile:
            args.append(f"--cpuprofile={profile}/vcsim-lab-cpu.pprof")
        # The simulator holds some 2 GiB of objects at full size; with the collector's default pacing
        # it scans them over and over, CPU that this 2-core machine then lacks for the managers and
        # hearthd. It collects when its heap has grown fivefold, or reaches 6 GiB.
        self.proc = Proc(args, tmp, "vcsim-lab", env={"GOGC": "400", "GOMEMLIMIT": "6GiB"})
        m = self.proc.wait_for(r"ready url=(\S+) user=(\S+) password=(\S+) control=(\S+) datacenter=(\S+) hosts=(\d+) "
                               r"clusters=(\d+) vms=(\d+) portgroups=(\d+)", timeout=timeout)
        self.build_s = time.monotonic() - t0
        self.url, self.user, self.password, self.control, self.dc = m.groups()[:5]
        self.hosts, self.clusters, self.vms, self.pgs = map(int, m.groups()[5:])
        log(f"simulator built in {self.build_s:.1f} s: {self.hosts} hosts, {self.clusters} clusters, {self.vms} VMs, "
            f"{self.pgs} port groups, {self.proc.peak_mib():.0f} MiB")

    def get(self, path):
        with urllib.request.urlopen(self.control + path, timeout=600) as r:
            return json.load(r)

    def post(self, path):
        req = urllib.request.Request(self.control + path, method="POST")
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.load(r)


def run_vcmgr(tmp, lab, run, timeout, profile):
    res = Result("vcmgr")
    notif = free_port()
    args = [os.path.join(BIN, "vcmgr"), "--port=0", f"--notify_port={notif}", f"--ca_file={tmp}/lab.pem"]
    if profile:
        args += [f"--cpuprofile={profile}/vcmgr-cpu-{run}.pprof", "--pprof_addr=127.0.0.1:0"]
    mgr = Proc(args, tmp, f"vcmgr-{run}", env={"VCMGR_DEBUG_CHANGES": "1"})
    port = int(mgr.wait_for(r"vcmgr ready port=(\d+)").group(1))
    conn = None
    try:
        conn = Connector(tmp, f"vcmgr-{run}", port, notif)
        conn.discover(res, lab.url, lab.user, lab.password, lab.dc, timeout)
        t0 = time.monotonic()
        for kind in ("VM", "resource"):
            mgr.wait_for(rf"{kind} monitor of cloud {CLOUD} queued its resynchronisation", timeout=timeout, stream="err")
        settle([mgr, conn.proc, lab.proc])
        res.settle_s = time.monotonic() - t0
        log(f"vcmgr: monitors in sync and their resynchronisation stored {res.settle_s:.1f} s after discovery")
        if profile:
            addr = mgr.wait_for(r"profiles served on (http://\S+/debug/pprof/)", stream="err").group(1)
            with urllib.request.urlopen(addr + "heap", timeout=60) as r, \
                    open(f"{profile}/vcmgr-heap-{run}.pprof", "wb") as f:
                f.write(r.read())
        vms = lab.get("/inventory")["vms"]
        on = [v for v in vms if v["powerstate"] == "poweredOn" and v["name"].startswith("DC0_C")]
        a, b = on[len(on) // 2], on[len(on) // 3]

        def rename():
            to = f"{a['name']}-renamed-{run}"
            made = time.time()
            lab.post(f"/rename-vm?vm={a['name']}&to={to}")
            return f"{a['mor']}-{CLOUD}", to, made

        def move():
            uuid = f"{b['mor']}-{CLOUD}"
            pg, pg_name = conn.pick_move(uuid, "DC0_DVPG")
            made = time.time()
            lab.post(f"/move-nic?vm={b['name']}&pg={pg_name}")
            return uuid, pg, made

        def seen(uuid, since):
            mor = uuid[:-len(CLOUD) - 1]
            return mgr.logged_at(rf"VM monitor of cloud {CLOUD}: modify {mor} ", since)

        live_changes(res, conn, rename, move, seen)
        conn.counts(res)
        # Undone, so that the next run starts from the same inventory.
        lab.post(f"/rename-vm?vm={a['name']}-renamed-{run}&to={a['name']}")
    finally:
        res.mgr_mib = mgr.peak_mib()
        if conn:
            res.host_mib = conn.proc.peak_mib()
            conn.proc.stop()
        mgr.stop()
    return res


# --- vcmgr-sim with the same counts ---------------------------------------------------------------

def run_sim(tmp, counts, run, timeout):
    res = Result("vcmgr-sim")
    hosts, clusters, vms, pgs = counts
    inv_path = f"{tmp}/sim-inventory-{run}.json"
    gen = subprocess.run([os.path.join(BIN, "vcmgr-sim"), f"--generate=hosts={hosts},clusters={clusters},vms={vms},pgs={pgs}",
                          "--dry_run", f"--dump_inventory={inv_path}"], capture_output=True, text=True)
    if gen.returncode != 0:
        sys.exit(f"bench: vcmgr-sim could not generate the inventory: {gen.stderr}")
    notif = free_port()
    sim = Proc([os.path.join(BIN, "vcmgr-sim"), "--port=0", f"--notify_port={notif}", f"--inventory={inv_path}"],
               tmp, f"vcmgr-sim-{run}")
    port = int(sim.wait_for(r"vcmgr-sim ready port=(\d+)").group(1))
    conn = None
    try:
        conn = Connector(tmp, f"sim-{run}", port, notif)
        conn.discover(res, "vcenter.sim.local", "administrator@sim.local", "sim-password", "dc-sim", timeout)
        t0 = time.monotonic()
        settle([sim, conn.proc])
        res.settle_s = time.monotonic() - t0
        log(f"vcmgr-sim: monitors' resynchronisation stored {res.settle_s:.1f} s after discovery")
        with open(inv_path) as f:
            inv = json.load(f)
        a, b = inv["vms"][len(inv["vms"]) // 2], inv["vms"][len(inv["vms"]) // 3]
        hosts_by_mor = {h["managed_object_id"]: h for h in inv["hosts"]}

        def reload():
            """Writes the edited inventory and has vcmgr-sim read it again; when it was asked to."""
            with open(inv_path + ".new", "w") as f:
                json.dump(inv, f)
            os.replace(inv_path + ".new", inv_path)
            made = time.time()
            sim.p.send_signal(signal.SIGUSR1)
            return made

        def rename():
            a["name"] += f"-renamed-{run}"
            return f"{a['managed_object_id']}-{CLOUD}", a["name"], reload()

        def move():
            nic = b["guest_nic"][0]
            nets = hosts_by_mor[b["host"]]["network_uuids"]
            nic["network_uuid"] = next(n for n in nets if n != nic["network_uuid"])
            nic.pop("guest_ip", None)  # its address was on the old port group's subnet
            return f"{b['managed_object_id']}-{CLOUD}", f"{nic['network_uuid']}-{CLOUD}", reload()

        live_changes(res, conn, rename, move)
        conn.counts(res)
    finally:
        res.mgr_mib = sim.peak_mib()
        if conn:
            res.host_mib = conn.proc.peak_mib()
            conn.proc.stop()
        sim.stop()
    return res


# --- report ---------------------------------------------------------------------------------------

def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}..{max(values):.2f})"


def live(total, seen):
    """A live change's time until stored, with its two parts where vCenter's report is known:
    "3.10 (2.90+0.20)" is 2.90 s until vCenter reported it and 0.20 s more until it was stored."""
    if total is None or seen is None:
        return fmt(total)
    return f"{total:.2f} ({seen:.2f}+{total - seen:.2f})"


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def report(lab, results, started):
    print()
    print(f"inventory: {lab.hosts} hosts, {lab.clusters} clusters, {lab.vms} VMs, {lab.pgs} port groups; "
          f"simulator built in {lab.build_s:.0f} s, its peak {lab.proc.peak_mib():.0f} MiB")
    print("live changes: seconds from the change until hearthd stored it; for vcmgr, in brackets, "
          "until vCenter reported it + the rest")
    head = (f"{'manager':10} {'run':>3} {'discovery s':>11} {'manager MiB':>11} {'hearthd MiB':>11} "
            f"{'settle s':>8} {'rename s':>18} {'vNIC s':>18}   stored hosts/clusters/port groups/VMs")
    print(head)
    for name in ("vcmgr", "vcmgr-sim"):
        for i, r in enumerate(results.get(name, [])):
            c = r.counts
            print(f"{name:10} {i + 1:3} {r.discovery_s:11.1f} {r.mgr_mib:11.0f} {r.host_mib:11.0f} {r.settle_s:8.1f} "
                  f"{live(r.rename_s, r.rename_seen_s):>18} {live(r.move_s, r.move_seen_s):>18}   "
                  f"{c.get('CorvelHostRuntime')}/{c.get('CorvelClusterRuntime')}/"
                  f"{c.get('CorvelNWRuntime')}/{c.get('CorvelVMRuntime')}")
    a, b = results.get("vcmgr"), results.get("vcmgr-sim")

    def med(rs, attr):
        vals = [getattr(r, attr) for r in rs if getattr(r, attr) is not None]
        return statistics.median(vals) if vals else None
    if a and b:
        print(f"ratio vcmgr / vcmgr-sim (medians): discovery time {med(a, 'discovery_s') / med(b, 'discovery_s'):.2f}x, "
              f"manager memory {med(a, 'mgr_mib') / max(med(b, 'mgr_mib'), 1):.1f}x, "
              f"hearthd memory {med(a, 'host_mib') / max(med(b, 'host_mib'), 1):.2f}x")
    for name, rs in results.items():
        print(f"{name}: discovery s {spread([r.discovery_s for r in rs])}; live rename s {spread([r.rename_s for r in rs])}; "
              f"live vNIC move s {spread([r.move_s for r in rs])}")
    if a:
        # The goals: discovery within 1.5x vcmgr-sim's, vcmgr under 1 GiB, a live change stored
        # within 2 s (after vCenter reported it, where that is known).
        goals = [("vcmgr under 1 GiB", med(a, "mgr_mib") < 1024, f"{med(a, 'mgr_mib'):.0f} MiB")]
        if b:
            ratio = med(a, "discovery_s") / med(b, "discovery_s")
            goals.append(("discovery within 1.5x vcmgr-sim's", ratio <= 1.5, f"{ratio:.2f}x"))
        for what, total, seen in (("rename", "rename_s", "rename_seen_s"), ("vNIC move", "move_s", "move_seen_s")):
            t, v = med(a, total), med(a, seen)
            if t is None:
                goals.append((f"live {what} stored within 2 s", False, "not stored"))
            elif v is None:
                goals.append((f"live {what} stored within 2 s", t <= 2, f"{t:.2f} s"))
            else:
                goals.append((f"live {what} stored within 2 s of vCenter's report", t - v <= 2,
                              f"{t - v:.2f} s after a report that took {v:.2f} s"))
        for what, ok, got in goals:
            print(f"goal {'met   ' if ok else 'MISSED'} {what}: {got}")
    print(f"whole benchmark: {(time.monotonic() - started) / 60:.1f} min; {load()} at the end")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", choices=sorted(SIZES), default=os.environ.get("SIZE") or "full")
    for k in ("hosts", "clusters", "vms", "portgroups"):
        ap.add_argument(f"--{k}", type=int, help=f"override the size's {k}")
    ap.add_argument("--runs", type=int, default=1, help="discoveries per manager")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds for the simulator's build and each discovery")
    ap.add_argument("--profile", help="directory for vcmgr's CPU and heap profiles")
    ap.add_argument("--only", choices=("vcmgr", "vcmgr-sim"), help="run one manager only")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory with every process's log")
    a = ap.parse_args()
    size = dict(SIZES[a.size])
    for k in size:
        if getattr(a, k) is not None:
            size[k] = getattr(a, k)
    if a.profile:
        os.makedirs(a.profile, exist_ok=True)
        a.profile = os.path.abspath(a.profile)
    started = time.monotonic()
    log(f"{os.cpu_count()} cores, {load()}")
    results = {}
    with tempfile.TemporaryDirectory(prefix="bench-vsphere-") as tmp:
        if a.keep:
            tmp = tempfile.mkdtemp(prefix="bench-vsphere-")
            log(f"logs kept in {tmp}")
        lab = Lab(tmp, size, a.timeout, a.profile)
        try:
            counts = (lab.hosts, lab.clusters, lab.vms, lab.pgs)
            for run in range(1, a.runs + 1):
                if a.only != "vcmgr-sim":
                    results.setdefault("vcmgr", []).append(run_vcmgr(tmp, lab, run, a.timeout, a.profile))
                if a.only != "vcmgr":
                    results.setdefault("vcmgr-sim", []).append(run_sim(tmp, counts, run, a.timeout))
        finally:
            lab_peak = lab.proc.peak_mib()
            lab.proc.stop()
        lab.proc.peak_mib = lambda: lab_peak
        report(lab, results, started)


if __name__ == "__main__":
    main()
