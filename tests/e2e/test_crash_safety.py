"""hearthd or the simulator killed in each discovery phase: discovery starts again and the cloud
completes with exactly the simulator's inventory, no record or reference twice, and a datastore
file that SQLite finds intact."""
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from harness import (assert_inventory, binary, check_datastore_file, config_records,
                     generated_inventory, reserve_port)
from test_vm_discovery import wait_until

CLOUD = "cloud-crash"
VMS = 480
# Small enough to discover in a few seconds, with a resynchronisation of 60 batches.
SIZES = f"hosts=6,clusters=2,pgs=6,vms={VMS},nics=2"
BATCH = 8
# Every call waits this long at the simulator, so a phase's call is still waiting for its
# answer a moment after the line that shows it was sent.
LATENCY_MS = 250
SETTLE_S = 0.1

# Where a phase is, in the trace of hearthd --v=2: the line, how many of them, and whether the
# phase's call is sent right after it (then the kill waits SETTLE_S, so that it lands while the
# call waits at the simulator). The fault checks ("API called -> N") run as each answer
# arrives; the answer is stored and the next phase's call sent right after.
PHASES = {
    "datacenter details": (r"RETRIEVING DATACENTER DETAILS FOR DC", 1, True),
    "hosts": (r"API called -> 31$", 1, True),
    "clusters": (r"API called -> 33$", 1, True),
    "port groups": (r"API called -> 34$", 1, True),
    "VM resynchronisation": (r"vCenter Operation\s+: enter", VMS // 4, False),
}


def stored_when_killed(phase, counts, inv):
    """True when the records stored at the kill show that it hit `phase`: the earlier phases'
    records are there, the phase's own are not."""
    n = lambda table: counts.get(table, 0)  # noqa: E731
    return {
        "datacenter details": n("corveldc") == 0,
        "hosts": n("corveldc") == 1 and n("corvelhost") == 0,
        "clusters": n("corvelhost") == len(inv["hosts"]) and n("corvelcluster") == 0,
        "port groups": n("corvelcluster") == len(inv["clusters"]) and n("corvelnw") == 0,
        "VM resynchronisation": n("corvelnw") == len(inv["port_groups"]) and 0 < n("corvelvm") < VMS,
    }[phase]


class Crash:
    """A simulator serving a generated inventory slowly and a host with its SQLite file."""

    def __init__(self, procs, tmp_path):
        self.procs = procs
        self.db_path = str(tmp_path / "hearthd.db")
        self.inv_path, self.inv = generated_inventory(tmp_path, SIZES)
        self.notif = reserve_port()
        self.sim = self.start_sim()
        self.host = self.start_host("--v=2")

    def start_sim(self, port=0):
        return self.procs.vcmgr_sim(f"--inventory={self.inv_path}", f"--notify_port={self.notif}",
                                    f"--batch_size={BATCH}", f"--latency_ms={LATENCY_MS}",
                                    port=port)

    def start_host(self, *extra):
        host = self.procs.hearthd(self.sim.port, "--enable_vcmgr_notif",
                                  f"--vcmgr_notif_port={self.notif}", *extra,
                                  datastore=f"sqlite:{self.db_path}")
        host.wait_for(r"Tcp Connection Success Callback")
        return host

    def add_cloud_until(self, phase):
        """Adds the cloud and returns once its discovery is in `phase`."""
        vc = self.inv["vcenter"]
        add = subprocess.Popen(
            [binary("corvel-cli"), f"--admin_port={self.host.admin_port}", "cloud", "add", "crash",
             f"--uuid={CLOUD}", "--url=vcenter.sim", f"--user={vc['username']}",
             f"--password={vc['password']}", f"--datacenter={self.inv['datacenter']['name']}",
             f"--mgmt_network=network-1-{CLOUD}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        pattern, n, settle = PHASES[phase]
        try:
            self.host.wait_for_nth(pattern, n, timeout=30)
            if settle:
                time.sleep(SETTLE_S)
        finally:
            out, _ = add.communicate(timeout=60)
        assert add.returncode == 0, out

    def assert_complete(self):
        """Waits for the cloud to complete; asserts the inventory, then the file once the host
        has stopped."""
        wait_until("the cloud to complete", lambda: config_records(
            self.host.admin_port, "CorvelVcenterRuntime", CLOUD).get(CLOUD, {}).get(
                "inventory_state") == "VCENTER_DISCOVERY_COMPLETE", timeout=60)
        assert_inventory(self.host.admin_port, self.inv, CLOUD)
        assert self.host.stop() == 0
        check_datastore_file(self.db_path)


def kill_host(procs, directory, phase):
    """hearthd killed in `phase` and started again on its file."""
    run = Crash(procs, directory)
    run.add_cloud_until(phase)
    run.host.stop(signal.SIGKILL)
    counts = check_datastore_file(run.db_path)
    assert stored_when_killed(phase, counts, run.inv), f"the kill missed the {phase} phase: {counts}"
    run.host = run.start_host()
    run.assert_complete()


def kill_simulator(procs, directory, phase):
    """The simulator killed in `phase` and started again on its port."""
    run = Crash(procs, directory)
    run.add_cloud_until(phase)
    run.sim.stop(signal.SIGKILL)
    run.sim = run.start_sim(port=run.sim.port)
    run.assert_complete()


@pytest.mark.parametrize("phase", PHASES)
def test_either_process_killed_in_a_phase_the_cloud_completes(procs, tmp_path, phase):
    # The two crashes run side by side, each with its own processes (most of the time is the
    # connector's 2-second waits).
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = []
        for name, crash in (("host", kill_host), ("simulator", kill_simulator)):
            (tmp_path / name).mkdir()
            runs.append(pool.submit(crash, procs, tmp_path / name, phase))
        for run in runs:
            run.result()
