"""corvel-cli while it waits: an SE VM's road shows the step it is at and the time spent (one line
redrawn on a terminal, a line per step otherwise), and a failure after a wait shown on a terminal
starts a line of its own."""
import os
import pty
import re
import subprocess

from harness import binary, reserve_port
from test_cli_hostile import SilentManager
from test_cli_progress import INV, INVENTORY, VC, run_on_terminal

STEP = re.compile(r"^  \.\.\. (.+) \((\d+) s\)$")


def slow_lab(procs, latency_ms):
    """The simulator answering every call after `latency_ms`, a host, cloud lab discovered."""
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}",
                          f"--latency_ms={latency_ms}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    res = subprocess.run([binary("corvel-cli"), f"--admin-port={host.admin_port}", "cloud", "add",
                          "lab", f"--url={VC['url']}", f"--user={VC['username']}",
                          f"--datacenter={INV['datacenter']['name']}",
                          "--mgmt-network=network-11-cloud-lab", "--wait"],
                         capture_output=True, text=True, timeout=240,
                         env=dict(os.environ, KYV_VCENTER_PASSWORD=VC["password"]))
    assert res.returncode == 0, res.stderr
    return sim, host


def on_terminal_stderr(args):
    """Runs `args` with standard error on a pseudo-terminal; (status, stdout, what the terminal
    got)."""
    return run_on_terminal(args, "stderr")


def test_a_road_shows_its_step_and_the_time_spent(procs):
    sim, host = slow_lab(procs, latency_ms=1500)
    cli = [binary("corvel-cli"), f"--admin-port={host.admin_port}"]
    # Without a terminal: a line per step on standard error, the answer on standard output.
    res = subprocess.run(cli + ["se", "deploy", "--cloud=lab", "--se-name=se-slow",
                                "--data-networks=dvpg-web"],
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    steps = [STEP.match(line) for line in res.stderr.splitlines()]
    assert all(steps) and len(steps) >= 2, res.stderr
    names = [m.group(1) for m in steps]
    assert len(set(names)) == len(names), names  # one line per step
    seconds = [int(m.group(2)) for m in steps]
    assert seconds == sorted(seconds) and seconds[0] >= 1, seconds
    assert names[0].startswith(("capacity and placement", "creation")), names
    assert "\r" not in res.stderr and "\x1b" not in res.stderr
    assert res.stdout.splitlines()[-1].startswith("SE se-") and "deployed" in res.stdout
    assert "  [ok]     record poweredOn" in res.stdout

    # On a terminal: one line redrawn in place, erased before the command ends.
    status, out, term = on_terminal_stderr(cli + ["se", "power", "off", "se-slow"])
    assert status == 0, term
    assert re.search(r"\r  \.\.\. power off: waiting for vCenter.* \(\d+ s\)\x1b\[K", term), \
        repr(term)
    assert term.endswith("\r\x1b[K"), repr(term)
    assert out.endswith("is poweredOff\n")


def test_a_failure_after_a_wait_on_a_terminal_starts_its_own_line(procs):
    manager = SilentManager()
    try:
        host = procs.hearthd(manager.port)
        host.wait_for(r"Tcp Connection Success Callback")
        status, out, term = on_terminal_stderr([binary("corvel-cli"),
                                                f"--admin-port={host.admin_port}", "--timeout=3",
                                                "vcenter", "interested-hosts"])
    finally:
        manager.close()
    assert status == 5, term
    assert "waiting for the vCenter manager ... 1 s (at most 3 s)" in term, repr(term)
    # The notice is erased first: the error is not glued to it.
    assert "\r\x1b[Kcorvel-cli: no answer from" in term, repr(term)
    assert out == ""
