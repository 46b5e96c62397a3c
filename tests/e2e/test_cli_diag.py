"""corvel-cli over the connector's diagnostic service, against the simulator: the runtime dumps,
host resources and access, cloud status, networks, vCenter queries, faults, bad input, a vCenter
manager that is slow or gone, and the README's example session run as it is shown."""
import json
import os
import re
import shlex
import signal
import subprocess

from harness import REPO, binary, cli
from test_vm_discovery import CLOUD, INV, VC, add_and_complete, start, uuid_of, wait_until


def run(host, *args, env=None):
    """corvel-cli's (exit status, stdout, stderr)."""
    res = subprocess.run([binary("corvel-cli"), f"--admin-port={host.admin_port}", *args],
                         capture_output=True, text=True, timeout=120,
                         env=None if env is None else dict(os.environ, **env))
    return res.returncode, res.stdout, res.stderr


def assert_fails(host, *args, says, status, env=None):
    """The command exits with `status` and one clear line on standard error (a usage error
    adds the command's usage)."""
    rc, out, err = run(host, *args, env=env)
    assert rc == status, (rc, out, err)
    assert err.startswith("corvel-cli: "), err
    assert err.count("\n") == (3 if status == 2 else 1), err
    assert says in err.splitlines()[0]
    assert "Traceback" not in err and "terminate called" not in err
    return err


def passwords(value):
    """Every non-empty value of a field whose name holds "password", at any depth."""
    found = []
    if isinstance(value, dict):
        for k, v in value.items():
            if "password" in k.lower() and v not in ("", None):
                found.append(v)
            found += passwords(v)
    elif isinstance(value, list):
        for v in value:
            found += passwords(v)
    return found


def test_dumps_list_the_simulators_inventory_without_passwords(procs):
    sim, host = start(procs)
    add_and_complete(host)

    rc, out, _ = run(host, "dump", "hosts")
    assert rc == 0
    lines = out.splitlines()
    assert lines[0].split()[:3] == ["NAME", "UUID", "CLUSTER"]
    assert {l.split()[0] for l in lines[1:]} == {h["name"] for h in INV["hosts"]}

    for table, source in (("hosts", "hosts"), ("clusters", "clusters"), ("vms", "vms"),
                          ("networks", "port_groups")):
        records = cli(host.admin_port, "dump", table, "--json")
        assert {r["managed_object_id"] for r in records} == \
            {o["managed_object_id"] for o in INV[source]}, table
    for table in ("vcenters", "datacenters", "sevms", "hosts", "vms"):
        records = cli(host.admin_port, "dump", table, "--json")
        assert passwords(records) == [], table
    vcenters = cli(host.admin_port, "dump", "vcenters", "--json")
    assert [v["uuid"] for v in vcenters] == [CLOUD]
    assert VC["password"] not in json.dumps(vcenters)

    # Narrowed by cloud and by fields.
    on = cli(host.admin_port, "dump", "vms", "--cloud=lab", "--filter=powerstate=poweredOn,name~WEB",
             "--json")
    assert {v["name"] for v in on} == {v["name"] for v in INV["vms"]
                                       if "web" in v["name"] and v.get("powerstate", "poweredOn")
                                       == "poweredOn"}
    assert cli(host.admin_port, "dump", "hosts", "--filter=quarantined=yes", "--json") == []

    # A narrow terminal cuts the widest values so that every line fits.
    narrow = subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}", "dump", "vms"],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, COLUMNS="80"))
    assert narrow.returncode == 0
    assert all(len(l) <= 80 for l in narrow.stdout.splitlines())
    assert "..." in narrow.stdout

    assert_fails(host, "dump", "tables", says="unknown table 'tables'", status=2)
    assert_fails(host, "dump", "hosts", "--filter=bogus=1", says="cannot be filtered on 'bogus'",
                 status=2)
    assert_fails(host, "dump", "vcenters", "--filter=password=x", says="cannot be filtered",
                 status=2)
    assert_fails(host, "dump", "hosts", "--cloud=nope", says="no cloud named", status=3)


def test_diagnostics_of_a_discovered_cloud(procs):
    sim, host = start(procs)
    add_and_complete(host)

    status = cli(host.admin_port, "cloud", "status", "lab", "--json")
    assert status == {"cloud_uuid": CLOUD, "cloud_name": "lab",
                      "state": "CLOUD_STATE_PLACEMENT_READY", "reason": "Cloud Placement Ready"}

    resources = cli(host.admin_port, "hosts", "resources", "--cloud=lab", "--json")
    assert {h["managed_object_id"] for h in resources} == {h["managed_object_id"]
                                                          for h in INV["hosts"]}
    assert all(h["host_scale"] > 0 for h in resources)

    vms = cli(host.admin_port, "network", "vms", "10.10.0.7/24", "--json")
    expected = {(v["name"], f"{ip['prefix']['ip_addr']['addr']}/{ip['prefix']['mask']}")
                for v in INV["vms"] for nic in v.get("guest_nic", [])
                if nic.get("network_uuid") == "network-11" for ip in nic.get("guest_ip", [])}
    assert {(v["name"], v["ip_addr"]) for v in vms} == expected and expected
    assert_fails(host, "network", "vms", "10.99.0.0/16", says="no port group has the subnet",
                 status=3)
    assert_fails(host, "network", "vms", "10.1.2.3", says="SUBNET must be", status=2)

    folders = cli(host.admin_port, "vcenter", "folders", "--cloud=lab", "--json")
    assert {f["name"] for f in folders} == {f["name"] for f in INV["folders"] if "/" not in f["path"]}
    stores = cli(host.admin_port, "vcenter", "datastores", "--cloud=lab", "--json")
    assert {d["datastore_name"] for d in stores} == {d["datastore_name"] for d in INV["datastores"]}
    assert all(isinstance(d["capacity"], int) for d in stores)
    nets = cli(host.admin_port, "vcenter", "networks", "--cloud=lab", "--json")
    assert {p["managed_object_id"] for p in nets} == \
        {p["managed_object_id"] for p in INV["port_groups"]}
    rc, out, _ = run(host, "vcenter", "login", "--cloud=lab")
    assert rc == 0 and out.startswith("cloud lab (cloud-lab): login ok")
    # The password from the environment; a wrong one is refused with vCenter's reason.
    assert_fails(host, "vcenter", "login", f"--url={VC['url']}", f"--user={VC['username']}",
                 says="incorrect user name or password", status=1,
                 env={"KYV_VCENTER_PASSWORD": "wrong"})
    events = [e["event_id"] for e in cli(host.admin_port, "events", "--json")]
    assert "VCENTER_BAD_CREDENTIALS" in events
    counters = cli(host.admin_port, "vcenter", "counters", "vm-101", "--json")
    assert counters and all(isinstance(c["value"], int) for c in counters)
    rc, out, _ = run(host, "vcenter", "interested-vms")
    assert rc == 0 and out.startswith("VM MOR")

    # A quarantined host made usable again.
    rc, out, _ = run(host, "host", "accessible", "esx-03.lab.local")
    assert rc == 0 and uuid_of("host-12") in out
    hosts = {h["uuid"]: h for h in cli(host.admin_port, "dump", "hosts", "--json")}
    assert hosts[uuid_of("host-12")]["cntlr_accessible"] is True
    assert_fails(host, "host", "accessible", "esx-99", says="no host named", status=3)

    # Faults: the simulator acts on CREATE_SE; a raw creation then fails there.
    rc, out, _ = run(host, "fault", "inject", "create_se", "1", "SEVM_CREATE_FAIL_NO_CPU")
    assert rc == 0 and "sent to the vCenter manager (one way" in out
    rc, out, _ = run(host, "debug", "se", "spawn", "host-10", "--cloud=lab", "--se-name=se-diag")
    assert rc == 0 and "sent to the connector; it does not wait" in out
    assert "corvel-cli events --follow --cloud=lab" in out
    progress = wait_until("the failed creation", lambda: [
        s for s in cli(host.admin_port, "vcenter", "sevm-progress", "--json")
        if s["sevm_name"] == "se-diag"])
    assert progress[0]["state"].startswith("failed")
    rc, out, _ = run(host, "fault", "clear")
    assert rc == 0 and "the clearing was sent to the vCenter manager" in out
    assert_fails(host, "fault", "inject", "nonsense", "1", says="unknown fault API", status=2)
    assert_fails(host, "fault", "inject", "create_se", "0", says="a count of 0 arms nothing",
                 status=2)

    rc, out, _ = run(host, "network", "delete", "dvpg-db", "--cloud=lab")
    assert rc == 0 and uuid_of("dvportgroup-23") in out
    assert_fails(host, "network", "delete", "no-such-pg", "--cloud=lab", says="no port group named",
                 status=3)
    assert_fails(host, "cloud", "status", "nope", says="no cloud named", status=3)


def test_a_failed_vcenter_query_says_why(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps(INV))
    sim, host = start(procs, str(inventory))
    add_and_complete(host)
    # vCenter's password changes under the stored one: the folders and datastores are refused
    # with vCenter's own words.
    inventory.write_text(json.dumps(dict(INV, vcenter=dict(VC, password="changed"))))
    sim.p.send_signal(signal.SIGUSR1)
    sim.wait_for(r"inventory.json reloaded")
    for args, what in ((["vcenter", "folders", "--cloud=lab"], "the folders of cloud lab"),
                       (["vcenter", "datastores", "--cloud=lab"], "the datastores of cloud lab")):
        assert_fails(host, *args, status=1,
                     says=f"{what} (cloud-lab) could not be had: vCenter refused the cloud's "
                          "account (CORVEL_BAD_CREDENTIALS: Cannot complete login due to an "
                          "incorrect user name or password.)")


def test_a_slow_or_absent_vcenter_manager(procs, refusing_port):
    # Slow: each call waits 1.5 s at the simulator, and the command says it is waiting.
    sim = procs.vcmgr_sim(f"--inventory={os.path.join(REPO, 'examples', 'inventory.json')}",
                          "--latency_ms=1500")
    host = procs.hearthd(sim.port)
    host.wait_for(r"Tcp Connection Success Callback")
    rc, out, err = run(host, "vcenter", "interested-hosts")
    assert rc == 0 and out.startswith("HOST MOR")
    assert "waiting for the vCenter manager (at most 30 s)" in err

    # Gone: every question to it fails at once with status 4 and says why; nothing is sent.
    down = procs.hearthd(refusing_port, datastore="memory")
    for args in (["vcenter", "interested-vms", "--json"], ["vcenter", "interested-hosts"],
                 ["vcenter", "counters"], ["vcenter", "sevm-progress"],
                 ["vcenter", "login", "--url=vc.example", "--user=u"]):
        assert_fails(down, *args, says="the vCenter manager is not connected to the host",
                     status=4, env={"KYV_VCENTER_PASSWORD": "p"})
    assert_fails(down, "cloud", "status", "lab", says="no cloud named", status=3)
    rc, out, _ = run(down, "dump", "hosts", "--json")
    assert rc == 0 and json.loads(out) == []


# ---------------------------------------------------------------------------------------------
# The README's example session


def readme_session():
    """The corvel-cli commands of the README's example session with their shown output."""
    text = open(os.path.join(REPO, "README.md")).read()
    section = text.split("## Example session", 1)[1].split("\n## ", 1)[0]
    lines = []
    for block in re.findall(r"```\n(.*?)```", section, re.S):
        lines += block.splitlines()
    commands = []
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith("$ "):
            continue
        cmd = line[2:]
        while cmd.endswith("\\"):
            cmd = cmd[:-1] + " " + lines[i].strip()
            i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        commands.append((cmd, shown))
    return [(c, s) for c, s in commands if c.startswith("build/bin/corvel-cli ")]


def test_the_readme_session_runs_as_shown(procs, tmp_path):
    session = readme_session()
    assert len(session) >= 8
    sim, host = start(procs)
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    (secrets / "vc-lab").write_text(VC["password"] + "\n")
    for cmd, shown in session:
        argv = shlex.split(cmd.replace("| cat", ""))
        argv = [binary("corvel-cli")] + [f"--admin-port={host.admin_port}"
                                        if a.startswith("--admin-port=") else a
                                        for a in argv[1:]]
        res = subprocess.run(argv, capture_output=True, text=True, timeout=240, cwd=str(tmp_path))
        assert res.returncode == 0, f"{cmd}: {res.stderr}"
        if shown:
            assert res.stdout.splitlines()[0].split() == shown[0].split(), cmd
