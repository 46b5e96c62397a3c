#!/usr/bin/env bash
# The demo: starts the vCenter manager simulator and the controller host on free loopback ports
# with a SQLite datastore under var/demo/, shows the link coming up and the controller's
# identity, adds a vCenter cloud and follows its discovery to completion with corvel-cli's
# progress bar, prints what was discovered and the events raised, then stops everything it
# started.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin
DEMO=var/demo
mkdir -p "$DEMO"
rm -f "$DEMO"/hearthd.db* "$DEMO"/events.log

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits for a line matching $2 in file $1 (up to 20 s), printing it.
wait_line() {
  for _ in $(seq 1 200); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1" >&2
  exit 1
}

NOTIF_PORT=$(free_port)
echo "== starting vcmgr-sim with examples/inventory.json"
# Each call waits a little, so that the discovery phases can be watched as they pass.
"$BIN/vcmgr-sim" --inventory=examples/inventory.json --port=0 --notify_port="$NOTIF_PORT" \
  --latency_ms=400 \
  >"$DEMO/sim.out" 2>"$DEMO/sim.log" &
pids+=($!)
wait_line "$DEMO/sim.out" 'vcmgr-sim ready port=[0-9]+' >/dev/null
SIM_PORT=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$DEMO/sim.out")
echo "   vCenter manager simulator listening on 127.0.0.1:$SIM_PORT"

echo "== starting hearthd (datastore $DEMO/hearthd.db)"
"$BIN/hearthd" --datastore="sqlite:$DEMO/hearthd.db" --admin_port=0 --vcmgr_port="$SIM_PORT" \
  --enable_vcmgr_notif --vcmgr_notif_port="$NOTIF_PORT" --event_log_file="$DEMO/events.log" \
  --cluster_uuid=cluster-demo --controller_ips=10.10.10.11 --controller_vm_mors=vm-1 \
  >"$DEMO/hearthd.out" 2>"$DEMO/hearthd.log" &
pids+=($!)
wait_line "$DEMO/hearthd.out" 'hearthd ready admin_port=[0-9]+' >/dev/null
ADMIN_PORT=$(sed -n 's/.*admin_port=\([0-9]*\).*/\1/p' "$DEMO/hearthd.out")
# corvel-cli presents the token hearthd keeps beside its datastore.
export KYV_ADMIN_TOKEN_FILE="$DEMO/admin.token"
echo "   admin port 127.0.0.1:$ADMIN_PORT (token in $KYV_ADMIN_TOKEN_FILE)"

echo "== the link to the vCenter manager"
wait_line "$DEMO/hearthd.log" 'Tcp Connection Success Callback' | sed 's/^/   /'

echo "== corvel-cli status"
"$BIN/corvel-cli" --admin-port="$ADMIN_PORT" status | sed 's/^/   /'

CLI=("$BIN/corvel-cli" --admin-port="$ADMIN_PORT")
echo "== adding the demo cloud"
umask 077
printf '%s\n' 'Lab-Passw0rd' >"$DEMO/vc-password"
echo "   corvel-cli cloud add demo --url=vcenter.lab.local --user=administrator@lab.local \\"
echo "       --password-file=$DEMO/vc-password --datacenter=lab-dc --mgmt-network=network-11-cloud-demo \\"
echo "       --wait"
# --wait follows discovery to its end: a progress bar on a terminal, one line per phase
# otherwise; then the final state, the connector status and the discovered counts.
ADD=("${CLI[@]}" cloud add demo --url=vcenter.lab.local --user=administrator@lab.local
  --password-file="$DEMO/vc-password" --datacenter=lab-dc --mgmt-network=network-11-cloud-demo
  --wait --wait-timeout=120)
# The bar is redrawn in place on a terminal, so there the output is not indented.
if [ -t 1 ]; then "${ADD[@]}"; else "${ADD[@]}" | sed 's/^/   /'; fi

echo "== discovered hosts, clusters and port groups"
for type in CorvelHostRuntime CorvelClusterRuntime CorvelNWRuntime; do
  "${CLI[@]}" config list "$type" --json | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin):
    print("   %-22s %-30s %s" % (sys.argv[1], r["uuid"], r.get("name", "")))' "$type"
done

echo "== events raised"
"${CLI[@]}" events | sed 's/^/   /'

echo "== the road of an SE VM"
# The SE resource manager's stand-in in hearthd places the SE VM on the usable host with the
# lowest resource scale, has the connector create it, waits for its record from the simulator's
# VM notification, sets its management address and data vNIC, and powers it on.
echo "   corvel-cli se capacity --cloud=demo"
"${CLI[@]}" se capacity --cloud=demo | sed 's/^/   /'
echo "   corvel-cli se deploy --cloud=demo --se-name=se-demo-1 --mgmt-ip=10.10.0.50/24 \\"
echo "       --gateway=10.10.0.1 --data-networks=dvpg-web"
"${CLI[@]}" se deploy --cloud=demo --se-name=se-demo-1 --mgmt-ip=10.10.0.50/24 \
  --gateway=10.10.0.1 --data-networks=dvpg-web | sed 's/^/   /'
SE_UUID=$("${CLI[@]}" se list --cloud=demo --json | /usr/bin/python3 -c '
import json, sys
print(json.load(sys.stdin)[0]["se_uuid"])')
echo "   the SE VM record, from the simulator's VM notification:"
"${CLI[@]}" config get CorvelSEVMRuntime "sevm-${SE_UUID#se-}" | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
print("     %s  %s  %s  on %s" % (r["uuid"], r["name"], r["powerstate"], r["host_uuid"]))
for n in r.get("guest_nic", []):
    ips = ", ".join("%s/%s" % (g["prefix"]["ip_addr"]["addr"], g["prefix"]["mask"])
                    for g in n.get("guest_ip", []))
    print("       %-18s %-18s %-20s %s" % (n.get("label", ""), n["mac_addr"],
                                           n.get("network_name", "-"), ips))'
echo "   corvel-cli se power off $SE_UUID; corvel-cli se power on $SE_UUID"
"${CLI[@]}" se power off "$SE_UUID" | sed 's/^/   /'
"${CLI[@]}" se power on "$SE_UUID" | sed 's/^/   /'
"${CLI[@]}" se list | sed 's/^/   /'
echo "   corvel-cli se delete $SE_UUID"
"${CLI[@]}" se delete "$SE_UUID" | sed 's/^/   /'
echo "== the newest events"
"${CLI[@]}" events --max=5 | sed 's/^/   /'

echo "== indexing the event log with trailsift"
# The host appended each event to $DEMO/events.log as a length-prefixed log record; trailsift
# reads that file, renders each event (with its description) and posts it to a local bulk sink.
mkdir -p "$DEMO/side"
: >"$DEMO/side/ip_address_groups_proto"
: >"$DEMO/side/openssl_ciphers"
/usr/bin/python3 tools/bulk_sink/bulk_sink.py --port 0 >"$DEMO/sink.out" 2>"$DEMO/sink.log" &
pids+=($!)
wait_line "$DEMO/sink.out" '^[0-9]+$' >/dev/null
SINK_PORT=$(head -1 "$DEMO/sink.out")
echo "   bulk sink on 127.0.0.1:$SINK_PORT"
echo "   trailsift.IndexWorker(\"$DEMO/events.log\", 0, \"events-demo\", \"event_log\", 100000).run()"
# Indexes the event log and prints what was indexed: events by kind with their descriptions.
index_events() {
  KYV_TRAILSIFT_BULK_PORT="$SINK_PORT" KYV_TRAILSIFT_REGEXES=third_party/uap-core/regexes.yaml \
  KYV_TRAILSIFT_GEOIP_DB="$DEMO/side/GeoIP.dat" KYV_TRAILSIFT_TENANT_MAP="$DEMO/side/vs_tenant_map" \
  KYV_TRAILSIFT_CIPHERS="$DEMO/side/openssl_ciphers" \
  KYV_TRAILSIFT_IP_GROUPS="$DEMO/side/ip_address_groups_proto" PYTHONPATH=build/python \
    /usr/bin/python3 - "$DEMO/events.log" "$SINK_PORT" 2>"$DEMO/trailsift.log" <<'EOF'
import base64, collections, json, os, sys, urllib.request
import trailsift

log, port = sys.argv[1], sys.argv[2]
ret = trailsift.IndexWorker(log, 0, "events-demo", "event_log", 100000).run()
with urllib.request.urlopen("http://127.0.0.1:%s/_sink/requests" % port, timeout=30) as answer:
    requests = json.load(answer)["requests"]
docs = []
for r in requests:
    lines = base64.b64decode(r["body_b64"]).decode("utf-8").split("\n")[:-1]
    docs += [json.loads(lines[i + 1]) for i in range(0, len(lines), 2)]
print("indexed %d events of %d bytes in %d bulk request(s)%s" % (
    ret.total, os.path.getsize(log), len(requests), "; an item was refused" if ret.exception else ""))
kinds = collections.OrderedDict()
for d in docs:
    kinds.setdefault(d["event_id"], []).append(d.get("event_description") or "-")
width = max([len(k) for k in kinds] + [5])
print("%-*s  %5s  %s" % (width, "EVENT", "COUNT", "DESCRIPTION"))
for kind, descs in kinds.items():
    distinct = list(collections.OrderedDict.fromkeys(descs))
    print("%-*s  %5d  %s" % (width, kind, len(descs), distinct[0]))
    for more in distinct[1:]:
        print("%-*s  %5s  %s" % (width, "", "", more))
sys.exit(0 if ret.total == len(docs) and docs else 1)
EOF
}
index_events | sed 's/^/   /' || { echo "demo: indexing failed; see $DEMO/trailsift.log" >&2; exit 1; }

echo "== stopping"
cleanup
pids=()
echo "   done; logs are in $DEMO/"
