"""An SE VM's road through vcmgr on govmomi's simulator: cloned from the template VM, its record
from the VM monitor, powered off and on, its data vNIC connected, and deleted."""
import json
import subprocess

from harness import binary
from vcmgr_lab import CLOUD, Lab, uuid_of, wait_until


def se(lab, *args, check=True):
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={lab.host.admin_port}", "se", *args,
                          "--json", "--step_timeout=30"], capture_output=True, text=True, timeout=300)
    if check:
        assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout) if res.stdout.strip().startswith("{") else res.stderr


def test_se_deploy_clones_the_template_and_its_record_appears(procs):
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()

    dep = se(lab, "deploy", CLOUD, "--se_name=se-vs-1", "--data_networks=DC0_DVPG0")
    assert dep["success"], dep
    lab.mgr.wait_for(r"monitor", timeout=1)  # the manager is still serving
    inv = lab.inventory()
    clone = next(v for v in inv["vms"] if v["name"] == "se-vs-1")
    assert uuid_of(clone["host"]) == dep["host_uuid"]  # placed where the connector chose

    sevm_key = "sevm-" + dep["se_uuid"][len("se-"):]
    rec = wait_until("the SE VM record", lambda: lab.record("CorvelSEVMRuntime", sevm_key), timeout=20)
    assert rec["name"] == "se-vs-1" and rec["managed_object_id"] == clone["mor"]
    nics = rec["guest_nic"]
    assert nics[0]["label"] == "Network adapter 1" and nics[0]["network_name"] == "kyv-mgmt"
    assert nics[1]["network_name"] == "DC0_DVPG0"
    assert rec["powerstate"] == "poweredOn"
    vm = lab.record("CorvelVMRuntime", uuid_of(clone["mor"]))
    assert vm["vcenter_vm_type"] == "VMTYPE_SE_VM"

    off = se(lab, "power", "off", dep["se_uuid"])
    assert off["success"], off
    wait_until("the SE VM off", lambda: (lab.record("CorvelSEVMRuntime", sevm_key) or {})
               .get("powerstate") == "poweredOff", timeout=10)

    gone = se(lab, "delete", dep["se_uuid"])
    assert gone["success"], gone
    wait_until("the SE VM record gone", lambda: lab.record("CorvelSEVMRuntime", sevm_key) is None, timeout=10)
    assert "se-vs-1" not in [v["name"] for v in lab.inventory()["vms"]]


def test_a_missing_template_fails_the_creation_with_its_reason(procs):
    lab = Lab(procs)
    assert lab.add_cloud(template="no-such-template").returncode == 0
    lab.wait_complete()
    dep = se(lab, "deploy", CLOUD, "--se_name=se-vs-2", check=False)
    assert not dep["success"]
    assert "SEVM_NO_SOURCE_CLONE" in json.dumps(dep)
    assert "se-vs-2" not in [v["name"] for v in lab.inventory()["vms"]]
