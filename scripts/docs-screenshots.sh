#!/usr/bin/env bash
# Screenshots of the real window for docs/: the default theme and the light
# "ivory" theme at 1440x900, and the default theme at the 1000x620 minimum.
# Each run gets its own data folder holding the window's remembered size and
# the preferences, and the fake exchange serves a scripted market on
# 127.0.0.1:18443 (the port is shared: the run holds its lock). WAIT_S
# (default 30) is how long each run waits before the capture: a sanitizer
# build on a busy machine needs that long to paint.
#
#   scripts/docs-screenshots.sh [build-dir=build/test] [out-dir=docs/screenshots]
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/test}"
out="${2:-docs/screenshots}"
exe="$build/halvorix"
fake="${FAKE_EXCHANGE:-$build/tests/fake_exchange_server}"
[ -x "$exe" ] || { echo "no $exe: build it first" >&2; exit 1; }
mkdir -p "$out"

work="$(mktemp -d)"
cleanup() {
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake exchange, when it was built.
exec 9>/tmp/halvorix-port18443.lock
flock 9
if [ -x "$fake" ]; then
  "$fake" --port 18443 --ca-file "$work/ca.pem" --market-seed 7 >"$work/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^ca-file ' "$work/fake.out" 2>/dev/null && break
    sleep 0.1
  done
  export SSL_CERT_FILE="$work/ca.pem"
fi

shot() { # name theme width height
  local name=$1 theme=$2 w=$3 h=$4
  local home="$work/$name"
  local data="$home/data/com.halvorix.app"
  mkdir -p "$data"
  printf '{"main":{"width":%d,"height":%d,"x":0,"y":0,"maximized":false,"visible":true,"fullscreen":false}}' \
    "$w" "$h" >"$data/.window-state.json"
  cat >"$data/settings.json" <<JSON
{"preferences":{"theme":"$theme","language":"es"},
 "favorites_state":{"favorites":["BTCUSDT","ETHUSDT","SOLUSDT","BNBUSDT","XRPUSDT"],"selectedSymbol":"BTCUSDT"}}
JSON
  scripts/screenshot.sh "$exe" "$work/$name-full.png" "${WAIT_S:-30}" "$data" >/dev/null
  # The virtual screen is black around the window: cut the window out.
  convert "$work/$name-full.png" -bordercolor black -border 1 -trim +repage "$out/$name.png"
  local got
  got=$(identify -format '%wx%h' "$out/$name.png")
  [ "$got" = "${w}x${h}" ] || echo "warning: $name is $got, expected ${w}x${h}" >&2
  echo "$out/$name.png"
}

shot obsidian-1440x900 obsidian 1440 900
shot ivory-1440x900 ivory 1440 900
shot obsidian-1000x620 obsidian 1000 620
