"""The faults of the partition test and their seeded schedule.

One seed decides the whole schedule: which faults, in which order, how long each lasts and the
pauses between them (the hosts' timing still varies from run to run; the seed makes the schedule
repeat, as a failing run's repro). Every kind of fault comes at least once when the run is long
enough for them all.

Faults (each ends by itself, before the next one starts):
  kill_leader        SIGKILL of the leader; its supervisor starts it again after `down` s
  pause_leader       SIGSTOP of the leader for `down` s, then SIGCONT
  blackhole_leader   the leader's link to the database carries nothing for `down` s
  blackhole_lock     only the leader's lock session's link (a partial partition)
  restart_server     the server stops (fast) and starts again after `down` s
  cut_follower_feed  a follower's change feed link carries nothing for `down` s
  delay_follower     a follower's link delays everything by 50-300 ms for `down` s
"""
import random
import signal
import time
from dataclasses import dataclass

KINDS = ("kill_leader", "pause_leader", "blackhole_leader", "blackhole_lock", "restart_server",
         "cut_follower_feed", "delay_follower")

# (shortest, longest) time a fault lasts, in seconds.
DOWN_S = {
    "kill_leader": (1, 4),
    "pause_leader": (2, 14),
    # Longer than the failover bound (10 s by default): another host always takes over.
    "blackhole_leader": (12, 20),
    "blackhole_lock": (4, 16),
    "restart_server": (1, 5),
    "cut_follower_feed": (4, 20),
    "delay_follower": (4, 10),
}
# Quiet time after a fault, before the next one.
GAP_S = (4, 9)


@dataclass
class Fault:
    at: float       # seconds from the start of the schedule
    kind: str
    down: float
    pick: int       # which follower (an index among them), where the fault names one
    delay: float    # delay_follower only

    def describe(self):
        extra = f", follower #{self.pick}" if "follower" in self.kind else ""
        extra += f", {self.delay * 1000:.0f} ms" if self.kind == "delay_follower" else ""
        return f"{self.at:6.1f}s {self.kind} for {self.down:.1f} s{extra}"


def schedule(seed, duration, kinds=KINDS, down_s=None):
    """The faults of a run of `duration` seconds; `down_s` overrides DOWN_S for some kinds."""
    lasts = dict(DOWN_S, **(down_s or {}))
    rng = random.Random(seed)
    order = list(kinds)
    rng.shuffle(order)
    faults, t = [], rng.uniform(*GAP_S)
    while True:
        kind = order.pop(0) if order else rng.choice(kinds)
        down = round(rng.uniform(*lasts[kind]), 1)
        if t + down > duration:
            break
        faults.append(Fault(round(t, 1), kind, down, rng.randrange(8),
                            round(rng.uniform(0.05, 0.3), 2)))
        t += down + rng.uniform(*GAP_S)
    return faults


class Nemesis:
    """Carries out faults on a Cluster, recording what it did and when."""

    def __init__(self, cluster, log):
        self.cluster = cluster
        self.log = log
        self.done = []       # (wall-clock start, Fault, pid of the hearthd it hit or None)

    def run(self, faults, started):
        for f in faults:
            wait = started + f.at - time.monotonic()
            if wait > 0:
                time.sleep(wait)  # the schedule's own timing
            self.log(f"nemesis: {f.describe()}")
            strikes_leader = "leader" in f.kind or "lock" in f.kind or f.kind == "restart_server"
            if strikes_leader:
                self.cluster.hold_notifications(True)
            try:
                getattr(self, "_" + f.kind)(f)
            finally:
                if strikes_leader:
                    self.cluster.hold_notifications(False)

    def _leader(self):
        return self.cluster.current_leader(timeout=60.0)

    def _follower(self, f):
        leader = self._leader()
        others = [h for h in self.cluster.hosts if h is not leader]
        return others[f.pick % len(others)]

    def _record(self, f, host):
        self.done.append((time.time(), f, host.proc.p.pid if host is not None else None))
        self.log(f"nemesis: {f.kind} hits " + (host.name() if host is not None else "the server")
                 + time.strftime(" at %H:%M:%S"))

    def _kill_leader(self, f):
        h = self._leader()
        self._record(f, h)
        h.held = True
        h.proc.p.send_signal(signal.SIGKILL)
        time.sleep(f.down)
        h.held = False

    def _pause_leader(self, f):
        h = self._leader()
        self._record(f, h)
        h.held = h.paused = True
        h.proc.p.send_signal(signal.SIGSTOP)
        time.sleep(f.down)
        h.proc.p.send_signal(signal.SIGCONT)
        h.paused = False
        h.held = False

    def _blackhole_leader(self, f):
        h = self._leader()
        self._record(f, h)
        h.proxy.set("blackhole")
        time.sleep(f.down)
        h.proxy.set("pass")

    def _blackhole_lock(self, f):
        h = self._leader()
        self._record(f, h)
        h.proxy.set("blackhole", kinds=["lock"])
        time.sleep(f.down)
        h.proxy.set("pass")

    def _restart_server(self, f):
        self._record(f, None)
        self.cluster.server.stop()
        time.sleep(f.down)
        self.cluster.server.start()

    def _cut_follower_feed(self, f):
        h = self._follower(f)
        self._record(f, h)
        h.proxy.set("blackhole", kinds=["feed"])
        time.sleep(f.down)
        h.proxy.set("pass")

    def _delay_follower(self, f):
        h = self._follower(f)
        self._record(f, h)
        h.proxy.set("delay", delay=f.delay)
        time.sleep(f.down)
        h.proxy.set("pass")
