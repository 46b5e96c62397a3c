"""Simulator inventories of a scenario: one datacenter of one vCenter per file, built and then
changed from the scenario's random source only, so that a seed always yields the same files.

An inventory is kept as the JSON that vcmgr-sim reads (sim_inventory.proto's JSON mapping);
every change keeps it valid for the simulator's checks and keeps a few rules of our own:

- the management network (`network-<base>`) is never removed, so a cloud's management network
  setting stays valid or invalid for the whole scenario;
- every vNIC is on a port group of its VM's host, and a VM moves only to a host that carries
  the port groups of its vNICs;
- standard port groups are named "vss-..." (or "Management Network") and distributed ones
  "dvpg-...", so that no name is held by both kinds (the connector renames such a clash);
- managed object ids and MAC addresses are unique across every file of the scenario.
"""
import copy
import random

# Each datacenter numbers its objects from its own base, so no two files share a MOR.
MOR_BLOCK = 1000

VM_WORDS = ("web", "app", "db", "cache", "mq", "api", "batch", "jump", "log", "auth")


class DatacenterInventory:
    """The inventory file of one datacenter of one vCenter, and how it changes."""

    def __init__(self, key, index, account, dc_name):
        self.key = key          # file name stem, e.g. "vc2-dc1"
        self.index = index      # position among all datacenters of the scenario
        self.base = (index + 1) * MOR_BLOCK
        self.next_id = self.base + 1
        self.next_mac = 0
        self.next_subnet = 0
        self.ip_hosts = {}      # port group MOR -> last host number handed out in its subnet
        self.subnets = {}       # port group MOR -> "10.a.b"
        self.inv = {
            "vcenter": dict(account),
            "datacenter": {"name": dc_name, "managed_object_id": f"datacenter-{self.base}"},
            "clusters": [], "port_groups": [], "hosts": [], "vms": [],
        }

    # -- identities ---------------------------------------------------------------------------

    def _id(self):
        self.next_id += 1
        return self.next_id

    def _mac(self):
        self.next_mac += 1
        n = self.next_mac
        return f"00:50:56:{self.index + 1:02x}:{n >> 8 & 0xff:02x}:{n & 0xff:02x}"

    def _ip(self, pg):
        if pg not in self.subnets:
            self.next_subnet += 1
            self.subnets[pg] = f"10.{self.index * 16 + self.next_subnet // 256}.{self.next_subnet % 256}"
        n = self.ip_hosts.get(pg, 1) % 250 + 1
        self.ip_hosts[pg] = n
        return {"prefix": {"ip_addr": {"type": "V4", "addr": f"{self.subnets[pg]}.{n + 1}"},
                           "mask": 24}}

    @property
    def name(self):
        return self.inv["datacenter"]["name"]

    @property
    def url(self):
        return self.inv["vcenter"]["url"]

    @property
    def mgmt_mor(self):
        return f"network-{self.base}"

    # -- lookups ------------------------------------------------------------------------------

    def _host(self, mor):
        return next(h for h in self.inv["hosts"] if h["managed_object_id"] == mor)

    def _pg(self, mor):
        return next(p for p in self.inv["port_groups"] if p["managed_object_id"] == mor)

    def _cluster_pgs(self, cluster):
        """Port groups that every host of `cluster` carries."""
        hosts = [h for h in self.inv["hosts"] if h.get("cluster_uuid") == cluster]
        if not hosts:
            return [self.mgmt_mor]
        common = set(hosts[0]["network_uuids"])
        for h in hosts[1:]:
            common &= set(h["network_uuids"])
        return sorted(common)

    def _hosts_with(self, pgs):
        return [h for h in self.inv["hosts"] if set(pgs) <= set(h["network_uuids"])]

    def _data_pgs(self):
        return [p for p in self.inv["port_groups"] if p["managed_object_id"] != self.mgmt_mor]

    # -- building -----------------------------------------------------------------------------

    def build(self, rng):
        """Fills the inventory: 1-3 clusters, 2-5 hosts, the management network and 2-5 data
        port groups (each on the hosts of one or two clusters), 10-50 VMs."""
        clusters = [f"domain-c{self._id()}" for _ in range(rng.randint(1, 3))]
        for i, c in enumerate(clusters):
            self.inv["clusters"].append({"managed_object_id": c, "name": f"{self.key}-cl{i + 1}"})
        self.inv["port_groups"].append({"managed_object_id": self.mgmt_mor,
                                        "name": "Management Network"})
        pg_clusters = {}
        for _ in range(rng.randint(2, 5)):
            mor, _ = self._new_pg(rng)
            pg_clusters[mor] = rng.sample(clusters, min(len(clusters), rng.randint(1, 2)))
        for i in range(rng.randint(2, 5)):
            cluster = clusters[i % len(clusters)]
            nets = [self.mgmt_mor] + [p for p, cs in pg_clusters.items() if cluster in cs]
            self._new_host(cluster, nets)
        for _ in range(rng.randint(10, 50)):
            self._new_vm(rng)
        return self

    def _new_pg(self, rng):
        n = self._id()
        if rng.random() < 0.75:
            mor, name = f"dvportgroup-{n}", f"dvpg-{self.key}-{n}"
        else:
            mor, name = f"network-{n}", f"vss-{self.key}-{n}"
        self.inv["port_groups"].append({"managed_object_id": mor, "name": name})
        return mor, name

    def _new_host(self, cluster, nets):
        n = self._id()
        host = {"managed_object_id": f"host-{n}", "name": f"esx-{n}.{self.key}.lab",
                "cluster_uuid": cluster, "network_uuids": sorted(set(nets))}
        self.inv["hosts"].append(host)
        return host

    def _nic(self, pg):
        return {"mac_addr": self._mac(), "network_uuid": pg, "guest_ip": [self._ip(pg)]}

    def _new_vm(self, rng, host=None):
        host = host or rng.choice(self.inv["hosts"])
        n = self._id()
        nets = host["network_uuids"]
        nics = [self._nic(pg) for pg in rng.sample(nets, min(len(nets), rng.randint(1, 2)))]
        vm = {"managed_object_id": f"vm-{n}", "name": f"{rng.choice(VM_WORDS)}-{n}",
              "host": host["managed_object_id"], "num_cpu": rng.choice((1, 2, 4)),
              "memory": str(rng.choice((1024, 2048, 4096))),
              "powerstate": "poweredOff" if rng.random() < 0.1 else "poweredOn",
              "guest_nic": nics}
        self.inv["vms"].append(vm)
        return vm

    # -- changes ------------------------------------------------------------------------------
    # Each returns a description of what it did, or None when it does not apply now.

    def add_vm(self, rng):
        vm = self._new_vm(rng)
        return f"add {vm['managed_object_id']} on {vm['host']}"

    def remove_vm(self, rng):
        if len(self.inv["vms"]) <= 2:
            return None
        vm = rng.choice(self.inv["vms"])
        self.inv["vms"].remove(vm)
        return f"remove {vm['managed_object_id']}"

    def rename_vm(self, rng):
        if not self.inv["vms"]:
            return None
        vm = rng.choice(self.inv["vms"])
        vm["name"] = f"{rng.choice(VM_WORDS)}-{self._id()}"
        return f"rename {vm['managed_object_id']} to {vm['name']}"

    def power_vm(self, rng):
        if not self.inv["vms"]:
            return None
        vm = rng.choice(self.inv["vms"])
        vm["powerstate"] = "poweredOff" if vm.get("powerstate") == "poweredOn" else "poweredOn"
        return f"power {vm['managed_object_id']} {vm['powerstate']}"

    def move_vm(self, rng):
        if not self.inv["vms"]:
            return None
        vm = rng.choice(self.inv["vms"])
        pgs = [n["network_uuid"] for n in vm["guest_nic"]]
        targets = [h for h in self._hosts_with(pgs) if h["managed_object_id"] != vm["host"]]
        if not targets:
            return None
        old, vm["host"] = vm["host"], rng.choice(targets)["managed_object_id"]
        return f"move {vm['managed_object_id']} {old} -> {vm['host']}"

    def repatch_vm(self, rng):
        """Moves one vNIC of a VM to another port group of its host."""
        vms = [v for v in self.inv["vms"] if v["guest_nic"]]
        if not vms:
            return None
        vm = rng.choice(vms)
        nic = rng.choice(vm["guest_nic"])
        used = {n["network_uuid"] for n in vm["guest_nic"]}
        others = [p for p in self._host(vm["host"])["network_uuids"] if p not in used]
        if not others:
            return None
        old, nic["network_uuid"] = nic["network_uuid"], rng.choice(others)
        nic["guest_ip"] = [self._ip(nic["network_uuid"])]
        return f"repatch {vm['managed_object_id']} {nic['mac_addr']} {old} -> {nic['network_uuid']}"

    def add_host(self, rng):
        cluster = rng.choice(self.inv["clusters"])["managed_object_id"]
        host = self._new_host(cluster, self._cluster_pgs(cluster))
        for _ in range(rng.randint(0, 3)):
            self._new_vm(rng, host)
        return f"add {host['managed_object_id']} to {cluster}"

    def remove_host(self, rng):
        if len(self.inv["hosts"]) <= 2:
            return None
        host = rng.choice(self.inv["hosts"])
        mor = host["managed_object_id"]
        self.inv["hosts"].remove(host)
        moved = removed = 0
        for vm in list(self.inv["vms"]):
            if vm["host"] != mor:
                continue
            targets = self._hosts_with([n["network_uuid"] for n in vm["guest_nic"]])
            if targets and rng.random() < 0.7:
                vm["host"] = rng.choice(targets)["managed_object_id"]
                moved += 1
            else:
                self.inv["vms"].remove(vm)
                removed += 1
        return f"remove {mor} ({moved} VMs moved away, {removed} removed)"

    def rename_host(self, rng):
        host = rng.choice(self.inv["hosts"])
        host["name"] = f"esx-{self._id()}.{self.key}.lab"
        return f"rename {host['managed_object_id']} to {host['name']}"

    def add_pg(self, rng):
        mor, name = self._new_pg(rng)
        cluster = rng.choice(self.inv["clusters"])["managed_object_id"]
        hosts = [h for h in self.inv["hosts"] if h.get("cluster_uuid") == cluster]
        for h in hosts:
            h["network_uuids"] = sorted(set(h["network_uuids"]) | {mor})
        connected = 0
        for vm in self.inv["vms"]:
            if vm["host"] in {h["managed_object_id"] for h in hosts} and rng.random() < 0.3:
                vm["guest_nic"].append(self._nic(mor))
                connected += 1
        return f"add {mor} ({name}) on {len(hosts)} hosts, {connected} vNICs"

    def remove_pg(self, rng):
        pgs = self._data_pgs()
        if len(pgs) <= 1:
            return None
        mor = rng.choice(pgs)["managed_object_id"]
        self.inv["port_groups"] = [p for p in self.inv["port_groups"] if p["managed_object_id"] != mor]
        for h in self.inv["hosts"]:
            h["network_uuids"] = [n for n in h["network_uuids"] if n != mor]
        for vm in self.inv["vms"]:
            vm["guest_nic"] = [n for n in vm["guest_nic"] if n["network_uuid"] != mor]
        return f"remove {mor}"

    def rename_pg(self, rng):
        pg = rng.choice(self.inv["port_groups"])
        if pg["managed_object_id"] == self.mgmt_mor:
            return None
        prefix = "dvpg" if pg["managed_object_id"].startswith("dvportgroup-") else "vss"
        pg["name"] = f"{prefix}-{self.key}-{self._id()}"
        return f"rename {pg['managed_object_id']} to {pg['name']}"

    CHANGES = ("add_vm", "remove_vm", "rename_vm", "power_vm", "move_vm", "move_vm", "repatch_vm",
               "add_host", "remove_host", "rename_host", "add_pg", "remove_pg", "rename_pg")

    def change(self, rng, count):
        """Applies `count` random changes; returns their descriptions."""
        done = []
        while len(done) < count:
            what = getattr(self, rng.choice(self.CHANGES))(rng)
            if what:
                done.append(what)
        return done

    def snapshot(self):
        return copy.deepcopy(self.inv)


def build_datacenter(seed_rng, key, index, account, dc_name):
    """A new datacenter inventory drawn from its own random source (derived from the
    scenario's), so that adding a datacenter never shifts the draws of the others."""
    rng = random.Random(seed_rng.getrandbits(64))
    return DatacenterInventory(key, index, account, dc_name).build(rng)
