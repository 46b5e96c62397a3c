"""corvel-cli against hostile input and peers: it always ends with a clear message and a
non-zero status, never with a signal or a hang."""
import socket
import struct
import subprocess
import threading

import pytest

from harness import binary, cli

MARKER = "Pw-e2e-Hostile-5521"


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class MisbehavingPeer:
    """An admin port on an ephemeral loopback port that reads one request frame and then
    closes, resets, or answers with a frame length far over the limit."""

    def __init__(self, then):
        self.then = then
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            header = recv_exact(conn, 4)
            if header is None or recv_exact(conn, int.from_bytes(header, "big")) is None:
                return
            if self.then == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.then == "garbage":
                conn.sendall(b"\xff" * 8)

    def close(self):
        self.sock.close()
        self.thread.join(timeout=10)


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


def run_cli(port, *args):
    return subprocess.run([binary("corvel-cli"), f"--admin_port={port}", *args],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("then", ["close", "reset", "garbage"])
def test_a_peer_that_drops_the_call_ends_it_cleanly(then):
    peer = MisbehavingPeer(then)
    try:
        res = run_cli(peer.port, "status")
    finally:
        peer.close()
    assert res.returncode == 1, res
    assert "corvel-cli: the connection to 127.0.0.1" in res.stderr
    assert "lost before the answer" in res.stderr


def test_killing_the_host_during_a_cloud_validation(procs, tmp_path):
    manager = SilentManager()
    try:
        host = procs.hearthd(manager.port)
        host.wait_for(r"Tcp Connection Success Callback")
        pw = tmp_path / "pw"
        pw.write_text(MARKER + "\n")
        call = subprocess.Popen([binary("corvel-cli"), f"--admin_port={host.admin_port}",
                                 "cloud", "add", "lab", "--url=vc.lab.test", "--user=admin",
                                 f"--password-file={pw}", "--datacenter=dc-1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        host.wait_for(r"config: Cloud cloud-lab stored; the vCenter connector validates")
        assert call.poll() is None, "the call must wait for the connector"
        host.p.kill()
        out, err = call.communicate(timeout=30)
    finally:
        manager.close()
    assert call.returncode == 1, (out, err)
    assert "lost before the answer" in err
    assert MARKER not in out + err + "".join(host.out + host.err)


@pytest.mark.parametrize("timeout", ["0", "-5"])
def test_a_time_out_that_never_ends_is_refused(refusing_port, timeout):
    res = run_cli(refusing_port, f"--timeout={timeout}", "status")
    assert res.returncode == 1
    assert "--timeout must be at least 1 second" in res.stderr


@pytest.mark.parametrize("path,message", [
    ("/dev/zero", "holds more than 16 MiB; refused"),
    ("/", "cannot read /: Is a directory"),
    ("/nonexistent/record.json", "cannot read /nonexistent/record.json"),
])
def test_unreadable_record_files_are_refused_before_connecting(refusing_port, path, message):
    res = run_cli(refusing_port, "config", "put", "Cloud", "@" + path)
    assert res.returncode == 1
    assert message in res.stderr
    assert "connect" not in res.stderr


@pytest.mark.parametrize("args,message", [
    (["--admin_port=70000", "status"], "--admin_port must be between 1 and 65535"),
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["cloud", "grow", "x"], "unknown cloud subcommand 'grow'"),
    (["cloud", "show"], "cloud show needs one NAME or UUID"),
    (["cloud", "add", "lab\x1b[31m", "--url=a", "--user=b", "--password=c", "--datacenter=d"],
     "a cloud name must be printable text"),
    (["config", "fetch", "Cloud", "x"], "unknown config action 'fetch'"),
])
def test_bad_command_lines_are_refused(refusing_port, args, message):
    res = subprocess.run([binary("corvel-cli"), f"--admin_port={refusing_port}", *args],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 1
    assert message in res.stderr


def test_every_command_has_help():
    commands = [["status"], ["events"], ["config"], ["config", "put"], ["config", "get"],
                ["config", "list"], ["config", "delete"], ["cloud"], ["cloud", "add"],
                ["cloud", "update"], ["cloud", "delete"], ["cloud", "list"], ["cloud", "show"]]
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
