#!/usr/bin/python3
"""Discovery of a generated vCenter-scale inventory, end to end.

Starts vcmgr-sim with a generated inventory and hearthd on a SQLite file in a temporary
directory, adds the cloud with corvel-cli and waits until its discovery is complete. Prints the
time from `cloud add` to complete, the time spent in the connector's specified 2-second waits
(counted from its log), the time without them, the stored object counts and hearthd's peak
resident memory.

  bench/discovery_scale.py [--hosts=2500] [--vms=40000] [--pgs=3000] [--timeout=600]
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build")), "bin")
USER, PASSWORD, URL = "administrator@sim.local", "sim-password", "vcenter.sim.local"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(path, pattern, timeout=120):
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path) as f:
            for line in f:
                m = rx.search(line)
                if m:
                    return m
        time.sleep(0.05)
    sys.exit(f"discovery_scale: no line matching {pattern!r} in {path}")


def cli(admin_port, *args):
    res = subprocess.run([os.path.join(BIN, "corvel-cli"), f"--admin_port={admin_port}", *args],
                         capture_output=True, text=True, timeout=600)
    return res


def vcenter_record(admin_port, cloud):
    res = cli(admin_port, "config", "get", "CorvelVcenterRuntime", cloud, "--json")
    if res.returncode != 0:
        return {}
    obj = json.loads(res.stdout).get("object", {})
    return json.loads(obj["json"]) if obj.get("json") else {}


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hosts", type=int, default=2500)
    ap.add_argument("--vms", type=int, default=40000)
    ap.add_argument("--pgs", type=int, default=3000)
    ap.add_argument("--timeout", type=int, default=600)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="discovery_scale_")
    notif = free_port()
    procs = []
    try:
        sim_out = open(os.path.join(tmp, "sim.out"), "w")
        sim = subprocess.Popen(
            [os.path.join(BIN, "vcmgr-sim"), f"--generate=hosts={args.hosts},vms={args.vms},"
             f"pgs={args.pgs}", "--port=0", f"--notify_port={notif}", f"--vcenter_url={URL}",
             f"--vcenter_user={USER}", f"--vcenter_password={PASSWORD}"],
            stdout=sim_out, stderr=open(os.path.join(tmp, "sim.log"), "w"))
        procs.append(sim)
        sim_port = wait_line(os.path.join(tmp, "sim.out"), r"ready port=(\d+)").group(1)
        host_log = os.path.join(tmp, "hearthd.log")
        host = subprocess.Popen(
            [os.path.join(BIN, "hearthd"), f"--datastore=sqlite:{tmp}/hearthd.db", "--admin_port=0",
             f"--vcmgr_port={sim_port}", "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
             f"--event_log_file={tmp}/events.log", "--vmodule=corvel_common_lookup=2"],
            stdout=open(os.path.join(tmp, "hearthd.out"), "w"), stderr=open(host_log, "w"),
            cwd=tmp)
        procs.append(host)
        admin = wait_line(os.path.join(tmp, "hearthd.out"), r"admin_port=(\d+)").group(1)
        wait_line(host_log, r"Tcp Connection Success Callback")

        datacenter = "dc-sim"  # the generator's datacenter
        log_offset = os.path.getsize(host_log)
        start = time.monotonic()
        res = cli(admin, "cloud", "add", "scale", "--uuid=cloud-scale", f"--url={URL}",
                  f"--user={USER}", f"--password={PASSWORD}", f"--datacenter={datacenter}",
                  "--timeout=600")
        if res.returncode != 0:
            sys.exit(f"discovery_scale: cloud add failed: {res.stdout}{res.stderr}")
        rec = {}
        while time.monotonic() - start < args.timeout:
            rec = vcenter_record(admin, "cloud-scale")
            if rec.get("inventory_state", "").startswith("VCENTER_DISCOVERY_COMPLETE"):
                break
            time.sleep(0.2)
        else:
            sys.exit(f"discovery_scale: not complete after {args.timeout} s: {rec}")
        elapsed = time.monotonic() - start
        rss = peak_rss_mib(host.pid)
        with open(host_log) as f:
            f.seek(log_offset)
            waits = sum(1 for line in f if "Sleeping 1 sec before retrieiving timestamp" in line)
        print(f"inventory            hosts={args.hosts} vms={args.vms} port groups={args.pgs}")
        print(f"stored               hosts={rec.get('num_hosts')} clusters={rec.get('num_clusters')} "
              f"vms={rec.get('num_vms')} networks={rec.get('num_nws')}")
        print(f"cloud add -> complete {elapsed:.1f} s")
        print(f"2-second waits        {waits} ({2 * waits} s)")
        print(f"without the waits     {elapsed - 2 * waits:.1f} s")
        print(f"hearthd peak RSS      {rss:.0f} MiB")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
