"""Starts the project's programs as processes for end-to-end tests and always stops them.

Readiness is awaited by reading the programs' own output (a "ready" line with the port they
bound), never by sleeping blindly.
"""
import atexit
import ipaddress
import json
import os
import queue
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build"))
BIN = os.path.join(BUILD, "bin")


def binary(name):
    return os.path.join(BIN, name)


# The hosts the tests start share one admin token file of the test session (TOKEN_FLAG), and
# every corvel-cli they run finds it through KYV_ADMIN_TOKEN_FILE. The file is made here, so
# that stand-ins for a host can be reached before any host ran. Tests of the token itself pass
# their own --admin_token_file.
_TOKEN_DIR = tempfile.mkdtemp(prefix="kyv-admin-token-")
atexit.register(shutil.rmtree, _TOKEN_DIR, True)
ADMIN_TOKEN_FILE = os.path.join(_TOKEN_DIR, "admin.token")
ADMIN_TOKEN = os.urandom(32).hex()
with open(os.open(ADMIN_TOKEN_FILE, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as _f:
    _f.write(ADMIN_TOKEN + "\n")
os.environ["KYV_ADMIN_TOKEN_FILE"] = ADMIN_TOKEN_FILE
TOKEN_FLAG = f"--admin_token_file={ADMIN_TOKEN_FILE}"


def hello_frame(token=ADMIN_TOKEN, call_id=1):
    """The frame that opens a connection to an admin port: a HELLO carrying the token."""
    body = (b"\x08" + varint(call_id) + b"\x10\x04" + b"\x2a" + varint(len(token))
            + token.encode())
    return len(body).to_bytes(4, "big") + body


def varint(n):
    """n as a protobuf base-128 varint."""
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


class Proc:
    """A child process whose stdout and stderr lines are collected as they arrive."""

    def __init__(self, args, cwd=None, env=None):
        self.args = args
        self.lines = queue.Queue()
        self.out = []
        self.err = []
        self.p = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self._readers = [
            threading.Thread(target=self._read, args=(self.p.stdout, self.out), daemon=True),
            threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read(self, stream, sink):
        for line in stream:
            sink.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout=20.0):
        """Returns the match of the first line (seen so far or later) matching `pattern`."""
        rx = re.compile(pattern)
        for line in list(self.out) + list(self.err):
            m = rx.search(line)
            if m:
                return m
        deadline = time.monotonic() + timeout
        eofs = 0
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                eofs += 1
                if eofs == 2:
                    break
                continue
            m = rx.search(line)
            if m:
                return m
        raise AssertionError(f"{os.path.basename(self.args[0])}: no line matching {pattern!r} "
                             f"within {timeout}s; stderr tail:\n{''.join(self.err[-20:])}")

    def wait_for_count(self, pattern, n, timeout=20.0):
        """Waits until `n` lines in all have matched `pattern`."""
        deadline = time.monotonic() + timeout
        while self.count(pattern) < n:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"{os.path.basename(self.args[0])}: {self.count(pattern)} of "
                                     f"{n} lines matching {pattern!r} within {timeout}s")
            try:
                self.lines.get(timeout=remaining)
            except queue.Empty:
                pass

    def count(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for line in self.out + self.err if rx.search(line))

    def wait_for_nth(self, pattern, n, timeout=20.0):
        """Returns as soon as the n-th line matching `pattern` has been read, so that the caller
        can act while the process is at that point; each line is looked at once (the process
        may write many)."""
        rx = re.compile(pattern)
        seen = {id(self.out): 0, id(self.err): 0}
        found = 0
        deadline = time.monotonic() + timeout
        while True:
            for lines in (self.out, self.err):
                end = len(lines)
                found += sum(1 for line in lines[seen[id(lines)]:end] if rx.search(line))
                seen[id(lines)] = end
            if found >= n:
                return
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.p.poll() is not None and self.lines.empty():
                raise AssertionError(f"{os.path.basename(self.args[0])}: {found} of {n} lines "
                                     f"matching {pattern!r} within {timeout}s")
            try:
                self.lines.get(timeout=min(remaining, 0.5))
            except queue.Empty:
                pass

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Signals the process and returns its exit status (kills it if it does not exit)."""
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        for t in self._readers:
            t.join(timeout=2)
        return self.p.returncode


_reserved_ports = []


def reserve_port():
    """A loopback port kept for the rest of the test session: bound with SO_REUSEADDR and never
    listening, so that no other process is handed it while the test's servers (which set
    SO_REUSEADDR too) bind it, stop and bind it again. Nothing answers on it while none of them
    listens."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    _reserved_ports.append(sock)
    return sock.getsockname()[1]


class RefusingPort:
    """A loopback port that is bound but not listening: every connection is refused."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class Processes:
    """Owns every process a test starts; stop_all() runs whatever happens."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []

    def start(self, args, **kw):
        proc = Proc(args, **kw)
        self.procs.append(proc)
        return proc

    def hearthd(self, vcmgr_port, *extra, datastore=None):
        db = datastore or f"sqlite:{self.tmp}/hearthd.db"
        token = [] if any(a.startswith("--admin_token_file=") for a in extra) else [TOKEN_FLAG]
        proc = self.start([binary("hearthd"), f"--datastore={db}", "--admin_port=0",
                           f"--vcmgr_port={vcmgr_port}", f"--event_log_file={self.tmp}/events.log",
                           *token, *extra], cwd=str(self.tmp))
        proc.admin_port = int(proc.wait_for(r"hearthd ready admin_port=(\d+)").group(1))
        return proc

    def vcmgr_sim(self, *extra, port=0):
        """A simulator on `port`; without one, on a reserved port that a restart may reuse."""
        port = port or reserve_port()
        proc = self.start([binary("vcmgr-sim"), f"--port={port}", *extra], cwd=str(self.tmp))
        proc.port = int(proc.wait_for(r"vcmgr-sim ready port=(\d+)").group(1))
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            proc.stop()


def cli(admin_port, *args, check=True):
    """Runs corvel-cli against a host; returns its stdout (parsed when --json is given)."""
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={admin_port}", *args],
                         capture_output=True, text=True, timeout=60)
    if check and res.returncode != 0:
        raise AssertionError(f"corvel-cli {' '.join(args)} failed: {res.stderr}")
    if "--json" in args and res.returncode == 0:
        return json.loads(res.stdout)
    return res


def config_records(admin_port, rtype, cloud=None):
    """The stored records of a type (of one cloud when `cloud` is given), by uuid."""
    recs = {r["uuid"]: r for r in cli(admin_port, "config", "list", rtype, "--json")}
    return {u: r for u, r in recs.items() if cloud is None or r.get("cloud_uuid") == cloud}


def generated_inventory(directory, sizes):
    """Writes the simulator's generated inventory of `sizes` ("hosts=4,vms=100,...") to a file
    in `directory`; returns (path, the inventory as JSON)."""
    path = os.path.join(str(directory), "generated-inventory.json")
    subprocess.run([binary("vcmgr-sim"), f"--generate={sizes}", "--dry_run",
                    f"--dump_inventory={path}"], check=True, capture_output=True, timeout=60)
    with open(path) as f:
        return path, json.load(f)


# The record types of a discovered cloud that assert_inventory compares.
INVENTORY_TYPES = ("CorvelVcenterRuntime", "CorvelDCRuntime", "CorvelClusterRuntime",
                   "CorvelHostRuntime", "CorvelNWRuntime", "CorvelVMRuntime")


def _subnet(ip):
    net = ipaddress.ip_network(f"{ip['prefix']['ip_addr']['addr']}/{ip['prefix']['mask']}",
                               strict=False)
    return str(net.network_address), net.prefixlen


def inventory_view(rtype, rec):
    """What assert_inventory compares of a stored record: names, states and every reference
    (reference lists sorted, so that an entry held twice shows)."""
    refs = lambda field: sorted(rec.get(field, []))  # noqa: E731
    if rtype == "CorvelVcenterRuntime":
        return {"state": rec.get("inventory_state"), "datacenters": refs("datacenter_uuids"),
                **{k: rec.get(k) for k in ("num_dcs", "num_clusters", "num_hosts", "num_vms",
                                           "num_nws")}}
    if rtype == "CorvelDCRuntime":
        return {"name": rec.get("name"), **{f: refs(f) for f in (
            "cluster_uuids", "host_uuids", "nw_uuids", "vm_uuids")}}
    if rtype == "CorvelClusterRuntime":
        return {"name": rec.get("name"), "host_uuids": refs("host_uuids")}
    if rtype == "CorvelHostRuntime":
        return {"name": rec.get("name"), "cluster_uuid": rec.get("cluster_uuid"),
                "network_uuids": refs("network_uuids"), "vm_uuids": refs("vm_uuids")}
    if rtype == "CorvelNWRuntime":
        subnets = sorted((s["prefix"]["ip_addr"]["addr"], s["prefix"]["mask"], s.get("ref_count", 0))
                         for s in rec.get("ip_subnet", []))
        return {"name": rec.get("name"), "host_uuids": refs("host_uuids"), "subnets": subnets}
    if rtype == "CorvelVMRuntime":
        return {"name": rec.get("name"), "host": rec.get("host"), "powerstate": rec.get("powerstate"),
                "nics": sorted((n["mac_addr"], n.get("network_uuid", ""))
                               for n in rec.get("guest_nic", []))}
    raise ValueError(rtype)


def expected_inventory(inv, cloud):
    """The inventory_view of every record that a complete discovery of the simulator inventory
    `inv` (as its file holds it) stores for `cloud`: by type, then uuid."""
    uid = lambda mor: f"{mor}-{cloud}"  # noqa: E731
    uids = lambda objs: sorted(uid(o["managed_object_id"]) for o in objs)  # noqa: E731
    hosts, clusters, pgs, vms = inv["hosts"], inv["clusters"], inv["port_groups"], inv["vms"]
    dc = uid(inv["datacenter"]["managed_object_id"])
    subnets = {}
    for vm in vms:
        for nic in vm.get("guest_nic", []):
            for ip in nic.get("guest_ip", []):
                key = (nic["network_uuid"],) + _subnet(ip)
                subnets[key] = subnets.get(key, 0) + 1
    count = lambda objs: len(objs)  # noqa: E731
    return {
        "CorvelVcenterRuntime": {cloud: {
            "state": "VCENTER_DISCOVERY_COMPLETE", "datacenters": [dc], "num_dcs": 1,
            "num_clusters": count(clusters), "num_hosts": count(hosts), "num_vms": count(vms),
            "num_nws": count(pgs)}},
        "CorvelDCRuntime": {dc: {"name": inv["datacenter"]["name"], "cluster_uuids": uids(clusters),
                                 "host_uuids": uids(hosts), "nw_uuids": uids(pgs),
                                 "vm_uuids": uids(vms)}},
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
            "subnets": sorted((addr, mask, n) for (pg, addr, mask), n in subnets.items()
                              if pg == p["managed_object_id"])}
            for p in pgs},
        "CorvelVMRuntime": {uid(v["managed_object_id"]): {
            "name": v["name"], "host": uid(v["host"]), "powerstate": v.get("powerstate", "poweredOn"),
            "nics": sorted((n["mac_addr"], uid(n["network_uuid"]) if n.get("network_uuid") else "")
                           for n in v.get("guest_nic", []))}
            for v in vms},
    }


def assert_inventory(admin_port, inv, cloud):
    """Asserts that the host stores for `cloud` exactly the records of the simulator inventory
    `inv`, with the references both ways, none held twice."""
    want = expected_inventory(inv, cloud)
    for rtype in INVENTORY_TYPES:
        got = {u: inventory_view(rtype, r)
               for u, r in config_records(admin_port, rtype, cloud).items()}
        assert set(got) == set(want[rtype]), (rtype, sorted(set(got) ^ set(want[rtype]))[:10])
        for uuid, view in want[rtype].items():
            assert got[uuid] == view, (rtype, uuid, got[uuid], view)


def check_datastore_file(path):
    """Opens a stopped host's SQLite datastore: asserts PRAGMA integrity_check and that no
    object is stored twice (one managed object reference per table: a host of one cloud);
    returns the number of records per table."""
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        twice = con.execute("SELECT tbl, mor, count(*) FROM objects WHERE mor IS NOT NULL "
                            "GROUP BY tbl, mor HAVING count(*) > 1").fetchall()
        assert twice == [], twice
        return dict(con.execute("SELECT tbl, count(*) FROM objects GROUP BY tbl").fetchall())
    finally:
        con.close()


def pg_server_available():
    """True when a PostgreSQL server can be started (Debian's postgresql package)."""
    import glob
    return bool(glob.glob("/usr/lib/postgresql/*/bin/initdb"))


class PgServer:
    """A throw-away PostgreSQL server (scripts/pg-test-cluster.sh) in a temporary directory,
    on a free loopback port; stop() removes it. Databases are made per test with database()."""

    def __init__(self, directory):
        self.dir = str(directory)
        script = os.path.join(REPO, "scripts", "pg-test-cluster.sh")
        out = subprocess.run([script, "start", self.dir], capture_output=True, text=True,
                             timeout=120)
        if out.returncode != 0:
            raise AssertionError(f"cannot start PostgreSQL: {out.stderr}")
        self.dsn = out.stdout.strip().splitlines()[-1]
        self.password_file = os.path.join(self.dir, "password")
        self._count = 0

    def sql(self, statement, dsn=None):
        """Runs one statement with psql; returns its unaligned output."""
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                              dsn or self.dsn, "-c", statement],
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"psql {statement!r} failed: {out.stderr}")
        return out.stdout.strip()

    def database(self):
        """A new, empty database; returns its connection string (no password in it)."""
        self._count += 1
        name = f"cluster_{os.getpid()}_{self._count}"
        self.sql(f"CREATE DATABASE {name}")
        return re.sub(r"dbname=\S+", f"dbname={name}", self.dsn)

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts", "pg-test-cluster.sh"), "stop", self.dir],
                       capture_output=True, timeout=60)
