#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of ctest). Each prints ratios measured in this run.
#   scripts/bench.sh [build-dir] [extra relay_bench arguments...]
# Run as root: the relay is also measured as a non-root user (created here if missing), for whom
# the kernel's per-user pipe budget applies.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
user=vhbench
if [ "$(id -u)" = 0 ] && ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
fi
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j2 --target relay_bench firstconn_bench tls_bench front_bench soak_bench
echo "== first connection through microsocks"
"$dir/bench/firstconn_bench" --rounds 3
"$dir/bench/firstconn_bench" --rounds 3 --login
echo "== idle tunnels through the whole local proxy"
"$dir/bench/front_bench"
echo "== https upstream: bulk and idle memory"
"$dir/bench/tls_bench"
echo "== many tunnels at once through the helper program (dante upstream; soak_bench alone for 5,000)"
"$dir/bench/soak_bench" --tunnels 1000 --seconds 120 || echo "soak_bench: not every tunnel opened and came back byte-exact"
echo "== bulk, loop latency, idle tunnels (dante upstream)"
if [ "$(id -u)" = 0 ]; then
  echo "pipe budget: fs.pipe-user-pages-soft = $(cat /proc/sys/fs/pipe-user-pages-soft) pages"
  "$dir/bench/relay_bench" --user "$user" "$@"
else
  "$dir/bench/relay_bench" "$@"
fi
