#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for tests, benchmarks and the cluster demo.
#
#   pg-test-cluster.sh start DIR   creates DIR, initialises a cluster in a new temporary directory
#                                  (named in DIR/datadir), starts it on a free port of 127.0.0.1
#                                  (no unix socket) and prints the connection string (also
#                                  written to DIR/dsn).
#   pg-test-cluster.sh stop DIR    stops that cluster (if running) and removes it and DIR.
#
# The server refuses to run as root, so as root the cluster runs as the `postgres` account that
# Debian's package creates. Clients log in as user kyv with the password in DIR/password; the
# connection string names DIR/pgpass (libpq's password file), so it holds no password itself.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
cmd=$1
dir=$2

pg_bin() {
  local d
  for d in "$(pg_config --bindir 2>/dev/null || true)" $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
      echo "$d"
      return
    fi
  done
  echo "pg-test-cluster: no PostgreSQL server found (apt-get install postgresql)" >&2
  exit 1
}

# Runs a server command as the cluster's owner.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_cluster() {
  local bin data
  [ -f "$dir/datadir" ] || return 0
  data=$(cat "$dir/datadir")
  bin=$(pg_bin)
  if [ -f "$data/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case "$data" in
    */kyv-pg-*) rm -rf "$data" ;;
  esac
}

case "$cmd" in
  start)
    bin=$(pg_bin)
    stop_cluster  # a cluster left behind by an interrupted run
    rm -rf "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # The server's files live outside DIR, in a directory its owner can reach whatever DIR's
    # parents allow.
    data=$(mktemp -d "${TMPDIR:-/tmp}/kyv-pg-XXXXXX")
    echo "$data" > "$dir/datadir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$data"; fi
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    umask 077
    printf '%s\n' "$password" > "$dir/password"
    pwfile=$(mktemp "$data/pw.XXXXXX")
    printf '%s\n' "$password" > "$pwfile"
    if [ "$(id -u)" -eq 0 ]; then chown postgres "$pwfile"; fi
    as_owner "$bin/initdb" -D "$data/data" -U kyv --pwfile="$pwfile" -A scram-sha-256 \
      -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; stop_cluster; exit 1; }
    rm -f "$pwfile"
    # Ports are picked free, then bound by the server: retry if another process took it meanwhile.
    for attempt in 1 2 3 4 5; do
      port=$(free_port)
      if as_owner "$bin/pg_ctl" -D "$data/data" -l "$data/server.log" -w -t 60 \
          -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories= -c synchronous_commit=off -c max_connections=200" \
          start >/dev/null; then
        break
      fi
      port=""
    done
    if [ -z "$port" ]; then
      echo "pg-test-cluster: the server did not start:" >&2
      tail -n 20 "$data/server.log" >&2 || true
      stop_cluster
      exit 1
    fi
    printf '127.0.0.1:%s:*:kyv:%s\n' "$port" "$password" > "$dir/pgpass"
    dsn="host=127.0.0.1 port=$port user=kyv dbname=postgres passfile=$dir/pgpass"
    printf '%s\n' "$dsn" > "$dir/dsn"
    echo "$dsn"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_cluster
    rm -rf "$dir"
    ;;
  *)
    usage
    ;;
esac
