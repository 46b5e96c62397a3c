"""The system under test of the partition test, on this machine only: a throw-away PostgreSQL
server, vcmgr-sim as the vCenter, and N hearthd that reach the server each through a LinkProxy
of its own. A supervisor restarts a host that ends (as its service unit would) unless a fault
holds it down; a monitor asks every host for its status a few times a second to know the
leader; the simulator's notifications reach the leading host through a relay (the cluster's
address for the vCenter manager), as only the leader's connector listens for them. The relay
moves to a new leader as soon as the monitor sees it, and carries nothing while a fault strikes
the leader or the server (as an address that fails over with a health check would): the
simulator keeps what it could not deliver and sends it once a leader takes the link again.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import TOKEN_FLAG, PgServer, Proc, binary, reserve_port  # noqa: E402
from linkproxy import LinkProxy  # noqa: E402
from pgcluster import ServerControl  # noqa: E402

STATUS_EVERY_S = 0.25
RESTART_AFTER_S = 1.0


class Host:
    """One hearthd seat: its ports, its proxy and every process it ran (logs of all)."""

    def __init__(self, index, proxy):
        self.index = index
        self.proxy = proxy
        self.admin_port = reserve_port()
        self.notif_port = reserve_port()
        self.procs = []
        self.held = False      # a fault keeps it down (no restart)
        self.paused = False    # SIGSTOPped by a fault
        self.exits = []        # exit statuses, in order

    @property
    def proc(self):
        return self.procs[-1] if self.procs else None

    def alive(self):
        return self.proc is not None and self.proc.p.poll() is None

    def name(self):
        return f"host{self.index}"

    def lines(self):
        for p in self.procs:
            for line in list(p.err):
                yield p, line


class NotifyRelay:
    """Accepts the simulator's notification link and joins it to the leader's notification
    port; a change of leader closes the joined links, so the simulator connects again."""

    def __init__(self, target):
        self.target = target      # () -> port of the leader's notification server, or None
        self._lock = threading.Lock()
        self._pairs = []
        self._stop = False
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            port = self.target()
            try:
                if port is None:
                    raise OSError("no leader")
                server = socket.create_connection(("127.0.0.1", port), timeout=2)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self._lock:
                self._pairs.append((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def retarget(self):
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                    s.close()
                except OSError:
                    pass

    def close(self):
        self._stop = True
        self.retarget()
        self._listener.close()


class Cluster:
    def __init__(self, tmp, inventory_path, n_hosts=3, fencing=True, log=print):
        self.tmp = str(tmp)
        self.log = log
        self.fencing = fencing
        self.inventory_path = inventory_path
        self.pg = PgServer(os.path.join(self.tmp, "pg"))
        self.server = ServerControl(self.pg.dir)
        # The server's log (kept with a run's logs) names each session and its comings and goings.
        for setting in ("log_line_prefix = '%m [%p] %a '", "log_connections = on",
                        "log_disconnections = on"):
            self.pg.sql(f"ALTER SYSTEM SET {setting}")
        self.pg.sql("SELECT pg_reload_conf()")
        self.dsn = self.pg.database()
        self.port = int(self.dsn.split("port=")[1].split()[0])
        self.hosts = [Host(i, LinkProxy(self.port)) for i in range(n_hosts)]
        self.sim = None
        self.sim_port = reserve_port()
        self.leader = None            # the Host that leads, as the monitor last saw it
        self.notify_held = False
        self._lock = threading.RLock()
        self._stop = threading.Event()
        self.relay = NotifyRelay(self._leader_notif_port)
        self._threads = []

    # -- processes -----------------------------------------------------------------------------

    def start(self):
        self.sim = Proc([binary("vcmgr-sim"), f"--port={self.sim_port}",
                         f"--notify_port={self.relay.port}", f"--inventory={self.inventory_path}"],
                        cwd=self.tmp)
        self.sim.wait_for(r"vcmgr-sim ready port=", timeout=30)
        for h in self.hosts:
            self.start_host(h)
        for target in (self._supervise, self._monitor):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)

    def start_host(self, h):
        dsn = self.dsn.replace(f"port={self.port}", f"port={h.proxy.port}")
        args = [binary("hearthd"), f"--datastore=postgresql:{dsn}",
                f"--datastore_password_file={self.pg.password_file}",
                f"--admin_port={h.admin_port}", f"--vcmgr_port={self.sim_port}",
                "--enable_vcmgr_notif", f"--vcmgr_notif_port={h.notif_port}",
                f"--event_log_file={os.path.join(self.tmp, f'events-{h.index}.log')}",
                "--cluster_uuid=chaos-cluster", TOKEN_FLAG]
        if not self.fencing:
            args.append("--cluster_no_fencing_test_only")
        for attempt in range(20):
            proc = Proc(args, cwd=self.tmp)
            with self._lock:
                h.procs.append(proc)
            try:
                proc.wait_for(r"hearthd ready admin_port=", timeout=30)
                return
            except AssertionError:
                # The database may be out of reach (a fault): try again, as a supervisor would.
                proc.stop(signal.SIGKILL)
                time.sleep(RESTART_AFTER_S)
        raise RuntimeError(f"{h.name()} does not start")

    def _supervise(self):
        while not self._stop.is_set():
            for h in self.hosts:
                with self._lock:
                    proc = h.proc
                    ended = proc is not None and proc.p.poll() is not None and not h.held
                    if ended and len(h.exits) < len(h.procs):
                        h.exits.append(proc.p.returncode)
                if ended and not self._stop.is_set():
                    time.sleep(RESTART_AFTER_S)
                    if not h.held and not self._stop.is_set():
                        self.log(f"  supervisor: {h.name()} ended ({proc.p.returncode}); "
                                 "starting it again")
                        try:
                            self.start_host(h)
                        except RuntimeError as e:
                            self.log(f"  supervisor: {e}")
            time.sleep(0.2)

    def status(self, h, timeout=2.0):
        if not h.alive() or h.paused:
            return None
        try:
            out = subprocess.run([binary("corvel-cli"), f"--admin_port={h.admin_port}",
                                  "--timeout=1", "status", "--json"],
                                 capture_output=True, text=True, timeout=timeout)
        except (subprocess.TimeoutExpired, OSError):
            # OSError: the command could not start this time (a binary being rebuilt, no
            # process slot); the next ask tries again, so the monitor never stops watching.
            return None
        if out.returncode != 0:
            return None
        try:
            return json.loads(out.stdout)
        except ValueError:
            return None

    def _monitor(self):
        while not self._stop.is_set():
            leaders = []
            for h in self.hosts:
                st = self.status(h)
                if st is None:
                    continue
                if st.get("role") == "leader":
                    leaders.append(h)
            # A host that does not answer (held up, stopped, restarting) changes nothing: the
            # leader is the one host that says it leads.
            new = leaders[0] if len(leaders) == 1 else None
            with self._lock:
                if new is not None and new is not self.leader:
                    self.leader = new
                    self.relay.retarget()
            time.sleep(STATUS_EVERY_S)

    def _leader_notif_port(self):
        with self._lock:
            if self.notify_held or self.leader is None:
                return None
            return self.leader.notif_port

    def hold_notifications(self, held):
        """While held, the relay carries no notification (a fault strikes the leader)."""
        with self._lock:
            self.notify_held = held
        if held:
            self.relay.retarget()

    def wait_leader(self, timeout=60.0, other_than=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                leader = self.leader
            if leader is not None and leader is not other_than:
                return leader
            time.sleep(0.1)
        raise AssertionError(f"no leader within {timeout} s")

    def current_leader(self, timeout=60.0):
        """The one host that says, now, that it leads (asked afresh, not the monitor's view)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            leaders = [h for h in self.live_hosts()
                       if (self.status(h) or {}).get("role") == "leader"]
            if len(leaders) == 1:
                return leaders[0]
            time.sleep(0.2)
        raise AssertionError(f"no single leader within {timeout} s")

    def live_hosts(self):
        return [h for h in self.hosts if h.alive() and not h.paused]

    def sql(self, statement):
        return self.pg.sql(statement, dsn=self.dsn)

    def save_logs(self, directory):
        """Writes every process's standard error to DIRECTORY/<host>-<n>.log and sim.log."""
        for h in self.hosts:
            for n, p in enumerate(h.procs):
                with open(os.path.join(directory, f"{h.name()}-{n}.log"), "w") as f:
                    f.writelines(p.err)
        if self.sim is not None:
            with open(os.path.join(directory, "sim.log"), "w") as f:
                f.writelines(self.sim.err)
        server_log = os.path.join(os.path.dirname(self.server.data), "server.log")
        if os.path.exists(server_log):
            with open(server_log, errors="replace") as src, \
                    open(os.path.join(directory, "server.log"), "w") as dst:
                dst.write(src.read())

    def stop(self):
        self._stop.set()
        for h in self.hosts:
            if h.paused and h.alive():
                h.proc.p.send_signal(signal.SIGCONT)
            h.proxy.set("pass")
        for t in self._threads:
            t.join(timeout=10)
        for h in self.hosts:
            for p in h.procs:
                p.stop()
        if self.sim is not None:
            self.sim.stop()
        self.relay.close()
        for h in self.hosts:
            h.proxy.close()
        try:
            self.server.start()
        except subprocess.CalledProcessError:
            pass  # running already

    def remove(self):
        """Stops the server and removes it (after stop() and save_logs())."""
        self.pg.stop()
