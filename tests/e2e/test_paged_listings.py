"""Listings larger than one answer: corvel-cli fetches the connector's dumps and the host's
configuration records a page at a time and gets every record, once."""
import json
import subprocess

from harness import binary, generated_inventory, reserve_port
from test_vm_discovery import CLOUD, add_and_complete, start

VMS = 40000
# A Cloud record near the host's 4 MiB limit on a record's JSON: APIC names of 80 characters.
APIC_NAMES = 48000
# Enough such records that together they are more than one answer (64 MiB) can carry.
BIG_CLOUDS = 17


def run_cli(host, *args, timeout=300):
    """corvel-cli against `host`, with a longer time-out than harness.cli allows."""
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={host.admin_port}", *args],
                         capture_output=True, text=True, timeout=timeout)
    assert res.returncode == 0, f"corvel-cli {' '.join(args[:3])} failed: {res.stderr[-2000:]}"
    return res


def test_dump_of_a_vcenter_scale_inventory_returns_every_vm_once(procs, tmp_path):
    path, inv = generated_inventory(tmp_path, f"hosts=500,vms={VMS},pgs=300")
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={path}", f"--notify_port={notif}")
    host = procs.hearthd(sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
                         "--warp_waits", datastore="memory")
    host.wait_for(r"Tcp Connection Success Callback")
    vc = inv["vcenter"]
    run_cli(host, "cloud", "add", "scale", "--uuid=cloud-scale", "--url=vcenter.sim.local",
            f"--user={vc['username']}", f"--password={vc['password']}",
            f"--datacenter={inv['datacenter']['name']}", "--wait", "--wait-timeout=280")

    vms = json.loads(run_cli(host, "dump", "vms", "--json").stdout)
    uuids = [vm["uuid"] for vm in vms]
    assert len(uuids) == VMS
    assert set(uuids) == {f"{vm['managed_object_id']}-cloud-scale" for vm in inv["vms"]}
    # The records come whole and in key order across the pages.
    assert uuids == sorted(uuids, key=lambda u: u.encode())
    by_uuid = {vm["uuid"]: vm for vm in vms}
    for src in inv["vms"][:: VMS // 20]:
        assert by_uuid[f"{src['managed_object_id']}-cloud-scale"]["name"] == src["name"]

    # The configuration layer's listing of the same records pages too.
    listed = json.loads(run_cli(host, "config", "list", "CorvelVMRuntime",
                                "--json").stdout)
    assert sorted(r["uuid"] for r in listed) == sorted(uuids)


def big_cloud(i):
    names = [f"apic-{i:02d}-{n:06d}".ljust(80, "x") for n in range(APIC_NAMES)]
    return {"uuid": f"cloud-big-{i:02d}", "name": f"big-{i:02d}", "vtype": "CLOUD_NONE",
            "apic_configuration": {"apic_name": names}}


def test_config_records_larger_together_than_one_answer_are_listed_whole(procs, tmp_path):
    _, host = start(procs)
    total = 0
    for i in range(BIG_CLOUDS):
        rec = big_cloud(i)
        path = tmp_path / f"cloud-{i}.json"
        path.write_text(json.dumps(rec))
        total += path.stat().st_size
        run_cli(host, "config", "put", "Cloud", f"@{path}")
    assert total > 64 << 20

    listed = json.loads(run_cli(host, "config", "list", "Cloud", "--json").stdout)
    assert [r["uuid"] for r in listed] == [f"cloud-big-{i:02d}" for i in range(BIG_CLOUDS)]
    for i in (0, BIG_CLOUDS - 1):
        assert listed[i]["apic_configuration"]["apic_name"] == big_cloud(i)["apic_configuration"][
            "apic_name"]

    table = run_cli(host, "cloud", "list").stdout.splitlines()
    assert sorted(line.split()[0] for line in table[1:]) == [f"big-{i:02d}"
                                                              for i in range(BIG_CLOUDS)]
    # Another cloud can still be added beside them, and discovered.
    add_and_complete(host)
    clouds = json.loads(run_cli(host, "cloud", "list", "--json").stdout)
    assert CLOUD in {c["uuid"] for c in clouds}
