"""Three hearthd on one PostgreSQL datastore with vcmgr-sim: one leader runs the connector, a
follower takes over when the leader is killed, and writes through any host reach the leader."""
import json
import os
import re
import signal
import threading
import time

import sys

import pytest

from harness import (INVENTORY_TYPES, REPO, PgServer, assert_inventory, cli, config_records,
                     inventory_view, pg_server_available, reserve_port)

sys.path.insert(0, os.path.join(REPO, "tests", "chaos"))
from linkproxy import LinkProxy  # noqa: E402
from pgcluster import ServerControl, database_mirror, host_mirror  # noqa: E402

pytestmark = pytest.mark.skipif(not pg_server_available(),
                                reason="no PostgreSQL server (apt-get install postgresql)")

INVENTORY = os.path.join(REPO, "examples", "inventory.json")
with open(INVENTORY) as f:
    INV = json.load(f)
VC = INV["vcenter"]
CLOUD = "cloud-lab"


@pytest.fixture(scope="module")
def pg(tmp_path_factory):
    server = PgServer(tmp_path_factory.mktemp("pg") / "server")
    yield server
    server.stop()


def start_cluster(procs, pg, n=3, proxies=None):
    """vcmgr-sim and `n` hosts on a fresh database; every host is given the same notification
    port, which only the leader's connector listens on. With a list for `proxies`, each host
    reaches the server through a LinkProxy of its own, appended there."""
    dsn = pg.database()
    notif = reserve_port()
    sim = procs.vcmgr_sim(f"--inventory={INVENTORY}", f"--notify_port={notif}")
    hosts = []
    for i in range(n):
        host_dsn = dsn
        if proxies is not None:
            port = int(re.search(r"port=(\d+)", dsn).group(1))
            proxies.append(LinkProxy(port))
            host_dsn = re.sub(r"port=\d+", f"port={proxies[-1].port}", dsn)
        hosts.append(procs.hearthd(
            sim.port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}",
            f"--event_log_file={procs.tmp}/events-{i}.log",
            f"--datastore_password_file={pg.password_file}",
            datastore="postgresql:" + host_dsn))
    return sim, hosts, dsn


def status(host):
    out = cli(host.admin_port, "status", "--json")
    return out.get("role", ""), out.get("cluster_leader", "")


def wait_leader(hosts, timeout=10.0):
    """The one host that reports itself leader, once every host names it as the leader."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = [status(h) for h in hosts]
        leaders = [h for h, (role, _) in zip(hosts, seen) if role == "leader"]
        names = {name for _, name in seen}
        if len(leaders) == 1 and names == {f"hearthd admin_port={leaders[0].admin_port} "
                                           f"pid={leaders[0].p.pid}"}:
            return leaders[0]
        time.sleep(0.1)
    raise AssertionError(f"no single leader within {timeout} s: {seen}")


def add_cloud(host):
    return cli(host.admin_port, "cloud", "add", "lab", f"--uuid={CLOUD}", f"--url={VC['url']}",
               f"--user={VC['username']}", f"--password={VC['password']}",
               f"--datacenter={INV['datacenter']['name']}",
               f"--mgmt_network=network-11-{CLOUD}", check=False)


def wait_complete(host, timeout=30.0):
    deadline = time.monotonic() + timeout
    vc = {}
    while time.monotonic() < deadline:
        vc = config_records(host.admin_port, "CorvelVcenterRuntime").get(CLOUD, {})
        if vc.get("inventory_state") == "VCENTER_DISCOVERY_COMPLETE":
            return
        time.sleep(0.1)
    raise AssertionError(f"discovery of {CLOUD} did not complete: {vc}")


def snapshot(host):
    """Every record of the cloud with its names, states and references (times left out: a
    resynchronisation rewrites them)."""
    return {t: {u: inventory_view(t, r)
                for u, r in config_records(host.admin_port, t, CLOUD).items()}
            for t in INVENTORY_TYPES}


def test_the_leader_discovers_once_and_a_follower_takes_over_after_it_is_killed(procs, pg):
    sim, hosts, _ = start_cluster(procs, pg)
    leader = wait_leader(hosts)
    followers = [h for h in hosts if h is not leader]
    leader.wait_for(r"Tcp Connection Success Callback")
    res = add_cloud(leader)
    assert res.returncode == 0, res.stderr
    wait_complete(followers[0])
    assert_inventory(followers[0].admin_port, INV, CLOUD)
    # Discovered once, by the leader: only its connector talked to the simulator.
    assert sim.count(r"VM monitor started for cloud cloud-lab") == 1
    for f in followers:
        assert f.count(r"Tcp Connection Success Callback") == 0
    before = snapshot(followers[0])

    leader.stop(sig=signal.SIGKILL)
    killed = time.monotonic()
    new_leader = wait_leader(followers, timeout=10.0)
    assert time.monotonic() - killed < 10.0
    # The new leader's connector reloads the stored cloud and resynchronises it.
    new_leader.wait_for(r"Tcp Connection Success Callback", timeout=10)
    sim.wait_for_count(r"VM monitor started for cloud cloud-lab", 2, timeout=30)
    wait_complete(new_leader)
    for h in followers:
        assert_inventory(h.admin_port, INV, CLOUD)
        assert snapshot(h) == before
    other = [h for h in followers if h is not new_leader][0]
    assert status(other)[0] == "follower"

    # The host that came to lead hands its own admin port's writes to its connector: a deletion
    # drops the inventory first.
    res = cli(new_leader.admin_port, "cloud", "delete", CLOUD, check=False)
    assert res.returncode == 0, res.stderr
    new_leader.wait_for(r"config: Cloud cloud-lab: the vCenter connector drops its inventory")
    wait_no_inventory(other)


def wait_no_inventory(host, timeout=30.0):
    deadline = time.monotonic() + timeout
    left = {}
    while time.monotonic() < deadline:
        left = {t: n for t in INVENTORY_TYPES
                if (n := len(config_records(host.admin_port, t, CLOUD)))}
        if not left:
            return
        time.sleep(0.1)
    raise AssertionError(f"records of {CLOUD} left: {left}")


def test_a_cloud_written_through_a_follower_reaches_the_leaders_connector(procs, pg):
    sim, hosts, _ = start_cluster(procs, pg)
    leader = wait_leader(hosts)
    follower = [h for h in hosts if h is not leader][0]
    leader.wait_for(r"Tcp Connection Success Callback")
    res = add_cloud(follower)
    assert res.returncode == 0, res.stderr
    leader.wait_for(r"Cloud cloud-lab written through another host", timeout=10)
    wait_complete(follower)
    assert_inventory(follower.admin_port, INV, CLOUD)
    assert sim.count(r"VM monitor started for cloud cloud-lab") == 1

    # Deleted through the follower: the leader's connector drops the inventory.
    res = cli(follower.admin_port, "cloud", "delete", CLOUD, check=False)
    assert res.returncode == 0, res.stderr
    leader.wait_for(r"Cloud cloud-lab deleted through another host", timeout=10)
    wait_no_inventory(follower)


def test_a_password_in_the_connection_string_is_refused_and_not_echoed(procs, pg):
    dsn = pg.database()
    bad = re.sub(r"user=(\S+)", r"user=\1 password=Not-Shown-42", dsn)
    proc = procs.start([os.path.join(os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build")),
                                     "bin", "hearthd"), f"--datastore=postgresql:{bad}",
                        "--admin_port=0"], cwd=str(procs.tmp))
    assert proc.p.wait(timeout=20) == 2
    proc.wait_for(r"holds a password")
    assert proc.count(r"Not-Shown-42") == 0


def test_a_leader_whose_lock_session_ends_stops_and_another_takes_over(procs, pg):
    sim, hosts, dsn = start_cluster(procs, pg)
    leader = wait_leader(hosts)
    name = f"hearthd admin_port={leader.admin_port} pid={leader.p.pid}"
    # The server ends the leader's lock session (as when its link to the database drops).
    assert pg.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                  f"WHERE application_name = '{name}'", dsn=dsn) == "1"
    assert leader.p.wait(timeout=10) == 3
    leader.wait_for(r"lost the controller cluster's leader lock; stopping")
    wait_leader([h for h in hosts if h is not leader], timeout=10.0)


def log_time(host, pattern):
    """The time (glog's, seconds of the day) of the first line of `host` matching `pattern`."""
    m = host.wait_for(r"^[IWEF]\d{8} (\d+):(\d+):(\d+\.\d+) .*" + pattern, timeout=10)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def test_a_leader_whose_database_link_is_blackholed_steps_down_and_is_replaced_within_15_s(
        procs, pg):
    proxies = []
    try:
        _, hosts, _ = start_cluster(procs, pg, proxies=proxies)
        leader = wait_leader(hosts)
        followers = [h for h in hosts if h is not leader]
        # The cable is cut: nothing arrives either way, nothing is closed.
        proxies[hosts.index(leader)].set("blackhole")
        cut = time.monotonic()
        new_leader = wait_leader(followers, timeout=20.0)
        took = time.monotonic() - cut
        print(f"\nfailover after the leader's database link was blackholed: {took:.1f} s")
        assert took < 15.0
        # The old leader stepped down on its own, before the new one was elected.
        assert leader.p.wait(timeout=10) == 3
        stopped = log_time(leader, r"lost the controller cluster's leader lock; stopping")
        elected = log_time(new_leader, r"this host leads the controller cluster")
        assert stopped < elected, (stopped, elected)
    finally:
        for p in proxies:
            p.close()


def test_hosts_starting_together_on_an_empty_database_all_start(procs, pg):
    """Hosts started at once race to create the schema and the cluster record: none fails."""
    binary = os.path.join(os.environ.get("KYV_BUILD_DIR", os.path.join(REPO, "build")), "bin",
                          "hearthd")
    for attempt in range(3):
        dsn = pg.database()
        started = [procs.start([binary, f"--datastore=postgresql:{dsn}", "--admin_port=0",
                                f"--datastore_password_file={pg.password_file}",
                                f"--event_log_file={procs.tmp}/events-{attempt}-{i}.log",
                                "--services=vs_mgr"], cwd=str(procs.tmp))
                   for i in range(4)]
        for proc in started:
            proc.wait_for(r"hearthd ready admin_port=(\d+)", timeout=30)
            assert proc.p.poll() is None
        records = pg.sql("SELECT count(*) FROM kyv_objects WHERE tbl = 'cluster'", dsn=dsn)
        assert records == "1"
        for proc in started:
            assert proc.stop() == 0


def put_cloud(host, uuid, name):
    return cli(host.admin_port, "config", "put", "Cloud",
               json.dumps({"uuid": uuid, "name": name}), check=False)


def wait_mirrors(pg, dsn, hosts, timeout=30.0):
    """Waits until every host's Cloud mirror equals the stored Cloud records."""
    deadline = time.monotonic() + timeout
    want = seen = None
    while time.monotonic() < deadline:
        want = database_mirror(pg, dsn)
        seen = [host_mirror(h) for h in hosts]
        if all(s == want for s in seen):
            return want
        time.sleep(0.2)
    raise AssertionError(f"mirrors {seen} != database {want}")


def test_after_a_server_restart_every_host_mirrors_the_database(procs, pg):
    _, hosts, dsn = start_cluster(procs, pg)
    leader = wait_leader(hosts)
    followers = [h for h in hosts if h is not leader]
    for i, h in enumerate(hosts):
        assert put_cloud(h, f"w-{i}", f"before {i}").returncode == 0
    wait_mirrors(pg, dsn, hosts)

    server = ServerControl(pg.dir)
    server.stop()
    # Written while the server is down: refused, and not in anyone's mirror.
    assert put_cloud(followers[0], "w-down", "down").returncode != 0
    server.start()
    # Every session ended with the server: the leader stepped down; the followers go on and
    # take in what is written after the restart, through either of them.
    assert leader.p.wait(timeout=20) == 3
    for i, h in enumerate(followers):
        deadline = time.monotonic() + 20
        while put_cloud(h, f"w-{i}", f"after {i}").returncode != 0:
            assert time.monotonic() < deadline, "writes keep failing after the restart"
            time.sleep(0.2)
    n, _ = wait_mirrors(pg, dsn, followers)
    assert n == 3
    wait_leader(followers, timeout=15.0)


# The longest a host waits on the database for one thing is the follower's election statement
# (server_idle plus the lease: 11.5 s with the default --cluster_failover_s=10): an outage well
# past it lets every wait of every host run out, twice for most.
OUTAGE_S = 30.0


def test_during_a_database_outage_every_host_answers_status_within_1_s(procs, pg):
    proxies = []
    try:
        _, hosts, dsn = start_cluster(procs, pg, proxies=proxies)
        leader = wait_leader(hosts)
        followers = [h for h in hosts if h is not leader]
        for i, h in enumerate(hosts):
            assert put_cloud(h, f"w-{i}", f"before {i}").returncode == 0
        wait_mirrors(pg, dsn, hosts)

        latencies = {id(h): [] for h in hosts}
        stop = threading.Event()

        def sample(host):
            while not stop.is_set() and host.p.poll() is None:
                start = time.monotonic()
                res = cli(host.admin_port, "status", check=False)
                took = time.monotonic() - start
                if res.returncode == 0:
                    latencies[id(host)].append(took)
                time.sleep(0.1)

        threads = [threading.Thread(target=sample, args=(h,)) for h in hosts]
        for p in proxies:
            p.set("blackhole")
        for t in threads:
            t.start()
        time.sleep(OUTAGE_S)  # the outage itself: its length is what the test is about
        stop.set()
        for t in threads:
            t.join()
        for p in proxies:
            p.set("pass")

        worst = {h.admin_port: round(max(latencies[id(h)]), 3) for h in hosts}
        print(f"\nslowest status answer per host during a {OUTAGE_S:.0f} s outage: {worst}")
        for h in hosts:
            assert len(latencies[id(h)]) >= 5, (h.admin_port, latencies[id(h)])
            assert max(latencies[id(h)]) < 1.0, (h.admin_port, sorted(latencies[id(h)])[-5:])
        # The leader could not reach the server: it stepped down. The others lead and write again
        # once the link is back, and mirror the database.
        assert leader.p.wait(timeout=10) == 3
        wait_leader(followers, timeout=30.0)
        assert put_cloud(followers[0], "w-after", "after").returncode == 0
        wait_mirrors(pg, dsn, followers)
        # The I/O thread itself, as each follower measured it.
        for h in followers:
            assert h.stop() == 0
            m = h.wait_for(r"longest I/O thread stall (\d+) ms \((\d+) ms outside")
            assert int(m.group(2)) < 1000, m.group(0)
    finally:
        for p in proxies:
            p.close()
