#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/npm-deps.sh ui

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec ./build/release/halvorix "$@"
