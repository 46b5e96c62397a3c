"""The partition test's checker judges histories it is handed: lost writes, epochs committed by
two processes, commits under a stale epoch."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import checker  # noqa: E402
from workload import Write  # noqa: E402


def w(value, invoked, completed, ok=True, key="k"):
    return Write(key, value, 0, invoked, completed, ok)


def test_writes_a_register_with_last_writer_wins():
    cases = [
        # (history, stored value, problems expected)
        ("the last acknowledged write stored", [w("a", 0, 1), w("b", 2, 3)], "b", False),
        ("an earlier write stored after a later acknowledged one: lost",
         [w("a", 0, 1), w("b", 2, 3)], "a", True),
        ("concurrent writes: either may win", [w("a", 0, 3), w("b", 1, 2)], "a", False),
        ("a failed write may have landed", [w("a", 0, 1), w("b", 2, 3, ok=False)], "b", False),
        ("a value nobody wrote", [w("a", 0, 1)], "z", True),
        ("deleted by an acknowledged deletion", [w("a", 0, 1), w("", 2, 3)], "", False),
        ("gone although nothing deleted it", [w("a", 0, 1)], "", True),
    ]
    for name, history, stored, bad in cases:
        problems = checker.writes(history, {"k": stored} if stored else {})
        assert bool(problems) == bad, (name, problems)


def test_leadership_and_fencing_from_the_change_log():
    ok_log = [(1, "p1", 1, 1), (2, "f", 0, 1), (3, "p2", 2, 2)]
    assert checker.leadership(ok_log, []) == []
    assert checker.fencing(ok_log) == []
    two = [(1, "p1", 1, 1), (2, "p2", 1, 1)]
    assert checker.leadership(two, []) != []
    stale = [(1, "p1", 1, 1), (2, "p2", 2, 2), (3, "p1", 1, 2)]
    assert checker.fencing(stale) == ["change 3 by p1 committed under epoch 1 while epoch 2 led"]
