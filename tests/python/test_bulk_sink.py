"""The bulk sink checks what it receives, so that the indexer tests can rely on its verdicts."""

import hashlib
import http.client
import json
import subprocess
import urllib.request

import pytest

from ts_paths import BUILD_DIR, PYTHON, SINK_SCRIPT

FAST_SINK = BUILD_DIR / "bin" / "bulk-sink-fast"

GOOD = b'{"index": {"_index":"i", "_type": "t", "_id": "1"}}\n{"a":1}\n'


def post(port, body):
    req = urllib.request.Request("http://127.0.0.1:%d/_bulk" % port, data=body, method="POST")
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read())


@pytest.mark.parametrize("body, statuses", [
    (GOOD + GOOD, [201, 201]),
    (GOOD + b'{"index": {"_id": "2"}}\n{"a":"\xff"}\n', [201, 400]),       # not UTF-8
    (GOOD + b'{"index": {"_id": "2"}}\n{"a":NaN}\n', [201, 400]),          # not JSON
    (b'{"index": {"_id": "2"}}\n[1]\n', [400]),                            # not an object
    (b'{"delete": {"_id": "2"}}\n{}\n', [400]),                            # not an index action
    (b'{"index": {"_id": "2"}}\n', [400]),                                 # no document
    (GOOD[:-1], [400]),                                                    # no final line feed
])
def test_sink_checks_every_line(sink, body, statuses):
    answer = post(sink.port, body)
    assert [item["index"]["status"] for item in answer["items"]] == statuses
    assert answer["errors"] == (400 in statuses)
    assert sink.stats()["documents"] == len(statuses)


@pytest.fixture
def bench_sink():
    """Starts a benchmark endpoint (a command line whose first output line is its port)."""
    procs = []

    def start(command):
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        return int(proc.stdout.readline())

    yield start
    for proc in procs:
        proc.terminate()
        proc.wait(timeout=10)


def stats(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/_sink/stats" % port, timeout=30) as answer:
        return json.loads(answer.read())


def test_digest_covers_every_body_in_order(bench_sink):
    port = bench_sink([PYTHON, str(SINK_SCRIPT), "--port", "0", "--discard", "--no-check",
                       "--digest"])
    bodies = [GOOD, GOOD + GOOD]
    for body in bodies:
        assert len(post(port, body)["items"]) == body.count(b"\n") // 2
    assert stats(port)["sha256"] == hashlib.sha256(b"".join(bodies)).hexdigest()


@pytest.mark.skipif(not FAST_SINK.exists(), reason="bulk-sink-fast is not built")
def test_fast_sink_answers_an_item_per_document(bench_sink):
    port = bench_sink([str(FAST_SINK), "--port", "0"])
    # Large bodies come with "Expect: 100-continue" from the indexer's HTTP client.
    body = GOOD * 5000
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for expect in ({}, {"Expect": "100-continue"}):
        conn.request("POST", "/_bulk", body=body, headers=expect)
        answer = json.loads(conn.getresponse().read())
        assert answer["errors"] is False
        assert [i["index"]["status"] for i in answer["items"]] == [201] * 5000
    assert stats(port) == {"requests": 2, "documents": 10000, "bytes": 2 * len(body)}
