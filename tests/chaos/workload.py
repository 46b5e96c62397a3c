"""The partition test's workload, real operations on the running cluster, with their history:

- Cloud writes through every host's admin port (corvel-cli config put/delete), each with a value
  of its own, recorded with the time it was sent, the time its answer came and the answer;
- live inventory changes through the simulator (the inventory file changed, then SIGUSR1);
- the change log as the server holds it, read every few seconds straight from the server (not
  through the hosts' links), so that pruning never hides an entry from the checker.
"""
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import binary  # noqa: E402

WRITE_KEYS = [f"chaos-w{i}" for i in range(6)]
WRITE_EVERY_S = (0.1, 0.5)
INVENTORY_EVERY_S = (2.0, 6.0)
LOG_EVERY_S = 2.0


@dataclass
class Write:
    key: str
    value: str          # the Cloud's name; "" for a deletion
    host: int
    invoked: float
    completed: float = 0.0
    ok: bool = False
    answer: str = ""


class Workload:
    def __init__(self, cluster, rng, inventory, inventory_path, log):
        self.cluster = cluster
        self.rng = rng
        self.inventory = inventory          # a DatacenterInventory (tests/scenarios)
        self.inventory_path = inventory_path
        self.log = log
        self.writes = []
        self.changes = []                   # the change log rows: (seq, origin, epoch, cur_epoch)
        self._seen_seq = 0
        self._counter = 0
        self._stop = threading.Event()
        self._threads = []
        self._lock = threading.Lock()

    def start(self):
        for target in (self._writer, self._writer, self._inventory_changes, self._read_log):
            t = threading.Thread(target=target, args=(random.Random(self.rng.getrandbits(64)),),
                                 daemon=True)
            t.start()
            self._threads.append(t)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=90)

    # -- Cloud writes --------------------------------------------------------------------------

    def _writer(self, rng):
        while not self._stop.is_set():
            hosts = self.cluster.live_hosts()
            if hosts:
                self.write(rng.choice(hosts), rng.choice(WRITE_KEYS), delete=rng.random() < 0.1)
            time.sleep(rng.uniform(*WRITE_EVERY_S))

    def write(self, host, key, delete=False):
        with self._lock:
            self._counter += 1
            value = "" if delete else f"{key} rev {self._counter}"
        args = ["config", "delete", "Cloud", key] if delete else \
            ["config", "put", "Cloud", json.dumps({"uuid": key, "name": value})]
        w = Write(key, value, host.index, time.monotonic())
        try:
            out = subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}",
                                  "--timeout=20", *args], capture_output=True, text=True,
                                 timeout=30)
            w.ok = out.returncode == 0
            w.answer = (out.stdout + out.stderr).strip()[-200:]
        except subprocess.TimeoutExpired:
            w.answer = "no answer"
        w.completed = time.monotonic()
        with self._lock:
            self.writes.append(w)
        return w

    # -- inventory -----------------------------------------------------------------------------

    def _inventory_changes(self, rng):
        while not self._stop.wait(rng.uniform(*INVENTORY_EVERY_S)):
            self.change_inventory(rng, rng.randint(1, 3))

    def change_inventory(self, rng, count):
        what = self.inventory.change(rng, count)
        tmp = self.inventory_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.inventory.inv, f, indent=1)
        os.replace(tmp, self.inventory_path)
        sim = self.cluster.sim
        before = sim.count(r" reloaded: |not reloaded: ")
        sim.p.send_signal(signal.SIGUSR1)
        sim.wait_for_count(r" reloaded: |not reloaded: ", before + 1, timeout=30)
        self.log(f"workload: inventory: {'; '.join(what)}")

    # -- the change log ------------------------------------------------------------------------

    def _read_log(self, _rng):
        while not self._stop.wait(LOG_EVERY_S):
            self.read_log()

    def read_log(self):
        try:
            out = self.cluster.sql("SELECT seq, origin, epoch, cur_epoch FROM kyv_changes "
                                   f"WHERE seq > {self._seen_seq} ORDER BY seq")
        except AssertionError:
            return  # the server is down (a fault): read on later
        for row in out.splitlines():
            seq, origin, epoch, cur = row.split("|")
            self.changes.append((int(seq), origin, int(epoch), int(cur)))
            self._seen_seq = int(seq)
