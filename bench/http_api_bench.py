#!/usr/bin/python3
"""hearthd's HTTP API at vCenter scale, end to end.

Starts vcmgr-sim with a generated inventory and hearthd on a SQLite file (the connector's fixed
waits warped), adds the cloud and waits until its discovery is complete. Then:

  (a) pages through every VM over HTTP (`GET /api/v1/vms?limit=N`, one keep-alive connection),
      printing the median, p95 and slowest time per page and the I/O thread's stalls meanwhile
      (from the host's /metrics before and after);
  (b) opens W event followers (`GET /api/v1/events?follow=1`) and has the simulator power hosts
      down and up again (the inventory file changed, then SIGUSR1): each host powered down
      raises an event. Prints the host's CPU time over the burst per second of burst (from
      /proc/PID/stat) and how many of the burst's events each follower got.

Figures are printed only.

  bench/http_api_bench.py [--hosts=2500] [--vms=40000] [--pgs=3000] [--page=1000]
                          [--watchers=100] [--changes=10] [--hosts_per_change=200]
"""
import argparse
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from harness import ADMIN_TOKEN, Processes, cli, generated_inventory, reserve_port  # noqa: E402

AUTH = {"Authorization": f"Bearer {ADMIN_TOKEN}"}


class Api:
    """One keep-alive connection to the host's API."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def get(self, target):
        self.conn.request("GET", target, headers=AUTH)
        rsp = self.conn.getresponse()
        body = rsp.read()
        if rsp.status != 200:
            sys.exit(f"http_api_bench: GET {target}: {rsp.status} {body[:300]!r}")
        return body

    def stalls(self):
        """The I/O thread's stalls so far: (the longest since the start in seconds, {bucket
        bound: stalls up to it} of those outside the 2-second waits)."""
        text = self.get("/metrics").decode()
        m = re.search(r"^kyv_io_thread_longest_stall_seconds (\S+)$", text, re.M)
        buckets = {float(le): float(n) for le, n in re.findall(
            r'^kyv_io_thread_stall_seconds_bucket\{timestamp_wait="no",le="([^"+]+)"\} (\S+)$',
            text, re.M)}
        return float(m.group(1)) if m else 0.0, buckets

    def newest_event(self):
        items = json.loads(self.get("/api/v1/events?max=1"))["items"]
        return int(items[-1]["id"].split(".")[1]) if items else 0


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stalls_between(before, after):
    """What the I/O thread's stalls between two readings of Api.stalls() tell, as text."""
    (longest0, b0), (longest1, b1) = before, after
    new = {le: b1.get(le, 0) - b0.get(le, 0) for le in b1}
    total = max(new.values(), default=0)
    if total == 0:
        return "no stall of 5 ms or more"
    bounds = sorted(new)
    upper = next(le for le in bounds if new[le] == total)
    lower = max([le for le in bounds if le < upper], default=0.0)
    if longest1 > longest0:
        longest = f"the longest {1000 * longest1:.0f} ms"
    else:
        longest = f"the longest between {1000 * lower:.0f} and {1000 * upper:.0f} ms"
    return f"{int(total)} stalls of 5 ms or more (outside the 2-second waits), {longest}"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def page_through(api, page):
    """Every VM a page at a time: (VMs, seconds per page)."""
    times, count, token = [], 0, None
    while True:
        target = f"/api/v1/vms?limit={page}" + (f"&page_token={token}" if token else "")
        start = time.monotonic()
        doc = json.loads(api.get(target))
        times.append(time.monotonic() - start)
        count += len(doc["items"])
        token = doc.get("next_page_token")
        if not token:
            return count, times


class Follower(threading.Thread):
    """An event follower: counts the events it is sent whose number is above `after`."""

    def __init__(self, port, after):
        super().__init__(daemon=True)
        self.after, self.got, self.ended = after, 0, False
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(b"GET /api/v1/events?follow=1&max=1 HTTP/1.1\r\nHost: bench\r\n"
                          b"Authorization: Bearer " + ADMIN_TOKEN.encode() + b"\r\n\r\n")
        self.sock.settimeout(None)
        self.opened = threading.Event()

    def run(self):
        rest = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    break
                lines = (rest + chunk).split(b"\n")
                rest = lines.pop()
                for line in lines:
                    if line.startswith(b"HTTP/1.1 200"):
                        self.opened.set()
                    elif line.startswith(b"id: ") and int(line.split(b".")[-1]) > self.after:
                        self.got += 1
        except OSError:
            pass
        self.ended = True
        self.opened.set()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def reload(sim, inv, path):
    """Writes the inventory and has the simulator reload it (and send what changed)."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(inv, f, separators=(",", ":"))
    os.replace(tmp, path)
    before = sim.count(r" reloaded: |not reloaded: ")
    sim.p.send_signal(signal.SIGUSR1)
    sim.wait_for_count(r" reloaded: |not reloaded: ", before + 1, timeout=300)


def burst(args, sim, host, api, inv, path, port):
    """(b): followers, then hosts powered down and up; prints what it cost and who got what."""
    first = api.newest_event()
    followers = [Follower(port, first) for _ in range(args.watchers)]
    for f in followers:
        f.start()
    for f in followers:
        f.opened.wait(30)
    opened = sum(1 for f in followers if not f.ended)
    hosts = inv["hosts"][:args.hosts_per_change]
    downs = (args.changes + 1) // 2
    expected = downs * len(hosts)
    stall_before = api.stalls()
    cpu0, t0 = cpu_seconds(host.p.pid), time.monotonic()
    for i in range(args.changes):
        for h in hosts:
            h["powerstate"] = "poweredOff" if i % 2 == 0 else "poweredOn"
        reload(sim, inv, path)
    # The burst is over once the host raised its events and the followers stopped receiving.
    deadline = time.monotonic() + 120
    while api.newest_event() < first + expected and time.monotonic() < deadline:
        time.sleep(0.05)
    last, still = -1, 0
    while still < 10 and time.monotonic() < deadline:
        total = sum(f.got for f in followers)
        still = still + 1 if total == last else 0
        last = total
        time.sleep(0.05)
    wall = time.monotonic() - t0 - 0.5  # less the quiet half second that ended it
    cpu = cpu_seconds(host.p.pid) - cpu0
    stall_after = api.stalls()
    raised = api.newest_event() - first
    got = sorted(f.got for f in followers)
    cut = sum(1 for f in followers if f.ended)
    for f in followers:
        f.close()
    print(f"(b) {opened} of {args.watchers} followers open; {args.changes} inventory changes "
          f"({downs} powering {len(hosts)} hosts down): {raised} events raised "
          f"({expected} expected) in {wall:.1f} s")
    print(f"    hearthd CPU over the burst: {cpu:.2f} s, {cpu / wall:.2f} s per second of burst "
          f"(the simulator's reloads included in the wall time)")
    print(f"    events per follower: min {got[0]}, median {statistics.median(got):.0f}, "
          f"max {got[-1]}; followers cut off: {cut}")
    print(f"    I/O thread over the burst: {stalls_between(stall_before, stall_after)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--hosts", type=int, default=2500)
    ap.add_argument("--vms", type=int, default=40000)
    ap.add_argument("--pgs", type=int, default=3000)
    ap.add_argument("--page", type=int, default=1000, help="VMs per page (1 to 5000)")
    ap.add_argument("--watchers", type=int, default=100, help="event followers (at most 120)")
    ap.add_argument("--changes", type=int, default=10,
                    help="inventory changes in the burst, alternately powering hosts down and up")
    ap.add_argument("--hosts_per_change", type=int, default=200)
    ap.add_argument("--timeout", type=int, default=1200, help="seconds for the discovery")
    args = ap.parse_args()
    if not 1 <= args.page <= 5000 or not 1 <= args.watchers <= 120:
        ap.error("--page must be 1 to 5000 and --watchers 1 to 120")
    if not 1 <= args.hosts_per_change <= args.hosts or args.changes < 1:
        ap.error("--hosts_per_change must be 1 to --hosts and --changes at least 1")

    with tempfile.TemporaryDirectory(prefix="http_api_bench_") as tmp:
        tmp = pathlib.Path(tmp)
        procs = Processes(tmp)
        try:
            path, inv = generated_inventory(
                tmp, f"hosts={args.hosts},vms={args.vms},pgs={args.pgs}")
            notif = reserve_port()
            sim = procs.vcmgr_sim(f"--inventory={path}", f"--notify_port={notif}")
            # Room for the followers and the bench's own connections.
            host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                                 "--warp_waits", "--http_max_connections=128")
            port = int(host.wait_for(r"hearthd http_port=(\d+)").group(1))
            host.wait_for(r"Tcp Connection Success Callback")
            start = time.monotonic()
            res = cli(host.admin_port, "cloud", "add", "scale", "--uuid=cloud-scale",
                      "--url=vcenter.sim.local", f"--user={inv['vcenter']['username']}",
                      f"--password={inv['vcenter']['password']}",
                      f"--datacenter={inv['datacenter']['name']}", "--wait",
                      f"--wait-timeout={args.timeout}", "--timeout=600", check=False)
            api = Api(port)
            progress = json.loads(api.get("/api/v1/clouds/scale/progress"))
            if not progress.get("complete"):
                sys.exit(f"http_api_bench: discovery did not complete: {progress} "
                         f"{res.stdout[-300:]} {res.stderr[-300:]}")
            print(f"inventory  hosts={args.hosts} vms={args.vms} port groups={args.pgs}; "
                  f"discovered in {time.monotonic() - start:.1f} s "
                  f"(num_vms={progress.get('num_vms')})")

            stall_before = api.stalls()
            count, times = page_through(api, args.page)
            stall_after = api.stalls()
            print(f"(a) {count} VMs in {len(times)} pages of {args.page} over HTTP, "
                  f"{sum(times):.2f} s in all")
            print(f"    per page: median {1000 * statistics.median(times):.0f} ms, "
                  f"p95 {1000 * percentile(times, 95):.0f} ms, "
                  f"slowest {1000 * max(times):.0f} ms")
            print(f"    I/O thread while paging: {stalls_between(stall_before, stall_after)}")

            burst(args, sim, host, api, inv, path, port)
        finally:
            procs.stop_all()


if __name__ == "__main__":
    main()
