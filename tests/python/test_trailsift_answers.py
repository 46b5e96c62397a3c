"""How the index's answers are counted, and what a failed bulk request leaves behind."""

import json
import socket

import pytest

from tslogs import app_msg, write_log


@pytest.fixture
def three_records(tmp_path):
    path = tmp_path / "three.log"
    offsets, size = write_log(path, [app_msg(log_id=i) for i in range(3)])
    return path, offsets, size


@pytest.mark.parametrize("plan, total, exception", [
    ({}, 3, False),
    ({"errors": True}, 0, False),                         # nothing counts, not even successes
    ({"item_status": {"1": 409}}, 2, False),              # skipped, not an error
    ({"item_status": {"1": 404}}, 1, True),               # stops counting the batch
    ({"item_status": {"0": 302, "2": 200}}, 3, False),    # any other status counts
    ({"item_status": {"1": 400}}, 2, False),              # refused for good: not counted
], ids=["accepted", "errors true", "409", "404", "other statuses", "refused"])
def test_answer_accounting(trailsift, sink, three_records, capfd, plan, total, exception):
    path, _, size = three_records
    sink.plan(plan)
    worker = trailsift.IndexWorker(str(path), 0, "idx", "app_log", 100)
    ret = worker.run()
    assert (ret.total, ret.exception, ret.read_pos) == (total, exception, size)
    refused = "1 of 3 items refused with 400" in capfd.readouterr().err
    assert refused == ("1" in plan.get("item_status", {}) and plan["item_status"]["1"] == 400)
    # Counts accumulate over the runs of one worker; a refused item is not sent again.
    assert worker.run().total == total + 3
    assert sink.stats()["requests"] == 2


@pytest.mark.parametrize("plan, reason", [
    ({"http_status": 500}, "answered HTTP 500"),
    ({"http_status": 302}, "answered HTTP 302"),
    ({"close": True}, "failed: "),
    ({"raw": "<html>busy</html>"}, "answer is not JSON"),
    # An answer that says the batch went in while items failed in a way that may pass later.
    ({"item_status": {"7": 503}}, "1 of 500 items answered 503"),
    ({"errors": True, "item_status": {"0": 429, "9": 502}}, "2 of 500 items answered 429"),
    # A success that does not account for the documents.
    ({"raw": '{"errors": false}'}, 'answer holds no "items" list'),
    ({"raw": '{"errors": false, "items": []}'}, "the answer holds 0 items for 500 documents"),
], ids=["500", "302", "connection closed", "unparsable", "item 503", "items 429 and 502",
        "no items", "too few items"])
def test_failed_bulk_request_is_sent_again_by_the_next_run(trailsift, sink, tmp_path, capfd,
                                                           plan, reason):
    path = tmp_path / "1500.log"
    offsets, size = write_log(path, [app_msg(log_id=i, report_timestamp=i << 32)
                                     for i in range(1500)])
    # The first batch goes through, the second fails. The HTTP library sends a request again,
    # once, when a reused connection closes under it: a dropped connection is planned twice.
    sink.plan({}, plan, plan)
    worker = trailsift.IndexWorker(str(path), 0, "idx", "app_log", 100000)
    ret = worker.run()
    assert (ret.total, ret.read_pos) == (1000, offsets[1000])
    assert (ret.min_ts, ret.max_ts) == (0, 999 << 32)
    err = capfd.readouterr().err
    assert err.startswith("Bulk request to 127.0.0.1:%d/_bulk" % sink.port) and reason in err
    # The index keeps what it took of a batch whose items failed; ids make the resend harmless.
    assert sink.stats()["documents"] == (1500 if "item_status" in plan else 1000)

    # The failed batch did not use up the limit: the next run goes on from where it began.
    sink.reset()
    ret = trailsift.IndexWorker(str(path), ret.read_pos, "idx", "app_log", 100000).run()
    assert [d["log_id"] for d in sink.docs()] == list(range(1000, 1500))
    assert (ret.total, ret.read_pos) == (500, size)


def test_bulk_endpoint_down(isolated, tmp_path):
    path = tmp_path / "down.log"
    offsets, _ = write_log(path, [app_msg(log_id=i, report_timestamp=9 << 32) for i in range(3)])
    code = (
        "import json, trailsift\n"
        "w = trailsift.IndexWorker(%r, %d, 'idx', 'app_log', 100)\n"
        "for _ in range(2):\n"
        "    r = w.run()\n"
        "    print(json.dumps([r.total, r.read_pos, r.exception, r.min_ts, r.max_ts]))\n"
        % (str(path), offsets[1]))
    # A port bound for the whole run and never listening: no other process is handed it.
    with socket.socket() as down:
        down.bind(("127.0.0.1", 0))
        port = down.getsockname()[1]
        proc = isolated(code, port)
    assert proc.returncode == 0, proc.stderr
    # Nothing counted, the result stays where the failed batch began, every run alike.
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [[0, offsets[1], False,
                                                                        0, 0]] * 2
    assert proc.stderr.count("Bulk request to 127.0.0.1:%d/_bulk failed: " % port) == 2


def test_a_dripping_endpoint_is_given_up_on_and_the_batch_sent_again(isolated, sink, tmp_path):
    path = tmp_path / "drip.log"
    offsets, size = write_log(path, [app_msg(log_id=i) for i in range(3)])
    sink.plan({"drip_s": 6})
    code = (
        "import json, trailsift\n"
        "for _ in range(2):\n"
        "    r = trailsift.IndexWorker(%r, 0, 'idx', 'app_log', 100).run()\n"
        "    print(json.dumps([r.total, r.read_pos]))\n" % str(path))
    proc = isolated(code, sink.port, env_overrides={"KYV_TRAILSIFT_POST_TIMEOUT_S": "1"})
    assert proc.returncode == 0, proc.stderr
    # The first post is cut at its time-out with the batch undone; the next run sends it.
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [[0, 0], [3, size]]
    assert "Bulk request to 127.0.0.1:%d/_bulk failed: Timeout was reached" % sink.port \
        in proc.stderr
    assert [d["log_id"] for d in sink.docs()] == [0, 1, 2]


def test_a_length_prefix_past_the_end_of_the_file_is_a_short_read(trailsift, sink, tmp_path):
    path = tmp_path / "damaged.log"
    offsets, size = write_log(path, [app_msg(log_id=i) for i in range(2)])
    with open(path, "ab") as f:
        f.write(b"\xff\xff\xff\xff" + b"tail")
    for _ in range(2):
        # Never skipped past the end of the file (the position once wrapped to 3).
        ret = trailsift.IndexWorker(str(path), 0, "idx", "app_log", 100).run()
        assert (ret.total, ret.read_pos) == (2, size)


def test_a_record_ending_past_4_gib_stops_the_run_at_its_start(trailsift, sink, tmp_path,
                                                                capfd):
    path = tmp_path / "huge.log"
    start = (1 << 32) - 6
    one = tmp_path / "one.log"
    write_log(one, [app_msg(log_id=7)])
    with open(path, "wb") as f:  # sparse: nothing is written before `start`
        f.seek(start)
        f.write(one.read_bytes())
    ret = trailsift.IndexWorker(str(path), start, "idx", "app_log", 100).run()
    assert (ret.total, ret.read_pos) == (0, start)
    assert "ends past offset 4294967295; indexing stops before it" in capfd.readouterr().err
