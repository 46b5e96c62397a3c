"""vcmgr against govmomi's vSphere simulator (vcsim-lab): a cloud discovered to completion through
the vSphere API, kept current by the monitors, and its credentials checked by vCenter."""
import time

from vcmgr_lab import CLOUD, Lab, uuid_of, wait_until


def by_mor(objs):
    return {o["mor"]: o["name"] for o in objs}


def stored(lab, rtype):
    return {r["managed_object_id"]: r["name"] for r in lab.records(rtype).values()
            if r.get("cloud_uuid", CLOUD) == CLOUD}


def test_discovery_stores_what_the_simulator_reports(procs):
    lab = Lab(procs)
    res = lab.add_cloud()
    assert res.returncode == 0, res.stderr
    lab.wait_complete()

    want = lab.inventory()
    assert stored(lab, "CorvelHostRuntime") == by_mor(want["hosts"])
    assert stored(lab, "CorvelClusterRuntime") == by_mor(want["clusters"])
    assert stored(lab, "CorvelNWRuntime") == by_mor(want["portgroups"])
    assert stored(lab, "CorvelVMRuntime") == by_mor(want["vms"])

    dc = lab.record("CorvelDCRuntime", uuid_of(want["datacenter"]["mor"]))
    assert dc["name"] == want["datacenter"]["name"]
    vms = lab.records("CorvelVMRuntime")
    hosts = lab.records("CorvelHostRuntime")
    for vm in want["vms"]:
        got = vms[uuid_of(vm["mor"])]
        assert got["powerstate"] == vm["powerstate"]
        assert got["host"] == uuid_of(vm["host"])
        assert got["uuid"] in hosts[got["host"]].get("vm_uuids", [])
        assert got["uuid"] in dc.get("vm_uuids", [])
    status = lab.record("CloudConnectorStatus", CLOUD)
    assert status["state"] == "CC_STATE_PLACEMENT_READY"
    assert lab.vcenter().get("api_version")


def test_live_changes_reach_the_datastore(procs):
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()
    inv = lab.inventory()
    vm = next(v for v in inv["vms"] if v["powerstate"] == "poweredOn")

    lab.command(f"/power?vm={vm['name']}&state=off")
    t0 = time.monotonic()
    wait_until("the power change", lambda: (lab.record("CorvelVMRuntime", uuid_of(vm["mor"])) or {})
               .get("powerstate") == "poweredOff", timeout=10, step=0.02)
    print(f"power change seen in the datastore after {time.monotonic() - t0:.2f} s")

    pg = next(p for p in inv["portgroups"] if p["name"].startswith("DC0_DVPG"))
    lab.command(f"/rename-portgroup?pg={pg['name']}&to=renamed-pg")
    wait_until("the rename", lambda: (lab.record("CorvelNWRuntime", uuid_of(pg["mor"])) or {})
               .get("name") == "renamed-pg", timeout=10)

    # A host removed (with its VMs) disappears; nothing else is lost.
    host = inv["hosts"][-1]
    lab.command(f"/remove-host?host={host['name']}")
    wait_until("the host removal", lambda: lab.record("CorvelHostRuntime", uuid_of(host["mor"])) is None,
               timeout=15)
    assert stored(lab, "CorvelHostRuntime") == by_mor(lab.inventory()["hosts"])


def test_vms_of_a_removed_host_leave(procs):
    # The lab powers each VM off and destroys it at once, which makes the simulator fail its
    # collector's answer; vcmgr reads the watched VMs again and sends the leaves.
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()
    inv = lab.inventory()
    host = inv["hosts"][-1]
    gone_vms = [v["mor"] for v in inv["vms"] if v["host"] == host["mor"]]
    lab.command(f"/remove-host?host={host['name']}")
    for mor in gone_vms:
        wait_until(f"the removal of {mor}", lambda: lab.record("CorvelVMRuntime", uuid_of(mor)) is None,
                   timeout=15)
    assert stored(lab, "CorvelVMRuntime") == by_mor(lab.inventory()["vms"])


def test_wrong_credentials_are_refused_with_vcenters_text(procs):
    lab = Lab(procs)
    res = lab.add_cloud(password="not-the-password")
    wait_until("the refusal", lambda: lab.vcenter().get("inventory_state") ==
               "VCENTER_DISCOVERY_BAD_CREDENTIALS", timeout=20)
    lab.mgr.wait_for(r"validation of cloud cloud-vs.*Login failure", timeout=10)
    assert lab.records("CorvelHostRuntime") == {}
    del res


def test_sessions_ended_from_the_side_lose_nothing(procs):
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()
    before = stored(lab, "CorvelVMRuntime")
    ended = lab.command("/terminate-sessions")["terminated"]
    assert ended >= 1
    vm = next(v for v in lab.inventory()["vms"] if v["powerstate"] == "poweredOn")
    lab.command(f"/power?vm={vm['name']}&state=off")
    wait_until("the change made after the session ended",
               lambda: (lab.record("CorvelVMRuntime", uuid_of(vm["mor"])) or {})
               .get("powerstate") == "poweredOff", timeout=30)
    lab.mgr.wait_for(r"lost its session; logging in again", timeout=10)
    assert stored(lab, "CorvelVMRuntime") == before
    assert lab.vcenter().get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE"


def test_vcenter_restart_reports_the_link_and_resynchronises(procs):
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()
    before = stored(lab, "CorvelVMRuntime")
    lab.sim.stop()
    wait_until("the link down", lambda: lab.vcenter().get("vcenter_connected") is False
               or lab.vcenter().get("inventory_state") == "VCENTER_DISCOVERY_FAILURE", timeout=30)
    lab.start_lab(lab.port)
    wait_until("the link up and the resynchronisation",
               lambda: lab.vcenter().get("vcenter_connected") is True
               and lab.vcenter().get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE", timeout=60)
    lab.mgr.wait_for(r"reconnected for cloud cloud-vs", timeout=10)
    assert stored(lab, "CorvelVMRuntime") == before
