"""The processes of a scenario and the files they read: vcmgr-sim serving the inventory files,
hearthd on one SQLite datastore file (restarted whenever it ends, as its service unit does), and
corvel-cli to talk to it. Also samples hearthd's status while the scenario runs.

Every process is started through World and stopped by World.close(), whatever happens.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))

from harness import TOKEN_FLAG, Proc, binary, reserve_port  # noqa: E402

# corvel-cli calls that only read: seconds before the CLI gives up.
READ_TIMEOUT_S = 10
STATUS_SAMPLE_S = 0.25
READY_TIMEOUT_S = 30
SETSID = shutil.which("setsid")


class WorldError(Exception):
    """The world could not be driven (a process would not start, a file was refused): a fault
    of the runner or of its environment rather than an invariant."""


class CliResult:
    def __init__(self, args, returncode, out, err):
        self.args, self.returncode, self.out, self.err = args, returncode, out, err

    @property
    def text(self):
        return (self.out + self.err).strip()

    def json(self):
        return json.loads(self.out) if self.returncode == 0 and self.out.strip() else None


class World:
    def __init__(self, tmp, files, multi_inventory):
        self.tmp = tmp
        self.files = files                      # file key -> path
        self.multi_inventory = multi_inventory
        self.sim_port, self.notify_port, self.admin_port = (reserve_port() for _ in range(3))
        self.db_path = os.path.join(tmp, "hearthd.db")
        self.procs = []                         # every process started, for close() and logs
        self.sim = None
        self.sim_shaping = {}
        self.host = None
        self.host_generation = 0
        self.exits = []                         # (generation, status, expected or why not)
        self.status_samples = []                # (monotonic time, generation, status dict)
        self._lock = threading.RLock()
        self._host_held = False                 # a kill holds it down for a while
        self._killed_generation = None
        self._exit_allowed_until = 0.0          # a credential change may end hearthd (status 0)
        self._closing = threading.Event()
        self._threads = []

    # -- inventory files ----------------------------------------------------------------------

    def write_inventory(self, key, inventory):
        path = self.files[key]
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(inventory, f, indent=1)
        os.replace(tmp, path)

    # -- vcmgr-sim ----------------------------------------------------------------------------

    def start_sim(self, shaping=None):
        shaping = shaping or {}
        args = [binary("vcmgr-sim"), f"--port={self.sim_port}", f"--notify_port={self.notify_port}"]
        args += [f"--inventory={p}" for _, p in sorted(self.files.items())]
        if "latency_ms" in shaping:
            args.append(f"--latency_ms={shaping['latency_ms']}")
        if "drop_after" in shaping:
            args.append(f"--drop_after={shaping['drop_after']}")
        if shaping.get("no_answer"):
            args.append("--no_answer")
        proc = self._start(args)
        try:
            proc.wait_for(r"vcmgr-sim ready port=(\d+)", timeout=READY_TIMEOUT_S)
        except AssertionError as e:
            raise WorldError(f"vcmgr-sim did not start: {e}") from None
        self.sim, self.sim_shaping = proc, shaping

    def stop_sim(self, kill):
        if self.sim is not None:
            self.sim.stop(signal.SIGKILL if kill else signal.SIGTERM)
            self.sim = None

    def reload_sim(self):
        """SIGUSR1: the simulator reads every file again; waits until it has read each."""
        done = r" reloaded: |not reloaded: "
        before = self.sim.count(done)
        self.sim.p.send_signal(signal.SIGUSR1)
        try:
            self.sim.wait_for_count(done, before + len(self.files), timeout=READY_TIMEOUT_S)
        except AssertionError as e:
            raise WorldError(f"vcmgr-sim did not reload: {e}") from None
        refused = [line for line in self.sim.err if "not reloaded: " in line]
        if refused:
            raise WorldError(f"vcmgr-sim refused an inventory: {refused[-1].strip()}")

    def drop_links(self):
        """SIGUSR2: the simulator drops every connection, as a network failure would (a
        simulator of one file has no such signal: it is restarted instead)."""
        if not self.multi_inventory:
            shaping = self.sim_shaping
            self.stop_sim(kill=False)
            self.start_sim(shaping)
            return
        done = r"dropping every connection"
        before = self.sim.count(done)
        self.sim.p.send_signal(signal.SIGUSR2)
        try:
            self.sim.wait_for_count(done, before + 1, timeout=READY_TIMEOUT_S)
        except AssertionError as e:
            raise WorldError(f"vcmgr-sim did not drop its links: {e}") from None

    # -- hearthd ------------------------------------------------------------------------------

    def start_host(self):
        args = [binary("hearthd"), f"--datastore=sqlite:{self.db_path}",
                f"--admin_port={self.admin_port}", f"--vcmgr_port={self.sim_port}",
                "--enable_vcmgr_notif", f"--vcmgr_notif_port={self.notify_port}",
                f"--event_log_file={os.path.join(self.tmp, 'events.log')}", TOKEN_FLAG,
                # The connector's fixed waits (2 s per timestamp, about 8 s per cloud on every
                # reload) move hearthd's clock instead of blocking its I/O thread.
                "--warp_waits"]
        for attempt in range(3):
            proc = self._start(args)
            try:
                proc.wait_for(r"hearthd ready admin_port=(\d+)", timeout=READY_TIMEOUT_S)
                break
            except AssertionError as e:
                proc.stop(signal.SIGKILL)
                if attempt == 2:
                    raise WorldError(f"hearthd did not start: {e}") from None
        with self._lock:
            self.host = proc
            self.host_generation += 1
        if not self._threads:
            for target in (self._watch_host, self._sample_status):
                t = threading.Thread(target=target, daemon=True)
                t.start()
                self._threads.append(t)

    def allow_exit(self, seconds):
        """hearthd may end with status 0 within `seconds` (a credential change restarts it)."""
        with self._lock:
            self._exit_allowed_until = max(self._exit_allowed_until, time.monotonic() + seconds)

    def kill_host(self, down_s):
        """SIGKILL; hearthd stays down `down_s` seconds, then starts again on its file."""
        with self._lock:
            self._host_held = True
            self._killed_generation = self.host_generation
            host = self.host
        host.stop(signal.SIGKILL)
        self._wait_exit_recorded(self._killed_generation)
        if down_s:
            time.sleep(down_s)  # the schedule's down time, not a wait for a condition
        with self._lock:
            self._host_held = False
        self.wait_host_up()

    def stop_host(self):
        """SIGTERM for good (the end of a run); returns its exit status."""
        with self._lock:
            self._host_held = True
            host = self.host
        status = host.stop(signal.SIGTERM)
        self._wait_exit_recorded(self.host_generation, graceful=True)
        return status

    def wait_host_up(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                host = self.host
            if host is not None and host.p.poll() is None and not self._host_held:
                return
            time.sleep(0.1)
        raise WorldError(f"hearthd not running again within {timeout}s")

    def host_up(self):
        with self._lock:
            return self.host is not None and self.host.p.poll() is None

    def _wait_exit_recorded(self, generation, graceful=False, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if any(g == generation for g, _, _ in self.exits):
                    return
                if graceful and self.host.p.poll() is not None:
                    self.exits.append((generation, self.host.p.returncode, "stopped"))
                    return
            time.sleep(0.05)
        raise WorldError(f"hearthd generation {generation} did not end")

    def _watch_host(self):
        """Records every end of hearthd and starts it again unless held down (the service unit
        restarts it always)."""
        while not self._closing.is_set():
            with self._lock:
                host, generation = self.host, self.host_generation
                ended = host.p.poll() is not None and not any(g == generation for g, _, _ in self.exits)
                if ended:
                    status = host.p.returncode
                    if generation == self._killed_generation:
                        why = "killed"
                    elif self._host_held:
                        why = "stopped"
                    elif status == 0 and time.monotonic() <= self._exit_allowed_until:
                        why = "restart after a credential change"
                    else:
                        why = None      # unexpected
                    self.exits.append((generation, status, why))
                restart = host.p.poll() is not None and not self._host_held
            if restart and not self._closing.is_set():
                try:
                    self.start_host()
                except WorldError as e:
                    with self._lock:
                        self.exits.append((generation, None, f"no restart: {e}"))
                    return
            self._closing.wait(0.1)

    def unexpected_exits(self):
        with self._lock:
            return [(g, s) for g, s, why in self.exits if why is None]

    # -- corvel-cli ---------------------------------------------------------------------------

    def cli(self, *args, timeout=READ_TIMEOUT_S):
        argv = [binary("corvel-cli"), f"--admin_port={self.admin_port}", f"--timeout={timeout}",
                *args]
        try:
            res = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 30)
        except subprocess.TimeoutExpired as e:
            return CliResult(argv, None, e.stdout or "", f"corvel-cli did not end: {e}")
        except OSError as e:  # the binary is being rebuilt under us: as if nothing answered
            return CliResult(argv, None, "", f"corvel-cli could not run: {e}")
        return CliResult(argv, res.returncode, res.stdout, res.stderr)

    def records(self, rtype):
        """The stored records of a type by uuid; None when the host could not be asked."""
        out = self.cli("config", "list", rtype, "--json").json()
        if out is None:
            return None
        return {r["uuid"]: r for r in out}

    def status(self):
        return self.cli("status", "--json").json()

    def _sample_status(self):
        while not self._closing.wait(STATUS_SAMPLE_S):
            with self._lock:
                generation, up = self.host_generation, self.host_up() and not self._host_held
            if not up:
                continue
            status = self.status()
            if status is not None:
                with self._lock:
                    self.status_samples.append((time.monotonic(), generation, status))

    # -- processes ----------------------------------------------------------------------------

    def _start(self, args):
        # In a session of their own: Ctrl-C reaches the runner only, which stops every process
        # itself (hearthd ending on SIGINT would otherwise be restarted while the run ends).
        if SETSID:
            args = [SETSID, *args]
        proc = Proc(args, cwd=self.tmp)
        with self._lock:
            self.procs.append(proc)
        return proc

    def close(self):
        """Stops every process this world started (hearthd first), whatever their state."""
        self._closing.set()
        for t in self._threads:
            t.join(timeout=10)
        with self._lock:
            procs = list(reversed(self.procs))
        for proc in procs:
            if proc.p.poll() is None:
                proc.stop(signal.SIGTERM, timeout=10)

    def save_logs(self):
        """Writes each process's output to the run's directory; returns the paths."""
        paths = []
        for i, proc in enumerate(self.procs):
            program = proc.args[1] if proc.args[0] == SETSID else proc.args[0]
            name = f"{i:02d}-{os.path.basename(program)}.log"
            path = os.path.join(self.tmp, name)
            with open(path, "w") as f:
                f.write(" ".join(proc.args) + "\n")
                f.write(f"exit status: {proc.p.returncode}\n--- stdout\n")
                f.writelines(proc.out)
                f.write("--- stderr\n")
                f.writelines(proc.err)
            paths.append(path)
        return paths
