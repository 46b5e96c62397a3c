#!/usr/bin/python3
"""Indexing throughput of trailsift, beside what bounds it and what a user would write instead.

Two workloads of application logs:

  plain   the usual request fields, none that asks for a derived field (no client address, user
          agent, cipher or significance): reading, rendering and posting.
  fields  every derived field in play, in a realistic mix: 200 distinct user agents (browsers,
          phones, bots, tools; a few dominate, as in real traffic), 5,000 client addresses
          (a third inside the 20 IP address groups of four tenants, the rest looked up in the
          country database), virtual services of those tenants, response times with WAF
          latencies, negotiated ciphers and offered cipher suites, significance bitmaps and
          filter lists, gRPC statuses.

Printed, in one run, as the median (and best) of --runs runs in records per second:

  - the read-and-parse limit: build/bin/trailsift_read_bench reading the file and parsing each
    record, nothing else;
  - trailsift into the Python bulk sink (tools/bulk_sink/bulk_sink.py --discard --no-check),
    with the indexer's own CPU time and the sink's CPU time per record: every batch waits for
    its answer, so the sink's time is part of the figure. Each run is a fresh interpreter that
    indexes the workload once untimed first, so that its lookups are warm as in a long-lived
    indexing service;
  - trailsift into bulk-sink-fast (build/bin/bulk-sink-fast), an endpoint of our own that costs
    next to nothing, where the Python sink is the bottleneck;
  - the indexer a user would write instead, in Python (protobuf's json_format, the same
    documents, urllib, json), on the plain workload, and trailsift's ratio to it;
  - the SHA-256 of all bulk bodies of each workload (one extra run into a Python sink that
    hashes them), to compare builds: the file names in the documents are relative, so the
    digests depend only on the workload and the indexer.

Usage:

  bench/trailsift_bench.py [--records 100000] [--runs 3] [--workload both|plain|fields]
                           [--sink both|python|fast] [--no-python-indexer] [--build-dir build]
                           [--baseline-build DIR]

With --baseline-build, a build of another version runs in turn with this one (run by run, so
that both see the same machine): its figures follow each of this build's with the ratio, and
its digests are compared with this build's.
"""

import argparse
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
GEOIP_DB = "/usr/share/GeoIP/GeoIP.dat"

# A verbose cipher listing, one blank between fields (the layout the controller ships).
CIPHER_LISTING = """\
TLS_AES_256_GCM_SHA384 TLSv1.3 Kx=any Au=any Enc=AESGCM(256) Mac=AEAD
TLS_CHACHA20_POLY1305_SHA256 TLSv1.3 Kx=any Au=any Enc=CHACHA20/POLY1305(256) Mac=AEAD
TLS_AES_128_GCM_SHA256 TLSv1.3 Kx=any Au=any Enc=AESGCM(128) Mac=AEAD
ECDHE-ECDSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH Au=ECDSA Enc=AESGCM(256) Mac=AEAD
ECDHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(256) Mac=AEAD
DHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=DH Au=RSA Enc=AESGCM(256) Mac=AEAD
ECDHE-RSA-CHACHA20-POLY1305 TLSv1.2 Kx=ECDH Au=RSA Enc=CHACHA20/POLY1305(256) Mac=AEAD
ECDHE-ECDSA-AES128-GCM-SHA256 TLSv1.2 Kx=ECDH Au=ECDSA Enc=AESGCM(128) Mac=AEAD
ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(128) Mac=AEAD
ECDHE-RSA-AES256-SHA384 TLSv1.2 Kx=ECDH Au=RSA Enc=AES(256) Mac=SHA384
AES256-GCM-SHA384 TLSv1.2 Kx=RSA Au=RSA Enc=AESGCM(256) Mac=AEAD
AES128-SHA SSLv3 Kx=RSA Au=RSA Enc=AES(128) Mac=SHA1
"""
NEGOTIATED = [line.split(" ")[0] for line in CIPHER_LISTING.splitlines()] + ["RC4-MD5"]
# Suites a client offers (16-bit values): TLS 1.3, ECDHE, CBC fallbacks, renegotiation info.
OFFERED = [0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013,
           0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0x00FF]
GREASE = [0x0A0A, 0x1A1A, 0x2A2A, 0x3A3A, 0x4A4A]
VIRTUAL_SERVICES = {"vs-shop-%d" % i: ("admin", "retail", "media", "partners")[i % 4]
                    for i in range(16)}


def user_agents(count=200):
    """`count` distinct user agents of real clients, most common first."""
    out = []
    for v in range(109, 124):
        out.append("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/%d.0.0.0 Safari/537.36" % v)
        out.append("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, "
                   "like Gecko) Chrome/%d.0.0.0 Safari/537.36" % v)
        out.append("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/%d.0.0.0 Safari/537.36 Edg/%d.0.2210.%d" % (v, v, v % 90))
        out.append("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:%d.0) Gecko/20100101 "
                   "Firefox/%d.0" % (v, v))
        out.append("Mozilla/5.0 (X11; Linux x86_64; rv:%d.0) Gecko/20100101 Firefox/%d.0"
                   % (v, v))
    for major in (15, 16, 17):
        for minor in range(0, 7):
            out.append("Mozilla/5.0 (iPhone; CPU iPhone OS %d_%d like Mac OS X) "
                       "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/%d.%d Mobile/15E148 "
                       "Safari/604.1" % (major, minor, major, minor))
            out.append("Mozilla/5.0 (iPad; CPU OS %d_%d like Mac OS X) AppleWebKit/605.1.15 "
                       "(KHTML, like Gecko) Version/%d.%d Mobile/15E148 Safari/604.1"
                       % (major, minor, major, minor))
            out.append("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                       "(KHTML, like Gecko) Version/%d.%d Safari/605.1.15" % (major, minor))
    models = ["SM-S918B", "SM-A546B", "SM-G991B", "Pixel 7", "Pixel 8 Pro", "M2101K6G",
              "CPH2451", "moto g(60)", "RMX3511", "2201117TY"]
    for i, model in enumerate(models):
        for android, chrome in ((12, 118), (13, 119), (13, 120), (14, 121)):
            out.append("Mozilla/5.0 (Linux; Android %d; %s) AppleWebKit/537.36 (KHTML, like "
                       "Gecko) Chrome/%d.0.%d.%d Mobile Safari/537.36"
                       % (android, model, chrome, 6000 + i, 100 + android))
    out += ["Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
            "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
            "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
            "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)"]
    out += ["curl/7.%d.0" % v for v in range(68, 89)]
    out += ["python-requests/2.%d.0" % v for v in range(20, 32)]
    out += ["Go-http-client/1.1", "Go-http-client/2.0", "okhttp/4.12.0", "okhttp/4.9.3"]
    seen, distinct = set(), []
    for ua in out:
        if ua not in seen:
            seen.add(ua)
            distinct.append(ua)
    if len(distinct) < count:
        sys.exit("bench: only %d distinct user agents" % len(distinct))
    return distinct[:count]


def ip_groups(config_pb2):
    """Twenty groups of four tenants under 10.0.0.0/8 and 100.64.0.0/10."""
    groups = []
    tenants = ["admin", "retail", "media", "partners"]
    for i in range(20):
        g = config_pb2.IpAddrGroup(uuid="ipg-%02d" % i, name="site-%02d" % i,
                                   tenant_uuid=tenants[i % 4])
        if i % 3 == 0:
            p = g.prefixes.add(mask=16)
            p.ip_addr.addr = "10.%d.0.0" % i
        elif i % 3 == 1:
            r = g.ranges.add()
            r.begin.addr, r.end.addr = "10.%d.0.0" % i, "10.%d.63.255" % i
            g.addrs.add(addr="100.64.%d.1" % i)
        else:
            for k in range(8):
                p = g.prefixes.add(mask=24)
                p.ip_addr.addr = "10.%d.%d.0" % (i, k * 4)
        groups.append(g)
    return groups


def client_addresses(rng, count=5000):
    """(address, virtual service) pairs: a third inside a group, each with a virtual service of
    the group's tenant (any for the admin tenant's groups); the rest public addresses."""
    by_tenant = {}
    for vs, tenant in sorted(VIRTUAL_SERVICES.items()):
        by_tenant.setdefault(tenant, []).append(vs)
    tenants = ["admin", "retail", "media", "partners"]
    out = []
    for i in range(count):
        if i % 3 == 0:
            g = rng.randrange(20)  # the groups of ip_groups()
            if g % 3 == 0:
                low = rng.randrange(1 << 16)
            elif g % 3 == 1:
                low = rng.randrange(1 << 14)
            else:
                low = (rng.randrange(8) * 4 << 8) | rng.randrange(256)
            ip = (10 << 24) | (g << 16) | low
            vs = rng.choice(by_tenant[tenants[g % 4]] if g % 4 else sorted(VIRTUAL_SERVICES))
        else:
            first = rng.choice([a for a in range(1, 224) if a not in (10, 100, 127)])
            ip = (first << 24) | rng.randrange(1 << 24)
            vs = rng.choice(sorted(VIRTUAL_SERVICES))
        out.append((ip, vs))
    return out


def write_logs(path, count, log_pb2, fields, rng):
    agents = user_agents() if fields else []
    addresses = client_addresses(rng) if fields else []
    ua_weights = [1.0 / (k + 1) for k in range(len(agents))]  # a few agents dominate
    vs_names = sorted(VIRTUAL_SERVICES)
    with open(path, "wb") as f:
        for i in range(count):
            msg = log_pb2.LogMessage()
            log = msg.applogs.add()
            log.report_timestamp = ((1700000000 + i // 1000) << 32) | (i % 1000)
            log.service_engine = "se-%d" % (i % 8)
            log.vcpu_id = i % 4
            log.log_id = i
            log.virtualservice = vs_names[i % 16]
            log.method = "GET"
            log.uri_path = "/catalog/item/%d" % (i % 5000)
            log.response_code = 200 if i % 50 else 503
            log.request_length = 420 + i % 100
            log.response_length = 8000 + i % 4000
            log.server_ip = 0x0A000001 + i % 32
            if fields:
                log.client_ip, log.virtualservice = addresses[rng.randrange(len(addresses))]
                log.user_agent = rng.choices(agents, ua_weights)[0]
                log.client_rtt = rng.randrange(1, 80)
                log.server_rtt = rng.randrange(1, 10)
                first = rng.randrange(5, 400)
                log.server_response_time_first_byte = first
                log.response_time_last_byte = first + rng.randrange(0, 300)
                if i % 10 < 3:
                    waf = log.waf_log
                    waf.latency_request_header_phase = rng.randrange(50, 900)
                    waf.latency_request_body_phase = rng.randrange(0, 3000)
                    waf.latency_response_header_phase = rng.randrange(20, 600)
                    waf.latency_response_body_phase = rng.randrange(0, 2000)
                if i % 10 == 0:
                    log.significant = (1 << rng.randrange(49)) | (1 << rng.randrange(49))
                elif i % 10 == 1:
                    log.significant_log.extend([100 + rng.randrange(15)
                                                for _ in range(rng.randrange(1, 4))])
                if i % 10 != 9:
                    log.ssl_cipher = rng.choice(NEGOTIATED)
                if i % 10 < 7:
                    offered = [rng.choice(GREASE)] + rng.sample(OFFERED, rng.randrange(6, 16))
                    log.cipher_bytes = b"".join(struct.pack(">H", v) for v in offered)
                if i % 20 == 0:
                    log.grpc_status = rng.randrange(0, 20)
            data = msg.SerializeToString()
            f.write(struct.pack(">I", len(data)) + data)


def cpu_seconds(pid):
    """User plus system CPU seconds of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sink:
    """A bulk endpoint process on a free loopback port."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def stats(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/_sink/stats" % self.port) as answer:
            return json.loads(answer.read())

    def reset(self):
        req = urllib.request.Request("http://127.0.0.1:%d/_sink/reset" % self.port, data=b"{}",
                                     method="POST")
        urllib.request.urlopen(req).read()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def python_sink(*extra):
    return Sink([sys.executable, str(REPO / "tools/bulk_sink/bulk_sink.py"), "--port", "0",
                 "--discard", "--no-check"] + list(extra))


class Figures:
    """Per-run records per second, with CPU seconds per record of the indexer and the sink."""

    def __init__(self):
        self.rates, self.own_cpu, self.sink_cpu = [], [], []

    def line(self, label, records):
        text = "%-44s median %9.0f  best %9.0f records/s" % (
            label, statistics.median(self.rates), max(self.rates))
        if self.own_cpu:
            text += "  indexer CPU %.2f us/record" % (
                statistics.median(self.own_cpu) / records * 1e6)
        if self.sink_cpu:
            text += ", sink CPU %.2f us/record" % (
                statistics.median(self.sink_cpu) / records * 1e6)
        return text


def measure(trailsift, name, records, runs, index, sink):
    size = os.path.getsize(name)
    figures = Figures()
    for _ in range(runs):
        worker = trailsift.IndexWorker(name, 0, index, "app_log", records)
        sink_before = cpu_seconds(sink.proc.pid)
        own_before = time.process_time()
        start = time.perf_counter()
        ret = worker.run()
        elapsed = time.perf_counter() - start
        figures.own_cpu.append(time.process_time() - own_before)
        figures.sink_cpu.append(cpu_seconds(sink.proc.pid) - sink_before)
        if ret.total != records or ret.read_pos != size:
            sys.exit("bench: indexed %d of %d records (read_pos %d of %d)"
                     % (ret.total, records, ret.read_pos, size))
        figures.rates.append(records / elapsed)
    return figures


def read_limit(build_dir, name, runs):
    """Records per second of reading and parsing the file, nothing else."""
    tool = Path(build_dir) / "bin" / "trailsift_read_bench"
    if not tool.exists():
        return None
    out = subprocess.run([str(tool), name, str(runs)], capture_output=True, text=True,
                         check=True).stdout
    figures = Figures()
    figures.rates = [float(line.split()[4]) for line in out.splitlines()]
    return figures


def python_indexer(name, index, port, log_pb2):
    """What a user would write instead: the same documents, built with protobuf's json_format
    and posted with urllib, 1000 per request; returns the documents the index accepted."""
    from google.protobuf import json_format

    def number_text(log):
        out = []
        for field in log.DESCRIPTOR.fields:
            if (field.cpp_type not in (field.CPPTYPE_INT32, field.CPPTYPE_UINT32,
                                       field.CPPTYPE_UINT64)
                    or field.name.endswith(("_timestamp", "_ip", "_ips"))):
                continue
            values = getattr(log, field.name)
            for v in (values if field.label == field.LABEL_REPEATED else [values]):
                out.append("%d " % v)
        return "".join(out)

    def post(lines):
        req = urllib.request.Request("http://127.0.0.1:%d/_bulk" % port,
                                     data="".join(lines).encode(), method="POST")
        with urllib.request.urlopen(req) as answer:
            result = json.loads(answer.read())
        accepted = 0
        if not result.get("errors"):
            for item in result["items"]:
                status = item["index"]["status"]
                if status == 409:
                    continue
                if status == 404:
                    break
                accepted += 1
        return accepted

    file_crc = str(zlib.crc32(name.encode()))
    action = '{"index": {"_index":%s, "_type": "app_log", "_id": "%%d"}}\n' % json.dumps(index)
    with open(name, "rb") as f:
        data = f.read()
    total, pos, lines = 0, 0, []
    while pos + 4 <= len(data):
        (length,) = struct.unpack_from(">I", data, pos)
        log = log_pb2.LogMessage.FromString(data[pos + 4:pos + 4 + length]).applogs[0]
        low = ((log.adf << 31) + (log.udf << 30) + ((log.vcpu_id & 0xF) << 26)
               + (log.log_id & 0x3FFFFFF) + zlib.crc32(log.service_engine.encode()))
        doc_id = (log.report_timestamp & ~0xFFFFFFFF) | (low & 0xFFFFFFFF)
        doc = json_format.MessageToDict(log, preserving_proto_field_name=True)
        doc.update(id=doc_id, file_pos=pos, record_size=length, everything=number_text(log),
                   file_name=name, file_name_crc32=file_crc,
                   helper1="S%sS%dS%dS%d" % (log.service_engine, log.vcpu_id, log.adf,
                                             log.udf and not log.adf))
        lines.append(action % doc_id)
        lines.append(json.dumps(doc, separators=(",", ":")) + "\n")
        pos += 4 + length
        if len(lines) == 2000:
            total += post(lines)
            lines = []
    if lines:
        total += post(lines)
    return total


def measure_python_indexer(name, records, runs, sink, log_pb2):
    figures = Figures()
    for _ in range(runs):
        sink_before = cpu_seconds(sink.proc.pid)
        own_before = time.process_time()
        start = time.perf_counter()
        total = python_indexer(name, "bench-python", sink.port, log_pb2)
        elapsed = time.perf_counter() - start
        figures.own_cpu.append(time.process_time() - own_before)
        figures.sink_cpu.append(cpu_seconds(sink.proc.pid) - sink_before)
        if total != records:
            sys.exit("bench: the Python indexer indexed %d of %d records" % (total, records))
        figures.rates.append(records / elapsed)
    return figures


def run_child(job):
    """Measures trailsift in this interpreter, which imports it with the bulk port of one sink
    (the module reads the port once, at import); prints the figures as JSON."""
    os.environ["KYV_TRAILSIFT_BULK_PORT"] = str(job["port"])
    sys.path.insert(0, job["python_dir"])
    import trailsift
    sink = Sink.__new__(Sink)
    sink.port = job["port"]
    sink.proc = type("Proc", (), {"pid": job["sink_pid"]})
    out = {}
    for workload in job["workloads"]:
        name = workload + ".log"
        if not job["digest"]:
            # Untimed: the process's lookups (user agents, countries) warm up as in a long-lived
            # indexing service.
            measure(trailsift, name, job["records"], 1, "bench-" + workload, sink)
        figures = measure(trailsift, name, job["records"], job["runs"], "bench-" + workload,
                          sink)
        out[workload] = vars(figures)
        if job["digest"]:
            out[workload]["sha256"] = sink.stats()["sha256"]
            sink.reset()
    print(json.dumps(out))


SINK_NAMES = {"python": "Python sink", "fast": "fast sink"}


def run_trailsift(args, builds, workloads, sink_kinds, sinks):
    """trailsift's figures per build, workload and sink kind, and the digests of the bodies per
    build and workload. Each run is measured in a fresh interpreter; with a baseline build the
    builds take turns run by run, so that both see the same machine."""
    figures = {}
    digests = {}
    plan = [(kind, False) for kind in sink_kinds for _ in range(args.runs)]
    plan += [("digest", True)]
    for kind, digest in plan:
        for build, build_dir in builds:
            job = {"port": sinks[kind].port, "sink_pid": sinks[kind].proc.pid,
                    "python_dir": str(build_dir / "python"), "workloads": workloads,
                    "records": args.records, "runs": 1, "digest": digest}
            env = dict(os.environ)
            if build == "baseline":
                env["LD_LIBRARY_PATH"] = str(build_dir / "lib")  # its own shared libraries
            out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)],
                                 stdout=subprocess.PIPE, text=True, check=True, env=env).stdout
            for workload, data in json.loads(out.splitlines()[-1]).items():
                if digest:
                    digests[(build, workload)] = data["sha256"]
                    continue
                f = figures.setdefault((build, workload, kind), Figures())
                f.rates += data["rates"]
                f.own_cpu += data["own_cpu"]
                f.sink_cpu += data["sink_cpu"]
    return figures, digests


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        run_child(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workload", choices=["both", "plain", "fields"], default="both")
    parser.add_argument("--sink", choices=["both", "python", "fast"], default="both")
    parser.add_argument("--no-python-indexer", action="store_true",
                        help="skip the Python indexer (it takes a few seconds per run)")
    parser.add_argument("--build-dir", default=os.environ.get("KYV_BUILD_DIR", REPO / "build"))
    parser.add_argument("--baseline-build", metavar="DIR",
                        help="a build of another version (DIR/python with the module, DIR/lib "
                             "with its shared libraries) to run in turn with this one, with the "
                             "ratio of the figures and a comparison of the digests")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    builds = [("this", build_dir)]
    if args.baseline_build:
        builds.append(("baseline", Path(args.baseline_build).resolve()))
    workloads = [w for w in ("plain", "fields") if args.workload in ("both", w)]
    fast_tool = build_dir / "bin" / "bulk-sink-fast"
    sink_kinds = [k for k in ("python", "fast") if args.sink in ("both", k)]
    if "fast" in sink_kinds and not fast_tool.exists():
        print("note: no %s: runs into the fast sink are left out" % fast_tool)
        sink_kinds.remove("fast")

    sys.path.insert(0, str(build_dir / "python"))
    sinks = {}
    lines = []
    try:
        sinks["python"] = python_sink()
        sinks["digest"] = python_sink("--digest")
        if "fast" in sink_kinds:
            sinks["fast"] = Sink([str(fast_tool), "--port", "0"])
        with tempfile.TemporaryDirectory(prefix="trailsift_bench_") as tmp:
            side = Path(tmp)
            os.chdir(side)  # documents name their files relative to it
            os.environ["KYV_TRAILSIFT_REGEXES"] = str(REPO / "third_party/uap-core/regexes.yaml")
            os.environ["KYV_TRAILSIFT_GEOIP_DB"] = GEOIP_DB
            for var, name in [("KYV_TRAILSIFT_TENANT_MAP", "vs_tenant_map"),
                              ("KYV_TRAILSIFT_CIPHERS", "openssl_ciphers"),
                              ("KYV_TRAILSIFT_IP_GROUPS", "ip_address_groups_proto")]:
                os.environ[var] = str(side / name)
            from proto import config_pb2, log_pb2
            (side / "openssl_ciphers").write_text(CIPHER_LISTING)
            (side / "vs_tenant_map").write_text(
                "".join("%s,%s\n" % item for item in VIRTUAL_SERVICES.items()))
            with open(side / "ip_address_groups_proto", "wb") as f:
                for g in ip_groups(config_pb2):
                    data = g.SerializeToString()
                    f.write(struct.pack(">I", len(data)) + data)
            for workload in workloads:
                write_logs(workload + ".log", args.records, log_pb2, workload == "fields",
                           random.Random(20240611))
            figures, digests = run_trailsift(args, builds, workloads, sink_kinds, sinks)
            for workload in workloads:
                size = os.path.getsize(workload + ".log")
                lines.append("%s: %d application logs, %.1f MB" % (
                    workload, args.records, size / 1e6))
            for workload in workloads:
                limit = read_limit(build_dir, workload + ".log", args.runs)
                if limit is not None:
                    lines.append(limit.line("read and parse only, %s" % workload, args.records))
            for kind in sink_kinds:
                for workload in workloads:
                    label = "trailsift %s, %s" % (workload, SINK_NAMES[kind])
                    ours = figures[("this", workload, kind)]
                    lines.append(ours.line(label, args.records))
                    base = figures.get(("baseline", workload, kind))
                    if base is not None:
                        lines.append(base.line("  baseline", args.records) + "  (this: %.2fx)" % (
                            statistics.median(ours.rates) / statistics.median(base.rates)))
            if "plain" in workloads and not args.no_python_indexer:
                python = measure_python_indexer("plain.log", args.records, args.runs,
                                                sinks["python"], log_pb2)
                lines.append(python.line("Python indexer, plain, Python sink", args.records))
                ours = figures.get(("this", "plain", "python"))
                if ours is not None:
                    lines.append("trailsift / Python indexer, plain, Python sink: %.1fx" % (
                        statistics.median(ours.rates) / statistics.median(python.rates)))
            for workload in workloads:
                digest = digests[("this", workload)]
                line = "bulk bodies sha256, %s: %s" % (workload, digest)
                if ("baseline", workload) in digests:
                    line += (" (baseline: the same)" if digests[("baseline", workload)] == digest
                             else " (baseline DIFFERS: %s)" % digests[("baseline", workload)])
                lines.append(line)
    finally:
        for sink in sinks.values():
            sink.stop()

    if "fields" in workloads and not os.path.exists(GEOIP_DB):
        print("note: no country database at %s: addresses outside the groups are Unknown"
              % GEOIP_DB)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
