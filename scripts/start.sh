#!/usr/bin/env bash
# Installs what is missing, builds the program alone, and starts the helper (as the program with no
# arguments does).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DVH_SANITIZE=OFF -- vantry-helper
exec ./build/vantry-helper "$@"
