"""vcsim-lab + vcmgr + hearthd started together for the vSphere end-to-end tests."""
import json
import time
import urllib.request

from harness import binary, cli, reserve_port

CLOUD = "cloud-vs"


def uuid_of(mor):
    return f"{mor}-{CLOUD}"


class Lab:
    """The three processes of one test; `procs` stops them."""

    def __init__(self, procs, sizes=("--hosts=4", "--clusters=2", "--vms=8", "--portgroups=2"), lab_args=()):
        self.procs = procs
        self.sizes = list(sizes) + list(lab_args)
        self.cert = str(procs.tmp / "lab.pem")
        self.start_lab()
        self.notif = reserve_port()
        self.mgr = procs.start([binary("vcmgr"), "--port=0", f"--notify_port={self.notif}",
                                f"--ca_file={self.cert}", "--max_wait=2s"], cwd=str(procs.tmp))
        self.mgr.port = int(self.mgr.wait_for(r"vcmgr ready port=(\d+)").group(1))
        self.host = procs.hearthd(self.mgr.port, "--enable_vcmgr_notif",
                                  f"--vcmgr_notif_port={self.notif}")
        self.host.wait_for(r"Tcp Connection Success Callback")

    def start_lab(self, port=0):
        port = port or reserve_port()  # kept, so that a restart finds it free
        self.sim = self.procs.start([binary("vcsim-lab"), f"--port={port}", f"--cert_out={self.cert}",
                                     *self.sizes], cwd=str(self.procs.tmp))
        m = self.sim.wait_for(r"vcsim-lab ready url=(\S+) user=(\S+) password=(\S+) control=(\S+) "
                              r"datacenter=(\S+)", timeout=120)
        self.url, self.user, self.password, self.control, self.dc_name = m.groups()
        self.port = int(self.url.split(":")[2].split("/")[0])

    def restart_lab(self):
        assert self.sim.stop() == 0
        self.start_lab(self.port)

    # --- control endpoint of the simulator ---
    def inventory(self):
        with urllib.request.urlopen(self.control + "/inventory", timeout=30) as r:
            return json.load(r)

    def command(self, path):
        req = urllib.request.Request(self.control + path, method="POST")
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.load(r)

    # --- the connector side ---
    def add_cloud(self, password=None, template="kyv-se-template"):
        args = ["cloud", "add", "vs", f"--uuid={CLOUD}", f"--url={self.url}", f"--user={self.user}",
                f"--password={password or self.password}", f"--datacenter={self.dc_name}"]
        if template:  # none: SE VMs come from the SE image
            args.append(f"--se_template={template}")
        mgmt = [p for p in self.inventory()["portgroups"] if p["name"] == "kyv-mgmt"]
        if mgmt:
            args.append(f"--mgmt_network={uuid_of(mgmt[0]['mor'])}")
        return cli(self.host.admin_port, *args, check=False)

    def records(self, rtype):
        return {r["uuid"]: r for r in cli(self.host.admin_port, "config", "list", rtype, "--json")}

    def record(self, rtype, uuid):
        res = cli(self.host.admin_port, "config", "get", rtype, uuid, "--json", check=False)
        return res if isinstance(res, dict) else None

    def vcenter(self):
        return self.record("CorvelVcenterRuntime", CLOUD) or {}

    def wait_complete(self, timeout=60):
        wait_until("discovery to complete",
                   lambda: self.vcenter().get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE", timeout)


def wait_until(what, pred, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")
