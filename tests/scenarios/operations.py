"""Carries out a scenario's steps against the world.

Operator steps go through corvel-cli, as an operator who insists: a change whose answer was
lost (hearthd ended or was killed under the call) is sent again once hearthd is back, and a
change of a cloud whose configuration is right is sent again until the host accepts it (the
connector refuses some changes while a discovery has not stored the datacenter yet). A change
the host never accepts is an invariant failure of its own. A configuration the vCenter refuses
(wrong password, no such datacenter) may be answered either way.
"""
import os
import time
from dataclasses import asdict

from model import DISCOVERED, CloudConfig

# Seconds a write waits for the host (the connector waits 60 s for the vCenter manager).
WRITE_TIMEOUT_S = 75
# How long an operator keeps sending a change again, and how often.
INSIST_S = 120
RETRY_S = 1.0

OK, REFUSED, LOST = "ok", "refused", "lost"
# What the host says when the vCenter itself refused a configuration (the connector answers any
# refusal of the vCenter manager's validation as a failed login).
VCENTER_SAID_NO = "the vCenter manager refused the cloud: "


def classify(res):
    """OK, REFUSED (the host answered no) or LOST (no answer: the outcome is unknown)."""
    if res.returncode == 0:
        return OK
    text = res.text
    if res.returncode is None or any(t in text for t in (
            "cannot connect to", "lost before the answer", "no answer from", "not connected")):
        return LOST
    return REFUSED


class Operator:
    def __init__(self, world, model, log):
        self.world = world
        self.model = model          # evolves with the steps, as in generation
        self.log = log
        self.failures = []          # (what, details) of changes never accepted
        self.started = time.monotonic()

    def run(self, index, step):
        handler = getattr(self, "_" + step.kind)
        started = time.monotonic()
        handler(step.args)
        self.model.apply(step)
        now = time.monotonic()
        self.log(f"{now - self.started:6.1f}s #{index:02d} {step.describe()}  "
                 f"[{now - started:.1f}s]")

    # -- operator steps -----------------------------------------------------------------------

    def _add(self, a):
        c = a["config"]
        cloud = self.model.clouds[a["cloud"]]
        previous = cloud.config
        self._insist(f"add {a['cloud']}",
                     ["cloud", "add", cloud.name, f"--uuid={cloud.uuid}", f"--url={c['url']}",
                      f"--user={c['user']}", f"--password-file={self._password_file(c['password'])}",
                      f"--datacenter={c['datacenter']}", f"--mgmt_network={c['mgmt_network']}"],
                     good=self._good(c), restarts=previous is not None and (
                         (previous.user, previous.password) != (c["user"], c["password"])))

    def _update(self, a):
        cloud = self.model.clouds[a["cloud"]]
        changes = a["changes"]
        argv = ["cloud", "update", cloud.uuid]
        for key, value in changes.items():
            if key == "password":
                argv.append(f"--password-file={self._password_file(value)}")
            else:
                argv.append(f"--{key}={value}")
        after = dict(asdict(cloud.config), **changes)
        self._insist(f"update {cloud.uuid}", argv, good=self._good(after),
                     restarts="password" in changes or "user" in changes)

    def _delete(self, a):
        self._insist(f"delete {a['cloud']}", ["cloud", "delete", a["cloud"]], good=True,
                     gone_is_ok=True)

    def _rediscover(self, a):
        self._insist(f"rediscover {a['cloud']}", ["cloud", "rediscover", a["cloud"]], good=True)

    def _apic(self, a):
        self._insist(f"apic {a['cloud']}", ["cloud", "apic", a["cloud"], "on" if a["on"] else "off"],
                     good=True)

    def _good(self, config):
        """True when the vCenter accepts this configuration."""
        return self.model.config_outcome(CloudConfig(**config)) == DISCOVERED

    def _password_file(self, password):
        path = os.path.join(self.world.tmp, "password")
        with open(path, "w") as f:
            f.write(password + "\n")
        return path

    def _insist(self, what, argv, good, restarts=False, gone_is_ok=False):
        deadline = time.monotonic() + INSIST_S
        answers = []
        while True:
            self.world.wait_host_up()
            if restarts:
                self.world.allow_exit(WRITE_TIMEOUT_S + 15)
            res = self.world.cli(*argv, timeout=WRITE_TIMEOUT_S)
            outcome = classify(res)
            answers.append(f"{outcome}: {res.text[-300:]}")
            # A configuration the vCenter refuses is settled once the vCenter has said so; a
            # refusal of the connector's own (say, the vCenter manager was out of reach) is not
            # an answer about the configuration, and the operator tries again.
            if outcome == OK or (outcome == REFUSED and not good and VCENTER_SAID_NO in res.text):
                return
            if gone_is_ok and "no cloud named or with uuid" in res.text:
                return
            if time.monotonic() > deadline:
                self.failures.append((f"the host never accepted: {what}",
                                      "\n".join(answers[-5:])))
                return
            time.sleep(RETRY_S)

    # -- world steps --------------------------------------------------------------------------

    def _inventory(self, a):
        self.world.write_inventory(a["file"], a["inventory"])
        self.world.reload_sim()

    def _link_drop(self, a):
        self.world.drop_links()

    def _sim_restart(self, a):
        self.world.stop_sim(kill=a["kill"])
        self.world.start_sim(a["shaping"])

    def _hearthd_kill(self, a):
        self.world.kill_host(a["down_s"])

    def _await_idle(self, a):
        deadline = time.monotonic() + a["timeout_s"]
        while time.monotonic() < deadline:
            status = self.world.status() if self.world.host_up() else None
            if status is not None and not (status.get("discovery_slots_in_use", 0)
                                           or status.get("clouds_discovering")
                                           or status.get("clouds_waiting_for_slot")):
                return
            time.sleep(0.2)  # polling hearthd's status

    def _pause(self, a):
        time.sleep(a["seconds"])  # the schedule's own pause between events
