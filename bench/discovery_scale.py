#!/usr/bin/python3
"""Discovery of a generated vCenter-scale inventory, end to end.

Starts vcmgr-sim with a generated inventory and hearthd on a SQLite file in a temporary
directory, adds the cloud with corvel-cli and waits until its discovery is complete. Prints the
time from `cloud add` to complete, the time spent in the connector's specified 2-second waits
(counted from its log), the time without them, the stored object counts and hearthd's peak
resident memory; then one VM renamed in the inventory (the time until the datastore has the
new name), and a restart of hearthd on the same file (the time until the cloud is complete
again, the slowest status query meanwhile and the longest I/O thread stall). After each run of
hearthd it prints a digest of the stored records (time fields and write times left out): a
change that is only meant to be faster must leave it as it was.

  bench/discovery_scale.py [--hosts=2500] [--vms=40000] [--pgs=3000] [--timeout=600] [--keep]
"""
import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build"))
BIN = os.path.join(BUILD, "bin")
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
    res = subprocess.run([os.path.join(BIN, "corvel-cli"), f"--admin-port={admin_port}", *args],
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


# Fields that hold the time of a run rather than what was discovered.
TIME_FIELDS = {"disc_start_time", "quarantine_start_ts"}


def records_digest(db_path, dump=None):
    """SHA-256 of every stored record in (table, key) order: both halves parsed and written
    again deterministically, with the fields in TIME_FIELDS cleared and the write times left
    out, so two runs that store the same records and references in the same order agree."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    from google.protobuf import descriptor_pool, message_factory
    import proto.corvel_runtime_pb2  # noqa: F401 (registers the record types)
    import proto.config_pb2  # noqa: F401
    pool = descriptor_pool.Default()

    def canonical(type_name, data):
        if not type_name:
            return b""
        try:
            desc = pool.FindMessageTypeByName(type_name)
        except KeyError:
            return type_name.encode() + b":" + data
        cls = (message_factory.GetMessageClass(desc) if hasattr(message_factory, "GetMessageClass")
               else message_factory.MessageFactory(pool).GetPrototype(desc))
        msg = cls.FromString(data)
        for field, _ in msg.ListFields():
            if field.name in TIME_FIELDS:
                msg.ClearField(field.name)
        return type_name.encode() + b":" + msg.SerializeToString(deterministic=True)

    h, raw, count = hashlib.sha256(), hashlib.sha256(), 0
    # Closed before hearthd opens the file again (a `with` on the connection would not close it).
    with contextlib.closing(sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)) as db:
        for tbl, key, cfg_type, cfg, rt_type, rt, mor in db.execute(
                "SELECT tbl, key, cfg_type, cfg, rt_type, rt, mor FROM objects ORDER BY tbl, key"):
            parts = (tbl.encode(), key.encode(), canonical(cfg_type, cfg), canonical(rt_type, rt),
                     (mor or "").encode())
            for part in parts:
                h.update(len(part).to_bytes(8, "big") + part)
            for part in (tbl.encode(), key.encode(),
                         cfg_type.encode() + b":" + cfg if cfg_type else b"",
                         rt_type.encode() + b":" + rt if rt_type else b"", (mor or "").encode()):
                raw.update(len(part).to_bytes(8, "big") + part)
            if dump is not None:
                dump.write(repr(parts) + "\n")
            count += 1
    # The raw digest (stored bytes as they are) also covers the time fields: equal raw digests
    # of two runs mean identical files but for the write times.
    return f"{h.hexdigest()[:16]} (raw {raw.hexdigest()[:16]})", count


def log_time(line):
    """Seconds since midnight of a glog line ("I20261213 21:26:29.811154 ...")."""
    h, m, sec = line.split()[1].split(":")
    return 3600 * int(h) + 60 * int(m) + float(sec)


def work_tallies(line):
    """The tallies of a "work name=calls/ms/bytes ..." log line: name -> (calls, ms, bytes)."""
    out = {}
    for item in line.split("work ", 1)[1].split():
        name, _, values = item.partition("=")
        calls, ms, nbytes = (int(v) for v in values.split("/"))
        out[name] = (calls, ms, nbytes)
    return out


def last_line(path, pattern):
    rx, found = re.compile(pattern), None
    with open(path) as f:
        for line in f:
            if rx.search(line):
                found = line
    return found


# VMs per notification batch: vcmgr-sim's default, which this benchmark runs it with.
SIM_BATCH = 500


def store_bench_total(vms, batch=0):
    """Total of corvel_store_bench for the same VM count (the same records' store work in one
    process, no link): the yardstick of discovery without its waits. With `batch`, committed
    every `batch` VMs as a discovery commits each notification batch. None when not built."""
    path = os.path.join(BIN, "corvel_store_bench")
    if not os.path.exists(path):
        return None
    out = subprocess.run([path, f"vms={vms}", f"batch={batch}"], capture_output=True,
                         text=True).stdout
    m = re.search(r"^\s*total\s+([\d.]+) s", out, re.M)
    return float(m.group(1)) if m else None


def complete_at(host_log, cloud):
    """Wall-clock time of the host's log line that says the cloud's discovery is complete. A
    poll can only see completion later: the connector may start its next 2-second wait (the
    resource resynchronisation's) right after, and the poll's answer waits for it."""
    line = last_line(host_log, rf"discovery of cloud {cloud} complete; work ")
    m = re.match(r"[IWE](\d{8} \d\d:\d\d:\d\d)(\.\d+)", line or "")
    if not m:
        return None
    return time.mktime(time.strptime(m.group(1), "%Y%m%d %H:%M:%S")) + float(m.group(2))


def waits_until_complete(host_log, cloud):
    """The 2-second waits the host had made when the cloud's discovery completed."""
    line = last_line(host_log, rf"discovery of cloud {cloud} complete; work ")
    return work_tallies(line).get("timestamp_wait", (0, 0, 0))[0] if line else 0


def sim_tallies(sim_log):
    line = last_line(sim_log, r"notifications of stream vm:\S+ sent; work ")
    return work_tallies(line) if line else {}


def print_breakdown(title, host_log, cloud, sim, sim_before=None, restart=False):
    """Where a discovery's time went, from the tallies the host logs when the cloud's vCenter
    configuration reaches the connector (or, after a restart, from the host's start) and when its
    discovery completes: the time between them is the whole. The simulator's are those it logs
    when it has sent a VM resynchronisation, less its tallies before this discovery if given."""
    host_line = last_line(host_log, rf"discovery of cloud {cloud} complete; work ")
    if restart:
        with open(host_log) as f:
            start_line = next((l for l in f if re.match(r"[IWE]\d{8} ", l)), None)
        host_at_start = {}
    else:
        start_line = last_line(host_log, rf"vCenter configuration of cloud {cloud} received; work ")
        host_at_start = work_tallies(start_line) if start_line else {}
    if not host_line or not start_line or not sim:
        print(f"{title}: no work tallies in the logs")
        return
    elapsed = log_time(host_line) - log_time(start_line)
    host = {k: tuple(v - host_at_start.get(k, (0, 0, 0))[i] for i, v in enumerate(vals))
            for k, vals in work_tallies(host_line).items()}

    def get(t, k, i, before=None):
        v = t.get(k, (0, 0, 0))[i]
        return v - (before or {}).get(k, (0, 0, 0))[i]
    sim_ms = sum(get(sim, k, 1, sim_before) for k in
                 ("rpc_request_handle", "sim_notify_build", "rpc_request_encode", "rpc_request_parse",
                  "rpc_answer_parse", "rpc_answer_handle"))
    link_bytes = get(host, "rpc_answer_wait", 2) + get(host, "rpc_request_parse", 2)
    # Each tally is exclusive of the ones nested in it, so hearthd's add up to its busy time.
    parse_ms = get(host, "rpc_answer_parse", 1) + get(host, "rpc_request_parse", 1)
    encode_ms = get(host, "rpc_request_encode", 1)
    record_ms = get(host, "rpc_request_handle", 1) + get(host, "rpc_answer_handle", 1)
    commit_ms = get(host, "store_apply", 1)
    callback_ms = get(host, "store_callbacks", 1)
    wait_ms = get(host, "timestamp_wait", 1)
    rest_ms = 1000 * elapsed - (parse_ms + record_ms + commit_ms + callback_ms + wait_ms + encode_ms)
    rows = [
        ("simulator's work", sim_ms, "building, encoding and sending answers and notifications"),
        ("link and framing", parse_ms + encode_ms,
         f"{link_bytes / 1048576:.1f} MiB received; decoding it and encoding calls"),
        ("per-record work", record_ms, f"{get(host, 'rpc_request_handle', 0)} notifications and "
                                       f"requests, {get(host, 'rpc_answer_handle', 0)} answers"),
        ("commits", commit_ms, f"{get(host, 'store_apply', 0)} commits of "
                               f"{get(host, 'store_apply', 2)} records"),
        ("cache callbacks", callback_ms, "caches and watchers told of the commits"),
        ("2-second waits", wait_ms, f"{get(host, 'timestamp_wait', 0)} waits"),
        ("the rest", rest_ms, "hearthd idle: the simulator's work, the link, timers"),
    ]
    since = "the host's start" if restart else "the cloud's configuration"
    print(f"{title} ({elapsed:.1f} s from {since} to complete, by the host's log; the simulator's "
          f"work overlaps hearthd's)")
    for name, ms, note in rows:
        print(f"  {name:<18} {ms / 1000:6.2f} s  {note}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hosts", type=int, default=2500)
    ap.add_argument("--vms", type=int, default=40000)
    ap.add_argument("--pgs", type=int, default=3000)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--keep", action="store_true",
                    help="keep the temporary directory (logs, datastore, inventory) and print it")
    ap.add_argument("--dump_records", metavar="DIR",
                    help="also write the records the digests cover to DIR/{discovery,restart}.txt")
    args = ap.parse_args()

    def dump_file(name):
        if not args.dump_records:
            return None
        os.makedirs(args.dump_records, exist_ok=True)
        return open(os.path.join(args.dump_records, name + ".txt"), "w")

    store_total = store_bench_total(args.vms)
    store_batched = store_bench_total(args.vms, SIM_BATCH)
    tmp = tempfile.mkdtemp(prefix="discovery_scale_")
    # hearthd keeps its admin token beside its datastore; corvel-cli reads it from there.
    os.environ["KYV_ADMIN_TOKEN_FILE"] = os.path.join(tmp, "admin.token")
    os.environ["KYV_VCENTER_PASSWORD"] = PASSWORD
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
            # corvel-cli presents the token hearthd keeps beside its datastore.
            os.environ["KYV_ADMIN_TOKEN_FILE"] = os.path.join(tmp, "admin.token")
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
        start, start_wall = time.monotonic(), time.time()
        res = cli(admin, "cloud", "add", "scale", "--uuid=cloud-scale", f"--url={URL}",
                  f"--user={USER}", f"--datacenter={datacenter}",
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
        sent = wait_line(os.path.join(tmp, "sim.log"), r"reloaded: ", timeout=120)
        del sent
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            res = cli(admin, "config", "get", "CorvelVMRuntime", vm_uuid, "--json")
            if res.returncode == 0 and vm["name"] in res.stdout:
                break
        print(f"one VM renamed        stored {1000 * (time.monotonic() - t0):.0f} ms after the "
              f"simulator sent it (upper bound: includes a corvel-cli call)")

        rss, stall, _ = stop_host(host, host_log)
        digest, nrecords = records_digest(os.path.join(tmp, "hearthd.db"), dump_file("discovery"))
        # The waits between `cloud add` and complete only.
        waits = waits_until_complete(host_log, "cloud-scale") - waits_before_add
        logged = complete_at(host_log, "cloud-scale") - start_wall
        print(f"complete, by the log  {logged:.1f} s after cloud add (polls see it later)")
        print(f"2-second waits        {waits} ({2 * waits} s) before complete")
        print(f"without the waits     {logged - 2 * waits:.1f} s")
        if store_total:
            print(f"store benchmark       {store_total:.2f} s for the same records; discovery without "
                  f"the waits is {(logged - 2 * waits) / store_total:.1f}x it")
        if store_batched:
            print(f"  in {SIM_BATCH}-VM commits   {store_batched:.2f} s, a commit per notification batch as "
                  f"the discovery's; discovery is {(logged - 2 * waits) / store_batched:.1f}x it")
        print(f"hearthd peak RSS      {rss:.0f} MiB")
        print(f"longest I/O stall     {stall[0]} ms with the 2-second waits, {stall[1]} ms without")
        print(f"records digest        {digest} ({nrecords} records after the discovery and the rename)")
        sim_log = os.path.join(tmp, "sim.log")
        sim_first = sim_tallies(sim_log)
        print_breakdown("where the time went", host_log, "cloud-scale", sim_first)

        restart_wall = time.time()
        host, admin, host_log = start_host(2)
        rec, elapsed, slowest = wait_complete(admin, time.monotonic(), poll_status=True)
        rss, stall, _ = stop_host(host, host_log)
        waits = waits_until_complete(host_log, "cloud-scale")
        logged = complete_at(host_log, "cloud-scale") - restart_wall
        print(f"restart -> complete   {elapsed:.1f} s polled; by the log {logged:.1f} s from the "
              f"start ({2 * waits} s of 2-second waits; {logged - 2 * waits:.1f} s without)")
        print(f"slowest status query  {1000 * slowest:.0f} ms during the resynchronisation")
        print(f"longest I/O stall     {stall[0]} ms with the 2-second waits, {stall[1]} ms without; "
              f"peak RSS {rss:.0f} MiB")
        digest, nrecords = records_digest(os.path.join(tmp, "hearthd.db"), dump_file("restart"))
        print(f"records digest        {digest} ({nrecords} records after the restart)")
        print_breakdown("where the restart's time went", host_log, "cloud-scale",
                        sim_tallies(sim_log), sim_first, restart=True)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        if args.keep:
            print(f"kept                  {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
