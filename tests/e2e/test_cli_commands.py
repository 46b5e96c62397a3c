"""Every corvel-cli command against a real host and the simulator, from one table: a cloud is
taken by name or uuid alike, an unknown cloud exits 3 naming the clouds there are, a flag the
command does not take exits 2 with its usage, the --json of every read command parses and holds
every column its table shows (64-bit numbers as numbers), and with the vCenter manager stopped
every command that needs it exits 4."""
import json
import os
import re
import subprocess

import pytest

from harness import binary, cli
from test_cli_progress import INV, VC, start

PASSWORD = {"KYV_VCENTER_PASSWORD": VC["password"]}

# Every command: its words, arguments ("{cloud}" where a cloud is named), and whether it needs
# the vCenter manager. "{se}" is the SE VM the fixture deployed.
COMMANDS = [
    (["status"], [], False),
    (["cloud", "list"], [], False),
    (["cloud", "show"], ["{cloud}"], False),
    (["cloud", "add"], ["lab", f"--url={VC['url']}", f"--user={VC['username']}",
                        f"--datacenter={INV['datacenter']['name']}"], True),
    (["cloud", "update"], ["{cloud}", "--se-template=tpl"], True),
    (["cloud", "delete"], ["{cloud}"], False),
    (["cloud", "progress"], ["{cloud}"], False),
    (["cloud", "rediscover"], ["{cloud}"], False),
    (["cloud", "apic"], ["{cloud}", "on"], False),
    (["cloud", "status"], ["{cloud}"], False),
    (["dump"], ["hosts", "--cloud={cloud}"], False),
    (["hosts", "resources"], ["--cloud={cloud}"], False),
    (["host", "accessible"], ["esx-01.lab.local", "--cloud={cloud}"], False),
    (["network", "tenant"], ["dvpg-web", "t-1", "vrf-1", "--cloud={cloud}"], False),
    (["network", "delete"], ["no-such-pg", "--cloud={cloud}"], True),
    (["network", "vms"], ["10.10.0.0/24", "--cloud={cloud}"], False),
    (["se", "capacity"], ["--cloud={cloud}"], True),
    (["se", "deploy"], ["--cloud={cloud}", "--data-networks=no-such-pg"], True),
    (["se", "delete"], ["no-such-se", "--cloud={cloud}"], True),
    (["se", "power"], ["on", "{se}", "--cloud={cloud}"], True),
    (["se", "list"], ["--cloud={cloud}"], False),
    (["debug", "se", "spawn"], ["esx-01.lab.local", "--cloud={cloud}", "--se-name=se-x"], True),
    (["debug", "se", "setmgmtip"], ["{se}", "--cloud={cloud}"], True),
    (["debug", "se", "modifymgmtip"], ["{se}", "--cloud={cloud}"], True),
    (["debug", "se", "remove"], ["no-such-se", "--cloud={cloud}"], True),
    (["debug", "se", "setvnic"], ["{se}", "00:00:00:00:00:01=dvpg-web", "--cloud={cloud}"], True),
    (["vcenter", "folders"], ["--cloud={cloud}"], True),
    (["vcenter", "datastores"], ["--cloud={cloud}"], True),
    (["vcenter", "login"], ["--cloud={cloud}"], True),
    (["vcenter", "networks"], ["--cloud={cloud}"], True),
    (["vcenter", "interested-vms"], [], True),
    (["vcenter", "interested-hosts"], [], True),
    (["vcenter", "counters"], [], True),
    (["vcenter", "sevm-progress"], [], True),
    (["fault", "inject"], ["create_se", "1"], True),
    (["fault", "clear"], [], True),
    (["config", "put"], ["Image", '{"uuid": "image-t"}'], False),
    (["config", "get"], ["Cloud", "cloud-lab"], False),
    (["config", "list"], ["Cloud"], False),
    (["config", "delete"], ["Image", "image-t"], False),
    (["events"], ["--cloud={cloud}"], False),
    (["completion"], ["bash"], False),
]

# The read commands with --json: the table's columns (header, or row label) -> the JSON key that
# holds them, and the keys that are 64-bit numbers (and so must be JSON numbers).
READS = [
    (["status"], {"controller uuid": "controller_uuid", "controller VM": "controller_vm_mor",
                  "controller IPs": "controller_ips", "vCenter manager": "vcmgr_connected",
                  "role": "role"}, ["vcmgr_link_ups"]),
    (["cloud", "list"], {"NAME": "name", "UUID": "uuid", "VCENTER URL": "vcenter_url",
                         "DATACENTER": "datacenter", "STATE": "inventory_state",
                         "PROGRESS": "progress"}, ["progress"]),
    (["cloud", "show", "lab"],
     {"cloud": "cloud_name", "name": "name", "vCenter URL": "vcenter_url",
      "datacenter": "discovered_datacenter", "inventory state": "inventory_state",
      "inventory progress": "inventory_progress", "progress": "progress_shown",
      "datacenters": "num_dcs", "hosts": "num_hosts", "clusters": "num_clusters", "VMs": "num_vms",
      "networks": "num_nws", "pending requests": "num_vcenter_req_pending",
      "connected": "vcenter_connected", "connector state": "connector_status",
      "cloud state": "connector_status", "SE image*": "connector_status"},
     ["num_dcs", "num_hosts", "num_clusters", "num_vms", "num_nws", "progress"]),
    (["cloud", "status", "lab"], {"cloud": "cloud_name", "state": "state", "reason": "reason"}, []),
    (["dump", "vcenters"], {"CLOUD": "uuid", "NAME": "name", "URL": "vcenter_url",
                            "DATACENTER": "discovered_datacenter", "STATE": "inventory_state",
                            "PROGRESS": "progress", "HOSTS": "num_hosts", "CLUSTERS": "num_clusters",
                            "VMS": "num_vms", "NETWORKS": "num_nws", "CONNECTED": "vcenter_connected"},
     ["progress", "num_hosts", "num_clusters", "num_vms", "num_nws"]),
    (["dump", "datacenters"], {"NAME": "name", "UUID": "uuid", "MOR": "managed_object_id",
                               "CLUSTERS": "cluster_uuids", "HOSTS": "host_uuids", "VMS": "vm_uuids",
                               "SE VMS": "sevm_uuids", "NETWORKS": "nw_uuids"}, []),
    (["dump", "clusters"], {"NAME": "name", "UUID": "uuid", "MOR": "managed_object_id",
                            "HOSTS": "host_uuids"}, []),
    (["dump", "hosts"], {"NAME": "name", "UUID": "uuid", "CLUSTER": "cluster_name",
                         "POWER": "powerstate", "CONNECTION": "connection_state",
                         "THREADS": "num_cpu_threads", "MEM GIB": "mem", "VMS": "vm_uuids",
                         "ACCESSIBLE": "cntlr_accessible", "QUARANTINED": "quarantined"}, ["mem"]),
    (["dump", "networks"], {"NAME": "name", "UUID": "uuid", "DVS": "dvs", "PORTS": "num_ports",
                            "HOSTS": "host_uuids", "VMS": "vm_uuids", "SUBNETS": "ip_subnet"}, []),
    (["dump", "vms"], {"NAME": "name", "UUID": "uuid", "HOST": "host", "POWER": "powerstate",
                       "CPUS": "num_cpu", "MEM MB": "memory", "TYPE": "vcenter_vm_type",
                       "ADDRESSES": "guest_nic"}, ["memory"]),
    (["dump", "sevms"], {"NAME": "name", "UUID": "uuid", "HOST": "host_uuid", "POWER": "powerstate",
                         "CONTROLLER": "controller_ip_addr", "VNICS": "guest_nic",
                         "ADDRESSES": "guest_nic"}, []),
    (["hosts", "resources", "--cloud=lab"],
     {"HOST": "name", "UUID": "uuid", "SCALE": "host_scale", "SES": "num_ses",
      "SE OK": "se_success_cnt", "SE FAIL": "se_fail_cnt", "ACCESSIBLE": "accessible",
      "QUARANTINED": "quarantined"}, ["se_success_cnt", "se_fail_cnt"]),
    (["network", "vms", "10.10.0.0/24"], {"VM": "name", "ADDRESS": "ip_addr", "NETWORK": "network",
                                          "CLOUD": "cloud_uuid"}, []),
    (["se", "list"], {"SE": "se_uuid", "NAME": "name", "CLOUD": "cloud_uuid", "HOST": "host_uuid",
                      "POWER": "powerstate", "MGMT IP": "mgmt_ip", "VNICS": "vnics"}, []),
    (["se", "capacity", "--cloud=lab"],
     {"HOST": "name", "UUID": "uuid", "USABLE": "resource_ok", "SCALE": "host_resource_scale",
      "ROOM": "num_se_possible", "REASON": "reason_str"}, []),
    (["vcenter", "folders", "--cloud=lab"], {"FOLDER": "name", "MOR": "managed_object_id",
                                             "PATH": "path"}, []),
    (["vcenter", "datastores", "--cloud=lab"],
     {"DATASTORE": "datastore_name", "MOR": "managed_object_id", "CAPACITY GIB": "capacity",
      "FREE GIB": "free_space", "SHARED": "shared"}, ["capacity", "free_space"]),
    (["vcenter", "networks", "--cloud=lab"], {"PORT GROUP": "name", "UUID": "uuid",
                                              "MOR": "managed_object_id"}, []),
    (["vcenter", "login", "--cloud=lab"], {"DATACENTER": "name", "MOR": "managed_object_id"}, []),
    (["vcenter", "interested-vms"], {"VM MOR": "vm_mor", "VM UUID": "vm_uuid"}, []),
    (["vcenter", "interested-hosts"], {"HOST MOR": "host_mor", "HOST UUID": "host_uuid"}, []),
    (["vcenter", "counters"], {"ID": "counter_id", "COUNTER": "name", "GROUP": "group",
                               "UNIT": "unit", "ROLLUP": "rollup", "LEVEL": "level"}, []),
    (["vcenter", "counters", "vm-101"], {"ID": "counter_id", "COUNTER": "name",
                                         "INSTANCE": "instance", "VALUE": "value"}, ["value"]),
    (["vcenter", "sevm-progress"], {"SE VM": "sevm_name", "CLOUD": "cloud_uuid", "HOST": "host",
                                    "PROGRESS": "progress", "STATE": "state"}, ["progress"]),
    (["events"], {"TIME": "time", "KIND": "event_id", "CLOUD": "cloud_name",
                  "DESCRIPTION": "event_description"}, ["report_timestamp"]),
    (["config", "list", "CorvelHostRuntime"], {}, ["mem"]),
    (["config", "get", "CorvelVcenterRuntime", "cloud-lab"], {}, ["num_hosts", "num_vms"]),
    (["cloud", "progress", "lab"], {}, ["num_hosts"]),
]


def run(port, *args, env=None):
    return subprocess.run([binary("corvel-cli"), f"--admin-port={port}", *args],
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or PASSWORD)))


def line_of(words, args, cloud, se="se-none"):
    return words + [a.replace("{cloud}", cloud).replace("{se}", se) for a in args]


def names_a_cloud(args):
    return any("{cloud}" in a for a in args)


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """A host and the simulator with cloud lab discovered and one SE VM deployed."""
    from harness import Processes
    procs = Processes(tmp_path_factory.mktemp("commands"))
    try:
        sim, host = start(procs)
        add = run(host.admin_port, "cloud", "add", "lab", f"--url={VC['url']}",
                  f"--user={VC['username']}", f"--datacenter={INV['datacenter']['name']}",
                  "--mgmt-network=network-11-cloud-lab", "--wait")
        assert add.returncode == 0, add.stderr
        dep = run(host.admin_port, "se", "deploy", "--cloud=lab", "--se-name=se-t", "--json")
        assert dep.returncode == 0, dep.stderr
        yield procs, sim, host, json.loads(dep.stdout)["se_uuid"]
    finally:
        procs.stop_all()


def test_the_table_holds_every_command():
    listed = subprocess.run([binary("corvel-cli"), "--help"], capture_output=True, text=True,
                            timeout=30).stdout
    section = listed.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    names = {re.split(r"\s{2,}", line.strip())[0] for line in section.splitlines()}
    assert names == {" ".join(words) for words, _, _ in COMMANDS}


def table_rows(out):
    """The header and rows of a printed table (columns two spaces or more apart)."""
    lines = [l for l in out.splitlines() if l.strip()]
    return [re.split(r"\s{2,}", l.strip()) for l in lines]


def check_numbers(value, keys, what):
    """Every `keys` field anywhere in `value` is a JSON number, not text."""
    if isinstance(value, dict):
        for k, v in value.items():
            if k in keys:
                assert isinstance(v, int) and not isinstance(v, bool), (what, k, v)
            check_numbers(v, keys, what)
    elif isinstance(value, list):
        for v in value:
            check_numbers(v, keys, what)


def test_json_of_every_read_command_holds_every_column(lab):
    _, _, host, _ = lab
    port = host.admin_port
    for args, columns, numbers in READS:
        what = " ".join(args)
        res = run(port, *args, "--json")
        assert res.returncode == 0, (what, res.stderr)
        data = json.loads(res.stdout)
        check_numbers(data, set(numbers), what)
        if not columns:
            continue
        table = run(port, *args)
        assert table.returncode == 0, (what, table.stderr)
        rows = table_rows(table.stdout)
        if args[:2] == ["vcenter", "login"]:
            rows = rows[1:]  # after "cloud lab (cloud-lab): login ok"
            data = data["datacenters"]
        if args[:2] == ["se", "capacity"]:
            rows = [r for r in rows if not r[0].startswith("[")][:-1]  # the steps, the outcome
        if isinstance(data, list):
            # A list: the header's every column is a key of every element.
            header, body = rows[0], rows[1:]
            assert set(header) == set(columns), (what, header)
            if args != ["events"]:  # more may come between the two calls
                assert len(body) == len(data), (what, len(body), len(data))
            for item in data:
                missing = {columns[h] for h in header} - set(item)
                assert not missing, (what, missing, item)
        else:
            # One thing: each row's label is a key.
            for row in rows:
                label = row[0]
                key = columns.get(label) or next(
                    (v for k, v in columns.items() if k.endswith("*") and label.startswith(k[:-1])),
                    None)
                assert key is not None and key in data, (what, label)
    # Every JSON answer of a list is an array, of one thing an object, without wrappers.
    assert isinstance(json.loads(run(port, "events", "--json").stdout), list)
    assert isinstance(json.loads(run(port, "config", "list", "Cloud", "--json").stdout), list)
    record = json.loads(run(port, "config", "get", "Cloud", "cloud-lab", "--json").stdout)
    assert record["uuid"] == "cloud-lab" and record["name"] == "lab"


# The commands that change what the others show: run last, their answers not compared.
CHANGING = {"cloud update", "cloud rediscover", "cloud apic", "network tenant", "host accessible",
            "se deploy", "se power", "debug se spawn", "debug se setmgmtip",
            "debug se modifymgmtip", "debug se setvnic"}


def test_clouds_by_name_or_uuid_and_unknown_ones(lab):
    _, _, host, se = lab
    port = host.admin_port
    naming = [(w, a) for w, a, _ in COMMANDS if names_a_cloud(a)]
    assert len(naming) == 28
    naming.sort(key=lambda c: " ".join(c[0]) in CHANGING)
    for words, args in naming:
        what = " ".join(words)
        # An unknown cloud: status 3, the clouds there are named; nothing is done.
        res = run(port, *line_of(words, args, "nowhere", se))
        assert res.returncode == 3, (what, res.stderr)
        assert res.stderr == ("corvel-cli: no cloud named or with uuid 'nowhere' "
                              "(clouds: lab (cloud-lab))\n"), what
        if words == ["cloud", "delete"]:
            continue
        # The same command by name and by uuid.
        by_name = run(port, *line_of(words, args, "lab", se))
        by_uuid = run(port, *line_of(words, args, "cloud-lab", se))
        assert by_name.returncode == by_uuid.returncode, (what, by_name.stderr, by_uuid.stderr)
        if what not in CHANGING and words != ["cloud", "progress"]:
            assert by_name.stdout == by_uuid.stdout, what


def test_a_flag_the_command_does_not_take_is_refused_with_its_usage(lab):
    _, _, host, se = lab
    for words, args, _ in COMMANDS:
        what = " ".join(words)
        for flag in ("--bogus-flag", "--filter=x=1" if words != ["dump"] else "--follow"):
            res = run(host.admin_port, *line_of(words, args, "lab", se), flag)
            assert res.returncode == 2, (what, flag, res.stderr)
            lines = res.stderr.splitlines()
            assert lines[0] in (f"corvel-cli: unknown flag {flag}",
                                f"corvel-cli: {what} does not take {flag.split('=')[0]}"), lines
            assert lines[1].startswith(f"Usage: corvel-cli {what}"), lines
            assert res.stdout == ""


def test_the_vcenter_manager_stopped_gives_status_4(lab):
    procs, sim, host, se = lab
    assert sim.stop() == 0
    host.wait_for(r"not reachable; retrying every second")
    needing = [(w, a) for w, a, needs in COMMANDS if needs]
    assert len(needing) == 22
    for words, args in needing:
        what = " ".join(words)
        res = run(host.admin_port, *line_of(words, args, "lab", se))
        assert res.returncode == 4, (what, res.stdout, res.stderr)
        assert "the vCenter manager is not connected to the host" in res.stderr, what
    # What does not need it still works.
    assert run(host.admin_port, "dump", "hosts").returncode == 0
    assert run(host.admin_port, "cloud", "show", "lab").returncode == 0
