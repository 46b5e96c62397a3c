"""corvel-cli following a cloud's discovery: cloud add --wait, cloud progress, cloud show."""
import json
import os
import pty
import re
import select
import signal
import subprocess
import time

from harness import REPO, binary, cli, reserve_port

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
# The order in which a discovery passes its phases: (percent, phase text).
PHASES = [("0%", "Retrieving networks"), ("10%", "Retrieving networks"),
          ("10%", "Retrieving hosts"), ("10%", "Retrieving clusters"),
          ("60%", "Retrieving networks"), ("60%", "Retrieving VMs"),
          ("100%", "Discovery complete")]
PROGRESS_LINE = re.compile(r"^\[[#.]{20}\]\s+(\d+%)  (.+?)  hosts (\d+)  clusters (\d+)  VMs (\d+)"
                           r"  networks (\d+)(?:  pending requests \d+)?  (VCENTER_DISCOVERY_\w+)$")


def start(procs, inventory=INVENTORY):
    """The simulator (each call slowed, so that phases last) and a host taking its notifications."""
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={inventory}", f"--notify_port={notif}", "--latency_ms=300")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    return sim, host


def run(port, *args):
    return subprocess.run([binary("corvel-cli"), f"--admin_port={port}", *args],
                          capture_output=True, text=True, timeout=120)


def add_args(password=VC["password"], url=VC["url"]):
    return ["cloud", "add", "lab", f"--url={url}", f"--user={VC['username']}",
            f"--password={password}", f"--datacenter={INV['datacenter']['name']}",
            "--mgmt_network=network-11-cloud-lab"]


def wait_state(port, state, timeout=30):
    """Waits until the cloud's vCenter record is in `state`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cli(port, "cloud", "show", "lab", "--json").get("inventory_state") == state:
            return
        time.sleep(0.1)
    raise AssertionError(f"cloud lab never reached {state}")


def table(out):
    """The `key  value` rows of a printed table."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^(\S.*?)\s{2,}(.*)$", line)
        if m and not line.startswith("["):
            rows[m.group(1)] = m.group(2)
    return rows


def test_add_wait_follows_discovery_to_completion(procs):
    sim, host = start(procs)
    res = run(host.admin_port, *add_args(), "--wait")
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0] == "cloud lab: validated, discovery started"

    # Without a terminal: one line per phase change, in the order of the phases.
    progress = [PROGRESS_LINE.match(l) for l in lines if l.startswith("[")]
    assert all(progress), lines
    seen = [(m.group(1), m.group(2)) for m in progress]
    assert len(seen) >= 2 and seen[-1] == ("100%", "Discovery complete"), seen
    keys = [(m.group(1), m.group(2), m.group(7)) for m in progress]
    assert all(a != b for a, b in zip(keys, keys[1:])), keys
    order = [PHASES.index(p) for p in seen]
    assert order == sorted(order), seen
    assert progress[-1].group(7) == "VCENTER_DISCOVERY_COMPLETE"
    assert "\r" not in res.stdout and "\x1b" not in res.stdout

    # Then the final state, the connector status and the counts of the inventory file.
    rows = table(res.stdout)
    want = {"inventory state": "VCENTER_DISCOVERY_COMPLETE", "progress": "100%",
            "datacenters": "1", "hosts": str(len(INV["hosts"])),
            "clusters": str(len(INV["clusters"])), "networks": str(len(INV["port_groups"])),
            "VMs": str(len(INV["vms"])), "pending requests": "0",
            "connector state": "CC_STATE_PLACEMENT_READY",
            "cloud state": "CLOUD_STATE_PLACEMENT_READY"}
    assert {k: rows.get(k) for k in want} == want
    assert lines[-1] == "cloud lab: discovery complete (VCENTER_DISCOVERY_COMPLETE)"

    # The same figures from `cloud show`, as a table and as JSON.
    shown = table(cli(host.admin_port, "cloud", "show", "lab").stdout)
    assert {k: shown.get(k) for k in want} == want
    js = cli(host.admin_port, "cloud", "show", "lab", "--json")
    assert js["inventory_state"] == "VCENTER_DISCOVERY_COMPLETE"
    assert js["connector_status"]["state"] == "CC_STATE_PLACEMENT_READY"
    assert js["connector_status"]["detail"]["state"] == "CLOUD_STATE_PLACEMENT_READY"
    assert js["inventory_query"]["num_hosts"] == len(INV["hosts"])
    assert js["inventory_query"]["num_vms"] == len(INV["vms"])
    assert js["cloud_name"] == "lab" and js["progress_shown"] == 100
    assert VC["password"] not in json.dumps(js)

    # Once complete: progress prints its line, and --wait ends at once with the same verdict.
    once = run(host.admin_port, "cloud", "progress", "lab")
    assert once.returncode == 0 and PROGRESS_LINE.match(once.stdout), once.stdout
    assert PROGRESS_LINE.match(once.stdout).group(1) == "100%"
    waited = run(host.admin_port, "cloud", "progress", "cloud-lab", "--wait", "--json")
    assert waited.returncode == 0, waited.stderr
    assert json.loads(waited.stdout)["connector_status"]["state"] == "CC_STATE_PLACEMENT_READY"

    # On a terminal the bar is redrawn in place and ended before the summary.
    out = on_terminal([binary("corvel-cli"), f"--admin_port={host.admin_port}", "cloud",
                       "progress", "lab", "--wait"])
    assert re.search(r"\r\[#{20}\] 100%  Discovery complete .*\x1b\[K\r?\n", out), repr(out)
    assert "cloud lab: discovery complete" in out


def run_on_terminal(args, which="stdout", timeout=120):
    """Runs `args` with `which` (stdout or stderr) on a pseudo-terminal; returns its status, the
    other stream's text and what the terminal got."""
    master, slave = pty.openpty()
    other = subprocess.PIPE
    proc = subprocess.Popen(args, stdout=slave if which == "stdout" else other,
                            stderr=slave if which == "stderr" else other)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal is gone once the process has exited
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    rest = (proc.stderr if which == "stdout" else proc.stdout).read().decode()
    return proc.wait(timeout=timeout), rest, b"".join(chunks).decode()


def on_terminal(args):
    """Runs `args` with its standard output on a pseudo-terminal; returns what it wrote."""
    status, err, term = run_on_terminal(args, "stdout", 60)
    assert status == 0, err
    return term


def test_failures_end_the_wait_or_are_waited_out(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps(INV))
    sim, host = start(procs, inventory=str(inventory))

    # Bad credentials: the add fails at once, and so does a wait on the cloud.
    res = run(host.admin_port, *add_args(password="wrong-password"), "--wait")
    assert res.returncode == 1
    assert "cloud lab: the vCenter manager refused the cloud: " in res.stderr
    assert "hint:" not in res.stderr  # a refused login, not a connection that failed
    assert not [l for l in res.stdout.splitlines() if l.startswith("[")]
    res = run(host.admin_port, "cloud", "progress", "lab", "--wait", "--wait_timeout=600")
    assert res.returncode == 1
    assert ("cloud lab: discovery failed: bad credentials (VCENTER_DISCOVERY_BAD_CREDENTIALS)"
            in res.stderr)
    assert table(res.stdout)["inventory state"] == "VCENTER_DISCOVERY_BAD_CREDENTIALS"

    # The vCenter disconnects from its manager: the connector marks discovery failed until it is
    # back. The failure is shown and waited out; the wait ends once the cloud is complete again.
    assert run(host.admin_port, *add_args(), "--wait").returncode == 0
    inventory.write_text(json.dumps(dict(INV, vcenter=dict(VC, connected=False))))
    sim.p.send_signal(signal.SIGUSR1)
    wait_state(host.admin_port, "VCENTER_DISCOVERY_FAILURE")
    res = run(host.admin_port, "cloud", "progress", "lab", "--wait", "--wait-timeout=1")
    assert res.returncode == 5
    assert "(failed; the connector retries)" in res.stdout
    assert "discovery did not end within 1 s (VCENTER_DISCOVERY_FAILURE)" in res.stderr

    waiting = subprocess.Popen([binary("corvel-cli"), f"--admin_port={host.admin_port}", "cloud",
                                "progress", "lab", "--wait"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    first = waiting.stdout.readline()
    assert "(failed; the connector retries)" in first
    assert first.rstrip().endswith("VCENTER_DISCOVERY_FAILURE")
    inventory.write_text(json.dumps(INV))
    sim.p.send_signal(signal.SIGUSR1)
    out, err = waiting.communicate(timeout=60)
    assert waiting.returncode == 0, err
    assert out.splitlines()[-1] == "cloud lab: discovery complete (VCENTER_DISCOVERY_COMPLETE)"


def test_clouds_without_discovery_to_follow(procs):
    sim, host = start(procs)
    port = host.admin_port
    # Address 0.0.0.0 is never contacted: nothing to wait for, and no vCenter record.
    res = run(port, *add_args(url="0.0.0.0"), "--wait")
    assert res.returncode == 0, res.stderr
    assert "nothing is discovered" in res.stdout and "[" not in res.stdout
    cases = [
        (["cloud", "progress", "lab"], 1, "cloud lab has no vCenter record yet"),
        (["cloud", "progress", "lab", "--wait"], 1, "cloud lab has no vCenter record yet"),
        (["cloud", "progress", "nowhere"], 3, "no cloud named or with uuid 'nowhere' (clouds: lab"),
        (["cloud", "progress", "nowhere", "--wait"], 3, "no cloud named or with uuid 'nowhere'"),
        (["cloud", "progress"], 2, "cloud progress needs arguments"),
        (["cloud", "progress", "lab", "--wait", "--wait_timeout=0"], 2,
         "--wait-timeout must be at least 1"),
    ]
    for args, status, message in cases:
        res = run(port, *args)
        assert res.returncode == status, args
        assert message in res.stderr, (args, res.stderr)


def test_help_names_the_wait_flags():
    for words, flags in ((["cloud", "progress"], ["--wait", "--wait-timeout"]),
                         (["cloud", "add"], ["--wait", "--wait-timeout"]),
                         (["cloud"], ["cloud progress"])):
        res = subprocess.run([binary("corvel-cli"), *words, "--help"], capture_output=True,
                             text=True, timeout=30)
        assert res.returncode == 0, words
        assert res.stdout.startswith("corvel-cli " + " ".join(words)), (words, res.stdout)
        assert all(f in res.stdout for f in flags), (words, res.stdout)


def test_a_refusal_says_what_the_vcenter_manager_said(procs):
    sim, host = start(procs)
    # A vCenter that cannot be reached: the manager's own words, and a hint that this is not a
    # matter of the password.
    res = run(host.admin_port, *add_args(url="vc.nowhere.example"))
    assert res.returncode == 1
    lines = res.stderr.splitlines()
    assert lines[-2] == ("corvel-cli: cloud lab: the vCenter manager refused the cloud: Cannot "
                         "connect to vCenter 'vc.nowhere.example'"), lines
    assert lines[-1] == ("corvel-cli: hint: vCenter at vc.nowhere.example could not be reached (a "
                         "connection failure, not a refused login): check the address (--url) "
                         "and that vCenter is up")
    # A refused login: no such hint.
    res = run(host.admin_port, *add_args(password="wrong-password"))
    assert res.returncode == 1
    assert res.stderr.splitlines()[-1] == (
        "corvel-cli: cloud lab: the vCenter manager refused the cloud: Cannot complete login due "
        "to an incorrect user name or password.")


def test_the_password_is_asked_for_on_a_terminal_without_echo(procs):
    sim, host = start(procs)
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items() if k != "KYV_VCENTER_PASSWORD"}
    add = subprocess.Popen([binary("corvel-cli"), f"--admin-port={host.admin_port}", "cloud", "add",
                            "lab", f"--url={VC['url']}", f"--user={VC['username']}",
                            f"--datacenter={INV['datacenter']['name']}"],
                           stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    try:
        prompt = b""
        while not prompt.endswith(b": "):
            prompt += add.stderr.read(1)
        assert prompt == f"vCenter password for {VC['username']} at {VC['url']}: ".encode()
        os.write(master, (VC["password"] + "\n").encode())
        out, err = add.communicate(timeout=60)
        # What the terminal showed back: not the password.
        echoed = b""
        while select.select([master], [], [], 0)[0]:
            try:
                chunk = os.read(master, 1024)
            except OSError:
                break
            if not chunk:
                break
            echoed += chunk
    finally:
        os.close(master)
    assert add.returncode == 0, err
    assert out.decode() == "cloud lab: validated, discovery started\n"
    assert VC["password"].encode() not in echoed + out + err
