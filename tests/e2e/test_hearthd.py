"""The host process on its own: help, start-up, the retried link, identity, clean exit."""
import ipaddress
import os
import re
import subprocess

from harness import binary, cli, reserve_port


def listening_addresses(pid):
    """(address, port) of every TCP socket that process `pid` listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A" or inode not in inodes:  # 0A: listening
                    continue
                addr, port = local.split(":")
                # Each 32-bit word of the address is written in host (little-endian) order.
                raw = b"".join(bytes.fromhex(addr[i:i + 8])[::-1] for i in range(0, len(addr), 8))
                found.append((str(ipaddress.ip_address(raw)), int(port, 16)))
    return found


def test_help_lists_the_host_flags():
    res = subprocess.run([binary("hearthd"), "--help"], capture_output=True, text=True, timeout=30)
    assert res.returncode == 0
    for flag in ("--datastore", "--admin_port", "--enable_vcmgr_notif", "--vcmgr_port", "--role"):
        assert flag in res.stdout


def test_bad_datastore_flag_is_refused_clearly(tmp_path):
    res = subprocess.run([binary("hearthd"), "--datastore=postgres:x", "--admin_port=0"],
                         capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert res.returncode == 2
    assert ("--datastore must be sqlite:PATH, memory or postgresql://..., not 'postgres:x'"
            in res.stderr)


def test_retries_the_manager_every_second_and_exits_zero_on_sigterm(procs, refusing_port):
    host = procs.hearthd(refusing_port, "--v=1")
    host.wait_for(r"not reachable; retrying every second")
    host.wait_for(r"still not reachable \(attempt 2\)", timeout=10)
    status = cli(host.admin_port, "status", "--json")
    assert status["controller_uuid"] == "cluster-0"
    assert status.get("vcmgr_connected", False) is False
    assert host.stop() == 0


def test_identity_comes_from_the_bootstrapped_cluster_record(procs, refusing_port):
    host = procs.hearthd(refusing_port, "--cluster_uuid=cluster-e2e", "--controller_vip=10.1.1.100",
                         "--controller_ips=10.1.1.1,10.1.1.2", "--controller_vm_mors=vm-11,vm-12")
    status = cli(host.admin_port, "status", "--json")
    assert status["controller_uuid"] == "cluster-e2e"
    assert status["controller_vm_mor"] == "vm-11"
    assert status["controller_ips"] == ["10.1.1.100", "10.1.1.1", "10.1.1.2"]


def test_the_admin_and_notification_ports_listen_on_loopback_only(procs, refusing_port):
    notif = reserve_port()
    host = procs.hearthd(refusing_port, "--enable_vcmgr_notif", f"--vcmgr_notif_port={notif}")
    host.wait_for(rf"TCP server listening on \S+:{notif}\b")
    listening = listening_addresses(host.p.pid)
    assert ("127.0.0.1", notif) in listening, listening
    assert ("127.0.0.1", host.admin_port) in listening, listening
    assert all(addr == "127.0.0.1" for addr, _ in listening), listening
