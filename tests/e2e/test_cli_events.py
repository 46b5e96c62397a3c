"""corvel-cli events: each event as its time, kind, cloud and description (the text the event log
indexer writes for it), filtered by kind, cloud and time, and followed as the host raises them."""
import json
import os
import re
import subprocess

from harness import binary, cli
from test_pipeline import index_events
from test_vm_discovery import VC, add_and_complete, start

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def run(host, *args):
    return subprocess.run([binary("corvel-cli"), f"--admin-port={host.admin_port}", *args],
                          capture_output=True, text=True, timeout=120)


def rows(out):
    return [re.split(r"\s{2,}", line, maxsplit=3) for line in out.splitlines()]


def test_events_read_like_the_indexed_log(procs, tmp_path):
    sim, host = start(procs)
    add_and_complete(host)
    # An event of a vCenter that no cloud is: a login check with a wrong password.
    res = subprocess.run([binary("corvel-cli"), f"--admin-port={host.admin_port}", "vcenter",
                          "login", f"--url={VC['url']}", f"--user={VC['username']}"],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, KYV_VCENTER_PASSWORD="wrong"))
    assert res.returncode == 1

    listed = cli(host.admin_port, "events", "--json")
    table = rows(run(host, "events").stdout)
    assert table[0] == ["TIME", "KIND", "CLOUD", "DESCRIPTION"]
    assert len(table) - 1 == len(listed)
    for row, event in zip(table[1:], listed):
        assert TIME.match(row[0]) and row[0] == event["time"], row
        assert row[1] == event["event_id"]
        assert row[2] == (event["cloud_name"] or "-")
        # The table shows a description on one line.
        assert row[3] == re.sub(r"[\x00-\x1f\x7f]", "?", event["event_description"]) and row[3]
        assert isinstance(event["report_timestamp"], int)
    kinds = {e["event_id"]: e for e in listed}
    assert kinds["VINFRA_DISC_COMPLETE"]["cloud_name"] == "lab"
    assert kinds["VINFRA_DISC_HOST"]["event_description"] == "Discovered 4 host(s) in vCenter cloud-lab"
    assert kinds["VCENTER_BAD_CREDENTIALS"]["cloud_name"] == ""

    # The same texts as the indexer's, event by event: one implementation.
    _, docs = index_events(procs, tmp_path, procs.tmp / "events.log")
    indexed = {(int(d["report_timestamp"]), d["event_id"]): d["event_description"] for d in docs}
    for event in listed:
        assert indexed[(event["report_timestamp"], event["event_id"])] == \
            event["event_description"], event["event_id"]

    # Filters.
    lab = cli(host.admin_port, "events", "--cloud=lab", "--json")
    assert lab and all(e["cloud_name"] == "lab" for e in lab)
    assert "VCENTER_BAD_CREDENTIALS" not in {e["event_id"] for e in lab}
    bad = cli(host.admin_port, "events", "--type=vcenter_bad_credentials,audit_compliance_event",
              "--json")
    assert {e["event_id"] for e in bad} == {"VCENTER_BAD_CREDENTIALS", "AUDIT_COMPLIANCE_EVENT"}
    assert cli(host.admin_port, "events", "--since=1h", "--json") == listed
    assert cli(host.admin_port, "events", "--since=2999-01-01T00:00:00Z", "--json") == []
    assert cli(host.admin_port, "events", "--max=2", "--json") == listed[-2:]
    res = run(host, "events", "--type=no_such_kind")
    assert res.returncode == 2 and "no event kind is named 'NO_SUCH_KIND'" in res.stderr
    res = run(host, "events", "--cloud=nowhere")
    assert res.returncode == 3 and "(clouds: lab (cloud-lab))" in res.stderr


def test_follow_prints_new_events_as_they_come(procs):
    sim, host = start(procs)
    add_and_complete(host)
    before = len([e for e in cli(host.admin_port, "events", "--cloud=lab", "--json")
                  if e["event_id"] == "VINFRA_DISC_COMPLETE"])
    follow = procs.start([binary("corvel-cli"), f"--admin-port={host.admin_port}", "events",
                          "--follow", "--cloud=lab"])
    as_json = procs.start([binary("corvel-cli"), f"--admin-port={host.admin_port}", "events",
                           "--follow", "--type=VINFRA_DISC_COMPLETE", "--json"])
    follow.wait_for(r"^TIME\s+KIND\s+CLOUD\s+DESCRIPTION$")
    follow.wait_for_count(r"VINFRA_DISC_COMPLETE", before)
    as_json.wait_for_count(r"VINFRA_DISC_COMPLETE", before)

    # A rediscovery raises its events again: they come without asking.
    res = run(host, "cloud", "rediscover", "lab", "--wait")
    assert res.returncode == 0, res.stderr
    follow.wait_for_count(r"  VINFRA_DISC_COMPLETE  +lab  +Discovery of vCenter cloud-lab complete",
                          before + 1, timeout=30)
    as_json.wait_for_count(r"VINFRA_DISC_COMPLETE", before + 1, timeout=30)
    records = [json.loads(line) for line in as_json.out]
    assert all(r["event_id"] == "VINFRA_DISC_COMPLETE" for r in records)
    assert records[-1]["cloud_name"] == "lab" and records[-1]["event_description"]
    # Still following, nothing printed twice.
    assert follow.p.poll() is None and as_json.p.poll() is None
    assert follow.count(r"VINFRA_DISC_COMPLETE") == before + 1
