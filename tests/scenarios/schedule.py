"""One seed, one scenario: the vCenters and their datacenter inventories, the clouds, and the
schedule of operator and world events. Nothing here touches a process; the same seed always
yields the same scenario (the run then repeats it as closely as real processes allow).

A schedule is a list of Steps. Operator steps: add, update, delete, rediscover, apic. World
steps: inventory (rewrite a file, the simulator reloads it), link_drop, sim_restart (with or
without late answers or dropped calls), hearthd_kill, pause, await_idle (until no discovery
runs or waits). Some steps open an obligation that a
later step honours (APIC mode switched off again, a wrong password corrected, late answers ended),
so that the scenario ends in a state whose outcome the model can tell.
"""
import random
from dataclasses import dataclass, field

from inventories import build_datacenter
from model import DISCOVERED, Cloud, Model

MIN_CLOUDS, MAX_CLOUDS = 6, 10
MIN_BODY_STEPS, MAX_BODY_STEPS = 20, 36
# A hearthd restart (a kill, a credential change) and a new link to the simulator (a drop, a
# simulator restart) each reload every cloud. This many reloads at most per seed keep it short.
MAX_RELOADS = 5


@dataclass
class Step:
    kind: str
    args: dict = field(default_factory=dict)

    def describe(self):
        a = self.args
        if self.kind == "add":
            c = a["config"]
            return (f"add {a['cloud']} url={c['url']} user={c['user']} password={c['password']} "
                    f"datacenter={c['datacenter']} mgmt_network={c['mgmt_network']}")
        if self.kind == "update":
            return f"update {a['cloud']} " + " ".join(f"{k}={v}" for k, v in a["changes"].items())
        if self.kind in ("delete", "rediscover"):
            return f"{self.kind} {a['cloud']}"
        if self.kind == "apic":
            return f"apic {a['cloud']} {'on' if a['on'] else 'off'}"
        if self.kind == "inventory":
            return f"inventory {a['file']}: " + "; ".join(a["changes"])
        if self.kind == "sim_restart":
            shaping = " ".join(f"{k}={v}" for k, v in a["shaping"].items()) or "normal"
            return f"sim_restart {'SIGKILL' if a['kill'] else 'SIGTERM'} -> {shaping}"
        if self.kind == "hearthd_kill":
            return f"hearthd_kill SIGKILL, down {a['down_s']:.1f}s"
        if self.kind == "pause":
            return f"pause {a['seconds']:.1f}s"
        if self.kind == "await_idle":
            return f"await_idle (no discovery running or waiting; at most {a['timeout_s']}s)"
        return self.kind


@dataclass
class Scenario:
    seed: int
    initial: Model               # accounts, inventories; no cloud configured yet
    steps: list
    final: Model                 # the model after every step
    files: dict                  # file key -> (url, datacenter name)

    def describe(self):
        lines = [f"seed {self.seed}: {len(self.files)} inventory files, "
                 f"{len(self.initial.clouds)} clouds, {len(self.steps)} steps"]
        for key, (url, dc) in sorted(self.files.items()):
            inv = self.initial.inventories[key]
            lines.append(f"  {key}: {url} / {dc}: {len(inv['clusters'])} clusters, "
                         f"{len(inv['hosts'])} hosts, {len(inv['port_groups'])} port groups, "
                         f"{len(inv['vms'])} VMs")
        lines += [f"  #{i:02d} {s.describe()}" for i, s in enumerate(self.steps)]
        return "\n".join(lines)


def generate(seed, multi_inventory=True):
    """The scenario of `seed`. Without `multi_inventory` (a simulator that serves one file),
    one vCenter with one datacenter."""
    return _Generator(seed, multi_inventory).run()


class _Generator:
    def __init__(self, seed, multi):
        self.seed = seed
        self.rng = random.Random(seed)
        self.dcs = {}            # file key -> DatacenterInventory (changed as steps are made)
        self.steps = []
        self.obligations = []    # (due step index, kind, args)
        self.reloads = 0
        self.shaping = {}        # late answers or dropped calls in force at the simulator
        self._layout(multi)

    # -- layout -------------------------------------------------------------------------------

    def _layout(self, multi):
        rng = self.rng
        n_vc = rng.randint(2, 3) if multi else 1
        accounts, files = {}, {}
        for v in range(1, n_vc + 1):
            url = f"vc{v}.lab.local"
            accounts[url] = {"url": url, "username": f"administrator@vc{v}.lab",
                             "password": f"Pw{v}-{rng.randrange(10 ** 6):06d}",
                             "name": f"vcenter-{v}", "api_version": "7.0.3"}
            # The first vCenter has two datacenters when files can be several.
            n_dc = (2 if v == 1 else rng.choice((1, 1, 2))) if multi else 1
            for d in range(1, n_dc + 1):
                key = f"vc{v}-dc{d}"
                self.dcs[key] = build_datacenter(rng, key, len(self.dcs), accounts[url],
                                                 f"dc-{v}-{d}")
                files[key] = (url, f"dc-{v}-{d}")
        self.files = files
        self.model = Model(accounts, {k: dc.snapshot() for k, dc in self.dcs.items()})
        n_clouds = rng.randint(MIN_CLOUDS, MAX_CLOUDS)
        for i in range(1, n_clouds + 1):
            uuid = f"cloud-c{i:02d}"
            self.model.clouds[uuid] = Cloud(name=f"c{i:02d}", uuid=uuid)
        # Home datacenters: the first two clouds share the first datacenter.
        keys = sorted(self.dcs)
        self.home = {u: keys[0] if i < 2 else rng.choice(keys)
                     for i, u in enumerate(sorted(self.model.clouds))}
        self.initial = self.model.copy()

    # -- helpers ------------------------------------------------------------------------------

    def _emit(self, kind, **args):
        step = Step(kind, args)
        self.model.apply(step)
        self.steps.append(step)
        return step

    def _good_config(self, uuid, key=None):
        dc = self.dcs[key or self.home[uuid]]
        account = self.model.accounts[dc.url]
        return {"url": dc.url, "user": account["username"], "password": account["password"],
                "datacenter": dc.name, "mgmt_network": f"{dc.mgmt_mor}-{uuid}"}

    def _clouds(self, pred):
        return [c for u, c in sorted(self.model.clouds.items()) if pred(c)]

    def _discovered(self, c):
        return c.config is not None and self.model.outcome(c) == DISCOVERED

    def _reload_budget(self, n):
        """Takes `n` reloads from the budget (a change and its undoing count both)."""
        if self.reloads + n > MAX_RELOADS:
            return False
        self.reloads += n
        return True

    def _oblige(self, within, kind, **args):
        due = len(self.steps) + self.rng.randint(*within)
        self.obligations.append((due, kind, args))

    # -- steps --------------------------------------------------------------------------------

    def add_new(self):
        new = self._clouds(lambda c: not c.ever_added)
        if not new:
            return False
        cloud = self.rng.choice(new)
        self._add(cloud)
        return True

    def re_add(self):
        gone = self._clouds(lambda c: c.ever_added and c.config is None)
        if not gone:
            return False
        self._add(self.rng.choice(gone))
        return True

    def _add(self, cloud):
        config = self._good_config(cloud.uuid)
        r = self.rng.random()
        if r < 0.12:
            # Wrong password first; another add with the right one follows (most of the time).
            config["password"] = "Wrong-" + config["password"]
            if self.rng.random() < 0.8:
                self._oblige((1, 5), "re_add_right", cloud=cloud.uuid)
        elif r < 0.18:
            config["datacenter"] = f"dc-missing-{cloud.name}"
            if self.rng.random() < 0.8:
                self._oblige((1, 5), "re_add_right", cloud=cloud.uuid)
        self._emit("add", cloud=cloud.uuid, config=config)

    def update_datacenter(self):
        clouds = self._clouds(lambda c: self._discovered(c) and not c.apic)
        if not clouds:
            return False
        cloud = self.rng.choice(clouds)
        url = cloud.config.url
        others = [k for k, dc in self.dcs.items()
                  if dc.url == url and dc.name != cloud.config.datacenter]
        if others and self.rng.random() < 0.85:
            key = self.rng.choice(others)
            changes = {"datacenter": self.dcs[key].name}
            if self.rng.random() < 0.8:
                changes["mgmt_network"] = f"{self.dcs[key].mgmt_mor}-{cloud.uuid}"
            self.home[cloud.uuid] = key
        else:
            changes = {"datacenter": f"dc-missing-{cloud.name}"}
            self._oblige((1, 6), "fix_datacenter", cloud=cloud.uuid)
        self._emit("update", cloud=cloud.uuid, changes=changes)
        return True

    def update_mgmt_network(self):
        clouds = self._clouds(lambda c: self._discovered(c) and not c.apic)
        if not clouds:
            return False
        cloud = self.rng.choice(clouds)
        good = self._good_config(cloud.uuid)["mgmt_network"]
        bad = f"network-999999-{cloud.uuid}"
        value = bad if cloud.config.mgmt_network == good else good
        self._emit("update", cloud=cloud.uuid, changes={"mgmt_network": value})
        return True

    def update_credentials(self):
        """A wrong user name or password (hearthd restarts on it), corrected later mostly."""
        if not self._reload_budget(2):
            return False
        clouds = self._clouds(lambda c: self._discovered(c) and not c.apic)
        if not clouds:
            return False
        cloud = self.rng.choice(clouds)
        field_ = self.rng.choice(("password", "password", "user"))
        self._emit("update", cloud=cloud.uuid,
                   changes={field_: "wrong-" + getattr(cloud.config, field_)})
        if self.rng.random() < 0.85:
            self._oblige((1, 6), "fix_credentials", cloud=cloud.uuid)
        return True

    def rediscover(self):
        clouds = self._clouds(lambda c: c.config is not None)
        if not clouds:
            return False
        self._emit("rediscover", cloud=self.rng.choice(clouds).uuid)
        return True

    def apic_on(self):
        clouds = self._clouds(lambda c: self._discovered(c) and not c.apic)
        if not clouds:
            return False
        cloud = self.rng.choice(clouds)
        self._emit("apic", cloud=cloud.uuid, on=True)
        self._oblige((1, 5), "apic_off", cloud=cloud.uuid)
        return True

    def delete(self):
        clouds = self._clouds(lambda c: c.config is not None and not c.apic)
        if len(clouds) <= 3:
            return False
        self._emit("delete", cloud=self.rng.choice(clouds).uuid)
        return True

    def inventory(self):
        key = self.rng.choice(sorted(self.dcs))
        dc = self.dcs[key]
        changes = dc.change(self.rng, self.rng.randint(1, 4))
        self._emit("inventory", file=key, inventory=dc.snapshot(), changes=changes)
        return True

    def link_drop(self):
        if not self._reload_budget(1):
            return False
        self._emit("link_drop")
        return True

    def sim_restart(self):
        """The simulator killed or stopped and started again, maybe into late answers, dropped
        calls or no answers at all for a while (then started again normal)."""
        if self.shaping:
            return False
        r = self.rng.random()
        shaping = {}
        if r < 0.3:
            shaping = {"latency_ms": self.rng.choice((50, 150, 300))}
        elif r < 0.45:
            shaping = {"drop_after": self.rng.randint(40, 200)}
        elif r < 0.55:
            shaping = {"no_answer": True}
        if not self._reload_budget(2 if shaping else 1):
            return False
        self._emit("sim_restart", kill=self.rng.random() < 0.5, shaping=shaping)
        self.shaping = shaping
        if shaping.get("no_answer"):
            self._emit("pause", seconds=round(self.rng.uniform(0.5, 3.0), 1))
            self._end_shaping()
        elif shaping:
            self._oblige((1, 5), "end_shaping")
        return True

    def crowd(self):
        """More clouds than slots discover under late answers while the operator deletes some
        of those that went first (and so likely hold slots): each release must start a cloud
        that waits, not only the next completion."""
        if self.shaping:
            return False
        clouds = self._clouds(lambda c: self._discovered(c) and not c.apic)
        if len(clouds) < 5 or not self._reload_budget(2):
            return False
        self._emit("sim_restart", kill=False,
                   shaping={"latency_ms": self.rng.choice((150, 300))})
        self.shaping = {"latency_ms": True}
        crowd = self.rng.sample(clouds, self.rng.randint(4, len(clouds)))
        for cloud in crowd:
            self._emit("rediscover", cloud=cloud.uuid)
        configured = len(self._clouds(lambda c: c.config is not None))
        for cloud in crowd[:self.rng.randint(1, 2)]:
            if configured <= 3:
                break
            self._emit("delete", cloud=cloud.uuid)
            configured -= 1
        self._emit("pause", seconds=round(self.rng.uniform(1.5, 3.0), 1))
        self._end_shaping()
        return True

    def _end_shaping(self):
        self._emit("sim_restart", kill=self.rng.random() < 0.5, shaping={})
        self.shaping = {}

    def hearthd_kill(self):
        if not self._reload_budget(1):
            return False
        self._emit("hearthd_kill", down_s=round(self.rng.choice((0.0, 0.5, 2.0)), 1))
        return True

    def pause(self):
        self._emit("pause", seconds=round(self.rng.uniform(0.2, 2.0), 1))
        return True

    def await_idle(self):
        """Lets every discovery finish, so that the next steps find complete clouds."""
        self._emit("await_idle", timeout_s=30)
        return True

    WEIGHTS = (("add_new", 3), ("re_add", 1), ("update_datacenter", 1),
               ("update_mgmt_network", 1), ("update_credentials", 0.6), ("rediscover", 1.5),
               ("apic_on", 0.8), ("delete", 0.7), ("inventory", 3.5), ("link_drop", 0.6),
               ("sim_restart", 0.6), ("hearthd_kill", 0.5), ("pause", 1),
               ("await_idle", 1), ("crowd", 0.5))

    # -- obligations --------------------------------------------------------------------------

    def _honour(self, kind, args):
        cloud = self.model.clouds.get(args.get("cloud"))
        if kind == "apic_off":
            if cloud.config is not None and cloud.apic:
                self._emit("apic", cloud=cloud.uuid, on=False)
        elif kind == "re_add_right":
            if cloud.config is not None and self.model.outcome(cloud) != DISCOVERED:
                self._emit("add", cloud=cloud.uuid, config=self._good_config(cloud.uuid))
        elif kind == "fix_credentials":
            if cloud.config is not None:
                account = self.model.accounts[cloud.config.url]
                changes = {k: v for k, v in (("user", account["username"]),
                                             ("password", account["password"]))
                           if getattr(cloud.config, k) != v}
                if changes:
                    self._emit("update", cloud=cloud.uuid, changes=changes)
        elif kind == "fix_datacenter":
            if cloud.config is not None and self.model.outcome(cloud) != DISCOVERED:
                good = self._good_config(cloud.uuid)
                self._emit("update", cloud=cloud.uuid,
                           changes={"datacenter": good["datacenter"],
                                    "mgmt_network": good["mgmt_network"]})
        elif kind == "end_shaping":
            if self.shaping:
                self._end_shaping()

    def _due(self, final=False):
        due = [o for o in self.obligations if final or o[0] <= len(self.steps)]
        for o in due:
            self.obligations.remove(o)
            self._honour(o[1], o[2])

    # -- the whole schedule -------------------------------------------------------------------

    def run(self):
        rng = self.rng
        # Most clouds are added at the start, the rest as the schedule goes.
        for _ in range(rng.randint(3, len(self.model.clouds) - 1)):
            self.add_new()
        body = rng.randint(MIN_BODY_STEPS, MAX_BODY_STEPS)
        names, weights = zip(*self.WEIGHTS)
        while len(self.steps) < body:
            self._due()
            if self.shaping.get("no_answer"):
                continue
            getattr(self, rng.choices(names, weights)[0])()
        self._due(final=True)
        if self.shaping:
            self._end_shaping()
        return Scenario(self.seed, self.initial, self.steps, self.model, self.files)
