#!/usr/bin/env bash
# The demo's road on govmomi's vSphere simulator: starts vcsim-lab, vcmgr and hearthd on free
# loopback ports, adds a vCenter cloud and follows its discovery to completion, shows what was
# discovered, powers a VM off in the simulator and shows the change arrive, deploys an SE VM
# cloned from the template and shows its record, then stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=build/bin
DEMO=var/demo-vsphere
mkdir -p "$DEMO"
rm -f "$DEMO"/hearthd.db* "$DEMO"/events.log "$DEMO"/*.out "$DEMO"/*.log

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
post() { /usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="POST"), timeout=60).read().decode())' "$1"; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_line() {
  for _ in $(seq 1 600); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo-vsphere: timed out waiting for '$2' in $1" >&2
  exit 1
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$DEMO/lab.out"; }

echo "== starting vcsim-lab (govmomi's vSphere simulator: 2 clusters, 4 hosts, 8 VMs)"
"$BIN/vcsim-lab" --hosts=4 --clusters=2 --vms=8 --portgroups=2 --cert_out="$DEMO/lab.pem" \
  >"$DEMO/lab.out" 2>"$DEMO/lab.log" &
pids+=($!)
wait_line "$DEMO/lab.out" 'vcsim-lab ready' | sed 's/password=[^ ]*/password=.../; s/^/   /'
URL=$(field url); USER=$(field user); PASS=$(field password); CTL=$(field control); DC=$(field datacenter)

NOTIF_PORT=$(free_port)
echo "== starting vcmgr (TLS verified against the simulator's certificate)"
"$BIN/vcmgr" --port=0 --notify_port="$NOTIF_PORT" --ca_file="$DEMO/lab.pem" --max_wait=2s \
  >"$DEMO/vcmgr.out" 2>"$DEMO/vcmgr.log" &
pids+=($!)
wait_line "$DEMO/vcmgr.out" 'vcmgr ready port=[0-9]+' | sed 's/^/   /'
MGR_PORT=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$DEMO/vcmgr.out")

echo "== starting hearthd"
"$BIN/hearthd" --datastore="sqlite:$DEMO/hearthd.db" --admin_port=0 --vcmgr_port="$MGR_PORT" \
  --enable_vcmgr_notif --vcmgr_notif_port="$NOTIF_PORT" --event_log_file="$DEMO/events.log" \
  --cluster_uuid=cluster-demo --controller_ips=10.10.10.11 \
  >"$DEMO/hearthd.out" 2>"$DEMO/hearthd.log" &
pids+=($!)
wait_line "$DEMO/hearthd.out" 'hearthd ready admin_port=[0-9]+' >/dev/null
ADMIN_PORT=$(sed -n 's/.*admin_port=\([0-9]*\).*/\1/p' "$DEMO/hearthd.out")
# corvel-cli presents the token hearthd keeps beside its datastore.
export KYV_ADMIN_TOKEN_FILE="$DEMO/admin.token"
wait_line "$DEMO/hearthd.log" 'Tcp Connection Success Callback' >/dev/null
CLI=("$BIN/corvel-cli" --admin-port="$ADMIN_PORT")

MGMT=$(/usr/bin/python3 -c 'import json,sys,urllib.request; inv=json.load(urllib.request.urlopen(sys.argv[1]+"/inventory"))
print([p["mor"] for p in inv["portgroups"] if p["name"]=="kyv-mgmt"][0])' "$CTL")
echo "== adding the cloud: corvel-cli cloud add vs --url=$URL --datacenter=$DC --se-template=kyv-se-template --wait"
umask 077
printf '%s\n' "$PASS" >"$DEMO/vc-password"
ADD=("${CLI[@]}" cloud add vs --uuid=cloud-vs --url="$URL" --user="$USER" --password-file="$DEMO/vc-password"
  --datacenter="$DC" --mgmt-network="$MGMT-cloud-vs" --se-template=kyv-se-template --wait --wait-timeout=120)
if [ -t 1 ]; then "${ADD[@]}"; else "${ADD[@]}" | sed 's/^/   /'; fi

echo "== discovered hosts, clusters, port groups and VMs"
for type in CorvelHostRuntime CorvelClusterRuntime CorvelNWRuntime CorvelVMRuntime; do
  "${CLI[@]}" config list "$type" --json | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin):
    print("   %-18s %-36s %-18s %s" % (sys.argv[1], r["uuid"], r.get("name", ""), r.get("powerstate", "")))' "$type"
done

VM=$(/usr/bin/python3 -c 'import json,sys,urllib.request; inv=json.load(urllib.request.urlopen(sys.argv[1]+"/inventory"))
print([v["name"] for v in inv["vms"] if v["powerstate"]=="poweredOn" and not v["name"].startswith("kyv")][0])' "$CTL")
echo "== powering $VM off in the simulator"
post "$CTL/power?vm=$VM&state=off" >/dev/null
state_of() {
  "${CLI[@]}" config list CorvelVMRuntime --json | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r.get("name") == sys.argv[1]:
        print(r["powerstate"])' "$1"
}
for _ in $(seq 1 100); do
  if [ "$(state_of "$VM")" = poweredOff ]; then break; fi
  sleep 0.1
done
"${CLI[@]}" config list CorvelVMRuntime --json | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r.get("name") == sys.argv[1]:
        print("   the datastore now says: %s %s" % (r["name"], r["powerstate"]))' "$VM"

echo "== corvel-cli se deploy --cloud=vs --se-name=se-demo-1 --data-networks=DC0_DVPG0"
"${CLI[@]}" se deploy --cloud=vs --se-name=se-demo-1 --data-networks=DC0_DVPG0 | sed 's/^/   /'
SE_UUID=$("${CLI[@]}" se list --cloud=vs --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["se_uuid"])')
echo "   the SE VM record, from vcmgr's VM monitor:"
"${CLI[@]}" config get CorvelSEVMRuntime "sevm-${SE_UUID#se-}" | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
print("     %s  %s  %s  on %s" % (r["uuid"], r["name"], r["powerstate"], r["host_uuid"]))
for n in r.get("guest_nic", [])[:3]:
    print("       %-18s %-18s %s" % (n.get("label", ""), n["mac_addr"], n.get("network_name", "-")))'
echo "   corvel-cli se delete $SE_UUID"
"${CLI[@]}" se delete "$SE_UUID" | sed 's/^/   /'

echo "== the newest events"
"${CLI[@]}" events --max=5 | sed 's/^/   /'
echo "== stopping"
cleanup
