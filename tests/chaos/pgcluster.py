"""Helpers for tests of hosts sharing one PostgreSQL server (tests/e2e/test_cluster.py and the
partition test): restarting the server, the Cloud mirror digest as the database and as each
host sees it, and times from the hosts' log lines."""
import os
import re
import shlex
import subprocess

MIRROR_LINE = re.compile(r"cluster: Cloud mirror: (\d+) records, digest ([0-9a-f]{16})")
_GLOG_TIME = re.compile(r"^[IWEF](\d{4})(\d{2})(\d{2}) (\d+):(\d+):(\d+\.\d+) ")


def _as_owner(args):
    return (["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []) + args


def _pg_bin():
    out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True)
    if out.returncode == 0 and os.path.exists(os.path.join(out.stdout.strip(), "pg_ctl")):
        return out.stdout.strip()
    import glob
    return sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]


class ServerControl:
    """Stops and starts the server of a PgServer (scripts/pg-test-cluster.sh) in place, on the
    same port and settings."""

    def __init__(self, pg_dir):
        with open(os.path.join(pg_dir, "datadir")) as f:
            self.data = os.path.join(f.read().strip(), "data")
        self.pg_ctl = os.path.join(_pg_bin(), "pg_ctl")
        with open(os.path.join(self.data, "postmaster.opts")) as f:
            words = shlex.split(f.read())
        # The server's own arguments without its binary and data directory.
        args, skip = [], False
        for w in words[1:]:
            if skip:
                skip = False
                continue
            if w == "-D":
                skip = True
                continue
            args.append(w)
        self.options = " ".join(shlex.quote(a) for a in args)

    def stop(self, mode="fast"):
        subprocess.run(_as_owner([self.pg_ctl, "-D", self.data, "-m", mode, "-w", "stop"]),
                       check=True, capture_output=True, timeout=60)

    def start(self):
        subprocess.run(_as_owner([self.pg_ctl, "-D", self.data, "-w", "-t", "60", "-o",
                                  self.options, "-l", os.path.join(os.path.dirname(self.data),
                                                                   "server.log"), "start"]),
                       check=True, capture_output=True, timeout=90)


def fnv1a64(data, h=0xcbf29ce484222325):
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def database_mirror(pg, dsn):
    """(records, digest) of the stored Cloud records, as ClusterMirror computes it."""
    out = pg.sql("SELECT key, cfg_type, encode(cfg, 'hex'), rt_type, encode(rt, 'hex') "
                 "FROM kyv_objects WHERE tbl = 'cloud' ORDER BY key", dsn=dsn)
    h = 0xcbf29ce484222325
    n = 0
    for row in out.splitlines():
        if not row:
            continue
        key, cfg_type, cfg, rt_type, rt = row.split("|")
        line = "\0".join([key, cfg_type, cfg, rt_type, rt]) + "\n"
        h = fnv1a64(line.encode(), h)
        n += 1
    return n, f"{h:016x}"


def host_mirror(proc):
    """(records, digest) of the last Cloud mirror line `proc` logged, or None."""
    last = None
    for line in list(proc.err):
        m = MIRROR_LINE.search(line)
        if m:
            last = (int(m.group(1)), m.group(2))
    return last


def log_seconds(line):
    """The time of a glog line, in seconds since the start of its day (None if not one)."""
    m = _GLOG_TIME.match(line)
    if not m:
        return None
    return int(m.group(4)) * 3600 + int(m.group(5)) * 60 + float(m.group(6))


def log_wall_time(line):
    """The wall-clock time (seconds since the epoch) of a glog line, or None."""
    m = _GLOG_TIME.match(line)
    if not m:
        return None
    import datetime
    day = datetime.datetime(int(m.group(1)), int(m.group(2)), int(m.group(3)))
    return day.timestamp() + int(m.group(4)) * 3600 + int(m.group(5)) * 60 + float(m.group(6))
