"""Hostile local clients against the real vcmgr from $KYV_BUILD_DIR/bin: length prefixes without
bodies, frames that stop one byte short, a flood of connections, requests whose answers are never
read, and thousands of distinct vCenter addresses that refuse. Each attack runs on loopback,
is bounded in time, prints what it did and what came of it, and checks that vcmgr's resident
memory stays bounded and that it still answers a request afterwards.

vcmgr runs with its defaults: 16 MiB frames, 128 connections, 256 calls and 8 MiB of unsent
answers per connection, 256 MiB buffered in all.
"""
import os
import socket
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from hostile import MIB, closed_by_peer, connect, frame, rss_mib, wait_until  # noqa: E402
from harness import BUILD, Processes, RefusingPort, binary, reserve_port  # noqa: E402

if os.path.join(BUILD, "python") not in sys.path:
    sys.path.append(os.path.join(BUILD, "python"))
from proto import vcenter_mgr_pb2  # noqa: E402

SERVICE = "vCenterMgrService"
GET_INTERESTED_VMS = 28  # answered from vcmgr's own memory: no vCenter needed
ADD_PERF_MONITOR_VMS = 23
VERIFY_LOGIN = 15
MAX_FRAME = 16 * MIB
REQUEST, RESPONSE = 1, 2

pytestmark = pytest.mark.skipif(not os.path.exists(binary("vcmgr")),
                                reason="vcmgr is not built (make vcmgr)")


@pytest.fixture
def vcmgr(tmp_path):
    procs = Processes(tmp_path)
    mgr = procs.start([binary("vcmgr"), "--port=0", f"--notify_port={reserve_port()}"],
                      cwd=str(tmp_path))
    mgr.port = int(mgr.wait_for(r"vcmgr ready port=(\d+)").group(1))
    yield mgr
    procs.stop_all()


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            raise ConnectionError("closed by vcmgr")
        buf += got
    return bytes(buf)


def read_frame(sock):
    """One frame: (call id, kind, has an error status)."""
    body = recv_exact(sock, int.from_bytes(recv_exact(sock, 4), "big"))
    fields, i = {}, 0
    while i < len(body):
        key, i = _varint_at(body, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            fields[num], i = _varint_at(body, i)
        elif wt == 2:
            n, i = _varint_at(body, i)
            fields[num], i = body[i:i + n], i + n
        else:
            raise ValueError(f"wire type {wt} in a frame")
    return fields.get(1, 0), fields.get(2, 0), 6 in fields


def _varint_at(b, i):
    n = shift = 0
    while True:
        n |= (b[i] & 0x7F) << shift
        i += 1
        if not b[i - 1] & 0x80:
            return n, i
        shift += 7


def serves(mgr):
    """vcmgr answers a request on a new connection."""
    try:
        with connect(mgr.port) as s:
            s.sendall(frame(SERVICE, GET_INTERESTED_VMS, b"", kind=REQUEST, call_id=77))
            call_id, kind, failed = read_frame(s)
            return call_id == 77 and kind == RESPONSE and not failed
    except OSError:
        return False


def report(*lines):
    print("\n".join(lines))


def test_length_prefixes_and_part_frames_hold_what_arrived(vcmgr):
    base = rss_mib(vcmgr)
    prefixes = [connect(vcmgr.port) for _ in range(40)]
    for s in prefixes:
        s.sendall(MAX_FRAME.to_bytes(4, "big"))
    time.sleep(0.5)  # let vcmgr read the prefixes (nothing to wait for: it must not act)
    after_prefixes = rss_mib(vcmgr)
    for s in prefixes:
        s.close()

    filled = []
    for _ in range(4):
        s = connect(vcmgr.port)
        s.sendall(MAX_FRAME.to_bytes(4, "big") + b"f" * (MAX_FRAME - 1))
        filled.append(s)
    wait_until("the part frames read", lambda: rss_mib(vcmgr) > base + 32)
    after_filled = max(rss_mib(vcmgr) for _ in range(10) if time.sleep(0.1) is None)
    ok_during = serves(vcmgr)

    over = connect(vcmgr.port)
    over.sendall((MAX_FRAME + 1).to_bytes(4, "big"))
    over_closed = wait_until("the oversized frame's connection closed", lambda: closed_by_peer(over), timeout=10)
    refusal = vcmgr.wait_for(r"connection from 127\.0\.0\.1:\d+ closed: frame over the size limit", timeout=10)
    for s in filled + [over]:
        s.close()
    ok_after = serves(vcmgr)
    report(f"40 connections announce a {MAX_FRAME // MIB} MiB frame and send nothing more: "
           f"resident memory {base} -> {after_prefixes} MiB",
           f"4 connections send all of a {MAX_FRAME // MIB} MiB frame but its last byte: {after_filled} MiB; "
           f"a request meanwhile: {'answered' if ok_during else 'FAILED'}",
           f"a frame of {MAX_FRAME // MIB} MiB + 1 byte: connection closed {over_closed}, logged: "
           f"{refusal.group(0)!r}; a request after: {'answered' if ok_after else 'FAILED'}")
    assert after_prefixes - base <= 16, (base, after_prefixes)
    # The four frames, and the garbage of their buffers' growth until the collector runs.
    assert after_filled - base <= 2 * 4 * 16 + 48, (base, after_filled)
    assert ok_during and ok_after and over_closed


def test_connections_over_the_limit_are_closed(vcmgr):
    conns = [connect(vcmgr.port) for _ in range(300)]
    wait_until("the connections over the limit closed",
               lambda: sum(closed_by_peer(s) for s in conns) >= 300 - 128, timeout=10)
    closed = sum(closed_by_peer(s) for s in conns)
    logged = vcmgr.count(r"connection from 127\.0\.0\.1:\d+ closed: \d+ connections are open")
    busy = serves(vcmgr)  # likely refused: every place is taken
    for s in conns:
        s.close()
    ok_after = wait_until("vcmgr serving again", lambda: serves(vcmgr), timeout=20)
    report(f"300 idle connections: {closed} closed at once by vcmgr ({logged} log lines, "
           f"the rest summed up); a request while they are open: {'answered' if busy else 'refused'}; "
           f"after they closed: {'answered' if ok_after else 'FAILED'}")
    assert closed == 300 - 128, closed
    assert logged >= 1
    assert ok_after


def test_answers_never_read_stop_the_reading(vcmgr):
    total = 200_000
    # Ten VMs in the performance monitor's list make each answer some 2 KB: 400 MB in all.
    vms = vcenter_mgr_pb2.VIPerformanceMonitorVM(cloud_uuid="cloud-hostile", interested_vms=[
        vcenter_mgr_pb2.InterestedVM(vm_mor=f"vm-{i}", vm_uuid=f"vm-{i}-" + "u" * 200) for i in range(10)])
    with connect(vcmgr.port) as s:
        s.sendall(frame(SERVICE, ADD_PERF_MONITOR_VMS, vms.SerializeToString()))
        s.sendall(frame(SERVICE, GET_INTERESTED_VMS, b"", kind=REQUEST, call_id=1))
        read_frame(s)  # the one-way call before it was served
    base = rss_mib(vcmgr)
    s = connect(vcmgr.port)
    request = b"".join(frame(SERVICE, GET_INTERESTED_VMS, b"", kind=REQUEST, call_id=i + 1)
                       for i in range(total))
    sent = {"bytes": 0, "error": None}

    def send():
        try:
            s.sendall(request)
            sent["bytes"] = len(request)
        except OSError as e:
            sent["error"] = e

    s.settimeout(None)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    sender.join(5)  # blocked by now: vcmgr stopped reading
    stalled = sender.is_alive()
    peak = rss_mib(vcmgr)
    ok_during = serves(vcmgr)

    got, seen = 0, set()
    s.settimeout(60)
    while got < total:
        call_id, kind, failed = read_frame(s)
        assert kind == RESPONSE and not failed and call_id not in seen
        seen.add(call_id)
        got += 1
    sender.join(30)
    s.close()
    report(f"{total:,} requests sent without reading an answer: the sender "
           f"{'was held back' if stalled else 'was NOT held back'}; resident memory {base} -> {peak} MiB; "
           f"a request on another connection: {'answered' if ok_during else 'FAILED'}",
           f"then the answers read: {got:,} of {total:,}, each once")
    assert stalled
    assert peak - base <= 48, (base, peak)
    assert ok_during and not sender.is_alive() and sent["error"] is None


def test_vcenters_that_refuse_leave_nothing_behind(vcmgr):
    refusing = RefusingPort()
    base = rss_mib(vcmgr)
    s = connect(vcmgr.port)
    s.settimeout(60)
    cases = [("20 KB addresses", 3000, 20_000), ("1.5 KB addresses of a port that refuses", 3000, 1_500)]
    lines, statuses = [], {}
    call = 0
    for name, n, size in cases:
        answered = 0
        for first in range(0, n, 100):  # in batches: the answers echo the addresses
            for i in range(first, min(n, first + 100)):
                call += 1
                url = f"http://127.0.0.1:{refusing.port}/sdk/{i}/" + "x" * size
                req = vcenter_mgr_pb2.VcenterLogin(vcenter_url=url, username="u", password="p")
                s.sendall(frame(SERVICE, VERIFY_LOGIN, req.SerializeToString(), kind=REQUEST,
                                call_id=call))
            for i in range(first, min(n, first + 100)):
                call_id, kind, failed = read_frame(s)
                answered += kind == RESPONSE and not failed
        lines.append(f"{n:,} VerifyLogin calls with distinct {name}: {answered:,} answered; "
                     f"resident memory {rss_mib(vcmgr)} MiB")
        statuses[name] = answered
    s.close()
    refusing.close()
    peak = rss_mib(vcmgr)
    ok_after = serves(vcmgr)
    report(f"resident memory before: {base} MiB", *lines,
           f"after: {peak} MiB; a request after: {'answered' if ok_after else 'FAILED'}")
    assert all(n == 3000 for n in statuses.values()), statuses
    assert peak - base <= 64, (base, peak)
    assert ok_after


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q", "-s", "-p", "no:cacheprovider"]))
