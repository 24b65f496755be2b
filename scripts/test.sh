#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once as built for use, once under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)
status=0

echo "== build (RelWithDebInfo)"
bash scripts/build.sh build || exit 1
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1

echo "== build (ASan + UBSan)"
bash scripts/build.sh build-asan -DVH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug || exit 1
echo "== tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1

exit $status
