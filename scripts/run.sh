#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and starts the desktop shell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)" --target dictella_desktop glossa_cli
exec build/release/bin/dictella_desktop "$@"
