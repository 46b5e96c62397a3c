#!/usr/bin/python3
"""Paged listings at vCenter scale, end to end.

Discovers a generated inventory (vcmgr-sim and hearthd on a memory datastore, the connector's
fixed waits warped), then times `corvel-cli dump vms --json` and `corvel-cli config list
CorvelVMRuntime --json` (all pages), prints the bytes one unpaged answer would have held, and
the slowest `corvel-cli status` answered while a dump runs (how long a page holds the I/O
thread, at most).

  bench/paged_listing.py [--hosts=2500] [--vms=40000] [--pgs=3000] [--runs=3]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import BUILD, Processes, binary, generated_inventory, reserve_port  # noqa: E402

sys.path.append(os.path.join(BUILD, "python"))
from proto import corvel_runtime_pb2  # noqa: E402
from google.protobuf import json_format  # noqa: E402


def cli(port, *args, timeout=600):
    t0 = time.monotonic()
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={port}", *args],
                         capture_output=True, text=True, timeout=timeout)
    if res.returncode != 0:
        sys.exit(f"paged_listing: corvel-cli {' '.join(args)} failed: {res.stderr}")
    return res.stdout, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hosts", type=int, default=2500)
    ap.add_argument("--vms", type=int, default=40000)
    ap.add_argument("--pgs", type=int, default=3000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        procs = Processes(tmp)
        try:
            path, inv = generated_inventory(tmp, f"hosts={args.hosts},vms={args.vms},pgs={args.pgs}")
            notif = reserve_port()
            sim = procs.vcmgr_sim(f"--inventory={path}", f"--notify_port={notif}")
            host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                                 "--warp_waits", datastore="memory")
            host.wait_for(r"Tcp Connection Success Callback")
            port = host.admin_port
            _, took = cli(port, "cloud", "add", "scale", "--uuid=cloud-scale",
                          "--url=vcenter.sim.local", f"--user={inv['vcenter']['username']}",
                          f"--password={inv['vcenter']['password']}",
                          f"--datacenter={inv['datacenter']['name']}", "--wait",
                          "--wait-timeout=600")
            print(f"discovery of {args.vms} VMs: {took:.1f} s")

            out, _ = cli(port, "dump", "vms", "--json")
            vms = json.loads(out)
            unpaged = sum(json_format.ParseDict(v, corvel_runtime_pb2.CorvelVMRuntime(),
                                                ignore_unknown_fields=True).ByteSize() + 4
                          for v in vms)
            print(f"VMs listed: {len(vms)}; one unpaged answer would hold {unpaged / 2**20:.1f} MiB "
                  f"(frame limit 64 MiB); pages of 1000: {(len(vms) + 999) // 1000}")
            for what in (("dump", "vms", "--json"), ("config", "list", "CorvelVMRuntime", "--json")):
                times = [cli(port, *what)[1] for _ in range(args.runs)]
                print(f"corvel-cli {' '.join(what)}: best {min(times):.2f} s of {args.runs}")

            idle = max(cli(port, "status")[1] for _ in range(20))
            print(f"slowest `corvel-cli status` of 20, idle: {idle * 1000:.0f} ms")
            # The slowest status answer while dumps run back to back.
            stop = threading.Event()
            worst = [0.0]

            def dumps():
                while not stop.is_set():
                    cli(port, "dump", "vms", "--json")

            t = threading.Thread(target=dumps)
            t.start()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                worst[0] = max(worst[0], cli(port, "status")[1])
            stop.set()
            t.join()
            print(f"slowest `corvel-cli status` during dumps: {worst[0] * 1000:.0f} ms "
                  f"(process start included)")
        finally:
            procs.stop_all()


if __name__ == "__main__":
    main()
