#!/usr/bin/python3
"""Seeded scenario runner for the vCenter connector: hearthd, corvel-cli and vcmgr-sim as real
processes, one seed deciding the whole schedule of operator and world events, invariants checked
once the system has settled.

    run.py --seed 7                 one seed
    run.py --seeds 100              seeds 1 to 100
    run.py --seeds 20-40            seeds 20 to 40
    run.py --seed 7 --print         print the seed's scenario and exit
    run.py --seed 7 -v --keep       show each step as it runs; keep the run's directory

A failing seed prints the invariant and what was seen, the schedule, where the processes' logs
are, and the command that repeats it (`make scenarios SEED=N`).
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scenario import run_seed  # noqa: E402
from schedule import generate  # noqa: E402
from world import binary  # noqa: E402


def seeds_of(args):
    if args.seed is not None:
        return [args.seed]
    text = args.seeds
    if "-" in text:
        first, last = (int(x) for x in text.split("-", 1))
    else:
        first, last = 1, int(text)
    if first > last or first < 0:
        raise SystemExit(f"run.py: no seeds in {text!r}")
    return list(range(first, last + 1))


def simulator_serves_several_files():
    """True when vcmgr-sim serves several --inventory files at once (one per datacenter of a
    vCenter): it must load each file of a scenario with several vCenters."""
    scenario = generate(0, True)
    with tempfile.TemporaryDirectory(prefix="kyv-scenario-probe-") as tmp:
        paths = []
        for key, inv in sorted(scenario.initial.inventories.items()):
            path = os.path.join(tmp, f"{key}.json")
            with open(path, "w") as f:
                json.dump(inv, f)
            paths.append(path)
        res = subprocess.run([binary("vcmgr-sim"), *[f"--inventory={p}" for p in paths],
                              "--dry_run", "--print_stats"],
                             capture_output=True, text=True, timeout=60)
        return res.returncode == 0 and all(p in res.stdout for p in paths)


def report(result):
    seed = result.seed
    if result.passed:
        settled = f", settled in {result.settle_seconds:.1f}s" if result.settle_seconds else ""
        print(f"seed {seed}: passed in {result.seconds:.1f}s{settled}", flush=True)
        return
    print(f"seed {seed}: FAILED in {result.seconds:.1f}s", flush=True)
    if result.error:
        print(f"  the run could not go on: {result.error}")
    for v in result.violations:
        print(f"  invariant \"{v.invariant}\" failed:\n    {v.details}")
    print("  schedule:\n    " + result.scenario.describe().replace("\n", "\n    "))
    print("  steps as run:\n    " + "\n    ".join(result.log))
    if result.tmp:
        print(f"  logs and datastore: {result.tmp}")
    print(f"  repro: make scenarios SEED={seed}", flush=True)


def interrupt(signum, frame):
    """SIGTERM ends the run as Ctrl-C does: every process started is stopped on the way out."""
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--seed", type=int, help="run this seed")
    group.add_argument("--seeds", default="1", help="N (seeds 1..N) or A-B (default 1)")
    parser.add_argument("--print", action="store_true", help="print the scenario(s) and exit")
    parser.add_argument("-v", "--verbose", action="store_true", help="show each step as it runs")
    parser.add_argument("--keep", action="store_true", help="keep each run's directory")
    parser.add_argument("--single", action="store_true",
                        help="one vCenter and one datacenter (a simulator of one file)")
    args = parser.parse_args()
    seeds = seeds_of(args)
    multi = not args.single and simulator_serves_several_files()
    if args.print:
        for seed in seeds:
            print(generate(seed, multi).describe())
        return 0

    signal.signal(signal.SIGTERM, interrupt)
    failed = []
    started = time.monotonic()
    for seed in seeds:
        print(f"seed {seed}: starting ({'several vCenters' if multi else 'one vCenter'})",
              flush=True)
        result = run_seed(seed, multi, verbose=args.verbose, keep=args.keep)
        report(result)
        if not result.passed:
            failed.append(seed)
    passed = len(seeds) - len(failed)
    print(f"scenarios: {len(seeds)} seeds in {time.monotonic() - started:.0f}s"
          + (f"; failing seeds: {' '.join(map(str, failed))}" if failed else ""))
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)
