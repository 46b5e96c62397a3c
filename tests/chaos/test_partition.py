"""The partition test in CI: a short seeded schedule of every kind of fault on three hearthd, and
the proof that its checker sees what fencing prevents. The seed is printed; set KYV_CHAOS_SEED to
repeat a run (and KYV_CHAOS_DURATION to lengthen it; `make chaos-cluster` runs longer ones)."""
import os
import random
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import pg_server_available  # noqa: E402
from run import run  # noqa: E402

pytestmark = pytest.mark.skipif(not pg_server_available(),
                                reason="no PostgreSQL server (apt-get install postgresql)")

# Long enough for one fault of each kind.
CI_DURATION_S = 110
FAILOVER_BOUND_S = 15.0


def seed():
    value = os.environ.get("KYV_CHAOS_SEED")
    return int(value) if value else random.randrange(10 ** 9)


def test_a_short_seeded_schedule_keeps_every_invariant(tmp_path):
    s = seed()
    print(f"\nchaos seed {s}")
    result = run(s, float(os.environ.get("KYV_CHAOS_DURATION", CI_DURATION_S)), str(tmp_path))
    assert result.ok, f"seed {s}: {result.problems}"
    assert result.writes[0] > 0
    # A leader whose database link is blackholed (longer than the failover bound) is replaced
    # within 15 s.
    cuts = [took for kind, took in result.failovers if kind == "blackhole_leader"]
    print(f"failover after a blackholed leader link: {cuts} s")
    for took in cuts:
        assert took is not None and took < FAILOVER_BOUND_S, (s, cuts)


def test_without_fencing_a_leader_cut_from_its_lock_commits_under_a_stale_epoch(tmp_path):
    """The leader's lock session goes silent (its other links pass) for longer than the server
    keeps the lock: with the hosts' fencing switched off, the old leader keeps committing after
    another host was elected, and the checker reports it."""
    s = seed()
    print(f"\nchaos seed {s} (fencing off)")
    result = run(s, 40, str(tmp_path), fencing=False, kinds=("blackhole_lock",),
                 down_s={"blackhole_lock": (16, 18)})
    stale = result.problems["fencing"]
    print(f"stale-epoch commits found: {len(stale)}; first: {stale[:1]}")
    assert stale, f"seed {s}: no stale-epoch commit reported"
