#!/usr/bin/env bash
# Configures and builds into a folder.
#   scripts/build.sh [folder] [cmake options...] [-- targets...]
# Folder defaults to build; options go to cmake's configure step (given options replace what the
# folder's cache held); without targets everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
opts=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  opts+=("$1")
  shift
done
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)"
fi
