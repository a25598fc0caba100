#!/usr/bin/env bash
# Installs what building and running need and is missing, builds the two programs alone
# (hardened, without the tests and benchmarks) and starts the desktop shell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
exec build/package/bin/dictella_desktop "$@"
