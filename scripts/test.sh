#!/usr/bin/env bash
# Installs what is missing, builds the test preset (AddressSanitizer + UBSan)
# and runs every test: C++ through ctest, the interface through Vitest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/npm-deps.sh ui

JOBS=${JOBS:-$(nproc)}
cmake --preset test >/dev/null
cmake --build --preset test -j "$JOBS"

# The interface's import boundaries: layers import only downwards, no circles.
(cd ui && npm run --silent check:layers)
(cd ui && npm test --silent)
# The built page in Chromium with a scripted bridge (ui/tests/page/README.md).
(cd ui && npm run --silent test:page)

# Leak checking is off: GTK, fontconfig and WebKit keep process-lifetime
# allocations that LeakSanitizer reports as leaks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset test -j "$JOBS"
