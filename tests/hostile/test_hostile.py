"""The hostile local clients of hostile.py against the real processes, checked: the host
bounds its memory and descriptors, refuses oversized input cheaply and clearly, keeps its log
lines its own, and serves `corvel-cli status` throughout."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostile  # noqa: E402
from harness import Processes  # noqa: E402


@pytest.fixture
def procs(tmp_path):
    p = Processes(tmp_path)
    yield p
    p.stop_all()


def run(procs, attack):
    lines, facts = attack(procs)
    print("\n".join(lines))
    return facts


def test_memory_of_half_sent_frames_is_bounded_and_given_back(procs):
    f = run(procs, hostile.attack_memory)
    # 256 MiB buffered at most, plus a buffer being moved while it grows.
    assert f["peak"] - f["base"] <= 256 + 96, f
    assert f["after"] - f["base"] <= 64, f
    assert f["closed"] >= 4 and f["shed_lines"] >= 4, f
    assert f["ok_during"] and f["ok_after"], f


@pytest.mark.parametrize("raisable", [True, False], ids=["limit-raised", "limit-fixed"])
def test_idle_connections_neither_freeze_the_host_nor_make_it_spin(procs, raisable):
    f = run(procs, lambda p: hostile.attack_descriptors(p, raisable))
    if f["skipped"]:
        pytest.skip("this process cannot open the attack's connections")
    assert f["ok_during"] and f["ok_after"], f
    assert f["accept_failed"] == 0, f
    # Closing idle connections to make room is logged once, then summed up every ten seconds.
    assert 1 <= f["made_room"] <= 3, f
    if raisable:
        assert "raised from 1024" in f["raised"], f
        assert f["fds"] <= 512 + 64, f
    else:
        assert f["fds"] <= 1024, f


def test_a_vm_with_a_hundred_thousand_vnics_is_refused(procs):
    f = run(procs, hostile.attack_vnics)
    assert not f["stored"] and f["pg_unchanged"] and f["ok"], f
    assert "vm_info.guest_nic: 100000 vNICs, over the limit of 64" in f["line"], f


def test_configuration_json_is_refused_field_by_field(procs):
    f = run(procs, hostile.attack_config_json)
    assert f["refused"] == f["cases"] and f["stored"] == 0, f
    assert f["peak"] - f["base"] <= 64, f


def test_outside_text_cannot_forge_a_log_line(procs):
    f = run(procs, hostile.attack_log_forging)
    assert f["forged"] == 0 and f["escaped"] >= 1 and f["url_refused"], f


def test_clients_without_the_admin_token_are_refused_and_cannot_crowd_out_the_operator(procs):
    f = run(procs, hostile.attack_tokens)
    status, text = f["no_token"]
    assert status == 3006 and f["closed_after"], f
    assert "admin.token" in text and "--token-file" in text and "KYV_ADMIN_TOKEN_FILE" in text, f
    assert f["refused"] == 2000 and f["served"] == 0, f
    assert f["ok_during"] and f["ok_after"], f
    # Refusals are logged once, then summed up every ten seconds; never with a token.
    assert 1 <= f["refusal_lines"] <= 6 and f["token_logged"] == 0, f
