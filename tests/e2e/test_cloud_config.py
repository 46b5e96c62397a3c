"""`corvel-cli cloud ...` over the host's configuration layer."""
import subprocess

import pytest

from harness import binary, cli

MARKER = "Pw-e2e-Cloud-8830"


def run(port, *args):
    return subprocess.run([binary("corvel-cli"), f"--admin_port={port}", *args],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def plain_host(procs, refusing_port):
    """A host without a vCenter connector: clouds are only stored."""
    return procs.hearthd(refusing_port, "--services=vs_mgr")


@pytest.fixture
def password_file(tmp_path):
    path = tmp_path / "vc-password"
    path.write_text(MARKER + "\n")
    return str(path)


def add_args(name, password_file, *extra):
    return ["cloud", "add", name, "--url=vc.lab.test", "--user=admin@lab",
            f"--password-file={password_file}", "--datacenter=dc-1", *extra]


def test_add_list_update_delete(plain_host, password_file):
    port = plain_host.admin_port
    res = run(port, *add_args("lab", password_file, "--mgmt_network=pg-mgmt"))
    assert res.returncode == 0, res.stderr
    assert res.stdout == "cloud lab: stored (this host runs no vCenter connector)\n"

    table = run(port, "cloud", "list").stdout.splitlines()
    assert table[0].split() == ["NAME", "UUID", "VCENTER", "URL", "DATACENTER", "STATE",
                                "PROGRESS"]
    assert table[1].split() == ["lab", "cloud-lab", "vc.lab.test", "dc-1", "-", "-"]
    # Columns are aligned: every row starts its uuid where the header does.
    assert table[1].index("cloud-lab") == table[0].index("UUID")

    assert run(port, "cloud", "update", "lab", "--datacenter=dc-2").returncode == 0
    stored = cli(port, "config", "get", "Cloud", "cloud-lab", "--json")
    vc = stored["vcenter_configuration"]
    assert (vc["vcenter_url"], vc["datacenter"], vc["management_network"]) == \
        ("vc.lab.test", "dc-2", "pg-mgmt")

    listed = cli(port, "cloud", "list", "--json")
    assert [(c["name"], c["uuid"], c["datacenter"]) for c in listed] == \
        [("lab", "cloud-lab", "dc-2")]

    assert run(port, "cloud", "delete", "cloud-lab").returncode == 0
    assert run(port, "cloud", "list").stdout.splitlines()[1:] == []


@pytest.mark.parametrize("args,status,message", [
    (["--datacenter=dc-1"], 2, "cloud add needs --url"),
    (["--url=vc", "--user=u", "--datacenter=d"], 2, "a password is needed: --password-file=PATH"),
    (["--url=vc", "--user=u", "--datacenter=d", "--password=a", "--password-file=/dev/null"], 2,
     "give --password or --password-file, not both"),
    (["--url=vc", "--user=u", "--datacenter=d", "--password-file=EMPTY"], 1,
     "holds no password on its first line"),
    (["--url=vc", "--user=u", "--datacenter=d", "--password-file=/dev/null"], 1,
     "it is a character device; give a regular file"),
    (["--url=vc", "--user=u", "--datacenter=d", "--password="], 2, "--password is empty"),
])
def test_add_refuses_incomplete_settings(plain_host, tmp_path, args, status, message):
    empty = tmp_path / "empty"
    empty.write_text("\n")
    args = [a.replace("EMPTY", str(empty)) for a in args]
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={plain_host.admin_port}", "cloud",
                          "add", "lab", *args], capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL)
    assert res.returncode == status
    assert message in res.stderr
    assert run(plain_host.admin_port, "cloud", "list").stdout.splitlines()[1:] == []


def test_adding_again_replaces_but_names_and_uuids_stay_unique(plain_host, password_file):
    port = plain_host.admin_port
    assert run(port, *add_args("lab", password_file, "--mgmt_network=pg-1")).returncode == 0
    # The same cloud again: its settings are replaced as a whole.
    assert run(port, *add_args("lab", password_file, "--datacenter=dc-9")).returncode == 0
    vc = cli(port, "config", "get", "Cloud", "cloud-lab", "--json")["vcenter_configuration"]
    assert vc["datacenter"] == "dc-9" and "management_network" not in vc
    same_name = run(port, *add_args("lab", password_file, "--uuid=other"))
    assert same_name.returncode == 1 and "a cloud named 'lab' exists" in same_name.stderr
    same_uuid = run(port, *add_args("lab2", password_file, "--uuid=cloud-lab"))
    assert same_uuid.returncode == 1 and "uuid cloud-lab belongs to cloud 'lab'" in same_uuid.stderr
    for action in ("show", "update", "delete"):
        res = run(port, "cloud", action, "nowhere")
        assert res.returncode == 3
        assert "no cloud named or with uuid 'nowhere'" in res.stderr


def test_show_without_a_vcenter_record(plain_host, password_file):
    port = plain_host.admin_port
    assert run(port, *add_args("lab", password_file)).returncode == 0
    res = run(port, "cloud", "show", "lab")
    assert res.returncode == 1
    assert "cloud lab has no vCenter record yet" in res.stderr


def test_the_password_never_leaves_the_host(plain_host, password_file):
    port = plain_host.admin_port
    outputs = [run(port, *add_args("lab", password_file)),
               run(port, "cloud", "add", "lab2", "--url=vc", "--user=u", "--datacenter=d",
                   f"--password={MARKER}"),
               run(port, "cloud", "update", "lab", f"--password={MARKER}", "--json")]
    for args in (["cloud", "list"], ["cloud", "list", "--json"], ["config", "list", "Cloud"],
                 ["config", "get", "Cloud", "cloud-lab", "--json"]):
        outputs.append(run(port, *args))
    assert all(o.returncode == 0 for o in outputs), [o.stderr for o in outputs]
    printed = "".join(o.stdout + o.stderr for o in outputs)
    assert "cloud-lab2" in printed
    assert MARKER not in printed
    assert MARKER not in "".join(plain_host.out + plain_host.err)


def test_a_cloud_at_address_zero_is_accepted_by_the_connector(procs, refusing_port,
                                                              password_file):
    host = procs.hearthd(refusing_port)
    res = run(host.admin_port, "cloud", "add", "zero", "--url=0.0.0.0", "--user=admin",
              f"--password-file={password_file}", "--datacenter=dc-1")
    assert res.returncode == 0, res.stderr
    assert "cloud zero: accepted" in res.stdout
    res = run(host.admin_port, "cloud", "delete", "zero")
    assert res.returncode == 0, res.stderr
    assert res.stdout == "cloud zero: deleted, its inventory dropped\n"
    assert MARKER not in "".join(host.out + host.err)
