"""What the web console says about the host's answers (web/console/words.js), run in node: a
host's room for an SE VM and why not, a host's reachability, refusals of a cloud written through
a form, an operation's status line, and the states of a cloud, its connector and its SE images.
The browser test sees only the happy cases of these."""
import json
import os
import shutil
import subprocess

import pytest

from harness import REPO

NODE = shutil.which("node")
pytestmark = pytest.mark.skipif(NODE is None, reason="needs node")
WORDS = os.path.join(REPO, "web", "console", "words.js")


def say(calls):
    """Runs each [function, args...] of `calls` through words.js; returns the answers."""
    script = f"""
      import * as words from {json.dumps('file://' + WORDS)};
      const calls = JSON.parse(process.argv[1]);
      const error = (status, problem) => ({{status, problem, message: problem.detail || ''}});
      console.log(JSON.stringify(calls.map(([fn, ...args]) =>
        fn === 'cloudRefusal' ? words.cloudRefusal(error(args[0], args[1]), ...args.slice(2))
                              : words[fn](...args))));"""
    run = subprocess.run([NODE, "--input-type=module", "-e", script, json.dumps(calls)],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_host_capacity_in_words():
    no_mgmt = {"name": "esx-01", "resource_ok": False, "cpu_ok": False, "mem_ok": False,
               "disk_ok": False, "se_mgmt_ok": False,
               "reason_str": "Host : esx-01.lab.local Management Network for Service Engine not present"}
    cases = [
        ({"resource_ok": True, "num_se_possible": 21, "reason_str": "SUCCESS"}, True,
         "Usable: room for 21 SE VMs of this size."),
        ({"resource_ok": True, "num_se_possible": 1}, True, "Usable: room for 1 SE VM of this size."),
        # Without the management network, the other flags say nothing more: not "no CPU".
        (no_mgmt, False, "Not usable: the SE management network is not on this host (the connector "
                         "said: Management Network for Service Engine not present)."),
        ({"resource_ok": False, "cpu_ok": False, "mem_ok": False, "disk_ok": True, "se_mgmt_ok": True},
         False, "Not usable: not enough CPU, not enough memory."),
        ({"resource_ok": False}, False, "Not usable: no reason given."),
    ]
    got = say([["hostCapacity", h] for h, _, _ in cases])
    assert got == [{"usable": usable, "text": text} for _, usable, text in cases]


def test_host_reachability_in_words():
    cases = [
        ({"connection_state": "connected", "powerstate": "poweredOn"}, {"accessible": True}, True,
         "Reachable"),
        ({}, {"accessible": False}, False, "Not reachable"),
        ({"connection_state": "disconnected"}, {"accessible": True}, False,
         "Disconnected in vCenter"),
        ({"connection_state": "connected", "powerstate": "poweredOff"}, {"quarantined": True}, False,
         "Power off, quarantined after failed SE VMs"),
    ]
    got = say([["hostReach", rec, res] for rec, res, _, _ in cases])
    assert got == [{"good": good, "text": text} for _, _, good, text in cases]


def test_refusals_of_a_new_cloud_and_of_a_change():
    bad = {"connector_text": "Cannot complete login due to an incorrect user name or password."}
    far = {"connector_text": "cannot connect to vCenter 10.9.9.9"}
    got = say([
        ["cloudRefusal", 422, bad, "lab", "vc.lab", False],
        ["cloudRefusal", 422, bad, "lab", "vc.lab", True],
        ["cloudRefusal", 422, far, "lab", "10.9.9.9", True],
        ["cloudRefusal", 412, {}, "lab", "vc.lab", True],
        ["cloudRefusal", 404, {}, "lab", "vc.lab", True],
        ["cloudRefusal", 503, {}, "lab", "vc.lab", True],
    ])
    assert got[0].startswith("Bad credentials: vCenter vc.lab refused") and "delete it and add it" in got[0]
    assert got[1].startswith("Bad credentials") and "The change to cloud lab is stored" in got[1]
    assert "delete it" not in got[1]
    assert got[2].startswith("vCenter 10.9.9.9 cannot be reached") and "change" in got[2]
    assert got[3] == "Cloud lab was changed meanwhile: open it again. Nothing was changed."
    assert got[4] == "There is no cloud lab any more. Nothing was changed."
    assert "not connected" in got[5] and "Nothing was changed" in got[5]


def test_operation_status_lines():
    got = say([
        ["operationLine", {"kind": "se_deploy", "status": "running", "sevm_name": "se-1"}],
        ["operationLine", {"kind": "se_power", "status": "succeeded", "se_uuid": "se-9",
                           "outcome": "SE se-9 is poweredOff"}],
        ["operationLine", {"kind": "se_delete", "status": "failed", "sevm_name": "se-1",
                           "outcome": "refused: no such SE"}],
        ["powerState", "poweredOn"], ["powerState", "poweredOff"], ["powerState", ""],
    ])
    assert got == ["Deployment of se-1: running…",
                   "Power change of se-9 succeeded: SE se-9 is poweredOff.",
                   "Deletion of se-1 failed: refused: no such SE.",
                   "On", "Off", "Unknown"]


def test_connector_cloud_and_se_image_states_in_words():
    cases = [
        (["connectorState", "CC_STATE_PLACEMENT_READY"], "Ready for SE placement"),
        (["connectorState", "CC_STATE_IMAGE_FAILED"], "SE image failed"),
        # A state this console does not know yet is still readable, not a code or a blank.
        (["connectorState", "CC_STATE_SOMETHING_NEW"], "something new"),
        (["connectorState", None], "Unknown"),
        (["cloudState", "CLOUD_STATE_NOT_CONNECTED"], "Not connected"),
        (["cloudState", "CLOUD_STATE_LATER"], "later"),
        (["stateFailed", "CLOUD_STATE_NOT_CONNECTED"], True),
        (["stateFailed", "CC_STATE_PLACEMENT_READY"], False),
        (["seImage", {"version": "30.2-1", "state": "IMG_GEN_COMPLETE", "reason": "Success"}],
         {"good": True, "failed": False, "text": "Ready"}),
        (["seImage", {"version": "30.2-1", "state": "IMG_GEN_IN_PROGRESS",
                      "reason": "Image generation in progress for Service Engine version 30.2-1"}],
         {"good": False, "failed": False, "text": "Being prepared"}),
        # A failure says why, without the connector's trailing dot.
        (["seImage", {"state": "IMG_GEN_FAILED", "reason": "datastore full. "}],
         {"good": False, "failed": True, "text": "Failed (datastore full)"}),
        (["seImage", {"state": "IMG_GEN_FAILED"}], {"good": False, "failed": True, "text": "Failed"}),
        (["seImage", {}], {"good": False, "failed": False, "text": "Unknown"}),
    ]
    assert say([call for call, _ in cases]) == [want for _, want in cases]
