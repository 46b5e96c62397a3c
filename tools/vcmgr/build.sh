#!/usr/bin/env bash
# Builds (and with "test", tests) the Go programs vcmgr and vcsim-lab from Debian's Go packages
# in GOPATH mode: the sources are linked into a GOPATH under the build directory, the protocol's
# Go code is generated there from the shared .proto files, and nothing is fetched.
#   tools/vcmgr/build.sh [BUILD_DIR] [build|test|env]
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="$(mkdir -p "${1:-$REPO/build}" && cd "${1:-$REPO/build}" && pwd)"
MODE="${2:-build}"
GODIR="$OUT/go"

export GOPATH="$GODIR:/usr/share/gocode" GO111MODULE=off GOPROXY=off GOFLAGS= GOCACHE="$GODIR/cache"
if [ "$MODE" = env ]; then
  echo "export GOPATH=$GOPATH GO111MODULE=off GOPROXY=off GOFLAGS= GOCACHE=$GOCACHE"
  exit 0
fi

mkdir -p "$GODIR/src/kyv" "$OUT/bin"
ln -sfn "$REPO/tools/vcmgr" "$GODIR/src/kyv/vcmgr"
ln -sfn "$REPO/tools/vcsim-lab" "$GODIR/src/kyv/vcsimlab"

# The protocol's messages, generated into one Go package (kyv/pb) when a .proto changed.
PROTOS=(proto/options.proto proto/common.proto proto/ip.proto proto/controller_enums.proto
        proto/corvel_enums.proto proto/corvel_runtime.proto proto/object_type.proto
        proto/vcenter_mgr.proto proto/corvel_service.proto platform/svc/tcp/rpc_frame.proto)
PB="$GODIR/src/kyv/pb"
STAMP="$PB/.stamp"
stale=0
[ -f "$STAMP" ] || stale=1
for p in "${PROTOS[@]}"; do [ "$stale" = 1 ] || [ "$REPO/$p" -nt "$STAMP" ] && stale=1; done
if [ "$stale" = 1 ]; then
  rm -rf "$PB" && mkdir -p "$PB"
  opts=()
  for p in "${PROTOS[@]}"; do opts+=("--go_opt=M$p=kyv/pb"); done
  (cd "$REPO" && protoc -I. --go_out="$PB" --go_opt=paths=source_relative "${opts[@]}" "${PROTOS[@]}")
  # source_relative keeps the directories; the package is one directory.
  find "$PB" -name '*.pb.go' -exec mv -t "$PB" {} + 2>/dev/null || true
  find "$PB" -mindepth 1 -type d -empty -delete
  touch "$STAMP"
fi

# Go packages of both programs, by import path (wildcards do not follow the links above).
packages() {
  (cd "$REPO/tools" && find vcmgr vcsim-lab -name '*.go' -printf '%h\n' | sort -u |
     sed -e 's#^vcsim-lab#kyv/vcsimlab#' -e 's#^vcmgr#kyv/vcmgr#')
}

case "$MODE" in
  build)
    go build -o "$OUT/bin/vcmgr" kyv/vcmgr/cmd/vcmgr
    go build -o "$OUT/bin/vcsim-lab" kyv/vcsimlab
    ;;
  test)
    go vet $(packages)
    # The race detector watches every test: the sessions, monitors, notifier and server are
    # shared by goroutines.
    go test -race -count=1 $(packages)
    ;;
  *)
    echo "usage: $0 [BUILD_DIR] [build|test|env]" >&2
    exit 2
    ;;
esac
