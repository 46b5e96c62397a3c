"""The road of an SE VM through corvel-cli, the host's SE resource manager, the connector and the
simulator: capacity, creation, management address, data vNICs, power, deletion, and a creation
that fails and quarantines its host."""
import json
import os
import signal
import subprocess
import time

from harness import REPO, binary, cli, reserve_port

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
CLOUD = "cloud-lab"


def start(procs, *sim_flags):
    """The simulator and a host with the demo cloud discovered to completion."""
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}", *sim_flags)
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    res = cli(host.admin_port, "cloud", "add", "lab", f"--uuid={CLOUD}", f"--url={VC['url']}",
              f"--user={VC['username']}", f"--password={VC['password']}",
              f"--datacenter={INV['datacenter']['name']}", f"--mgmt_network=network-11-{CLOUD}")
    assert res.returncode == 0, res.stderr
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        clouds = cli(host.admin_port, "cloud", "list", "--json")
        if clouds and clouds[0]["inventory_state"] == "VCENTER_DISCOVERY_COMPLETE":
            return sim, host
        time.sleep(0.1)
    raise AssertionError(f"discovery never completed: {clouds}")


def se(host, *args, check=True):
    """Runs `corvel-cli se ... --json`; returns (exit status, parsed answer or stderr)."""
    # Capacity is one question: it takes no step time-out.
    step = [] if args[0] == "capacity" else ["--step_timeout=20"]
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}", "se", *args,
                          "--json", *step], capture_output=True, text=True, timeout=240)
    if check:
        assert res.returncode == 0, res.stdout + res.stderr
    try:
        return res.returncode, json.loads(res.stdout)
    except ValueError:
        return res.returncode, res.stderr


def record(host, rtype, uuid):
    res = cli(host.admin_port, "config", "get", rtype, uuid, check=False)
    return json.loads(res.stdout) if res.returncode == 0 else None


def steps(answer):
    return {s["step"]: s for s in answer["steps"]}


def test_an_se_travels_its_whole_road(procs):
    sim, host = start(procs)
    _, cap = se(host, "capacity", f"--cloud={CLOUD}")
    assert {h["uuid"] for h in cap} == {f"{h['managed_object_id']}-{CLOUD}" for h in INV["hosts"]}

    _, dep = se(host, "deploy", f"--cloud={CLOUD}", "--se_name=se-road-1", "--data_networks=dvpg-web",
                "--mgmt_ip=10.10.0.50/24", "--gateway=10.10.0.1")
    assert dep["success"], dep
    done = steps(dep)
    assert "se-" in done["creation"]["detail"]  # the SE manager was told
    assert "SeVmCreateStatus SEVM_SUCCESS" in done["management address"]["detail"]
    assert all(s["ok"] for s in dep["steps"])
    se_uuid = dep["se_uuid"]
    sim.wait_for(r"SE VM se-road-1 created as (vm-\d+)")

    # The SE VM record came from the simulator's VM notification, and shows the address and
    # the data vNIC the road set.
    sevm_key = "sevm-" + se_uuid[len("se-"):]
    rec = record(host, "CorvelSEVMRuntime", sevm_key)
    assert rec is not None and rec["name"] == "se-road-1"
    assert rec["host_uuid"] == dep["host_uuid"]
    nics = rec["guest_nic"]
    assert nics[0]["guest_ip"][0]["prefix"]["ip_addr"]["addr"] == "10.10.0.50"
    assert nics[1]["network_name"] == "dvpg-web"
    assert rec["powerstate"] == "poweredOn"  # powered on once its vNICs were set
    vm_uuid = f"{rec['managed_object_id']}-{CLOUD}"
    assert record(host, "CorvelVMRuntime", vm_uuid) is not None

    listed = cli(host.admin_port, "se", "list", "--cloud=lab", "--json")
    assert [e["se_uuid"] for e in listed] == [se_uuid]

    _, off = se(host, "power", "off", se_uuid)
    assert off["success"], off
    assert record(host, "CorvelSEVMRuntime", sevm_key)["powerstate"] == "poweredOff"
    _, on = se(host, "power", "on", se_uuid)
    assert on["success"], on
    assert record(host, "CorvelSEVMRuntime", sevm_key)["powerstate"] == "poweredOn"

    _, gone = se(host, "delete", se_uuid)
    assert gone["success"], gone
    assert "SeVmDeleteStatus SEVM_SUCCESS" in steps(gone)["deletion"]["detail"]
    assert record(host, "CorvelSEVMRuntime", sevm_key) is None
    deadline = time.monotonic() + 10
    while record(host, "CorvelVMRuntime", vm_uuid) is not None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert record(host, "CorvelVMRuntime", vm_uuid) is None

    # The table form prints every step and the outcome.
    res = cli(host.admin_port, "se", "capacity", f"--cloud={CLOUD}")
    assert "[ok]     capacity" in res.stdout and "esx-01.lab.local" in res.stdout


def test_a_failed_creation_is_reported_and_quarantines_its_host(procs):
    sim, host = start(procs, "--fault=CREATE_SE:1:SEVM_CREATE_FAIL_NO_CPU")
    rc, dep = se(host, "deploy", f"--cloud={CLOUD}", "--se_name=se-doomed", check=False)
    assert rc != 0
    failed = steps(dep)["creation"]
    assert not failed["ok"]
    assert "SEVM_CREATE_FAIL_NO_CPU (syserr 8005)" in failed["detail"]
    quarantined = dep["host_uuid"]
    assert record(host, "CorvelHostRuntime", quarantined)["quarantined"] is True

    _, cap = se(host, "capacity", f"--cloud={CLOUD}")
    verdict = {h["uuid"]: h for h in cap}[quarantined]
    assert not verdict.get("resource_ok", False)
    assert verdict["reason_str"].endswith(" , Quarantined")

    # The next SE goes to another host.
    _, dep = se(host, "deploy", f"--cloud={CLOUD}", "--se_name=se-second")
    assert dep["success"] and dep["host_uuid"] != quarantined


def test_bad_requests_fail_cleanly(procs):
    sim, host = start(procs)
    rc, ans = se(host, "deploy", "--cloud=cloud-nowhere", check=False)
    assert rc == 3 and "no cloud named or with uuid 'cloud-nowhere'" in ans
    rc, ans = se(host, "deploy", f"--cloud={CLOUD}", "--data_networks=no-such-pg", check=False)
    assert rc == 1 and "no port group 'no-such-pg'" in ans["outcome"]
    rc, ans = se(host, "deploy", f"--cloud={CLOUD}", "--mgmt_ip=10.10.0.999/24", check=False)
    assert rc == 1 and "not a.b.c.d/len" in ans["outcome"]
    rc, ans = se(host, "delete", "se-0000000000", check=False)
    assert rc == 3 and "no SE VM named or with uuid 'se-0000000000'" in ans
    res = cli(host.admin_port, "se", "power", "sideways", "se-1", check=False)
    assert res.returncode == 2 and "on or off" in res.stderr
    res = cli(host.admin_port, "se", "deploy", f"--cloud={CLOUD}", "--step_timeout=0", check=False)
    assert res.returncode == 2 and "--step-timeout must be 1 to 600" in res.stderr
    # Nothing was created and the host still serves.
    assert cli(host.admin_port, "se", "list", "--json") == []


def expected_scale(inv, host_mor):
    """A host's resource scale as the connector figures it from the VMs vCenter places on it."""
    host = next(h for h in inv["hosts"] if h["managed_object_id"] == host_mor)
    vms = [v for v in inv["vms"] if v["host"] == host_mor and v["powerstate"] == "poweredOn"]
    vcpus = sum(v.get("num_cpu", 0) for v in vms)
    mem = sum(int(v.get("memory", 0)) for v in vms)
    return vcpus / host["num_cpu_threads"] * 100 * 3 + mem / (int(host["mem"]) >> 20) * 100


def test_a_vm_moved_to_another_host_counts_on_that_host_only(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps(INV))
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={inventory}", f"--notify_port={notif}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    assert cli(host.admin_port, "cloud", "add", "lab", f"--uuid={CLOUD}", f"--url={VC['url']}",
               f"--user={VC['username']}", f"--password={VC['password']}",
               f"--datacenter={INV['datacenter']['name']}", f"--mgmt_network=network-11-{CLOUD}",
               "--wait", "--wait_timeout=60", check=False).returncode == 0

    def scales():
        _, cap = se(host, "capacity", f"--cloud={CLOUD}")
        return {h["uuid"]: h.get("host_resource_scale", 0) for h in cap}

    def check(inv):
        got = scales()
        for mor in ("host-10", "host-11"):
            assert abs(got[f"{mor}-{CLOUD}"] - expected_scale(inv, mor)) <= 1, (mor, got)

    check(INV)
    moved = json.loads(json.dumps(INV))
    for vm in moved["vms"]:
        if vm["managed_object_id"] == "vm-1":
            vm["host"] = "host-11"
    inventory.write_text(json.dumps(moved))
    sim.p.send_signal(signal.SIGUSR1)
    vm_uuid = f"vm-1-{CLOUD}"
    deadline = time.monotonic() + 30
    while (record(host, "CorvelVMRuntime", vm_uuid) or {}).get("host") != f"host-11-{CLOUD}":
        assert time.monotonic() < deadline, "the move never reached the datastore"
        time.sleep(0.1)
    assert vm_uuid not in record(host, "CorvelHostRuntime", f"host-10-{CLOUD}").get("vm_uuids", [])
    assert vm_uuid in record(host, "CorvelHostRuntime", f"host-11-{CLOUD}")["vm_uuids"]
    check(moved)
