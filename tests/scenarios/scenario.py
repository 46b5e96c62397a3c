"""Runs one seed: generates its scenario, starts the world, carries out the steps, lets the system
settle and judges it by the invariants."""
import os
import shutil
import tempfile
import time

import invariants
from operations import Operator
from schedule import generate
from world import World, WorldError

# How long the system may take to settle after the last step: a failed validation or discovery
# phase is retried every 20 s, and a reload revalidates every cloud.
SETTLE_DEADLINE_S = 150
# The settled system must pass twice, this far apart.
STABLE_S = 2.0
# A system at rest (no discovery running or waiting, no cloud in a state that is retried) whose
# violations stay the same this long has settled wrong: judged without waiting for the deadline.
# Longer than the 20 s retry period.
QUIET_S = 30
POLL_S = 1.0


class SeedResult:
    def __init__(self, seed, scenario):
        self.seed = seed
        self.scenario = scenario
        self.violations = []
        self.error = None           # the world could not be driven
        self.seconds = 0.0
        self.settle_seconds = None
        self.log = []
        self.tmp = None

    @property
    def passed(self):
        return not self.violations and self.error is None


def snapshot(world):
    """Every record the invariants read, by type and uuid; None when the host did not answer."""
    snap = {}
    for rtype in invariants.ALL_TYPES:
        recs = world.records(rtype)
        if recs is None:
            return None
        snap[rtype] = recs
    return snap


def at_rest(model, snap, status):
    """No discovery holds or waits for a slot, and every configured cloud is in a state that
    nothing retries (or the one its configuration dictates)."""
    if (status.get("discovery_slots_in_use", 0) or status.get("clouds_discovering")
            or status.get("clouds_waiting_for_slot")):
        return False
    for uuid, cloud in model.configured().items():
        vc = snap["CorvelVcenterRuntime"].get(uuid) or {}
        state = vc.get("inventory_state")
        if state in invariants.RETRIED_STATES and state not in model.expected_states(cloud):
            return False
    return True


def settle(world, model):
    """Polls until the settled-system invariants hold twice in a row, STABLE_S apart; or until
    the system is at rest with the same violations for QUIET_S; or the deadline. Returns the
    violations of the last poll (none when settled right)."""
    start = time.monotonic()
    passed_since = None
    quiet_since, last = None, None
    violations = [invariants.Violation("settle", "the host never answered")]
    while time.monotonic() - start < SETTLE_DEADLINE_S:
        world.wait_host_up()
        snap, status = snapshot(world), world.status()
        if snap is not None and status is not None:
            now = time.monotonic()
            violations = invariants.check_settled(model, snap, status)
            if violations:
                passed_since = None
                if at_rest(model, snap, status) and violations == last:
                    quiet_since = quiet_since or now
                    if now - quiet_since >= QUIET_S:
                        return violations
                else:
                    quiet_since = None
                last = violations
            elif passed_since is None:
                passed_since = now
            elif now - passed_since >= STABLE_S:
                return []
        time.sleep(POLL_S)  # polling a real process until it settles
    return violations


def run_seed(seed, multi_inventory, verbose=False, keep=False):
    scenario = generate(seed, multi_inventory)
    result = SeedResult(seed, scenario)

    def log(line):
        result.log.append(line)
        if verbose:
            print(f"  {line}", flush=True)

    started = time.monotonic()
    result.tmp = tempfile.mkdtemp(prefix=f"kyv-scenario-{seed}-")
    files = {key: os.path.join(result.tmp, f"{key}.json") for key in scenario.files}
    world = World(result.tmp, files, multi_inventory)
    try:
        for key, inv in scenario.initial.inventories.items():
            world.write_inventory(key, inv)
        world.start_sim()
        world.start_host()
        operator = Operator(world, scenario.initial.copy(), log)
        for i, step in enumerate(scenario.steps):
            operator.run(i, step)
        settle_start = time.monotonic()
        result.violations += settle(world, scenario.final)
        result.settle_seconds = time.monotonic() - settle_start
        log(f"settle: {'passed' if not result.violations else 'failed'} after "
            f"{result.settle_seconds:.1f}s")
        result.violations += [invariants.Violation(what, details)
                              for what, details in operator.failures]
        samples = [st for _, _, st in world.status_samples]
        most_slots = max((st.get("discovery_slots_in_use", 0) for st in samples), default=0)
        most_waiting = max((len(st.get("clouds_waiting_for_slot", [])) for st in samples), default=0)
        log(f"status sampled {len(samples)} times; most slots in use at once {most_slots}, "
            f"most clouds waiting {most_waiting}")
        result.violations += invariants.check_status_samples(world.status_samples, started)
        world.stop_host()
        result.violations += invariants.check_exits(world.exits)
        gone = [u for u, c in scenario.final.clouds.items() if c.config is None]
        result.violations += invariants.check_datastore_file(world.db_path, gone)
    except WorldError as e:
        result.error = str(e)
    finally:
        world.close()
        result.seconds = time.monotonic() - started
        if result.passed and not keep:
            shutil.rmtree(result.tmp, ignore_errors=True)
            result.tmp = None
        else:
            world.save_logs()
    return result
