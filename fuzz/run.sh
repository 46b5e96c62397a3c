#!/usr/bin/env bash
# Runs the fuzzers of a fuzz build for a while each:
#   fuzz/run.sh BUILD_DIR SECONDS [NAME...]      (all of them when no NAME is given)
# Each starts from its seed corpus (fuzz/corpus/NAME, never written; fuzz/dict/NAME.dict when
# there is one) and a working corpus,
# BUILD_DIR/fuzz-corpus/NAME, that keeps what earlier runs found. A crashing input is saved in
# BUILD_DIR/fuzz-artifacts/NAME/ and the fuzzer's log in BUILD_DIR/fuzz-logs/NAME.log. Prints a
# line per fuzzer (inputs run, coverage, corpus, crashes); exits 1 when any fuzzer crashed.
set -uo pipefail

build=$1
seconds=$2
shift 2
repo=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(frame_rpc corvel_notifications vcmgr_inventory_json trailsift_index ip_group_file)
fi

# Longest input per fuzzer: about the size of what each reads in practice, so that the time
# goes to variety rather than bulk.
max_len() {
  case $1 in
    corvel_notifications) echo 4096 ;;
    ip_group_file) echo 8192 ;;
    *) echo 16384 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
printf '%-22s %12s %8s %8s %7s  %s\n' fuzzer executions cov features corpus result
for t in "${targets[@]}"; do
  bin=$build/bin/${t}_fuzzer
  work=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  if [ ! -x "$bin" ]; then
    echo "$t: $bin is missing (make fuzz-build)" >&2
    failed=1
    continue
  fi
  extra=()
  [ -f "$repo/fuzz/dict/$t.dict" ] && extra+=(-dict="$repo/fuzz/dict/$t.dict")
  # Discovering the cloud again for every input touches thousands of features; the default
  # schedule's bookkeeping of them would take most of the time.
  [ "$t" = corvel_notifications ] && extra+=(-entropic=0)
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len="$(max_len "$t")" \
    -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$artifacts/" "${extra[@]}" \
    "$work" "$repo/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -aE '#[0-9]+[[:space:]]+(INITED|NEW|REDUCE|pulse|DONE)[[:space:]]+cov:' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [ $rc -ne 0 ]; then
    result="CRASH (exit $rc): $(ls -t "$artifacts" | head -1); see $log"
    failed=1
  fi
  printf '%-22s %12s %8s %8s %7s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    "$result"
done
exit $failed
