#!/usr/bin/env bash
# Builds the interface: build-ui.sh [ui-folder] (default: ui/ beside scripts/).
# Installs the npm packages only when node_modules is missing or the lock file
# changed since the last install, then runs the production build into dist/.
set -euo pipefail

UI_DIR="${1:-$(cd "$(dirname "$0")/.." && pwd)/ui}"
cd "$UI_DIR"

if [[ ! -d node_modules || ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
npm run build
