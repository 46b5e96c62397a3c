"""corvel-cli against hostile input and peers: it always ends with a clear message and the exit
status that says what happened, never with a signal or a hang, and nothing it prints carries a
control character that came from outside."""
import json
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

from harness import BUILD, REPO, binary, cli, varint

# Appended, not put first: the Python suite, collected in the same run, puts the test build of
# trailsift ahead of this directory and must keep it there.
if os.path.join(BUILD, "python") not in sys.path:
    sys.path.append(os.path.join(BUILD, "python"))
from proto import admin_pb2, corvel_cli_pb2, rpc_pb2, se_road_pb2, syserr_pb2  # noqa: E402

MARKER = "Pw-e2e-Hostile-5521"
# What no terminal may receive from a peer: ESC and BEL (a window title), the CSI control as a
# character and as a raw byte, the right-to-left override, NEL, a byte that is not UTF-8, and a
# carriage return.
RAW = [b"\x1b", b"\x07", b"\xc2\x9b", b"\xe2\x80\xae", b"\xc2\x85", b"\x9b", b"\xff", b"\r"]


def assert_no_raw(data, what):
    for bad in RAW:
        assert bad not in data, (what, bad, data[:400])


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def run_cli(port, *args, timeout=60, **kw):
    return subprocess.run([binary("corvel-cli"), f"--admin-port={port}", *args],
                          capture_output=True, text=True, timeout=timeout, **kw)


# ---------------------------------------------------------------------------------------------
# Peers that drop, stall or lie


class MisbehavingPeer:
    """An admin port on an ephemeral loopback port that reads one request frame and then
    closes, resets, answers with a frame length far over the limit, or never answers."""

    def __init__(self, then):
        self.then = then
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            # corvel-cli presents its token first; the peer takes it and misbehaves afterwards.
            for _ in range(2):
                header = recv_exact(conn, 4)
                body = None if header is None else recv_exact(conn, int.from_bytes(header, "big"))
                if body is None:
                    return
                frame = parse_frame(body)
                if frame.get(2) != HELLO:
                    break
                conn.sendall(response_frame(frame[1]))
            if self.then == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.then == "garbage":
                conn.sendall(b"\xff" * 8)
            elif self.then == "silent":
                self.done.wait(30)

    def close(self):
        self.done.set()
        self.sock.close()
        self.thread.join(timeout=10)


@pytest.mark.parametrize("then", ["close", "reset", "garbage"])
def test_a_peer_that_drops_the_call_ends_it_with_status_4(then):
    peer = MisbehavingPeer(then)
    try:
        res = run_cli(peer.port, "status")
    finally:
        peer.close()
    assert res.returncode == 4, res
    assert "corvel-cli: the connection to 127.0.0.1" in res.stderr
    assert "lost before the answer" in res.stderr


def test_a_peer_that_never_answers_ends_the_call_with_status_5():
    peer = MisbehavingPeer("silent")
    try:
        res = run_cli(peer.port, "--timeout=1", "status")
    finally:
        peer.close()
    assert res.returncode == 5, res
    assert "no answer from 127.0.0.1" in res.stderr and "within 1 s" in res.stderr


def test_nothing_listening_is_status_4(refusing_port):
    res = run_cli(refusing_port, "cloud", "list")
    assert res.returncode == 4
    assert f"cannot connect to 127.0.0.1:{refusing_port}" in res.stderr


class SilentManager:
    """A vCenter manager that accepts the connector's link and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.conns.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def test_killing_the_host_during_a_cloud_validation(procs, tmp_path):
    manager = SilentManager()
    try:
        host = procs.hearthd(manager.port)
        host.wait_for(r"Tcp Connection Success Callback")
        pw = tmp_path / "pw"
        pw.write_text(MARKER + "\n")
        call = subprocess.Popen([binary("corvel-cli"), f"--admin-port={host.admin_port}",
                                 "cloud", "add", "lab", "--url=vc.lab.test", "--user=admin",
                                 f"--password-file={pw}", "--datacenter=dc-1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        host.wait_for(r"config: Cloud cloud-lab stored; the vCenter connector validates")
        assert call.poll() is None, "the call must wait for the connector"
        host.p.kill()
        out, err = call.communicate(timeout=30)
    finally:
        manager.close()
    assert call.returncode == 4, (out, err)
    assert "lost before the answer" in err
    assert MARKER not in out + err + "".join(host.out + host.err)


class DroppingManager(SilentManager):
    """A vCenter manager that keeps the connector's link until a call of `method` comes, then
    drops it."""

    def __init__(self, method):
        self.method = method
        super().__init__()

    def _accept(self):
        while True:
            try:
                conn = self.sock.accept()[0]
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        while True:
            try:
                header = recv_exact(conn, 4)
                body = header and recv_exact(conn, int.from_bytes(header, "big"))
            except OSError:
                return
            if not body:
                return
            if parse_frame(body).get(4) == self.method:
                conn.close()
                return


def test_a_manager_that_drops_the_link_under_a_query_gives_status_4(procs):
    manager = DroppingManager(method=29)  # GetInterestedHosts
    try:
        host = procs.hearthd(manager.port)
        host.wait_for(r"Tcp Connection Success Callback")
        res = run_cli(host.admin_port, "vcenter", "interested-hosts")
    finally:
        manager.close()
    assert res.returncode == 4, res
    assert ("the vCenter manager's interested hosts could not be had: the vCenter manager is not "
            "connected, or the link to it was lost (SYSERR_RPC_CONN_DOWN)") in res.stderr
    assert res.stdout == ""


def test_a_manager_that_does_not_answer_ends_the_query_with_status_5(procs):
    manager = SilentManager()
    try:
        host = procs.hearthd(manager.port)
        host.wait_for(r"Tcp Connection Success Callback")
        res = run_cli(host.admin_port, "--timeout=1", "vcenter", "interested-hosts")
    finally:
        manager.close()
    assert res.returncode == 5, res
    assert "no answer from" in res.stderr


# ---------------------------------------------------------------------------------------------
# Bad command lines and files


def test_a_time_out_that_never_ends_is_refused(refusing_port):
    for timeout in ("0", "-5"):
        res = run_cli(refusing_port, f"--timeout={timeout}", "status")
        assert res.returncode == 2
        assert "--timeout must be at least 1" in res.stderr


@pytest.mark.parametrize("path,message", [
    ("/dev/zero", "it is a character device; give a regular file"),
    ("/", "cannot read /: it is a directory; give a regular file"),
    ("/nonexistent/record.json", "cannot read /nonexistent/record.json"),
])
def test_unreadable_record_files_are_refused_before_connecting(refusing_port, path, message):
    res = run_cli(refusing_port, "config", "put", "Cloud", "@" + path)
    assert res.returncode == 1
    assert message in res.stderr
    assert "connect" not in res.stderr


def test_files_that_would_hang_or_flood_are_refused(refusing_port, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # nobody ever writes to it
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate((16 << 20) + 1)
    account = ["--url=vc", "--user=u", "--datacenter=dc"]
    for args, message in (
            (["config", "put", "Cloud", f"@{fifo}"], "it is a FIFO; give a regular file"),
            (["cloud", "add", "lab", *account, f"--password-file={fifo}"],
             "it is a FIFO; give a regular file"),
            (["config", "put", "Cloud", f"@{big}"], "holds more than 16 MiB; refused"),
            (["cloud", "add", "lab", *account, f"--password-file={big}"],
             "holds more than 4 KiB; refused")):
        res = run_cli(refusing_port, "--timeout=1", *args, timeout=20)
        assert message in res.stderr, (args, res.stderr)
        assert res.returncode == 1, (args, res.stderr)


@pytest.mark.parametrize("args,message", [
    (["--admin-port=70000", "status"], "--admin-port must be 1 to 65535"),
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["cloud", "grow", "x"], "unknown cloud command 'grow'"),
    (["cloud", "show"], "cloud show needs arguments"),
    (["cloud", "add", "lab\x1b[31m", "--url=a", "--user=b", "--password=c", "--datacenter=d"],
     "argument 'lab?[31m' is not printable text"),
    (["config", "fetch", "Cloud", "x"], "unknown config command 'fetch'"),
])
def test_bad_command_lines_are_refused(refusing_port, args, message):
    res = run_cli(refusing_port, *args)
    assert res.returncode == 2
    assert message in res.stderr
    assert "\x1b" not in res.stderr


def test_every_command_has_help():
    commands = [["status"], ["events"], ["config"], ["config", "put"], ["config", "get"],
                ["config", "list"], ["config", "delete"], ["cloud"], ["cloud", "add"],
                ["cloud", "update"], ["cloud", "delete"], ["cloud", "list"], ["cloud", "show"],
                ["debug", "se"], ["completion"]]
    for words in commands:
        res = subprocess.run([binary("corvel-cli"), *words, "--help"], capture_output=True,
                             text=True, timeout=30)
        assert res.returncode == 0, words
        assert res.stdout.startswith("corvel-cli " + " ".join(words)), (words, res.stdout)


def test_secrets_in_other_fields_of_a_cloud_are_not_printed(procs, refusing_port):
    host = procs.hearthd(refusing_port, "--services=vs_mgr")
    record = ('{"uuid": "c-apic", "name": "apic", "apic_configuration": '
              '{"apic_username": "admin", "apic_password": "%s"}}' % MARKER)
    cli(host.admin_port, "config", "put", "Cloud", record)
    shown = [run_cli(host.admin_port, *args).stdout for args in
             (["config", "get", "Cloud", "c-apic"], ["config", "list", "Cloud"],
              ["config", "get", "Cloud", "c-apic", "--json"])]
    assert "apic_username" in shown[0]
    assert not [s for s in shown if MARKER in s]


# ---------------------------------------------------------------------------------------------
# Names with controls, through every table, message and error


# Every kind of control in one name; "@@" becomes two bytes that are not UTF-8 on the wire.
HOSTILE = "\x1b]0;owned\x07 \u009b31m \u202ecba \u0085 @@ \r\nnext line"
BAD_BYTES = b"\x9b\xff"


def hostile_bytes(message):
    return message.SerializeToString().replace(b"@@", BAD_BYTES)


def read_varint(data, i):
    n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def parse_frame(data):
    """The fields of an RpcFrame that the peer needs: call id, service, method index."""
    fields, i = {}, 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            fields[number], i = read_varint(data, i)
        elif wire == 2:
            size, i = read_varint(data, i)
            fields[number], i = data[i:i + size], i + size
        else:
            raise ValueError(f"wire type {wire}")
    return fields


HELLO = 4  # RpcFrame.Kind of the frame that presents the admin token


def response_frame(call_id, payload=b"", status=0, error=b""):
    body = b"\x08" + varint(call_id) + b"\x10\x02" + b"\x2a" + varint(len(payload)) + payload
    if status:
        body += b"\x30" + varint(status) + b"\x3a" + varint(len(error)) + error
    return len(body).to_bytes(4, "big") + body


class HostilePeer:
    """An admin port that answers with names and texts full of controls and bytes that are not
    UTF-8, and refuses what it does not know with an error text that spans lines."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _answer(self, service, method):
        name = HOSTILE
        if service == "ConfigService" and method == "GetStatus":
            return hostile_bytes(admin_pb2.HostStatus(
                controller_uuid="ctl " + name, role=name, services=["corvel"],
                vcmgr_connected=True))
        if service == "ConfigService" and method == "ListObjects":
            rsp = admin_pb2.ConfigListRsp(status=0)
            rsp.objects.add(type="Cloud", uuid="cloud-lab",
                            json=json.dumps({"uuid": "cloud-lab", "name": "lab"}))
            rsp.objects.add(type="Cloud", uuid="cloud-x",
                            json=json.dumps({"uuid": "cloud-x", "name": "x " + name}))
            return rsp.SerializeToString()
        if service == "ConfigService" and method == "GetObject":
            return hostile_bytes(admin_pb2.ConfigObjectRsp(status=syserr_pb2.SYSERR_DB_OBJ_NOT_FOUND,
                                                           error="no record " + name))
        if service == "ConfigService" and method == "GetEvents":
            rsp = admin_pb2.EventTailRsp()
            rsp.events.add(report_timestamp=1767225600 << 32, obj_uuid="host-1-cloud-lab",
                           event_description="described " + name)
            return hostile_bytes(rsp)
        if service == "CorvelCliService" and method == "Read":
            rsp = rpc_pb2.RPCResponse(rpc_status=0)
            host = rsp.resource.datastore_contents.add().host_info.add()
            host.name = "esx " + name
            host.uuid = "host-1-cloud-lab"
            host.cloud_uuid = "cloud-lab"
            return hostile_bytes(rsp)
        if service == "SeRoadService" and method == "List":
            rsp = se_road_pb2.SeListRsp()
            rsp.ses.add(se_uuid="se-1", name="se " + name, cloud_uuid="cloud-lab")
            return hostile_bytes(rsp)
        return None

    def _serve(self, conn):
        services = {"ConfigService": admin_pb2, "CorvelCliService": corvel_cli_pb2,
                    "SeRoadService": se_road_pb2}
        with conn:
            while True:
                header = recv_exact(conn, 4)
                if header is None:
                    return
                frame = parse_frame(recv_exact(conn, int.from_bytes(header, "big")))
                if frame.get(2) == HELLO:  # the token corvel-cli presents first: taken
                    conn.sendall(response_frame(frame[1]))
                    continue
                service = frame.get(3, b"").decode()
                module = services.get(service)
                method = (module.DESCRIPTOR.services_by_name[service].methods[frame.get(4, 0)].name
                          if module else "")
                payload = self._answer(service, method)
                if payload is None:
                    conn.sendall(response_frame(frame[1], status=3001,
                                                error=b"peer says no\nsecond line \x1b[2J" + BAD_BYTES))
                else:
                    conn.sendall(response_frame(frame[1], payload))

    def close(self):
        self.sock.close()


def test_what_a_peer_sends_never_reaches_the_terminal_raw():
    peer = HostilePeer()
    lines = [["status"], ["cloud", "list"], ["config", "list", "Cloud"],
             ["config", "get", "Image", "x"], ["events"], ["dump", "hosts"], ["se", "list"],
             ["host", "accessible", "nope"], ["cloud", "status", "lab"], ["se", "delete", "nope"]]
    try:
        for args in lines:
            for extra in ([], ["--json"]):
                res = subprocess.run([binary("corvel-cli"), f"--admin-port={peer.port}", *args,
                                      *extra], capture_output=True, timeout=60)
                what = " ".join(args + extra)
                assert res.returncode in (0, 1, 2, 3), (what, res.stderr)
                assert_no_raw(res.stdout, what)
                assert_no_raw(res.stderr, what)
                if extra and res.returncode == 0:
                    json.loads(res.stdout)  # escaped, not raw, and still JSON
        # A peer's error text, newline included, is one line of the command's error.
        res = subprocess.run([binary("corvel-cli"), f"--admin-port={peer.port}", "cloud",
                              "status", "lab"], capture_output=True, timeout=60)
        assert res.returncode == 1
        assert res.stderr == (b"corvel-cli: the host refused the call: peer says no?second line "
                              b"?[2J??\n"), res.stderr
        # The JSON keeps the text exact, in escapes.
        shown = json.loads(subprocess.run([binary("corvel-cli"), f"--admin-port={peer.port}",
                                           "status", "--json"], capture_output=True,
                                          timeout=60).stdout)
        assert shown["role"] == HOSTILE.replace("@@", "\ufffd\ufffd")
    finally:
        peer.close()


# What a name from vCenter may hold and still be taken by the connector (which refuses C0 and C1
# controls in names): bidirectional overrides and isolates, marks that reorder a line.
BIDI = " \u202ecba \u2066x\u2069 \u200f."


def hostile_inventory(tmp_path):
    """The example inventory with bidirectional controls in the names of hosts, VMs, port groups,
    datastores and folders."""
    with open(os.path.join(REPO, "examples", "inventory.json")) as f:
        inv = json.load(f)
    mark = BIDI
    inv["hosts"][0]["name"] += mark
    inv["vms"][0]["name"] += mark
    for pg in inv["port_groups"]:
        pg["name"] += mark
    inv["datastores"][0]["datastore_name"] += mark
    inv["folders"][0]["name"] += mark
    path = tmp_path / "hostile-inventory.json"
    path.write_text(json.dumps(inv))
    return path, inv


def strings(value):
    """Every string in a parsed JSON value."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, dict):
        return [s for v in value.values() for s in strings(v)]
    if isinstance(value, list):
        return [s for v in value for s in strings(v)]
    return []


# The commands whose answers show the names changed in hostile_inventory.
NAMED = {"dump hosts", "dump vms", "dump networks", "hosts resources --cloud=lab",
         "vcenter datastores --cloud=lab", "vcenter networks --cloud=lab",
         "config list CorvelHostRuntime"}


def test_names_from_vcenter_are_shown_safely_everywhere(procs, tmp_path):
    """The names reach the host's records as vCenter has them; every table, message and error
    shows them without their controls, and the JSON keeps them exact."""
    from test_cli_progress import start
    path, inv = hostile_inventory(tmp_path)
    mark = BIDI
    sim, host = start(procs, inventory=str(path))
    vc = inv["vcenter"]
    add = run_cli(host.admin_port, "cloud", "add", "lab", f"--url={vc['url']}",
                  f"--user={vc['username']}", f"--datacenter={inv['datacenter']['name']}",
                  "--wait", env=dict(os.environ, KYV_VCENTER_PASSWORD=vc["password"]))
    assert add.returncode == 0, add.stderr
    record = tmp_path / "cloud.json"
    record.write_text('{"uuid": "c-2", "\\u001b]0;owned\\u0007": 1, "name": "\\u202e"}')
    lines = [["cloud", "list"], ["cloud", "show", "lab"], ["dump", "hosts"], ["dump", "vms"],
             ["dump", "networks"], ["hosts", "resources", "--cloud=lab"],
             ["network", "vms", "10.10.0.0/24"], ["vcenter", "folders", "--cloud=lab"],
             ["vcenter", "datastores", "--cloud=lab"], ["vcenter", "networks", "--cloud=lab"],
             ["se", "list"], ["events"], ["config", "list", "CorvelHostRuntime"],
             ["config", "put", "Cloud", f"@{record}"]]
    for args in lines:
        for extra in ([], ["--json"]):
            if extra and args[0] == "config" and args[1] == "put":
                continue
            res = subprocess.run([binary("corvel-cli"), f"--admin-port={host.admin_port}", *args,
                                  *extra], capture_output=True, timeout=60)
            what = " ".join(args + extra)
            assert_no_raw(res.stdout, what)
            assert_no_raw(res.stderr, what)
            for bad in (b"\xe2\x81\xa6", b"\xe2\x81\xa9", b"\xe2\x80\x8f"):
                assert bad not in res.stdout + res.stderr, (what, bad)
            if extra:
                assert res.returncode == 0, (what, res.stderr)
                # The JSON is exact: the names come back as vCenter has them.
                if what.split(" --json")[0] in NAMED:
                    assert any(mark in s for s in strings(json.loads(res.stdout))), what
