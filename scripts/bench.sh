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
# wrk and nginx serve only the req/s benchmark, so they are installed here and nowhere else.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench.sh: ${need[*]} missing; run as root once to install them" >&2
    exit 1
  fi
  echo "installing ${need[*]}"
  # Keep the package's own nginx service from starting: it would hold port 80 and outlive the run.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  drop_policy() { if [ "$own_policy" = 1 ]; then rm -f "$policy"; own_policy=0; fi; }
  trap drop_policy EXIT
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; then
    apt-get update -qq >/dev/null
    if ! apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; then
      need=("${need[@]/nginx-light/nginx}")
      apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
    fi
  fi
  drop_policy
fi
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j2 --target relay_bench firstconn_bench tls_bench front_bench soak_bench req_bench ttfb_bench \
  pagewaves_bench
echo "== first connection through microsocks"
"$dir/bench/firstconn_bench" --rounds 3
"$dir/bench/firstconn_bench" --rounds 3 --login
echo "== idle tunnels through the whole local proxy"
"$dir/bench/front_bench"
echo "== https upstream: bulk and idle memory"
"$dir/bench/tls_bench"
echo "== plain GET keep-alive requests per second, wrk through the helper program against wrk straight at nginx"
"$dir/bench/req_bench"
echo "== many tunnels at once through the helper program (dante upstream; soak_bench alone for 5,000)"
"$dir/bench/soak_bench" --tunnels 1000 --seconds 120 || echo "soak_bench: not every tunnel opened and came back byte-exact"
echo "== time to first byte of a new tunnel with the upstream one round trip away, standbys on and off; connections per tunnel"
if [ "$(id -u)" = 0 ]; then
  # Two rounds of a minute idle each and a burst of 400 tunnels per row: about three minutes.
  "$dir/bench/ttfb_bench" --rounds 2 || echo "ttfb_bench: failed"
  echo "== time to first byte when the network fails in part: a dead upstream address, standbys whose path died"
  "$dir/bench/ttfb_bench" --path-failures --rounds 2 || echo "ttfb_bench --path-failures: failed"
  echo "== a cold page load's waves of tunnels with the upstream one round trip away, against no proxy; standbys off, on, and their most"
  # A fresh helper program per row and round, about 2 s each: about two minutes.
  "$dir/bench/pagewaves_bench" --rounds 7 || echo "pagewaves_bench: failed"
else
  echo "ttfb_bench, pagewaves_bench: skipped, they need root (a network namespace and the delay line)"
fi
echo "== bulk, loop latency, idle tunnels (dante upstream)"
if [ "$(id -u)" = 0 ]; then
  echo "pipe budget: fs.pipe-user-pages-soft = $(cat /proc/sys/fs/pipe-user-pages-soft) pages"
  "$dir/bench/relay_bench" --user "$user" "$@"
else
  "$dir/bench/relay_bench" "$@"
fi
