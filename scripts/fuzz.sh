#!/usr/bin/env bash
# Builds the fuzz harnesses under ASan + UBSan and runs each for a bounded time (default 60 s).
# Not part of the default test run. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DVH_FUZZ=ON -DVH_SANITIZE=ON -DVH_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_socksaddr fuzz_nativemsg
for t in fuzz_socksaddr fuzz_nativemsg; do
  echo "== $t for ${secs}s"
  "./build-fuzz/fuzz/$t" "$secs"
done
