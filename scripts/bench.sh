#!/usr/bin/env bash
# Runs every benchmark that was built and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
# Absolute: the benchmarks start programs from other directories.
BUILD="$PWD/build"
# A throw-away PostgreSQL server, so the datastore benchmarks show it beside SQLite.
PG_DIR=""
if ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kyv-bench-pg.XXXXXX")
  trap 'scripts/pg-test-cluster.sh stop "$PG_DIR"' EXIT
  KYV_PG_DSN=$(scripts/pg-test-cluster.sh start "$PG_DIR")
  export KYV_PG_DSN
fi
if [ -x build/bin/corvel_store_bench ]; then
  for vms in 10000 20000 40000; do
    echo "== corvel_store_bench vms=$vms"
    build/bin/corvel_store_bench vms=$vms
  done
  if [ -n "$PG_DIR" ]; then
    echo "== corvel_store_bench vms=40000 backend=postgresql"
    build/bin/corvel_store_bench vms=40000 backend=postgresql
  fi
fi
for b in datastore_bench rpc_bench vcmgr_sim_bench uap_bench; do
  if [ -x "build/bin/$b" ]; then
    echo "== $b"
    "build/bin/$b"
  fi
done
if ls build/python/trailsift*.so >/dev/null 2>&1; then
  echo "== trailsift_bench"
  KYV_BUILD_DIR="$BUILD" /usr/bin/python3 bench/trailsift_bench.py
fi
if [ -x build/bin/hearthd ] && [ -x build/bin/vcmgr-sim ]; then
  echo "== discovery_scale (2,500 hosts, 40,000 VMs, 3,000 port groups)"
  KYV_BUILD_DIR="$BUILD" /usr/bin/python3 bench/discovery_scale.py
  echo "== http_api_bench (40,000 VMs paged over HTTP; 100 event followers during a burst)"
  KYV_BUILD_DIR="$BUILD" /usr/bin/python3 bench/http_api_bench.py
fi
