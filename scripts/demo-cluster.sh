#!/usr/bin/env bash
# The cluster demo: a throw-away PostgreSQL server, the vCenter manager simulator and three
# hearthd sharing the server's database. One host wins the leader lock and runs the connector;
# the demo cloud is added and discovered by it; `corvel-cli status` on each host shows who
# leads. Then the leader is killed (SIGKILL): a follower takes the lock, its connector reloads
# the stored cloud and resynchronises it, and the records are compared with those before.
# Everything it started is stopped at the end; logs stay under var/demo-cluster/.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin
DEMO=var/demo-cluster
rm -rf "$DEMO"
mkdir -p "$DEMO"
DEMO=$(cd "$DEMO" && pwd)
PG_DIR="$DEMO/postgresql"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  scripts/pg-test-cluster.sh stop "$PG_DIR" || true
}
trap cleanup EXIT

# Waits for a line matching $2 in file $1 (up to 30 s), printing it.
wait_line() {
  for _ in $(seq 1 300); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo-cluster: timed out waiting for '$2' in $1" >&2
  exit 1
}

echo "== starting a throw-away PostgreSQL server"
DSN=$(scripts/pg-test-cluster.sh start "$PG_DIR")
echo "   $DSN"
echo "   (the password is in $PG_DIR/password; hearthd reads it with --datastore_password_file)"

NOTIF_PORT=$(free_port)
echo "== starting vcmgr-sim with examples/inventory.json"
"$BIN/vcmgr-sim" --inventory=examples/inventory.json --port=0 --notify_port="$NOTIF_PORT" \
  >"$DEMO/sim.out" 2>"$DEMO/sim.log" &
pids+=($!)
wait_line "$DEMO/sim.out" 'vcmgr-sim ready port=[0-9]+' >/dev/null
SIM_PORT=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$DEMO/sim.out")
echo "   listening on 127.0.0.1:$SIM_PORT"

declare -A ADMIN PID
# On a PostgreSQL datastore there is no directory beside it: the hosts share one token file.
export KYV_ADMIN_TOKEN_FILE="$DEMO/admin.token"
for h in 1 2 3; do
  "$BIN/hearthd" --datastore="postgresql:$DSN" --datastore_password_file="$PG_DIR/password" \
    --admin_port=0 --vcmgr_port="$SIM_PORT" --enable_vcmgr_notif --vcmgr_notif_port="$NOTIF_PORT" \
    --event_log_file="$DEMO/events-$h.log" --cluster_uuid=cluster-demo \
    --admin_token_file="$KYV_ADMIN_TOKEN_FILE" >"$DEMO/hearthd-$h.out" 2>"$DEMO/hearthd-$h.log" &
  PID[$h]=$!
  pids+=($!)
  wait_line "$DEMO/hearthd-$h.out" 'hearthd ready admin_port=[0-9]+' >/dev/null
  ADMIN[$h]=$(sed -n 's/.*admin_port=\([0-9]*\).*/\1/p' "$DEMO/hearthd-$h.out")
  echo "== started host $h: hearthd pid ${PID[$h]}, admin port ${ADMIN[$h]}"
done

# Prints each live host's role and the leader it sees.
show_status() {
  for h in "$@"; do
    echo "   host $h: corvel-cli --admin-port=${ADMIN[$h]} status"
    "$BIN/corvel-cli" --admin-port="${ADMIN[$h]}" status | grep -E '^(role|cluster leader|vCenter)' |
      sed 's/^/     /'
  done
}

# The host number of the leader among the given hosts, once exactly one says it leads.
leader_of() {
  for _ in $(seq 1 150); do
    local found=()
    for h in "$@"; do
      if "$BIN/corvel-cli" --admin-port="${ADMIN[$h]}" status | grep -q '^role *leader'; then
        found+=("$h")
      fi
    done
    if [ ${#found[@]} -eq 1 ]; then echo "${found[0]}"; return 0; fi
    sleep 0.1
  done
  echo "demo-cluster: no single leader" >&2
  exit 1
}

# The discovered records of the demo cloud (names and references), one line per record.
records() {
  for type in CorvelDCRuntime CorvelClusterRuntime CorvelHostRuntime CorvelNWRuntime CorvelVMRuntime; do
    "$BIN/corvel-cli" --admin-port="$1" config list "$type" --json | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin):
    refs = {k: sorted(v) for k, v in r.items() if k.endswith("_uuids")}
    print(sys.argv[1], r["uuid"], r.get("name", ""), json.dumps(refs, sort_keys=True))' "$type"
  done | sort
}

LEADER=$(leader_of 1 2 3)
echo "== host $LEADER leads"
show_status 1 2 3
wait_line "$DEMO/hearthd-$LEADER.log" 'Tcp Connection Success Callback' | sed 's/^/   /'

echo "== adding the demo cloud through host $LEADER"
umask 077
printf '%s\n' 'Lab-Passw0rd' >"$DEMO/vc-password"
"$BIN/corvel-cli" --admin-port="${ADMIN[$LEADER]}" cloud add demo --url=vcenter.lab.local \
  --user=administrator@lab.local --password-file="$DEMO/vc-password" --datacenter=lab-dc \
  --mgmt-network=network-11-cloud-demo --wait --wait-timeout=120 | sed 's/^/   /'
FOLLOWERS=()
for h in 1 2 3; do [ "$h" = "$LEADER" ] || FOLLOWERS+=("$h"); done
records "${ADMIN[${FOLLOWERS[0]}]}" >"$DEMO/records-before.txt"
echo "   $(wc -l <"$DEMO/records-before.txt") records, read through follower host ${FOLLOWERS[0]}"
echo "   vcmgr-sim: $(grep -c 'VM monitor started for cloud cloud-demo' "$DEMO/sim.log") discovery of cloud-demo"

echo "== killing the leader, host $LEADER (SIGKILL)"
kill -KILL "${PID[$LEADER]}"
start=$(date +%s.%N)
NEW=$(leader_of "${FOLLOWERS[@]}")
echo "   host $NEW leads after $(/usr/bin/python3 -c "print('%.1f' % ($(date +%s.%N) - $start))") s"
show_status "${FOLLOWERS[@]}"
wait_line "$DEMO/hearthd-$NEW.log" 'Tcp Connection Success Callback' | sed 's/^/   /'
echo "== host $NEW's connector reloads and resynchronises the cloud"
for _ in $(seq 1 300); do
  [ "$(grep -c 'VM monitor started for cloud cloud-demo' "$DEMO/sim.log")" -ge 2 ] && break
  sleep 0.1
done
"$BIN/corvel-cli" --admin-port="${ADMIN[$NEW]}" cloud status cloud-demo | sed 's/^/   /' || true
records "${ADMIN[$NEW]}" >"$DEMO/records-after.txt"
if cmp -s "$DEMO/records-before.txt" "$DEMO/records-after.txt"; then
  echo "   the $(wc -l <"$DEMO/records-after.txt") records and their references equal those before the kill"
else
  echo "demo-cluster: records differ after the takeover:" >&2
  diff "$DEMO/records-before.txt" "$DEMO/records-after.txt" >&2 || true
  exit 1
fi

echo "== stopping"
cleanup
echo "   done; logs are in $DEMO/"
