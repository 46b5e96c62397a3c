"""The scenario generator's own promises: a seed always yields the same scenario, every inventory
file it writes is one the simulator accepts and keeps the generator's rules, and every schedule
ends in a state whose outcome the model can tell."""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from model import DISCOVERED  # noqa: E402
from schedule import generate  # noqa: E402
from world import binary  # noqa: E402

SEEDS = range(1, 41)


def inventories_along(scenario):
    """Every set of files the simulator is given: the first, then one after each inventory
    step."""
    files = dict(scenario.initial.inventories)
    yield dict(files)
    for step in scenario.steps:
        if step.kind == "inventory":
            files[step.args["file"]] = step.args["inventory"]
            yield dict(files)


def test_a_seed_always_yields_the_same_scenario_and_seeds_differ():
    for seed in (1, 7, 123):
        a, b = generate(seed), generate(seed)
        assert a.describe() == b.describe(), seed
        assert json.dumps(a.initial.inventories, sort_keys=True) == \
            json.dumps(b.initial.inventories, sort_keys=True)
        assert [s.args for s in a.steps] == [s.args for s in b.steps]
    assert len({generate(seed).describe() for seed in SEEDS}) == len(SEEDS)


@pytest.mark.parametrize("seed", SEEDS)
def test_inventory_files_keep_the_generators_rules(seed):
    scenario = generate(seed)
    for files in inventories_along(scenario):
        mors, macs = set(), set()
        names = {"standard": set(), "distributed": set()}
        for key, inv in files.items():
            base_mgmt = [p for p in inv["port_groups"] if p["name"] == "Management Network"]
            assert len(base_mgmt) == 1, (key, "the management network is kept")
            pgs_of = {h["managed_object_id"]: set(h["network_uuids"]) for h in inv["hosts"]}
            for vm in inv["vms"]:
                nic_pgs = {n["network_uuid"] for n in vm["guest_nic"]}
                assert nic_pgs <= pgs_of[vm["host"]], (key, vm["managed_object_id"])
                for n in vm["guest_nic"]:
                    assert n["mac_addr"] not in macs, n["mac_addr"]
                    macs.add(n["mac_addr"])
            for kind in ("clusters", "hosts", "port_groups", "vms"):
                for obj in inv[kind]:
                    assert obj["managed_object_id"] not in mors, obj["managed_object_id"]
                    mors.add(obj["managed_object_id"])
            for p in inv["port_groups"]:
                kind = "distributed" if p["managed_object_id"].startswith("dvportgroup-") else "standard"
                names[kind].add(p["name"])
        assert not names["standard"] & names["distributed"]


@pytest.mark.parametrize("seed", (1, 2, 3, 4, 5))
def test_the_simulator_accepts_every_inventory_file(tmp_path, seed):
    scenario = generate(seed)
    for n, files in enumerate(inventories_along(scenario)):
        paths = []
        for key, inv in sorted(files.items()):
            path = tmp_path / f"{n}-{key}.json"
            path.write_text(json.dumps(inv))
            paths.append(str(path))
        res = subprocess.run([binary("vcmgr-sim"), *[f"--inventory={p}" for p in paths],
                              "--dry_run"], capture_output=True, text=True, timeout=60)
        assert res.returncode == 0, (n, res.stderr)


@pytest.mark.parametrize("seed", SEEDS)
def test_every_schedule_ends_in_a_state_the_model_can_tell(seed):
    scenario = generate(seed)
    final = scenario.final
    # Every obligation honoured: no APIC mode left on, the simulator answering normally.
    assert not [c.uuid for c in final.clouds.values() if c.apic]
    restarts = [s for s in scenario.steps if s.kind == "sim_restart"]
    assert not restarts or restarts[-1].args["shaping"] == {}
    # The layout the scenarios need: several vCenters, a vCenter with two datacenters, two
    # clouds on one datacenter, most clouds discovered in the end.
    urls = [url for url, _ in scenario.files.values()]
    assert len(set(urls)) >= 2 and max(urls.count(u) for u in urls) >= 2
    homes = [c.config.datacenter for c in final.configured().values()]
    added = [s.args["config"]["datacenter"] for s in scenario.steps if s.kind == "add"]
    assert len(added) > len(set(added)) or len(homes) > len(set(homes))
    assert sum(final.outcome(c) == DISCOVERED for c in final.configured().values()) >= 2
