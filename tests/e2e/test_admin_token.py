"""The admin port's token: made by the host at its first start, reused after, refused when
others may read it; corvel-cli finds it by --token-file, KYV_ADMIN_TOKEN_FILE or where the host
keeps it by default, and nothing is served to a connection that does not present it."""
import os
import re
import socket
import stat
import subprocess
import sys

import pytest

from harness import BUILD, binary, cli, hello_frame

if os.path.join(BUILD, "python") not in sys.path:
    sys.path.append(os.path.join(BUILD, "python"))
from proto import admin_pb2  # noqa: E402


def corvel_cli(*args, cwd=None, env_file=None):
    """corvel-cli with KYV_ADMIN_TOKEN_FILE set to `env_file` (removed when None)."""
    env = {k: v for k, v in os.environ.items() if k != "KYV_ADMIN_TOKEN_FILE"}
    if env_file is not None:
        env["KYV_ADMIN_TOKEN_FILE"] = env_file
    return subprocess.run([binary("corvel-cli"), *args], capture_output=True, text=True,
                          timeout=60, cwd=cwd, env=env)


def frame(kind, call_id, service="", method=0, payload=b""):
    def varint(n):
        out = b""
        while True:
            b, n = n & 0x7F, n >> 7
            out += bytes([b | 0x80]) if n else bytes([b])
            if not n:
                return out
    body = (b"\x08" + varint(call_id) + b"\x10" + varint(kind) + b"\x1a" + varint(len(service)) +
            service.encode() + b"\x20" + varint(method) + b"\x2a" + varint(len(payload)) + payload)
    return len(body).to_bytes(4, "big") + body


def answers(sock, count=None):
    """The frames the host sends until it closes (or `count` of them): (call id, status, error
    text) each."""
    data = b""
    sock.settimeout(10)

    def frames_in(data):
        n, i = 0, 0
        while len(data) >= i + 4 and len(data) >= i + 4 + int.from_bytes(data[i:i + 4], "big"):
            i += 4 + int.from_bytes(data[i:i + 4], "big")
            n += 1
        return n
    while count is None or frames_in(data) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    out = []
    while data:
        n = int.from_bytes(data[:4], "big")
        body, data = data[4:4 + n], data[4 + n:]
        fields, i = {}, 0
        while i < len(body):
            key = body[i]
            i += 1
            v, shift = 0, 0
            while True:
                b = body[i]
                i += 1
                v |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            if key & 7 == 2:
                fields[key >> 3], i = body[i:i + v], i + v
            else:
                fields[key >> 3] = v
        out.append((fields.get(1), fields.get(6, 0), fields.get(7, b"").decode()))
    return out


def test_the_host_makes_a_private_token_beside_its_datastore_and_reuses_it(procs, refusing_port,
                                                                           tmp_path):
    db_dir = tmp_path / "db"
    # The session's token file is not given: the host keeps its own beside the datastore.
    host = procs.hearthd(refusing_port, "--admin_token_file=", datastore=f"sqlite:{db_dir}/hearthd.db")
    token_file = db_dir / "admin.token"
    assert f"admin_token_file={token_file}" in host.wait_for(r"hearthd ready .*").group(0)
    assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
    token = token_file.read_text()
    assert re.fullmatch(r"[0-9a-f]{64}\n", token), token
    res = corvel_cli(f"--admin-port={host.admin_port}", "status", env_file=str(token_file))
    assert res.returncode == 0, res.stderr
    assert host.stop() == 0
    # A restart reads the same token; the file is left as it was.
    before = os.stat(token_file)
    host = procs.hearthd(refusing_port, "--admin_token_file=", datastore=f"sqlite:{db_dir}/hearthd.db")
    assert token_file.read_text() == token
    assert os.stat(token_file).st_mtime_ns == before.st_mtime_ns
    assert corvel_cli(f"--admin-port={host.admin_port}", "status",
                      env_file=str(token_file)).returncode == 0
    assert host.stop() == 0
    # Nothing of the token reaches the host's output.
    assert token.strip() not in "".join(host.out + host.err)


@pytest.mark.parametrize("content,mode,says", [
    ("t0ken\n", 0o644, "group and others must have no access"),
    ("", 0o600, "holds no token"),
    ("t0ken\n", 0o000, "cannot read the admin token file"),
])
def test_a_token_file_others_may_read_or_an_empty_or_unreadable_one_stops_the_start(
        tmp_path, content, mode, says):
    if mode == 0 and os.geteuid() == 0:
        pytest.skip("root reads the file whatever its mode")
    path = tmp_path / "admin.token"
    path.write_text(content)
    os.chmod(path, mode)
    res = subprocess.run([binary("hearthd"), "--datastore=memory", "--admin_port=0",
                          f"--admin_token_file={path}"], capture_output=True, text=True,
                         timeout=30, cwd=tmp_path)
    assert res.returncode == 2
    assert str(path) in res.stderr and says in res.stderr, res.stderr
    assert "t0ken" not in res.stderr
    assert path.read_text() == content and stat.S_IMODE(os.stat(path).st_mode) == mode


def test_corvel_cli_finds_the_token_by_flag_environment_or_default_place(procs, refusing_port,
                                                                         tmp_path):
    # A host started in `tmp_path` with its default datastore keeps it in var/admin.token there.
    proc = procs.start([binary("hearthd"), "--admin_port=0", f"--vcmgr_port={refusing_port}",
                        f"--event_log_file={tmp_path}/events.log"], cwd=str(tmp_path))
    port = int(proc.wait_for(r"hearthd ready admin_port=(\d+)").group(1))
    token_file = tmp_path / "var" / "admin.token"
    assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
    stray = tmp_path / "stray.token"
    stray.write_text("not-the-token\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    missing = tmp_path / "missing.token"
    status = [f"--admin-port={port}", "status"]
    cases = [
        ("default place, from the host's directory", [], tmp_path, None, 0, None),
        ("environment", [], elsewhere, str(token_file), 0, None),
        ("flag over the environment", [f"--token-file={token_file}"], elsewhere, str(stray), 0,
         None),
        ("no token in the default place", [], elsewhere, None, 4, "var/admin.token"),
        ("missing file named by the environment", [], tmp_path, str(missing), 4, str(missing)),
        ("missing file named by the flag", [f"--token-file={missing}"], tmp_path, None, 4,
         str(missing)),
        ("wrong token", [], tmp_path, str(stray), 4, "wrong admin token"),
    ]
    for name, flags, cwd, env_file, rc, says in cases:
        res = corvel_cli(*flags, *status, cwd=cwd, env_file=env_file)
        assert res.returncode == rc, (name, res.stderr)
        if says is None:
            continue
        assert says in res.stderr, (name, res.stderr)
        assert "--token-file" in res.stderr and "KYV_ADMIN_TOKEN_FILE" in res.stderr, (name,
                                                                                       res.stderr)
    token = token_file.read_text().strip()
    proc.wait_for(r"admin port: refused a wrong admin token from 127\.0\.0\.1:\d+; connection closed")
    assert token not in "".join(proc.out + proc.err)


def test_nothing_is_served_without_the_token(procs, refusing_port):
    host = procs.hearthd(refusing_port)
    record = admin_pb2.ConfigObject(type="Image", uuid="img-no-token", json='{"uuid": "img-no-token", "name": "x"}')
    put = frame(1, 5, "ConfigService", 0, record.SerializeToString())
    wrong = hello_frame("f" * 64, call_id=4)
    for name, first in (("no token", b""), ("wrong token", wrong)):
        with socket.create_connection(("127.0.0.1", host.admin_port), timeout=10) as s:
            s.sendall(first + put)
            got = answers(s)
        assert len(got) == 1, (name, got)
        call_id, status, text = got[0]
        assert call_id == (4 if first else 5) and status == 3006, (name, got)
        assert "admin.token" in text and "--token-file" in text, (name, text)
    # Nothing was stored; with the token, the same call is served.
    assert cli(host.admin_port, "config", "get", "Image", "img-no-token", check=False).returncode == 3
    with socket.create_connection(("127.0.0.1", host.admin_port), timeout=10) as s:
        s.sendall(hello_frame(call_id=4) + put)
        got = answers(s, count=2)
    assert [(c, st) for c, st, _ in got] == [(4, 0), (5, 0)], got
    assert cli(host.admin_port, "config", "get", "Image", "img-no-token").returncode == 0
