#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (ASan + UBSan + coverage) in build-fuzz and runs each
# for the given time (default 30 s), from the seed corpus in fuzz/corpus/<target>/. The corpus it
# grows stays in build-fuzz/corpus/; crashes land in build-fuzz/crashes/ (copy a reproducer worth
# keeping to fuzz/crashes/). scripts/test.sh runs it for a few seconds a target.
# Usage: scripts/fuzz.sh [seconds] [target...]      (targets: socksaddr nativemsg httpreq httpres control)
# FUZZ_PARALLEL=1 runs the targets side by side under nice; FUZZ_KEEP_GOING=1 goes on after a
# crash or a hang (libFuzzer's fork mode), collecting each; FUZZ_JOBS sets the build's -j (default 2).
# FUZZ_DIR=<folder> runs the targets a fuzz-enabled build there already holds (scripts/test.sh's
# sanitizer build), without configuring or building; its logs, corpus and crashes go below it.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(socksaddr nativemsg httpreq httpres control)

dir=${FUZZ_DIR:-}
if [ -z "$dir" ]; then
  dir=build-fuzz
  bash scripts/setup.sh
  cxx=${FUZZ_CXX:-clang++-19}
  cmake -S . -B "$dir" -G Ninja -DVH_FUZZ=ON -DVH_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}"
fi
for t in "${targets[@]}"; do
  [ -x "$dir/fuzz/fuzz_$t" ] || { echo "no fuzz target $dir/fuzz/fuzz_$t"; exit 1; }
done

mkdir -p "$dir/logs" "$dir/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
extra=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

run() {
  local t=$1 corpus=$dir/corpus/$1
  mkdir -p "$corpus"
  # New inputs go to the first folder only; the seeds in the tree stay as they are.
  # max_len keeps whole the seeds with a field longer than a parser holds (over 64 KiB).
  "$dir/fuzz/fuzz_$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$secs" -timeout=20 \
    -rss_limit_mb=4096 -max_len=131072 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$t-" "${extra[@]}" >"$dir/logs/$t.log" 2>&1
}

summary() {
  local t=$1 rc=$2 log=$dir/logs/$1.log
  local last execs cov rate
  # The last status line: "#<runs> ... cov: <n> ... exec/s: <n>" (fork mode writes "#<runs>: cov: ...").
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -z "$execs" ] && execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  [ -z "$rate" ] && rate=$(sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p' <<<"$last")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-10s rc=%s executions=%s cov=%s exec/s=%s\n' "$t" "$rc" "${execs:-?}" "${cov:-?}" "${rate:-?}"
  if [ "$rc" != 0 ]; then
    echo "           FAILED; see $log and $dir/crashes/$t-*:"
    grep -E 'invariant broken|ERROR: AddressSanitizer|runtime error|SUMMARY|Test unit written' "$log" |
      sort | uniq -c | sort -rn | head -n 5 | sed 's/^/           /'
  fi
}

declare -A rcs
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do
    echo "== $t for ${secs}s (log: $dir/logs/$t.log)"
    (nice -n 10 bash -c "$(declare -f run); secs=$secs; dir=$dir; extra=(${extra[*]}); run $t") &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then rcs[$t]=0; else rcs[$t]=$?; fi
  done
else
  for t in "${targets[@]}"; do
    echo "== $t for ${secs}s (log: $dir/logs/$t.log)"
    if run "$t"; then rcs[$t]=0; else rcs[$t]=$?; fi
  done
fi

status=0
for t in "${targets[@]}"; do
  summary "$t" "${rcs[$t]}"
  [ "${rcs[$t]}" = 0 ] || status=1
done
exit $status
