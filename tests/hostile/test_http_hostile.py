"""Hostile clients of hearthd's HTTP API, against a real host that runs the vCenter manager
simulator's demo cloud (discovered, so that the connector and the admin port are live).

Each family of attack is sent by hand over raw sockets, checked for the answer the API owes it
(the right 4xx, or the connection dropped), and followed by a check that the host still serves:
`corvel-cli status` on the admin port, the API itself, and resident memory near where it was.

The host runs with a short header time-out and a small connection cap so that the attacks stay
quick; the other limits are the defaults (16 KiB of header, 1 MiB of body, 1 MiB queued per
event stream).
"""
import json
import os
import re
import socket
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from hostile import (MIB, closed_by_peer, connect, frame, open_fds,  # noqa: E402
                     raise_own_descriptor_limit, rss_mib, status_ok, wait_until)
from harness import (ADMIN_TOKEN, BUILD, REPO, Processes, cli, hello_frame,  # noqa: E402
                     reserve_port)

if os.path.join(BUILD, "python") not in sys.path:
    sys.path.append(os.path.join(BUILD, "python"))
from proto import corvel_service_pb2  # noqa: E402

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as _f:
    INV = json.load(_f)

HEADER_TIMEOUT = 2      # --http_header_timeout, seconds
MAX_CONNECTIONS = 100   # --http_max_connections
MAX_HEADER = 16 << 10   # the default --http_max_header_bytes
MAX_BODY = 1 << 20      # the default --http_max_body_bytes
# What an attack may leave resident in the host once it is over.
RSS_SLACK_MIB = 64


# ---------------------------------------------------------------------------------------------
# The host under attack


class Lab:
    """vcmgr-sim with the demo inventory and a hearthd that discovered it as cloud `lab`."""

    def __init__(self, tmp):
        self.procs = Processes(tmp)
        try:
            self._start()
        except BaseException:
            self.procs.stop_all()
            raise

    def _start(self):
        notif = reserve_port()
        sim = self.procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
        self.host = self.procs.hearthd(
            sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
            f"--http_header_timeout={HEADER_TIMEOUT}",
            f"--http_max_connections={MAX_CONNECTIONS}")
        self.port = int(self.host.wait_for(r"hearthd http_port=(\d+)").group(1))
        self.admin_port = self.host.admin_port
        self.host.wait_for(r"Tcp Connection Success Callback")
        vc = INV["vcenter"]
        cli(self.admin_port, "cloud", "add", "lab", "--uuid=cloud-lab", f"--url={vc['url']}",
            f"--user={vc['username']}", f"--password={vc['password']}",
            f"--datacenter={INV['datacenter']['name']}", "--wait", check=False)
        wait_until("the demo cloud's discovery", lambda: self.progress().get("complete"),
                   timeout=60)
        self.base_rss = rss_mib(self.host)

    def progress(self):
        answer = exchange(self.port, request("GET", "/api/v1/clouds/lab/progress"))
        return json.loads(answer.body) if answer and answer.status == 200 else {}

    def get(self, target):
        return exchange(self.port, request("GET", target))

    def assert_still_serves(self):
        """The host lives, answers the admin port and the API, and gave back what it took."""
        assert self.host.p.poll() is None, "hearthd exited:\n" + "".join(self.host.err[-20:])
        ok, took = status_ok(self.host)
        assert ok, f"corvel-cli status failed ({took:.1f} s)"
        # Right after an attack the host may still be closing its connections.
        answer = wait_until("the API to answer", lambda: self.get("/api/v1/status"), timeout=15)
        assert answer.status == 200, answer
        vms = self.get("/api/v1/vms?cloud=lab")
        assert vms.status == 200 and len(json.loads(vms.body)["items"]) == len(INV["vms"]), vms
        rss = rss_mib(self.host)
        assert rss - self.base_rss <= RSS_SLACK_MIB, (self.base_rss, rss)

    def metric(self, line_pattern):
        """The value of the first /metrics line matching `line_pattern` (0 when none)."""
        text = self.get("/metrics").body.decode()
        m = re.search(r"^" + line_pattern + r" (\S+)$", text, re.M)
        return float(m.group(1)) if m else 0.0

    def stop(self):
        self.procs.stop_all()


@pytest.fixture(scope="module")
def shared_lab(tmp_path_factory):
    lab = Lab(tmp_path_factory.mktemp("http-hostile"))
    yield lab
    lab.stop()


@pytest.fixture
def lab(shared_lab):
    """The module's host, checked to still serve after each test."""
    yield shared_lab
    shared_lab.assert_still_serves()


@pytest.fixture
def own_lab(tmp_path):
    """A host of the test's own, for attacks that may bring it down."""
    lab = Lab(tmp_path)
    yield lab
    lab.stop()


# ---------------------------------------------------------------------------------------------
# HTTP by hand


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:300]!r}>"

    def problem(self):
        """The problem document of an error answer, checked to be one (and to be UTF-8 JSON)."""
        assert self.headers.get("content-type") == "application/problem+json", self
        return json.loads(self.body.decode("utf-8"))


def request(method, target, headers=(), body=b"", token=ADMIN_TOKEN, length=None):
    """The bytes of one request. `target` and header values are str (Latin-1: raw bytes pass
    as they are) or bytes; `length` overrides the Content-Length of `body`."""
    def b(x):
        return x if isinstance(x, bytes) else x.encode("latin-1")
    lines = [b(method) + b" " + b(target) + b" HTTP/1.1", b"Host: 127.0.0.1"]
    if token:
        lines.append(b"Authorization: Bearer " + token.encode())
    if body or length is not None:
        lines.append(b"Content-Length: " + str(len(body) if length is None else length).encode())
    lines += [b(k) + b": " + b(v) for k, v in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def read_answer(sock, timeout=10.0):
    """The next answer on `sock`, or None when the host closed it without one."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        want = int(headers.get("content-length", 0))
        while len(body) < want:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return Answer(status, headers, body)
    except (ConnectionResetError, socket.timeout):
        return None


def exchange(port, data, timeout=10.0):
    """Sends `data` on a new connection and reads the answer (None: dropped without one). The
    host may answer and stop reading before all of `data` is sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_answer(sock, timeout)


def closes_after_answer(port, data):
    """The answer to `data`, and whether the host then closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = read_answer(sock)
        try:
            sock.settimeout(10)
            while sock.recv(65536):
                pass  # what is left of an answer, or nothing
            closed = True
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        return answer, closed


def json_post(target, body, method="POST", media="application/json"):
    return request(method, target, [("Content-Type", media)], body)


# ---------------------------------------------------------------------------------------------
# Oversized requests


OVERSIZED = [
    pytest.param(request("GET", "/api/v1/clouds", [("X-Pad", "p" * (MAX_HEADER + 1000))]), 431,
                 id="one-field-over-the-header-limit"),
    pytest.param(request("GET", "/api/v1/vms?filter=name~" + "a" * (MAX_HEADER + 1000)), 431,
                 id="request-line-over-the-header-limit"),
    pytest.param(request("GET", "/api/v1/clouds", [(f"X-{i}", "v") for i in range(50000)]), 431,
                 id="fifty-thousand-small-fields"),
    pytest.param(request("GET", "/api/v1/clouds", [("X-A", "a" * 10000), ("X-B", "b" * 10000)]),
                 431, id="two-10KiB-fields"),
    pytest.param(request("GET", "/api/v1/clouds", [(f"X-{i}", "a" * 1500) for i in range(20)]),
                 431, id="twenty-1.5KiB-fields"),
    pytest.param(json_post("/api/v1/clouds", b" " * (2 * MAX_BODY)), 413, id="2MiB-body"),
    pytest.param(request("POST", "/api/v1/clouds", [("Content-Type", "application/json")],
                         b"{}", length=10 ** 12), 413, id="content-length-announcing-a-terabyte"),
    pytest.param(request("POST", "/api/v1/clouds", [("Content-Type", "application/json"),
                                                   ("Transfer-Encoding", "chunked")]) +
                 b"".join(b"10000\r\n" + b" " * 65536 + b"\r\n" for _ in range(24)) +
                 b"0\r\n\r\n", 413, id="1.5MiB-chunked-body"),
    pytest.param(request("POST", "/api/v1/clouds", [("Content-Type", "application/json"),
                                                   ("Expect", "100-continue")],
                         length=MAX_BODY + 1), 413, id="expect-continue-over-the-limit"),
]


@pytest.mark.parametrize("data, status", OVERSIZED)
def test_oversized_headers_and_bodies_are_refused_and_the_connection_closed(lab, data, status):
    before = lab.metric(r'kyv_http_requests_rejected_total\{reason="%s"\}' % (
        "header_too_large" if status == 431 else "body_too_large"))
    start = time.monotonic()
    answer, closed = closes_after_answer(lab.port, data)
    print(f"answered {answer and answer.status} in {time.monotonic() - start:.2f} s")
    assert answer is not None and answer.status == status, answer
    assert answer.problem()["status"] == status
    assert closed, "the host kept the connection open after refusing the request"
    after = lab.metric(r'kyv_http_requests_rejected_total\{reason="%s"\}' % (
        "header_too_large" if status == 431 else "body_too_large"))
    assert after == before + 1


# ---------------------------------------------------------------------------------------------
# Slow and idle clients


def test_a_client_sending_one_byte_a_second_is_cut_at_the_header_timeout(lab):
    data = request("GET", "/api/v1/clouds")
    sent = 0
    with connect(lab.port) as sock:
        start = time.monotonic()
        while sent < len(data) and not closed_by_peer(sock):
            try:
                sock.sendall(data[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += 1
            if sent == 2:
                # Others are served meanwhile.
                assert lab.get("/api/v1/status").status == 200
            time.sleep(1)
        took = time.monotonic() - start
    print(f"cut after {sent} of {len(data)} bytes, {took:.1f} s")
    assert sent < len(data), "the slow request was let through"
    assert HEADER_TIMEOUT - 0.5 <= took <= HEADER_TIMEOUT + 3, took
    assert lab.metric(r'kyv_http_connections_closed_total\{reason="timeout"\}') >= 1


def test_a_thousand_idle_connections_hold_no_more_than_the_cap(lab):
    n = 1000
    if not raise_own_descriptor_limit(n + 200):
        pytest.skip(f"this process cannot open {n} connections")
    fds_before = open_fds(lab.host)
    refused_before = lab.metric(r'kyv_http_connections_closed_total\{reason="connection_limit"\}')
    conns = []
    try:
        for _ in range(n):
            conns.append(connect(lab.port))
        # The host takes in MAX_CONNECTIONS and closes the others as they are accepted.
        def kept():
            alive = sum(1 for s in conns if not closed_by_peer(s))
            return (alive,) if alive <= MAX_CONNECTIONS else None
        alive, = wait_until("the host to refuse those past the cap", kept, timeout=30)
        fds = open_fds(lab.host)
        ok, took = status_ok(lab.host)
        print(f"{alive} of {n} idle connections kept; host descriptors {fds_before} -> {fds}; "
              f"corvel-cli status {'answered' if ok else 'FAILED'} in {took:.2f} s")
        assert alive == MAX_CONNECTIONS
        assert fds <= fds_before + MAX_CONNECTIONS + 8, (fds_before, fds)
        assert ok, "the admin port stopped answering"
        assert rss_mib(lab.host) - lab.base_rss <= RSS_SLACK_MIB
        # The API is full: a new client is closed without an answer.
        assert lab.get("/api/v1/status") is None
    finally:
        for s in conns:
            s.close()
    refused = lab.metric(r'kyv_http_connections_closed_total\{reason="connection_limit"\}')
    assert refused - refused_before >= n - MAX_CONNECTIONS


# ---------------------------------------------------------------------------------------------
# Bodies the JSON reader must refuse


MALFORMED = [
    b'{"name": ',
    b'{"name": "a",}',
    b'{"name": "a"} trailing',
    b'{"name": NaN}',
    b"{'name': 'a'}",
    b'[{"name": "a"}]',
    b'"a"',
    b"\x00\x01\x02",
]


def test_malformed_json_bodies_are_400_and_change_nothing(lab):
    tag = lab.get("/api/v1/clouds/lab").headers["etag"]
    targets = [("POST", "/api/v1/clouds", "application/json"),
               ("PATCH", "/api/v1/clouds/lab", "application/merge-patch+json"),
               ("POST", "/api/v1/clouds/lab/ses", "application/json")]
    wrong = []
    for body in MALFORMED:
        for method, target, media in targets:
            answer = exchange(lab.port, json_post(target, body, method, media))
            if answer is None or answer.status != 400 or answer.problem()["status"] != 400:
                wrong.append((method, target, body, answer))
    assert not wrong, wrong
    assert lab.get("/api/v1/clouds/lab").headers["etag"] == tag
    clouds = json.loads(lab.get("/api/v1/clouds").body)["items"]
    assert [c["uuid"] for c in clouds] == ["cloud-lab"]


NESTED_ROUTES = [
    ("POST", "/api/v1/clouds", "application/json"),
    ("PATCH", "/api/v1/clouds/lab", "application/merge-patch+json"),
    ("POST", "/api/v1/clouds/lab/ses", "application/json"),
    ("POST", "/api/v1/clouds/lab/ses/x/power", "application/json"),
]
NESTED_BODIES = [
    b'{"a":' * 70 + b"1" + b"}" * 70,
    b'{"name":"x","vcenter_configuration":' + b'{"a":' * 50000,
    b"[" * 500000,
]


def test_deeply_nested_json_is_refused_without_a_crash(own_lab):
    # A host of its own: a reader that recurses or throws takes the process down.
    for method, target, media in NESTED_ROUTES:
        for body in NESTED_BODIES:
            answer = exchange(own_lab.port, json_post(target, body, method, media))
            assert own_lab.host.p.poll() is None, (
                f"hearthd exited on {method} {target} {body[:20]!r}...:\n" +
                "".join(own_lab.host.err[-5:]))
            assert answer is not None and answer.status == 400, (method, target, answer)
            assert answer.problem()["status"] == 400
    own_lab.assert_still_serves()


# ---------------------------------------------------------------------------------------------
# Routes and methods


ROUTING = [
    ("GET", "/api/v1/nope", 404, None),
    ("GET", "/nope", 404, None),
    ("GET", "/api/v2/clouds", 404, None),
    ("GET", "/api/v1/clouds/lab/nope", 404, None),
    ("GET", "/api/v1/clouds/no-such-cloud", 404, None),
    ("GET", "/api/v1/../../../etc/passwd", 404, None),
    ("GET", "/api/v1/clouds/%zz", 400, None),
    ("GET", "/api/v1/clouds/a%2Fb", 400, None),
    ("DELETE", "/api/v1/clouds", 405, {"GET", "HEAD", "POST"}),
    ("PUT", "/api/v1/clouds/lab", 405, {"DELETE", "GET", "HEAD", "PATCH"}),
    ("FOO", "/api/v1/clouds", 405, {"GET", "HEAD", "POST"}),
    ("POST", "/api/v1/events", 405, {"GET", "HEAD"}),
    ("DELETE", "/api/v1/vms", 405, {"GET", "HEAD"}),
    ("GET", "/api/v1/clouds/lab/rediscover", 405, {"POST"}),
]


def test_unknown_routes_are_404_and_unknown_methods_405_with_allow(lab):
    wrong = []
    for method, target, status, allow in ROUTING:
        answer = exchange(lab.port, request(method, target))
        got_allow = answer and {m.strip() for m in answer.headers.get("allow", "").split(",")
                                if m.strip()}
        if (answer is None or answer.status != status or answer.problem()["status"] != status
                or (allow is not None and got_allow != allow)):
            wrong.append((method, target, answer))
    assert not wrong, wrong
    # Methods that are not HTTP tokens are malformed requests: 400, then the connection closes.
    answer, closed = closes_after_answer(lab.port, request("G\x01T", "/api/v1/clouds"))
    assert answer is not None and answer.status == 400 and closed, answer


# ---------------------------------------------------------------------------------------------
# Text that is not UTF-8


BAD_UTF8 = [
    pytest.param(json_post("/api/v1/clouds", b'{"name":"\xff\xfe"}'), 400, id="body-ff-fe"),
    pytest.param(json_post("/api/v1/clouds", b'{"name":"\xc0\xaf"}'), 400, id="body-overlong"),
    pytest.param(json_post("/api/v1/clouds", b'{"name":"\xed\xa0\x80"}'), 400,
                 id="body-surrogate"),
    pytest.param(json_post("/api/v1/clouds", b'{"name":"a\\ud800"}'), 400,
                 id="body-escaped-lone-surrogate"),
    pytest.param(json_post("/api/v1/clouds", b'{"n\xffme":"a"}'), 400, id="body-key"),
    pytest.param(request("GET", "/api/v1/vms?cloud=%FF%FE"), 400, id="query-cloud"),
    pytest.param(request("GET", "/api/v1/vms?%FF=1"), 400, id="query-parameter-name"),
    pytest.param(request("GET", "/api/v1/vms?page_token=%FF"), 400, id="query-page-token"),
    pytest.param(request("GET", "/api/v1/events?filter=obj_name~%FF"), 400,
                 id="query-event-filter-value"),
    pytest.param(request("GET", "/api/v1/vms?filter=name~%FF"), 400, id="query-filter-value"),
    pytest.param(request("GET", "/api/v1/vms?filter=name~\xff"), 400, id="query-raw-byte"),
    pytest.param(request("GET", "/api/v1/vms?filter=na%FFme=1"), 400, id="query-filter-field"),
]


@pytest.mark.parametrize("data, status", BAD_UTF8)
def test_text_that_is_not_utf8_is_refused_with_a_utf8_problem(lab, data, status):
    answer = exchange(lab.port, data)
    assert answer is not None and answer.status == status, answer
    assert answer.problem()["status"] == status  # UTF-8 JSON, or it raises


# ---------------------------------------------------------------------------------------------
# Query strings with thousands of parameters


def many(term, n=1500):
    return "&".join(term(i) for i in range(n))


QUERIES = [
    ("/api/v1/vms?" + many(lambda i: f"p{i}=1"), 400, "unknown query parameter"),
    ("/api/v1/vms?" + many(lambda i: "limit=1"), 400, "given twice"),
    ("/api/v1/vms?" + many(lambda i: "cloud=x"), 400, "given twice"),
    ("/api/v1/vms?" + many(lambda i: "&"), 200, None),
    ("/api/v1/vms?filter=" + ",".join(f"name~{i}" for i in range(1200)), 200, None),
    ("/api/v1/events?follow=1&" + many(lambda i: f"p{i}"), 400, "unknown query parameter"),
    ("/api/v1/clouds/lab/progress?watch=1&" + many(lambda i: "watch=1"), 400, "given twice"),
    ("/api/v1/vms?" + many(lambda i: f"p{i}=1", 5000), 431, None),
]


def test_thousands_of_query_parameters_are_refused_cheaply(lab):
    wrong = []
    for target, status, detail in QUERIES:
        start = time.monotonic()
        answer = exchange(lab.port, request("GET", target))
        print(f"{len(target)} bytes of target: {answer and answer.status} in "
              f"{1000 * (time.monotonic() - start):.0f} ms")
        if answer is None or answer.status != status or (
                detail and detail not in answer.problem()["detail"]):
            wrong.append((target[:60], answer))
    assert not wrong, wrong


# ---------------------------------------------------------------------------------------------
# A follower of the events that never reads


def raise_events(lab, n, done):
    """Has the host raise `n` events (VM_ADDED of one of the demo's VMs) through the admin
    port's CorvelService; keeps the connection, its answers read and dropped, until `done()`."""
    service = corvel_service_pb2.DESCRIPTOR.services_by_name["CorvelService"]
    method = service.methods_by_name["VIGenEvent"]
    payload = corvel_service_pb2.VITestEventGen(
        event_id=8, obj_uuid=INV["vms"][0]["managed_object_id"] + "-cloud-lab").SerializeToString()

    def drain(sock):
        try:
            while sock.recv(MIB):
                pass
        except OSError:
            pass
    with connect(lab.admin_port) as sock:
        threading.Thread(target=drain, args=(sock,), daemon=True).start()
        sock.sendall(hello_frame())
        for first in range(0, n, 1000):
            sock.sendall(b"".join(frame(service.full_name, method.index, payload, kind=1,
                                        call_id=first + i + 2) for i in range(1000)))
        wait_until("the events to be raised", done, timeout=60)
        sock.shutdown(socket.SHUT_RDWR)


def newest_event_number(lab):
    items = json.loads(lab.get("/api/v1/events?max=1").body)["items"]
    return int(items[-1]["id"].split(".")[1]) if items else 0


def test_an_event_follower_that_never_reads_is_cut_off(lab):
    n = 30000
    sse = socket.socket()
    # A small receive window, so that the host's side fills up soon.
    sse.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sse.connect(("127.0.0.1", lab.port))
    with sse:
        sse.sendall(request("GET", "/api/v1/events?follow=1&max=1"))
        sse.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sse.recv(1)
            assert chunk, "the stream did not open"
            head += chunk
        assert head.startswith(b"HTTP/1.1 200") and b"text/event-stream" in head, head
        first = newest_event_number(lab)
        raise_events(lab, n, lambda: newest_event_number(lab) >= first + n)
        one = len(json.dumps(json.loads(lab.get("/api/v1/events?max=1").body)["items"][-1]))
        peak = rss_mib(lab.host)
        # The host gave up on the follower: what it had sent, then the end of the stream.
        got, deadline = 0, time.monotonic() + 30
        while time.monotonic() < deadline:
            chunk = sse.recv(MIB)
            if not chunk:
                break
            got += len(chunk)
        else:
            pytest.fail(f"the stream is still open after {got} bytes")
    print(f"{n} events of about {one} bytes raised; the follower got {got / MIB:.1f} MiB "
          f"before the end; resident memory {lab.base_rss} -> {peak} MiB")
    assert got < n * one / 2, "the follower was sent (nearly) everything"
    assert peak - lab.base_rss <= RSS_SLACK_MIB
    # A follower that reads is served.
    answer = exchange(lab.port, request("GET", "/api/v1/events?max=1"))
    assert answer.status == 200
