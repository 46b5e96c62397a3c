"""A corpus of varied log records and everything trailsift makes of it: the bulk request bodies,
the results of the runs and the lines written to standard output and standard error.

test_trailsift_reference.py compares a fresh capture with the one stored in
fixtures/trailsift_reference.json.gz, taken from an earlier build, so that a change in how the
indexer computes its output cannot change the output itself. The corpus is generated here from
fixed seeds; every value is drawn from a generator seeded by the record and the field, and the
fields set are named in fixed lists, so a field added to the schema later changes nothing here.

Regenerate the fixture (only when the output is meant to change) with a build of the indexer:

  KYV_BUILD_DIR=build /usr/bin/python3 tests/python/reference_corpus.py --write
"""

import gzip
import hashlib
import importlib.util
import json
import os
import random
import re
import struct
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
FIXTURE = HERE / "fixtures" / "trailsift_reference.json.gz"
PYTHON = "/usr/bin/python3"
SEED = "trailsift-reference-1"

# Strings that stress the escaping: quotes, backslashes, control characters, non-ASCII text,
# long text, and a marker that is replaced by bytes that are not UTF-8 after serialization.
BAD_MARKER = "BADUTF8!"
BAD_BYTES = b"\xff\xc0\xaf\xed\xa0\x80\xe2\x82"  # same length as the marker
assert len(BAD_MARKER.encode()) == len(BAD_BYTES)
TEXTS = ["", "a", "se-1", "web", 'quote"and\\backslash', "tab\tnl\nret\r", "\x00\x01\x1f\x7f",
         "\u00e9t\u00e9 \u20ac \U0001F600", "x" * 300, "/p?q=1&b=%20", "ctl\b\f/", BAD_MARKER,
         "mixed " + BAD_MARKER + " end", "\u2028\u2029"]
U32 = [0, 1, 7, 255, 65535, 2 ** 31, 2 ** 32 - 1]
U64 = [0, 1, 2 ** 32, 2 ** 53 + 1, 2 ** 63, 2 ** 64 - 1]
I32 = [-2 ** 31, -5, -1, 0, 17, 2 ** 31 - 1]
I64 = [-2 ** 63, -1, 0, 42, 2 ** 63 - 1]
DOUBLES = [0.0, -0.0, 0.1, 1.5, 3.0, 93.26, 87.46, 1e300, -2e-300, 5e-324, 123456789.125,
           float("nan"), float("inf"), float("-inf")]

# The side files of the indexer.
CIPHER_LISTING = """\
TLS_AES_256_GCM_SHA384 TLSv1.3 Kx=any Au=any Enc=AESGCM(256) Mac=AEAD
ECDHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(256) Mac=AEAD
DHE-RSA-AES128-GCM-SHA256 TLSv1.2 Kx=DH Au=RSA Enc=AESGCM(128) Mac=AEAD
EDH-RSA-DES-CBC3-SHA SSLv3 Kx=DH Au=RSA Enc=3DES(168) Mac=SHA1
AES128-SHA SSLv3 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1
SHORT-LINE TLSv1.2 Kx=RSA
"""
CIPHERS = ["TLS_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES128-GCM-SHA256",
           "EDH-RSA-DES-CBC3-SHA", "AES128-SHA", "SHORT-LINE", "RC4-MD5", ""]
TENANTS = {"ref-vs-0": "admin", "ref-vs-1": "ref-t1", "ref-vs-2": "ref-t2", "ref-vs-3": "",
           "ref-vs-4": "ref-t1"}
VIRTUAL_SERVICES = sorted(TENANTS) + ["ref-vs-unmapped", ""]
USER_AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.144 Mobile Safari/537.36",
    "curl/8.4.0", "Googlebot/2.1 (+http://www.google.com/bot.html)", "", "x" * 50,
    'odd "agent" \\ \u00e9']
# Client addresses: inside the groups below (some overlapping), and outside all of them.
ADDRESSES = ["172.16.1.1", "172.16.1.2", "172.16.200.9", "172.17.0.5", "192.0.2.10",
             "192.0.2.200", "198.51.100.7", "198.51.100.255", "203.0.113.1", "10.9.9.9",
             "0.0.0.0", "255.255.255.255"]
EVENT_IDS = ["EVENT_ID_UNKNOWN", "VINFRA_DISC_DC", "VINFRA_DISC_HOST", "VINFRA_DISC_COMPLETE",
             "VCENTER_BAD_CREDENTIALS", "ESX_HOST_UNREACHABLE", "VINFRA_DISC_FAILURE",
             "VCENTER_USER_ROLE_CHANGE", "VCENTER_NETWQRK_OBJECT_LIMIT_REACHED", "CONFIG_CREATE",
             "CONFIG_UPDATE", "CONFIG_DELETE", "METRIC_THRESHOLD_UP_VIOLATION",
             "SYSTEM_METRIC_THRESHOLD_UP_VIOLATION", "DOS_ATTACK", "SCHEDULER_ACTION_SUCCESS",
             "SCHEDULER_ACTION_FAILURE", "POOL_SERVER_WENT_DOWN",
             "POOL_SERVER_DOWN_HA_COMPROMISED", "SE_SERVER_WENT_DOWN",
             "VIP_DNS_REGISTER_SUCCESS", "VIP_DNS_REGISTER_FAILURE",
             "VIP_DNS_DEREGISTER_SUCCESS", "VIP_DNS_DEREGISTER_FAILURE", "POOL_DOWN", "POOL_UP",
             "POOL_SERVER_HM_FAILED", "SE_HIGH_CPU", "SE_HIGH_DISK_USAGE", "SE_PACKETS_DROPPED",
             "CONTROLLER_LEADER_CHANGED", "AUDIT_COMPLIANCE_EVENT"]

APP_FIELDS = ["report_timestamp", "service_engine", "vcpu_id", "log_id", "adf", "udf",
              "virtualservice", "client_ip", "client_location", "user_agent", "client_device",
              "client_browser", "client_os", "client_rtt", "method", "uri_path",
              "response_code", "request_length", "response_length", "server_ip",
              "server_response_time_first_byte", "server_rtt", "app_response_time",
              "response_time_last_byte", "data_transfer_time", "total_time", "waf_log",
              "significant", "significant_log", "significance", "ssl_cipher", "cipher_bytes",
              "client_cipher_list", "grpc_status", "grpc_status_reason_phrase"]
CONN_FIELDS = ["report_timestamp", "service_engine", "vcpu_id", "log_id", "adf", "udf",
               "virtualservice", "client_ip", "client_location", "dns_request",
               "start_timestamp", "client_rtt", "server_ip", "rx_bytes", "tx_bytes",
               "total_bytes", "rx_pkts", "tx_pkts", "total_pkts", "server_rx_bytes",
               "server_tx_bytes", "server_total_bytes", "server_rx_pkts", "server_tx_pkts",
               "server_total_pkts", "significant", "significant_log", "significance",
               "ssl_cipher", "dns_response", "dns_ips"]
EVENT_FIELDS = ["report_timestamp", "module", "internal", "context", "obj_type", "obj_uuid",
                "obj_name", "related_uuids", "tenant", "tenant_name", "event_description",
                "event_pages", "ignore_event_details_display", "is_security_event"]
# Detail messages of events, with the fields the corpus sets in each.
DETAILS = {
    "disc_summary": ["vcenter", "num_dcs", "num_hosts", "num_clusters", "num_vms", "num_nws"],
    "vcenter_details": ["vcenter", "name", "vcenter_name", "user", "vcenter_object",
                        "previous_count"],
    "cntlr_host_list_details": ["vcenter", "host_name"],
    "vcenter_disc_failure": ["vcenter", "state"],
    "vcenter_network_limit": ["current", "limit", "additional_reason"],
    "spawn_se_details": ["se_name", "se_group_name", "cloud_name"],
    "se_discontinuous_time_change_event_details": ["se_name", "drift_time"],
    "generic_audit_compliance_event_info": ["type", "user_identities", "subjects", "protocol",
                                            "detailed_reason"],
    "metric_threshold_up_details": ["metric_name", "entity_uuid", "current_value", "threshold",
                                    "server"],
    "system_metric_threshold_details": ["metric_name", "current_value", "threshold"],
    "dos_attack_event_details": ["attack", "attack_count", "src_ips", "urls", "se_name"],
    "scheduler_action_details": ["scheduler_name", "status", "error_message"],
    "pool_server_down_details": ["pool", "ha_state", "server"],
    "se_server_down_details": ["se_name", "server"],
    "dns_register_info": ["vip", "fip", "dns_info", "error"],
    "pool_state_details": ["pool", "reason"],
    "se_resource_usage_details": ["se_name", "cpu_pct", "disk_usage", "dropped_pkts",
                                  "interfaces"],
    "controller_leader_change_details": ["previous_leader", "leader"],
}
# Fields of nested messages that the corpus sets.
NESTED = {
    "WafLog": ["latency_request_header_phase", "latency_request_body_phase",
               "latency_response_header_phase", "latency_response_body_phase"],
    "SSLCipherList": ["identified_ciphers", "unidentified_ciphers"],
    "DnsRequest": ["query_name", "client_location"],
    "GeoLocation": ["name"],
    "DnsResponse": ["records"],
    "DnsResourceRecord": ["fqdn", "addr_ip", "ttl"],
    "ACUserIdentity": ["type", "value"],
    "ACSubjectInfo": ["type", "value"],
    "SeHmEventServerDetails": ["hostname", "ip", "port", "shm"],
    "SeHmEventShmDetails": ["health_monitor", "resp_string"],
    "IpAddr": ["type", "addr"],
    "DnsInfo": ["fqdn", "ttl"],
}
# Values of fields that the indexer reads, so that its derived fields see meaningful input.
SPECIAL = {
    "virtualservice": VIRTUAL_SERVICES,
    "user_agent": USER_AGENTS,
    "ssl_cipher": CIPHERS,
    "status": ["Success", "Failed", ""],
    "grpc_status": [-1, 0, 5, 16, 17, 2 ** 31 - 1],
    "significant": [0, 1, 5, 1 << 48, (1 << 49) - 1, 1 << 63, 2 ** 64 - 1],
    "drift_time": [2500000, -3000000, 999999, 0, -2 ** 63],
    "obj_uuid": ["virtualservice-1", "pool-9-x", "poolgroup", "se-1", "", "vsvip-",
                 "httppolicyset-a"],
    "tenant": ["", "admin", "t-1"],
    "tenant_name": ["", "Admin", "T One"],
    "addr": ["10.0.0.5", "203.0.113.9", "", "::1"],
    "disk_usage": ["87.46", "n/a", "1e3", ""],
    "event_description": ["", "given", "with \"quote\""],
}


def _seeded(*parts):
    return random.Random("/".join(str(p) for p in (SEED,) + parts))


def _scalar(field, rng):
    """A value for a non-message field of the Python descriptor `field`."""
    fd = type(field)
    if field.name in SPECIAL:
        return rng.choice(SPECIAL[field.name])
    if field.name.endswith("_ip"):
        return rng.choice([_ipv4(a) for a in ADDRESSES] + [0, 2 ** 32 - 1])
    t = field.type
    if t == fd.TYPE_STRING:
        return rng.choice(TEXTS)
    if t == fd.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 7, 12, 33])))
    if t == fd.TYPE_BOOL:
        return rng.random() < 0.5
    if t == fd.TYPE_ENUM:
        return rng.choice([v.number for v in field.enum_type.values])
    if t == fd.TYPE_DOUBLE or t == fd.TYPE_FLOAT:
        return rng.choice(DOUBLES)
    if t in (fd.TYPE_UINT32, fd.TYPE_FIXED32):
        return rng.choice(U32 + [rng.randrange(2 ** 32)])
    if t in (fd.TYPE_UINT64, fd.TYPE_FIXED64):
        return rng.choice(U64 + [rng.randrange(2 ** 64)])
    if t in (fd.TYPE_INT32, fd.TYPE_SINT32, fd.TYPE_SFIXED32):
        return rng.choice(I32 + [rng.randrange(-2 ** 31, 2 ** 31)])
    return rng.choice(I64 + [rng.randrange(-2 ** 63, 2 ** 63)])


def _fill(msg, names, key, depth=0):
    """Sets a random subset of the named fields of `msg`, each from its own generator."""
    for name in names:
        rng = _seeded(key, name)
        if rng.random() < 0.35:
            continue
        field = msg.DESCRIPTOR.fields_by_name[name]
        repeated = field.label == field.LABEL_REPEATED
        count = rng.choice([0, 1, 1, 2, 3]) if repeated else 1
        if field.message_type is not None:
            sub_names = NESTED[field.message_type.name]
            for i in range(count):
                sub = getattr(msg, name).add() if repeated else getattr(msg, name)
                if depth < 3:
                    _fill(sub, sub_names, "%s/%s.%d" % (key, name, i), depth + 1)
                if not repeated and not sub.ListFields():
                    sub.SetInParent()  # set but empty
            continue
        values = [_scalar(field, rng) for _ in range(count)]
        if repeated:
            getattr(msg, name).extend(values)
        else:
            setattr(msg, name, values[0])


def _ipv4(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def _record(data):
    return struct.pack(">I", len(data)) + data


def _serialized(msg):
    return msg.SerializeToString().replace(BAD_MARKER.encode(), BAD_BYTES)


def _varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def _app_record(pb, i):
    log = pb.log_pb2.ApplicationLog()
    _fill(log, APP_FIELDS, "app/%d" % i)
    rest = pb.log_pb2.LogMessage()
    if _seeded("app-kind", i).random() < 0.1:
        rest.applogs.add(log_id=i)  # only the first application log counts
        rest.connlogs.add(log_id=i)
    data = log.SerializeToString()
    if i % 97 == 5:
        # An enum value the schema does not know (grpc_status_reason_phrase 99) and a field
        # number it does not have: both stay in the parsed log's unknown fields.
        data += _varint(61 << 3) + _varint(99) + _varint(1000 << 3) + _varint(1)
    data = b"\x0a" + _varint(len(data)) + data + rest.SerializeToString()
    return data.replace(BAD_MARKER.encode(), BAD_BYTES)


def _conn_record(pb, i):
    msg = pb.log_pb2.LogMessage()
    log = msg.connlogs.add()
    _fill(log, CONN_FIELDS, "conn/%d" % i)
    if log.HasField("dns_request") and _seeded("conn-dns", i).random() < 0.5:
        log.dns_request.client_location.name = _seeded("conn-loc", i).choice(["Paris", "", "x"])
    return _serialized(msg)


def _event_record(pb, i):
    msg = pb.log_pb2.LogMessage()
    event = msg.eventlogs.add()
    _fill(event, EVENT_FIELDS, "event/%d" % i)
    rng = _seeded("event-id", i)
    event.event_id = pb.event_id_pb2.EventId.Value(rng.choice(EVENT_IDS))
    if rng.random() < 0.85:
        details = event.event_details
        for name in rng.sample(sorted(DETAILS), rng.choice([0, 1, 1, 1, 2, 3])):
            sub = getattr(details, name)
            _fill(sub, DETAILS[name], "event/%d/%s" % (i, name), 1)
            sub.SetInParent()
    if rng.random() < 0.5:
        msg.tenant = rng.choice(["", "msg-tenant"])
        msg.tenant_name = rng.choice(["", "Msg Tenant"])
    return _serialized(msg)


def _bench_module():
    found = importlib.util.spec_from_file_location("trailsift_bench",
                                                  REPO / "bench" / "trailsift_bench.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write_side_files(side, config_pb2):
    """Cipher listing, tenant map and IP address groups of the corpus and of the benchmark."""
    bench = _bench_module()
    (side / "openssl_ciphers").write_text(CIPHER_LISTING + bench.CIPHER_LISTING)
    tenants = dict(TENANTS)
    tenants.update(bench.VIRTUAL_SERVICES)
    (side / "vs_tenant_map").write_text("".join("%s,%s\n" % kv for kv in tenants.items()))
    groups = bench.ip_groups(config_pb2)
    g = config_pb2.IpAddrGroup(uuid="ref-g1", name="ref admins", tenant_uuid="admin")
    g.prefixes.add(mask=16).ip_addr.addr = "172.16.0.0"
    groups.append(g)
    g = config_pb2.IpAddrGroup(uuid="ref-g2", name="ref \"one\"", tenant_uuid="ref-t1")
    g.addrs.add(addr="172.16.1.1")
    r = g.ranges.add()
    r.begin.addr, r.end.addr = "192.0.2.0", "192.0.2.127"
    groups.append(g)
    g = config_pb2.IpAddrGroup(uuid="ref-g3", name="ref two", tenant_uuid="ref-t2")
    g.prefixes.add(mask=0).ip_addr.addr = "0.0.0.0"
    groups.append(g)
    with open(side / "ip_address_groups_proto", "wb") as f:
        for group in groups:
            f.write(_record(group.SerializeToString()))


def write_logs(work, pb):
    """The log files of the corpus; returns the jobs that index them:
    (file name, first offset, index name, document type, limit, runs)."""
    bench = _bench_module()
    app = [_app_record(pb, i) for i in range(1250)]
    app[1050] = b""  # no log: the batch ends there
    app[1150] = b"\x0a\xff"  # does not parse: the batch ends there
    data = b"".join(_record(r) for r in app)
    cut = _record(_app_record(pb, 5000))
    (work / "app.log").write_bytes(data + cut[:len(cut) // 2])  # the last record is cut short

    conn = [_conn_record(pb, i) for i in range(600)]
    conn[300] = _app_record(pb, 300)  # a log of another kind
    (work / "conn.log").write_bytes(b"".join(_record(r) for r in conn))

    events = [_event_record(pb, i) for i in range(600)]
    (work / "event.log").write_bytes(b"".join(_record(r) for r in events))

    bench.write_logs(str(work / "plain.log"), 400, pb.log_pb2, False, random.Random(20240611))
    bench.write_logs(str(work / "fields.log"), 800, pb.log_pb2, True, random.Random(20240611))
    second = 4 + len(app[0])
    return [("app.log", 0, "ref-app", "app_log", 100000, 1),
            ("app.log", second, "ref-app-limit", "app_log", 3, 2),
            ("app.log", 0, "ref-app-zero", "app_log", 0, 2),
            ("conn.log", 0, "ref-conn", "conn_log", 100000, 1),
            ("event.log", 0, "ref-event", "event_log", 100000, 1),
            ("event.log", 0, "ref-event-as-app", "app_log", 100000, 1),
            ("plain.log", 0, "ref-plain", "app_log", 100000, 1),
            ("fields.log", 0, "ref-fields", "app_log", 100000, 1)]


# Run in a fresh interpreter inside the work directory, so that file names are relative and the
# module's shared tables start empty.
RUNNER = r"""
import json, sys, time
jobs = json.loads(sys.argv[1])
import trailsift
out = []
for name, pos, index, doc_type, limit, runs in jobs:
    before = time.time_ns()
    worker = trailsift.IndexWorker(name, pos, index, doc_type, limit)
    after = time.time_ns()
    for _ in range(runs):
        r = worker.run()
        sys.stdout.flush()
        sys.stderr.flush()
        out.append([name, index, r.total, r.read_pos, r.min_ts, r.max_ts, r.exception,
                    before, after])
with open("results.json", "w") as f:
    json.dump(out, f)
"""

STIME = re.compile(rb'"stime":(\d+)\.(\d{6})\}')
GLOG_PREFIX = re.compile(r"^[IWEF]\d{8} [0-9:.]+ +\d+ ([a-z_]+\.cc):\d+\] ", re.M)


def capture(port, work, build_dir):
    """Writes the corpus into `work`, indexes it into the bulk sink at `port` with the module of
    `build_dir` and returns what came out: {"runs", "stdout", "stderr"} and the request bodies
    are read by the caller from the sink."""
    sys.path.insert(0, str(Path(build_dir) / "python"))
    import proto.config_pb2
    import proto.event_id_pb2
    import proto.log_pb2
    side = work / "side"
    side.mkdir()
    write_side_files(side, proto.config_pb2)
    jobs = write_logs(work, proto)
    env = dict(os.environ)
    env.update({
        "KYV_TRAILSIFT_BULK_PORT": str(port),
        "KYV_TRAILSIFT_REGEXES": str(REPO / "third_party" / "uap-core" / "regexes.yaml"),
        "KYV_TRAILSIFT_GEOIP_DB": str(side / "GeoIP.dat"),  # absent: every country is Unknown
        "KYV_TRAILSIFT_TENANT_MAP": str(side / "vs_tenant_map"),
        "KYV_TRAILSIFT_CIPHERS": str(side / "openssl_ciphers"),
        "KYV_TRAILSIFT_IP_GROUPS": str(side / "ip_address_groups_proto"),
        "PYTHONPATH": str(Path(build_dir) / "python"),
    })
    proc = subprocess.run([PYTHON, "-c", RUNNER, json.dumps(jobs)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError("corpus run failed: %s" % proc.stderr[-2000:])
    runs = json.loads((work / "results.json").read_text())
    return {"runs": runs,
            "stdout": _normalized(proc.stdout, work),
            "stderr": _normalized(proc.stderr, work)}


def _normalized(text, work):
    text = text.replace(str(work), "<work>").replace(str(REPO), "<repo>")
    return GLOG_PREFIX.sub(r"<glog \1> ", text)


def normalized_bodies(bodies, runs):
    """The bodies with each event's stime (the worker's construction time) replaced by a
    placeholder, after checking that it lies within the construction of an event worker."""
    windows = [(r[7] / 1e6 - 1, r[8] / 1e6 + 1) for r in runs]  # in milliseconds
    out = []
    for body in bodies:
        def check(m):
            ms = float(m.group(1) + b"." + m.group(2))
            if not any(lo <= ms <= hi for lo, hi in windows):
                raise AssertionError("stime %s.%s outside every worker's construction"
                                     % (m.group(1).decode(), m.group(2).decode()))
            return b'"stime":"<stime>"}'
        out.append(STIME.sub(check, body))
    return out


def documents(body):
    """The (action line, document line) pairs of a bulk body, as text."""
    lines = body.split("\n")
    if lines[-1] != "":
        raise AssertionError("a bulk body ends with a line feed")
    return ["%s\n%s\n" % (lines[i], lines[i + 1]) for i in range(0, len(lines) - 1, 2)]


def comparable(result, bodies):
    """What the fixture holds: the run results without their timing, the messages, and per
    request the digest of its normalized body and a short digest of each of its documents.
    Returns it with the normalized bodies as text."""
    texts = [b.decode("utf-8") for b in normalized_bodies(bodies, result["runs"])]
    data = {"runs": [r[:7] for r in result["runs"]],
            "stdout": result["stdout"],
            "stderr": result["stderr"],
            "requests": [{"sha256": digest(t), "documents": [digest(d)[:16] for d in documents(t)]}
                         for t in texts]}
    return data, texts


def load_fixture():
    with gzip.open(FIXTURE, "rt", encoding="utf-8") as f:
        return json.load(f)


def digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def main():
    import argparse
    import tempfile
    parser = argparse.ArgumentParser(description="Captures the reference output of trailsift.")
    parser.add_argument("--write", action="store_true", help="store it as the fixture")
    args = parser.parse_args()
    build_dir = os.environ.get("KYV_BUILD_DIR", str(REPO / "build"))
    sys.path.insert(0, str(HERE))
    from conftest import BulkSink
    sink = BulkSink()
    try:
        with tempfile.TemporaryDirectory(prefix="trailsift_ref_") as tmp:
            result = capture(sink.port, Path(tmp), build_dir)
            data, _ = comparable(result, sink.bodies())
    finally:
        sink.stop()
    text = json.dumps(data, indent=0, sort_keys=True)
    print("requests %d, documents %d, digest %s" % (
        len(data["requests"]), sum(len(r["documents"]) for r in data["requests"]), digest(text)))
    if args.write:
        FIXTURE.parent.mkdir(exist_ok=True)
        with gzip.GzipFile(FIXTURE, "wb", mtime=0) as f:
            f.write(text.encode("utf-8"))
        print("wrote", FIXTURE)


if __name__ == "__main__":
    main()
