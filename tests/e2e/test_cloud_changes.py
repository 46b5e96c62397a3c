"""Changes to a discovered cloud through corvel-cli: rediscovery, new credentials (the host
ends and is started again), APIC mode and a port group's tenant."""
import json
import signal

from harness import cli
from test_vm_discovery import (CLOUD, INV, VC, add_and_complete, record, records, start,
                               uuid_of, wait_until)


def snapshot(host):
    """uuid -> name of every stored record the discovery writes."""
    out = {}
    for rtype in ("CorvelDCRuntime", "CorvelHostRuntime", "CorvelClusterRuntime",
                  "CorvelNWRuntime", "CorvelVMRuntime"):
        out.update({u: (rtype, r.get("name")) for u, r in records(host, rtype).items()})
    return out


def test_rediscovery_runs_the_phases_again_and_ends_with_the_same_records(procs):
    sim, host = start(procs)
    add_and_complete(host)
    before = snapshot(host)
    res = cli(host.admin_port, "cloud", "rediscover", "lab", "--wait", "--wait_timeout=60",
              check=False)
    assert res.returncode == 0, res.stdout + res.stderr
    assert sim.count(rf"VM monitor started for cloud {CLOUD}") == 2
    assert snapshot(host) == before
    assert record(host, "CorvelVcenterRuntime", CLOUD)["inventory_state"] == \
        "VCENTER_DISCOVERY_COMPLETE"
    res = cli(host.admin_port, "cloud", "rediscover", "no-such-cloud", check=False)
    assert res.returncode != 0 and "no-such-cloud" in res.stderr


def test_new_credentials_end_the_host_and_the_restarted_host_completes_with_them(procs, tmp_path):
    inventory = tmp_path / "inventory.json"
    inventory.write_text(json.dumps(INV))
    sim, host = start(procs, str(inventory))
    add_and_complete(host)

    # The vCenter's password changes, then the cloud's.
    changed = json.loads(json.dumps(INV))
    changed["vcenter"]["password"] = "N3w-Passw0rd"
    inventory.write_text(json.dumps(changed))
    sim.p.send_signal(signal.SIGUSR1)
    sim.wait_for(r"inventory.json reloaded: ", timeout=10)
    res = cli(host.admin_port, "cloud", "update", "lab", "--password=N3w-Passw0rd", check=False)
    assert res.returncode != 0  # the host ends before it answers
    assert host.p.wait(timeout=20) == 0
    assert "N3w-Passw0rd" not in "".join(host.out + host.err)
    # The restart request left the host before it ended.
    sim.wait_for(r"restart requested \(1\)", timeout=10)

    notif = [a for a in host.args if a.startswith("--vcmgr_notif_port")][0]
    host2 = procs.hearthd(sim.port, "--enable_vcmgr_notif", notif)
    host2.wait_for(r"Tcp Connection Success Callback")
    wait_until("the reloaded cloud to complete", lambda: (record(host2, "CorvelVcenterRuntime", CLOUD)
                                                          or {}).get("inventory_state") ==
               "VCENTER_DISCOVERY_COMPLETE", timeout=60)
    assert len(records(host2, "CorvelHostRuntime")) == len(INV["hosts"])


def test_apic_mode_and_a_port_groups_tenant(procs):
    sim, host = start(procs)
    add_and_complete(host)
    pg = uuid_of("dvportgroup-21")
    res = cli(host.admin_port, "network", "tenant", pg, "tenant-blue", "vrf-blue", check=False)
    assert res.returncode == 0, res.stderr
    stored = record(host, "CorvelNWRuntime", pg)
    assert (stored["tenant_uuid"], stored["vrf_context_uuid"]) == ("tenant-blue", "vrf-blue")

    assert cli(host.admin_port, "cloud", "apic", "lab", "on", check=False).returncode == 0
    pgs = records(host, "CorvelNWRuntime")
    assert set(pgs) == {uuid_of("network-11")}  # only the management network stays

    res = cli(host.admin_port, "cloud", "apic", "lab", "off", "--wait", "--wait_timeout=60",
              check=False)
    assert res.returncode == 0, res.stdout + res.stderr
    assert len(records(host, "CorvelNWRuntime")) == len(INV["port_groups"])
    res = cli(host.admin_port, "cloud", "apic", "lab", "sideways", check=False)
    assert res.returncode != 0
