#!/usr/bin/python3
"""Discovery of a generated vCenter-scale inventory, end to end.

Starts vcmgr-sim with a generated inventory and hearthd on a SQLite file in a temporary
directory, adds the cloud with corvel-cli and waits until its discovery is complete. Prints the
time from `cloud add` to complete, the time spent in the connector's specified 2-second waits
(counted from its log), the time without them, the stored object counts and hearthd's peak
resident memory; then one VM renamed in the inventory (the time until the datastore has the
new name), and a restart of hearthd on the same file (the time until the cloud is complete
again, the slowest status query meanwhile and the longest I/O thread stall).

  bench/discovery_scale.py [--hosts=2500] [--vms=40000] [--pgs=3000] [--timeout=600]
"""
import argparse
import json
import os
import re
import signal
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
    return json.loads(res.stdout)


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
        inventory = os.path.join(tmp, "inventory.json")
        subprocess.run([os.path.join(BIN, "vcmgr-sim"), f"--generate=hosts={args.hosts},vms={args.vms},"
                        f"pgs={args.pgs}", f"--dump_inventory={inventory}", "--dry_run"],
                       check=True, capture_output=True)
        with open(inventory) as f:
            inv = json.load(f)
        inv["vcenter"].update({"url": URL, "username": USER, "password": PASSWORD})
        with open(inventory, "w") as f:
            json.dump(inv, f)
        sim_out = open(os.path.join(tmp, "sim.out"), "w")
        sim = subprocess.Popen(
            [os.path.join(BIN, "vcmgr-sim"), f"--inventory={inventory}", "--port=0",
             f"--notify_port={notif}"],
            stdout=sim_out, stderr=open(os.path.join(tmp, "sim.log"), "w"))
        procs.append(sim)
        sim_port = wait_line(os.path.join(tmp, "sim.out"), r"ready port=(\d+)").group(1)
        def start_host(run):
            log = os.path.join(tmp, f"hearthd.{run}.log")
            out = os.path.join(tmp, f"hearthd.{run}.out")
            proc = subprocess.Popen(
                [os.path.join(BIN, "hearthd"), f"--datastore=sqlite:{tmp}/hearthd.db",
                 "--admin_port=0", f"--vcmgr_port={sim_port}", "--enable_vcmgr_notif",
                 f"--vcmgr_notif_port={notif}", f"--event_log_file={tmp}/events.log",
                 ],
                stdout=open(out, "w"), stderr=open(log, "w"), cwd=tmp)
            procs.append(proc)
            port = wait_line(out, r"admin_port=(\d+)").group(1)
            wait_line(log, r"Tcp Connection Success Callback")
            return proc, port, log

        def stop_host(proc, log):
            rss = peak_rss_mib(proc.pid)
            proc.terminate()
            proc.wait(timeout=60)
            m = wait_line(log, r"longest I/O thread stall (\d+) ms \((\d+) ms outside the timestamp "
                               r"waits\); (\d+) 2-second")
            return rss, (int(m.group(1)), int(m.group(2))), int(m.group(3))

        def wait_complete(admin, since, poll_status=False):
            rec, slowest = {}, 0.0
            while time.monotonic() - since < args.timeout:
                if poll_status:
                    t = time.monotonic()
                    cli(admin, "status")
                    slowest = max(slowest, time.monotonic() - t)
                rec = vcenter_record(admin, "cloud-scale")
                if rec.get("inventory_state", "").startswith("VCENTER_DISCOVERY_COMPLETE"):
                    return rec, time.monotonic() - since, slowest
                time.sleep(0.2)
            sys.exit(f"discovery_scale: not complete after {args.timeout} s: {rec}")

        host, admin, host_log = start_host(1)

        datacenter = "dc-sim"  # the generator's datacenter
        # The link-up's own timestamp wait comes before the cloud is added.
        time.sleep(2.5)
        waits_before_add = 1
        start = time.monotonic()
        res = cli(admin, "cloud", "add", "scale", "--uuid=cloud-scale", f"--url={URL}",
                  f"--user={USER}", f"--password={PASSWORD}", f"--datacenter={datacenter}",
                  "--timeout=600")
        if res.returncode != 0:
            sys.exit(f"discovery_scale: cloud add failed: {res.stdout}{res.stderr}")
        rec, elapsed, _ = wait_complete(admin, start)
        print(f"inventory            hosts={args.hosts} vms={args.vms} port groups={args.pgs}")
        print(f"stored               hosts={rec.get('num_hosts')} clusters={rec.get('num_clusters')} "
              f"vms={rec.get('num_vms')} networks={rec.get('num_nws')}")
        print(f"cloud add -> complete {elapsed:.1f} s")

        # One live VM change: renamed in the inventory file, reloaded by the simulator.
        vm = inv["vms"][len(inv["vms"]) // 2]
        vm_uuid = vm["managed_object_id"] + "-cloud-scale"
        vm["name"] = vm["name"] + "-renamed"
        with open(inventory, "w") as f:
            json.dump(inv, f)
        sim.send_signal(signal.SIGUSR1)
        sent = wait_line(os.path.join(tmp, "sim.log"), r"inventory reloaded", timeout=120)
        del sent
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            res = cli(admin, "config", "get", "CorvelVMRuntime", vm_uuid, "--json")
            if res.returncode == 0 and vm["name"] in res.stdout:
                break
        print(f"one VM renamed        stored {1000 * (time.monotonic() - t0):.0f} ms after the "
              f"simulator sent it (upper bound: includes a corvel-cli call)")

        rss, stall, waits = stop_host(host, host_log)
        # The waits after `cloud add` only.
        waits -= waits_before_add
        print(f"2-second waits        {waits} ({2 * waits} s)")
        print(f"without the waits     {elapsed - 2 * waits:.1f} s")
        print(f"hearthd peak RSS      {rss:.0f} MiB")
        print(f"longest I/O stall     {stall[0]} ms with the 2-second waits, {stall[1]} ms without")

        host, admin, host_log = start_host(2)
        rec, elapsed, slowest = wait_complete(admin, time.monotonic(), poll_status=True)
        rss, stall, waits = stop_host(host, host_log)
        print(f"restart -> complete   {elapsed:.1f} s ({2 * waits} s of 2-second waits; "
              f"{elapsed - 2 * waits:.1f} s without)")
        print(f"slowest status query  {1000 * slowest:.0f} ms during the resynchronisation")
        print(f"longest I/O stall     {stall[0]} ms with the 2-second waits, {stall[1]} ms without; "
              f"peak RSS {rss:.0f} MiB")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
