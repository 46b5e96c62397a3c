"""An SE VM's road through vcmgr on govmomi's simulator: cloned from the template VM, its record
from the VM monitor, powered off and on, its data vNIC connected, and deleted."""
import json
import subprocess

from harness import binary, cli
from vcmgr_lab import CLOUD, Lab, uuid_of, wait_until


def se(lab, *args, check=True):
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={lab.host.admin_port}", "se", *args,
                          "--json", "--step_timeout=30"], capture_output=True, text=True, timeout=300)
    if check:
        assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout) if res.stdout.strip().startswith("{") else res.stderr


def deploy(lab, name):
    """Deploys SE VM `name` with one data vNIC on DC0_DVPG0 and checks that it is where the
    connector placed it and that its record appears; returns the answer and the record's key."""
    dep = se(lab, "deploy", f"--cloud={CLOUD}", f"--se_name={name}", "--data_networks=DC0_DVPG0")
    assert dep["success"], dep
    inv = lab.inventory()
    made = next(v for v in inv["vms"] if v["name"] == name)
    assert uuid_of(made["host"]) == dep["host_uuid"]  # placed where the connector chose

    sevm_key = "sevm-" + dep["se_uuid"][len("se-"):]
    rec = wait_until("the SE VM record", lambda: lab.record("CorvelSEVMRuntime", sevm_key), timeout=20)
    assert rec["name"] == name and rec["managed_object_id"] == made["mor"]
    nics = rec["guest_nic"]
    assert nics[0]["label"] == "Network adapter 1" and nics[0]["network_name"] == "kyv-mgmt"
    assert nics[1]["network_name"] == "DC0_DVPG0"
    assert rec["powerstate"] == "poweredOn"
    vm = lab.record("CorvelVMRuntime", uuid_of(made["mor"]))
    assert vm["vcenter_vm_type"] == "VMTYPE_SE_VM"
    return dep, sevm_key


def test_se_deploy_clones_the_template_and_its_record_appears(procs):
    lab = Lab(procs)
    assert lab.add_cloud().returncode == 0
    lab.wait_complete()

    dep, sevm_key = deploy(lab, "se-vs-1")
    lab.mgr.wait_for(r"monitor", timeout=1)  # the manager is still serving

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
    dep = se(lab, "deploy", f"--cloud={CLOUD}", "--se_name=se-vs-2", check=False)
    assert not dep["success"]
    assert "SEVM_NO_SOURCE_CLONE" in json.dumps(dep)
    assert "se-vs-2" not in [v["name"] for v in lab.inventory()["vms"]]


def test_without_a_template_se_vms_come_from_the_se_image(procs):
    images = procs.tmp / "images" / "30.2"
    images.mkdir(parents=True)
    (images / "se.pkg").write_text("SE package\n")
    lab = Lab(procs, lab_args=[f"--ova_out={images / 'se.ova'}"])
    image = {"uuid": "image-se-30", "name": "se-30.2",
             "se_info": {"build": {"version": "30.2", "tag": "30.2-1"}, "path": str(images / "se.pkg")}}
    cli(lab.host.admin_port, "config", "put", "Image", json.dumps(image))
    assert lab.add_cloud(template=None).returncode == 0
    lab.wait_complete()

    # The image of the version is imported once into the datacenter, as a template.
    wait_until("the SE image", lambda: any(
        s.get("state") == "IMG_GEN_COMPLETE" and s["version"] == "30.2-1"
        for s in (lab.record("CloudConnectorStatus", CLOUD) or {}).get("se_image_state", [])), timeout=30)
    lab.mgr.wait_for(r"SE image of version 30.2-1 imported from .*se\.ova", timeout=5)
    images_in_dc = [v for v in lab.inventory()["vms"] if v["name"] == "kyv-se-image-30.2-1"]
    assert len(images_in_dc) == 1
    wait_until("the image's VM record",
               lambda: lab.record("CorvelVMRuntime", uuid_of(images_in_dc[0]["mor"])), timeout=10)

    dep, sevm_key = deploy(lab, "se-img-1")
    gone = se(lab, "delete", dep["se_uuid"])
    assert gone["success"], gone
    wait_until("the SE VM record gone", lambda: lab.record("CorvelSEVMRuntime", sevm_key) is None, timeout=10)
    names = [v["name"] for v in lab.inventory()["vms"]]
    assert "se-img-1" not in names and "kyv-se-image-30.2-1" in names
