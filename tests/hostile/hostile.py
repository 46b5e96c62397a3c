"""Hostile local clients against the real hearthd (and corvel-cli, vcmgr-sim) from
$KYV_BUILD_DIR/bin: memory, descriptors, work per input, configuration JSON and forged log
lines. Every attack is bounded in time and size, runs on loopback and ephemeral ports, and
returns its outcome as lines of text; `python3 tests/hostile/hostile.py` prints them, and
test_hostile.py runs the same attacks under pytest and checks them.

The attacks assume the host's defaults: 256 MiB buffered across connections, 128 MiB per
connection, 512 connections per port, 64 MiB frames.
"""
import json
import os
import re
import resource
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import (ADMIN_TOKEN, BUILD, REPO, TOKEN_FLAG, Processes, RefusingPort,  # noqa: E402
                     binary, cli, hello_frame, reserve_port)

if os.path.join(BUILD, "python") not in sys.path:
    sys.path.append(os.path.join(BUILD, "python"))
from proto import corvel_service_pb2  # noqa: E402

MIB = 1 << 20
MAX_FRAME = 64 * MIB
BUFFER_TOTAL = 256 * MIB

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
CLOUD = "cloud-hostile"


# ---------------------------------------------------------------------------------------------
# Processes and measurements


def start_hearthd(procs, vcmgr_port, *extra, nofile=None):
    """hearthd on a free admin port; with `nofile` (soft, hard), under that descriptor limit."""
    args = [binary("hearthd"), f"--datastore=sqlite:{procs.tmp}/hearthd.db", "--admin_port=0",
            f"--vcmgr_port={vcmgr_port}", f"--event_log_file={procs.tmp}/events.log", TOKEN_FLAG,
            *extra]
    if nofile is not None:
        soft, hard = nofile
        args = ["/bin/sh", "-c", f'ulimit -Sn {soft} && ulimit -Hn {hard} && exec "$0" "$@"',
                *args]
    proc = procs.start(args, cwd=str(procs.tmp))
    proc.admin_port = int(proc.wait_for(r"hearthd ready admin_port=(\d+)").group(1))
    return proc


def rss_mib(proc):
    with open(f"/proc/{proc.p.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def open_fds(proc):
    return len(os.listdir(f"/proc/{proc.p.pid}/fd"))


def status_ok(host):
    """corvel-cli status answers (and how long it took)."""
    start = time.monotonic()
    res = cli(host.admin_port, "status", check=False)
    return res.returncode == 0, time.monotonic() - start


def raise_own_descriptor_limit(wanted):
    """This process needs `wanted` descriptors for its connections; False if it cannot have
    them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return True
    if hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return True


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def closed_by_peer(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def wait_until(what, pred, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


# ---------------------------------------------------------------------------------------------
# The frame protocol, by hand (the frame message has no Python module)


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def frame(service, method_index, payload, kind=3, call_id=0):
    """One encoded frame: length prefix, then the RpcFrame (kind 1 request, 3 one-way)."""
    body = (b"\x08" + _varint(call_id) + b"\x10" + _varint(kind) +
            b"\x1a" + _varint(len(service.encode())) + service.encode() +
            b"\x20" + _varint(method_index) +
            b"\x2a" + _varint(len(payload)) + payload)
    return len(body).to_bytes(4, "big") + body


# ---------------------------------------------------------------------------------------------
# Attacks. Each returns (outcome lines, facts) where facts is a dict the test checks.


def attack_memory(procs):
    """Eight connections each announce a 64 MiB frame and send 63 MiB of it."""
    host = start_hearthd(procs, RefusingPort().port)
    base = rss_mib(host)
    chunk = b"m" * (63 * MIB)
    conns, cut, peak = [], 0, base
    for _ in range(8):
        s = connect(host.admin_port)
        try:
            s.sendall(MAX_FRAME.to_bytes(4, "big"))
            s.sendall(chunk)
        except OSError:
            cut += 1  # the host closed it while it was sending
        conns.append(s)
        peak = max(peak, rss_mib(host))
    # The host reads what the kernel still holds for the connections it kept: watch a second.
    for _ in range(10):
        time.sleep(0.1)
        peak = max(peak, rss_mib(host))
    closed = sum(1 for s in conns if closed_by_peer(s))
    ok_during, took = status_ok(host)
    held = rss_mib(host)
    for s in conns:
        s.close()
    after = wait_until("memory to go back",
                       lambda: rss_mib(host) if rss_mib(host) <= base + 64 else None,
                       timeout=15) or rss_mib(host)
    ok_after, _ = status_ok(host)
    shed_lines = host.count(r"past their buffer limit|holds the most")
    lines = [
        f"resident memory before: {base} MiB; peak during: {peak} MiB; with the survivors "
        f"open: {held} MiB; after they closed: {after} MiB",
        f"connections closed by the host: {closed} of 8 ({shed_lines} log lines say why)",
        f"corvel-cli status during the attack: {'answered' if ok_during else 'FAILED'} in "
        f"{took:.2f} s; after: {'answered' if ok_after else 'FAILED'}",
    ]
    return lines, dict(base=base, peak=peak, after=after, closed=closed, ok_during=ok_during,
                       ok_after=ok_after, shed_lines=shed_lines)


def _idle_connections(host, n):
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection(("127.0.0.1", host.admin_port), timeout=10))
        except OSError:
            break
    return conns


def attack_descriptors(procs, raisable):
    """1,100 idle connections to a host started under the usual 1,024-descriptor limit: one it
    may raise (soft 1024), or one it may not (soft and hard 1024, with a connection cap above
    it, so that the descriptors run out before the cap)."""
    n = 1100
    if not raise_own_descriptor_limit(n + 200):
        return [f"skipped: this process cannot open {n} connections"], dict(skipped=True)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if raisable:
        host = start_hearthd(procs, RefusingPort().port, nofile=(1024, hard))
    else:
        host = start_hearthd(procs, RefusingPort().port, "--max_connections_per_port=4000",
                             nofile=(1024, 1024))
    conns = _idle_connections(host, n)
    # The host takes them in until its cap (raisable) or its descriptors (not) are reached.
    wait_until("the host to take the connections in",
               lambda: open_fds(host) >= (512 if raisable else 1000), timeout=30)
    ok_during, took = status_ok(host)
    fds = open_fds(host)
    alive = sum(1 for s in conns if not closed_by_peer(s))
    for s in conns:
        s.close()
    ok_after, _ = status_ok(host)
    accept_failed = host.count(r"accept failed")
    made_room = host.count(r"idle connections closed to make room")
    raised = host.wait_for(r"descriptor limit (raised from \d+ to \d+|\d+ \(the hard limit\))")
    lines = [
        f"host: {raised.group(0)}",
        f"{len(conns)} idle connections opened, {alive} still open at the end; host "
        f"descriptors: {fds}",
        f"corvel-cli status during the attack: {'answered' if ok_during else 'FAILED'} in "
        f"{took:.2f} s; after: {'answered' if ok_after else 'FAILED'}",
        f"'accept failed' lines: {accept_failed}; lines about idle connections closed to make "
        f"room: {made_room}",
    ]
    return lines, dict(skipped=False, ok_during=ok_during, ok_after=ok_after,
                       accept_failed=accept_failed, made_room=made_room, fds=fds, alive=alive,
                       raised=raised.group(0))


def _discovered(procs):
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    host = start_hearthd(procs, sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(r"Tcp Connection Success Callback")
    with open(INVENTORY) as f:
        inv = json.load(f)
    vc = inv["vcenter"]
    res = cli(host.admin_port, "cloud", "add", "hostile", f"--uuid={CLOUD}", f"--url={vc['url']}",
              f"--user={vc['username']}", f"--password={vc['password']}",
              f"--datacenter={inv['datacenter']['name']}", check=False)
    assert res.returncode == 0, res.stderr

    def state():
        rec = cli(host.admin_port, "config", "get", "CorvelVcenterRuntime", CLOUD, "--json",
                  check=False)
        # Complete (without a management network: the attack needs none).
        return isinstance(rec, dict) and rec.get("inventory_state", "").startswith(
            "VCENTER_DISCOVERY_COMPLETE")
    wait_until("discovery to complete", state, timeout=60)
    return host, inv, vc, notif


def attack_vnics(procs):
    """One VM notification with 100,000 vNICs, each with an address in a /24 of its own."""
    host, inv, vc, notif = _discovered(procs)
    pg_mor = next(n["network_uuid"] for v in inv["vms"] for n in v.get("guest_nic", []))
    pg_uuid = f"{pg_mor}-{CLOUD}"
    dc_uuid = f"{inv['datacenter']['managed_object_id']}-{CLOUD}"
    before = cli(host.admin_port, "config", "get", "CorvelNWRuntime", pg_uuid, "--json")

    batch = corvel_service_pb2.VIGlobalVMNotif(vcenter_url=vc["url"], dc_uuid=dc_uuid)
    entry = batch.vm_notify_list.add(datacenter=inv["datacenter"]["managed_object_id"],
                                     operation="enter")
    vm = entry.vm_info
    vm.uuid, vm.managed_object_id, vm.name = f"vm-9999-{CLOUD}", "vm-9999", "hostile-vm"
    for i in range(100000):
        mac = f"00:50:56:{i >> 16:02x}:{(i >> 8) & 255:02x}:{i & 255:02x}"
        nic = vm.guest_nic.add(mac_addr=mac, network_name="hostile", network_uuid=pg_uuid)
        ip = nic.guest_ip.add()
        # A /24 of its own for each: 10.0.0.0/24 to 11.134.159.0/24.
        ip.prefix.ip_addr.addr = f"{10 + i // 65536}.{(i >> 8) & 255}.{i & 255}.1"
        ip.prefix.mask = 24
    service = corvel_service_pb2.DESCRIPTOR.services_by_name["CorvelService"]
    method = service.methods_by_name["VIGlobalVMNotification"]
    payload = batch.SerializeToString()
    with connect(notif) as s:
        s.sendall(frame(service.full_name, method.index, payload))
        start = time.monotonic()
        host.wait_for(r"VM notification: refused", timeout=60)
        refused_after = time.monotonic() - start
    ok, took = status_ok(host)
    after = cli(host.admin_port, "config", "get", "CorvelNWRuntime", pg_uuid, "--json")
    stored = cli(host.admin_port, "config", "get", "CorvelVMRuntime", vm.uuid, "--json",
                 check=False)
    line = host.wait_for(r"VM notification: refused .*").group(0)
    lines = [
        f"notification of {len(payload) // MIB} MiB sent to the notification port",
        f"host: {line.strip()} ({refused_after:.2f} s after sending)",
        f"VM stored: {isinstance(stored, dict)}; port group {pg_uuid} unchanged: {before == after}",
        f"corvel-cli status after: {'answered' if ok else 'FAILED'} in {took:.2f} s",
    ]
    return lines, dict(stored=isinstance(stored, dict), pg_unchanged=before == after, ok=ok,
                       line=line)


def attack_config_json(procs):
    """Configuration writes the JSON parser alone would take or choke on."""
    host = start_hearthd(procs, RefusingPort().port)
    big = os.path.join(procs.tmp, "big.json")
    with open(big, "w") as f:
        f.write('{"uuid":"c1","name":"' + "}" * (12 * MIB) + '"}')
    base = rss_mib(host)
    cases = [
        ("a 12 MiB record of '}' in a string", "Cloud", "@" + big, "over the limit of 4194304"),
        ("vtype -1", "Cloud", '{"uuid":"c1","vtype":-1}', "vtype: -1 is not a CloudType value"),
        ("vtype 99999", "Cloud", '{"uuid":"c1","vtype":99999}', "vtype: 99999"),
        ('apic_mode "yes"', "Cloud", '{"uuid":"c1","apic_mode":"yes"}', "apic_mode: true or false"),
        ("a trailing comma", "Cloud", '{"uuid":"c1",}', "a comma after the last field"),
        ("duplicate keys", "Cloud", '{"uuid":"c1","name":"a","name":"b"}',
         "name: given more than once"),
        ("lists of lists", "Cloud",
         '{"uuid":"c1","apic_configuration":{"apic_name":[["x"],[["y"]]]}}',
         "a list inside a list"),
        ("vcpus_per_se -1", "ServiceEngineGroup", '{"uuid":"g1","vcpus_per_se":-1}',
         "vcpus_per_se: -1 is out of range"),
        ("a NUL uuid", "Cloud", '{"uuid":"\\u0000"}', "uuid: not UTF-8 text, or holds a control"),
        ("a 10,000-character cloud name", "Cloud", '{"uuid":"c1","name":"' + "n" * 10000 + '"}',
         "name: 10000 characters, over the limit of 80"),
        ("closers before deep nesting", "Cloud", "}" * 100 + '{"uuid":' + "[" * 40 + "]" * 40 + "}",
         "nested deeper than 32 levels"),
    ]
    lines, refused = [], 0
    for name, rtype, arg, want in cases:
        start = time.monotonic()
        res = cli(host.admin_port, "config", "put", rtype, arg, check=False)
        took = time.monotonic() - start
        ok = res.returncode != 0 and want in res.stderr
        refused += ok
        lines.append(f"{name}: {'refused' if res.returncode else 'STORED'} in {took:.2f} s: "
                     f"{res.stderr.strip()[:160]}")
    peak = rss_mib(host)
    stored = cli(host.admin_port, "config", "list", "Cloud", "--json")
    lines.append(f"resident memory before: {base} MiB, after: {peak} MiB; clouds stored: "
                 f"{len(stored)}")
    return lines, dict(refused=refused, cases=len(cases), stored=len(stored), base=base, peak=peak)


def attack_log_forging(procs):
    """Text with a newline where the host logs it: a service name and a cloud's URL."""
    host = start_hearthd(procs, RefusingPort().port)
    forged = "E1231 23:59:59.000000 1 hostile.cc:1] FORGED LINE"
    with connect(host.admin_port) as s:
        s.sendall(hello_frame() + frame("NoSuchService\n" + forged, 0, b"", kind=1, call_id=7))
        s.settimeout(10)
        s.recv(4096)  # the error answer
    cloud = {"uuid": "c-forge", "name": "forge",
             "vcenter_configuration": {"vcenter_url": "vc.example\n" + forged, "datacenter": "dc"}}
    res = cli(host.admin_port, "config", "put", "Cloud", json.dumps(cloud), check=False)
    host.wait_for(r"unknown service")
    forged_lines = [line for line in host.out + host.err if line.startswith(forged[:5]) and
                    "FORGED" in line]
    escaped = host.count(re.escape("NoSuchService\\n" + forged))
    lines = [
        f"service name with a newline: logged escaped {escaped} time(s)",
        f"cloud URL with a newline: {'refused' if res.returncode else 'STORED'}: "
        f"{res.stderr.strip()[:160]}",
        f"log lines that start with the forged text: {len(forged_lines)}",
    ]
    return lines, dict(forged=len(forged_lines), escaped=escaped, url_refused=res.returncode != 0)


def _answer(sock):
    """The status and error text of the next frame on `sock`, or None when it was closed."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exact(4)
    body = header and exact(int.from_bytes(header, "big"))
    if body is None:
        return None
    fields, i = {}, 0
    while i < len(body):
        key, i = body[i], i + 1
        number, wire = key >> 3, key & 7
        n, shift = 0, 0
        while True:
            b, i = body[i], i + 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if wire == 2:
            fields[number], i = body[i:i + n], i + n
        else:
            fields[number] = n
    return fields.get(6, 0), fields.get(7, b"").decode(errors="replace")


def attack_tokens(procs):
    """Clients without the admin token: 200 that connect and never present one, one call made
    without it, and 2,000 wrong tokens from 4 threads, while corvel-cli (with the token) asks the
    host's status."""
    host = start_hearthd(procs, RefusingPort().port)
    silent = _idle_connections(host, 200)
    with connect(host.admin_port) as s:
        s.sendall(frame("ConfigService", 0, b"", kind=1, call_id=3))
        no_token = _answer(s)
        closed_after = _answer(s) is None
    refused, served = [], []
    ok_during = []
    wrong = ADMIN_TOKEN[:-1] + ("0" if ADMIN_TOKEN[-1] != "0" else "1")

    def flood(n):
        for i in range(n):
            with connect(host.admin_port) as s:
                s.sendall(hello_frame(wrong if i % 2 else "guess-" + str(i)) +
                          frame("ConfigService", 0, b"", kind=1, call_id=9))
                answer = _answer(s)
                (refused if answer and answer[0] == 3006 and _answer(s) is None
                 else served).append(answer)

    threads = [threading.Thread(target=flood, args=(500,)) for _ in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        ok_during.append(status_ok(host)[0])
    for t in threads:
        t.join()
    ok_after = status_ok(host)[0]
    for s in silent:
        s.close()
    token_logged = host.count(re.escape(ADMIN_TOKEN)) + host.count(re.escape(wrong))
    refusal_lines = host.count(r"admin port: refused")
    lines = [
        f"call without the token: status {no_token and no_token[0]}, closed after: {closed_after}",
        f"  told: {no_token and no_token[1][:160]}",
        f"wrong tokens: {len(refused)} refused and closed, {len(served)} otherwise",
        f"corvel-cli status during the flood: {sum(ok_during)} of {len(ok_during)} ok; "
        f"after: {'ok' if ok_after else 'FAILED'}",
        f"log lines about refusals: {refusal_lines}; lines with a token: {token_logged}",
    ]
    return lines, dict(no_token=no_token, closed_after=closed_after, refused=len(refused),
                       served=len(served), ok_during=all(ok_during) and len(ok_during) > 0,
                       ok_after=ok_after, refusal_lines=refusal_lines, token_logged=token_logged)


ATTACKS = [
    ("memory: 8 connections x 63 MiB of a 64 MiB frame", attack_memory),
    ("descriptors: 1,100 idle connections, limit 1,024 the host may raise",
     lambda procs: attack_descriptors(procs, raisable=True)),
    ("descriptors: 1,100 idle connections, limit 1,024 it may not raise, cap above it",
     lambda procs: attack_descriptors(procs, raisable=False)),
    ("work per input: a VM with 100,000 vNICs", attack_vnics),
    ("configuration JSON", attack_config_json),
    ("forged log lines", attack_log_forging),
    ("admin token: 200 silent clients, a call without it, 2,000 wrong ones", attack_tokens),
]


def main():
    for title, attack in ATTACKS:
        with tempfile.TemporaryDirectory(prefix="kyv-hostile-") as tmp:
            procs = Processes(tmp)
            try:
                lines, _ = attack(procs)
            finally:
                procs.stop_all()
        print(f"== {title}")
        for line in lines:
            print(f"   {line}")


if __name__ == "__main__":
    main()
