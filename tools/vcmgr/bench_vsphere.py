#!/usr/bin/python3
"""Discovery through vcmgr on govmomi's simulator, beside the same inventory served by vcmgr-sim.

For each peer, starts it, hearthd on a SQLite file in a temporary directory, adds a cloud with
corvel-cli and waits until its discovery is complete. Prints the time from `cloud add` to
complete, the stored counts and the peer's peak resident memory, side by side; the ratio shows
what the vSphere round trips cost.

  tools/vcmgr/bench_vsphere.py [--hosts=200] [--clusters=10] [--vms=4000] [--portgroups=20]
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.path.join(os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build")), "bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    def __init__(self, args, tmp, name):
        self.out = open(os.path.join(tmp, name + ".out"), "w+")
        self.err = open(os.path.join(tmp, name + ".log"), "w+")
        self.p = subprocess.Popen(args, stdout=self.out, stderr=self.err, cwd=tmp)
        self.peak_kb = 0
        self._stop = False
        threading.Thread(target=self._sample, daemon=True).start()

    def _sample(self):
        while not self._stop and self.p.poll() is None:
            try:
                with open(f"/proc/{self.p.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.2)

    def wait_for(self, pattern, timeout=300):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.out.seek(0)
            m = rx.search(self.out.read())
            if m:
                return m
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit(f"bench: no line matching {pattern!r}; see {self.err.name}")

    def stop(self):
        self._stop = True
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def cli(admin_port, *args):
    return subprocess.run([os.path.join(BIN, "corvel-cli"), f"--admin_port={admin_port}", *args],
                          capture_output=True, text=True, timeout=900)


def count(admin_port, rtype):
    res = cli(admin_port, "config", "list", rtype, "--json")
    return len(json.loads(res.stdout).get("objects", [])) if res.returncode == 0 else -1


def discover(tmp, peer, peer_port, notif, url, user, password, dc, timeout):
    host = Proc([os.path.join(BIN, "hearthd"), f"--datastore=sqlite:{tmp}/{peer.name}.db", "--admin_port=0",
                 f"--vcmgr_port={peer_port}", "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                 f"--event_log_file={tmp}/{peer.name}-events.log"], tmp, peer.name + "-hearthd")
    try:
        admin = int(host.wait_for(r"hearthd ready admin_port=(\d+)").group(1))
        host.err.seek(0)
        deadline = time.monotonic() + 60
        while "Tcp Connection Success Callback" not in open(host.err.name).read():
            if time.monotonic() > deadline:
                sys.exit("bench: hearthd never reached the manager")
            time.sleep(0.05)
        t0 = time.monotonic()
        res = cli(admin, "cloud", "add", "bench", "--uuid=cloud-bench", f"--url={url}", f"--user={user}",
                  f"--password={password}", f"--datacenter={dc}", "--wait", f"--wait_timeout={timeout}")
        elapsed = time.monotonic() - t0
        if res.returncode != 0:
            sys.exit(f"bench: discovery through {peer.name} failed: {res.stdout}{res.stderr}")
        counts = {t: count(admin, t) for t in ("CorvelHostRuntime", "CorvelClusterRuntime", "CorvelNWRuntime",
                                               "CorvelVMRuntime")}
        return elapsed, counts
    finally:
        host.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hosts", type=int, default=200)
    ap.add_argument("--clusters", type=int, default=10)
    ap.add_argument("--vms", type=int, default=4000)
    ap.add_argument("--portgroups", type=int, default=20)
    ap.add_argument("--timeout", type=int, default=900)
    a = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-vsphere-") as tmp:
        # vcmgr on vcsim-lab.
        t0 = time.monotonic()
        lab = Proc([os.path.join(BIN, "vcsim-lab"), f"--hosts={a.hosts}", f"--clusters={a.clusters}",
                    f"--vms={a.vms}", f"--portgroups={a.portgroups}", f"--cert_out={tmp}/lab.pem"], tmp, "vcsim-lab")
        m = lab.wait_for(r"ready url=(\S+) user=(\S+) password=(\S+) .*datacenter=(\S+) hosts=(\d+) clusters=(\d+) "
                         r"vms=(\d+) portgroups=(\d+)", timeout=a.timeout)
        lab_s = time.monotonic() - t0
        url, user, password, dc = m.groups()[:4]
        hosts, clusters, vms, pgs = map(int, m.groups()[4:])
        notif = free_port()
        mgr = Proc([os.path.join(BIN, "vcmgr"), "--port=0", f"--notify_port={notif}", f"--ca_file={tmp}/lab.pem"],
                   tmp, "vcmgr")
        mgr.name = "vcmgr"
        port = int(mgr.wait_for(r"vcmgr ready port=(\d+)").group(1))
        try:
            secs, counts = discover(tmp, mgr, port, notif, url, user, password, dc, a.timeout)
            rows.append(("vcmgr + vSphere simulator", secs, mgr.peak_kb, counts))
        finally:
            mgr.stop()
            lab.stop()
        # The same sizes served by vcmgr-sim (its standard port group included in pgs).
        notif = free_port()
        sim = Proc([os.path.join(BIN, "vcmgr-sim"), "--port=0", f"--notify_port={notif}",
                    f"--generate=hosts={hosts},clusters={clusters},vms={vms},pgs={pgs}"], tmp, "vcmgr-sim")
        sim.name = "vcmgr-sim"
        port = int(sim.wait_for(r"vcmgr-sim ready port=(\d+)").group(1))
        try:
            secs, counts = discover(tmp, sim, port, notif, "vcenter.sim.local", "administrator@sim.local", "sim-password", "dc-sim",
                                    a.timeout)
            rows.append(("vcmgr-sim", secs, sim.peak_kb, counts))
        finally:
            sim.stop()
    print(f"inventory: {hosts} hosts, {clusters} clusters, {vms} VMs, {pgs} port groups "
          f"(simulator built in {lab_s:.1f} s)")
    print(f"{'peer':28} {'discovery s':>12} {'peak MiB':>9}   stored hosts/clusters/port groups/VMs")
    for name, secs, kb, c in rows:
        print(f"{name:28} {secs:12.1f} {kb / 1024:9.0f}   {c['CorvelHostRuntime']}/{c['CorvelClusterRuntime']}/"
              f"{c['CorvelNWRuntime']}/{c['CorvelVMRuntime']}")
    if len(rows) == 2 and rows[1][1] > 0:
        print(f"ratio (vcmgr / vcmgr-sim): time {rows[0][1] / rows[1][1]:.2f}x, "
              f"peak memory {rows[0][2] / max(rows[1][2], 1):.2f}x")


if __name__ == "__main__":
    main()
