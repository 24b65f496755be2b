#!/usr/bin/env bash
# Installs, from Debian packages and only when missing, what the build and the tests need.
# Idempotent; silent when nothing is missing.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev nlohmann-json3-dev libgtest-dev
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev
  libc++-19-dev libc++abi-19-dev googletest
  dpkg-dev lintian man-db
  curl openssl microsocks tinyproxy stunnel4 dante-server
  iproute2 util-linux
  chromium chromium-driver
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The browser tests drive Chromium through playwright-core (pinned by its lock file), which needs
# Node.js 20 or later; Debian 12's own nodejs is older, so it is not installed from here.
e2e="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e"
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null; then
  echo "setup: the browser tests need Node.js 20 or later with npm (found: $(node --version 2>/dev/null || echo none)); they will fail" >&2
elif [ -f "$e2e/package-lock.json" ] && [ ! -d "$e2e/node_modules/playwright-core" ]; then
  echo "setup: installing the browser tests' node packages"
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

echo "setup: installing ${missing[*]}"
# Keep the peers' system services from starting: they would hold ports and outlive the tests.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
