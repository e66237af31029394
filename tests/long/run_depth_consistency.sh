#!/usr/bin/env bash
# Builds and runs the long order-book consistency check against the fake
# exchange (several minutes of real time; not part of CI).
#
#   tests/long/run_depth_consistency.sh [seconds=300] [seed=1] [checkpoint_seconds=5]
#
# BUILD_DIR picks the build folder (default: build/long-checks in the
# repository, configured on first use as a Debug build with the sanitizers).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$repo/build/long-checks}"
jobs="${JOBS:-3}"

if [[ ! -f "$build/build.ninja" && ! -f "$build/Makefile" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORIX_SANITIZE=ON -DHALVORIX_BUILD_UI=OFF
fi
cmake --build "$build" --target depth_consistency -j "$jobs"

exec "$build/tests/depth_consistency" "${1:-300}" "${2:-1}" "${3:-5}"
