#!/usr/bin/env bash
# npm ci in the given folder, only when node_modules is missing or older than
# the lock file.
set -euo pipefail
dir=${1:-ui}
cd "$dir"
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
