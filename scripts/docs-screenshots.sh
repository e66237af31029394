#!/usr/bin/env bash
# Screenshots of the real window for docs/: the test build against the fake
# venue, driven through WebDriver by tests/e2e/docs_views.py. Each run gets a
# throwaway data folder preset with the window size, the theme, the language,
# five favourites and BTCUSDT selected, so the chart, the book and the tape
# show the venue's live market; every capture waits for candles and book rows
# (a sanitizer build on a busy machine takes a minute to get there) and then
# WAIT_S more seconds (default 3) for the view to settle.
#
#   scripts/docs-screenshots.sh [build-dir=build/test] [out-dir=docs/screenshots]
#
# Made: obsidian-1440x900 (default theme), ivory-1440x900 (light theme),
# obsidian-1000x620 (the minimum size), and at 1440x900 the views trades,
# settings, positions, performance and log (positions and performance after
# paper-mode MARKET buys and a partial sell from the order form).
#
# The venue listens on 127.0.0.1:18443, shared by everyone on the machine:
# the script holds that port's lock, or runs free of it in a network
# namespace of its own:
#   unshare -n sh -c 'ip link set lo up && PORT_LOCK= exec scripts/docs-screenshots.sh'
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/test}"
out="${2:-docs/screenshots}"
exe="$build/halvorix"
fake="$build/tests/fake_exchange_server"
for f in "$exe" "$fake"; do [ -x "$f" ] || { echo "no $f: build the test preset first" >&2; exit 1; }; done
mkdir -p "$out"

lock="${PORT_LOCK-/tmp/halvorix-port18443.lock}"
if [ -n "$lock" ]; then
  exec 9>"$lock"
  flock 9
fi

views() { # name-prefix theme size views
  scripts/with-xvfb.sh python3 tests/e2e/docs_views.py "$exe" "$fake" --out "$out" \
    --prefix "$1" --theme "$2" --size "$3" --views "$4" --settle "${WAIT_S:-3}" 2>/dev/null
}

# Each run prints the files it wrote.
views obsidian-1440x900- obsidian 1440x900 main,trades,settings,positions,performance,log
views ivory-1440x900- ivory 1440x900 main
views obsidian-1000x620- obsidian 1000x620 main
for f in obsidian-1440x900 ivory-1440x900 obsidian-1000x620; do mv "$out/$f-main.png" "$out/$f.png"; done
for f in "$out"/*.png; do echo "$f $(identify -format '%wx%h' "$f")"; done
