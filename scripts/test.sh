#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built for use (build/: GCC), once
# under AddressSanitizer + UndefinedBehaviorSanitizer (build-san/: clang-19, with the fuzz targets,
# which then run a few seconds each), and once the way a Mac builds it (build-clang/: clang-19 with
# libc++, only the portable code paths, warnings as errors). Each folder is configured here with the
# options its tests need, whatever an earlier command left in its cache. Fails when a build fails,
# a test fails, a fuzz target breaks an invariant, or a run finds no tests; ends with a summary.
set -uo pipefail
cd "$(dirname "$0")/.."
# Tests give the helper a temporary HOME; an inherited XDG_CONFIG_HOME would send its files (and
# the browser registrations) back to the user's real folders.
unset XDG_CONFIG_HOME
bash scripts/setup.sh || exit 1
jobs=$(nproc)
status=0
summary=()
passed_total=0
failed_total=0

note() { summary+=("$(printf '%-28s %s' "$1" "$2")"); }

# build <label> <folder> <cmake options...>
build() {
  local label=$1 dir=$2 t0=$SECONDS
  shift 2
  echo "== $label"
  if bash scripts/build.sh "$dir" "$@"; then
    note "$label" "built in $((SECONDS - t0)) s"
    return 0
  fi
  note "$label" "FAILED after $((SECONDS - t0)) s"
  status=1
  return 1
}

# tests <label> <folder> [VAR=value...]
tests() {
  local label=$1 dir=$2 t0=$SECONDS
  shift 2
  echo "== $label"
  local log="$dir/ctest-run.log"
  env "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, |No tests were found' "$log" | tail -1)
  # "NN% tests passed, F tests failed out of T"
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed_total=$((failed_total + BASH_REMATCH[1]))
    passed_total=$((passed_total + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [ -n "$line" ] || line="ctest ended with status $rc"
  [ "$rc" -eq 0 ] || { status=1; line="FAILED: $line"; }
  note "$label" "$line ($((SECONDS - t0)) s)"
  # What the real browser loaded through the helper, also when every test passed.
  local last="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$last" ] && grep -q '^loaded ' "$last"; then
    echo "== what Chromium loaded ($label)"
    grep '^loaded ' "$last"
  fi
}

# Line tables only: enough for sanitizer reports and backtraces, and a fifth less compile time on
# the coroutine-heavy sources than full debug information.
lines=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
# The tests' own sources unoptimised in the optimised builds: they are two thirds of each build,
# and the code they test is still built as it ships.
unopt=(-DVH_TEST_CODE_FLAGS=-O0)

if build "build (RelWithDebInfo)" build -DVH_TESTS=ON -DVH_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines[@]}" "${unopt[@]}"; then
  tests "tests" build
  # The benchmarks are run by hand, but they are built here: one that no longer compiles is found
  # at once.
  t0=$SECONDS
  if cmake --build build -j"$jobs" --target benchmarks >build/benchmarks-build.log 2>&1; then
    note "benchmarks" "built in $((SECONDS - t0)) s"
  else
    tail -40 build/benchmarks-build.log
    note "benchmarks" "FAILED to build after $((SECONDS - t0)) s"
    status=1
  fi
fi
# One clang build serves the sanitizers and the fuzz targets: each instrumented build of the code
# costs minutes on two cores.
san_built=0
if build "build (ASan + UBSan, fuzz)" build-san -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
  -DVH_FUZZ=ON -DVH_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DVH_TEST_CODE_FLAGS= "${lines[@]}"; then
  san_built=1
  tests "tests (ASan + UBSan)" build-san \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

if build "build (clang + libc++)" build-clang -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
  -DVH_LIBCXX=ON -DVH_PORTABLE=ON -DVH_WERROR=ON -DVH_TESTS=ON -DVH_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${lines[@]}" "${unopt[@]}"; then
  tests "tests (clang + libc++)" build-clang
fi

# A short fuzz run: every target for a few seconds from its seeds, so that a target that cannot
# run, or a seed that now breaks an invariant, fails the run. FUZZ_TARGETS (space-separated) limits
# it to some targets.
fuzz_secs=${FUZZ_SECONDS:-5}
read -r -a fuzz_targets <<<"${FUZZ_TARGETS:-}"
if [ $san_built = 1 ]; then
  t0=$SECONDS
  echo "== fuzz (${fuzz_secs} s a target)"
  mkdir -p build-san/logs
  fuzz_log=build-san/logs/summary.log
  if FUZZ_DIR=build-san FUZZ_PARALLEL=0 bash scripts/fuzz.sh "$fuzz_secs" "${fuzz_targets[@]}" 2>&1 | tee "$fuzz_log"; then
    note "fuzz" "every target ended with rc=0 ($((SECONDS - t0)) s)"
  else
    status=1
    note "fuzz" "FAILED ($((SECONDS - t0)) s)"
  fi
  while read -r line; do summary+=("    $line"); done < <(grep -E '^[a-z]+ +rc=' "$fuzz_log" || true)
else
  note "fuzz" "not run: its build failed"
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
[ $status -eq 0 ] && echo "all passed" || echo "FAILED"
[ $((passed_total + failed_total)) -gt 0 ] || status=1
echo "tests: $passed_total passed, $failed_total failed"
exit $status
