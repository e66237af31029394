#!/usr/bin/env bash
# Starts an executable on a virtual display and captures the whole screen.
#   scripts/screenshot.sh <executable> <output.png> [seconds-to-wait=4] [data-folder]
# A data folder, when given, is copied in as the program's application-data
# folder of the run (store files, remembered window size) before it starts.
# WebKit's DMA-BUF renderer leaves X-level captures stuck on the first frame
# under Xvfb, hence WEBKIT_DISABLE_DMABUF_RENDERER.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 <executable> <output.png> [seconds] [data-folder]" >&2
  exit 2
fi
exe="$(realpath "$1")"
out="$(realpath -m "$2")"
wait_s="${3:-4}"
seed="${4:+$(realpath "$4")}"

inner=$(cat <<'SH'
set -u
if [ -n "$SEED" ]; then
  mkdir -p "$XDG_DATA_HOME/com.halvorix.app"
  cp -a "$SEED/." "$XDG_DATA_HOME/com.halvorix.app/"
fi
WEBKIT_DISABLE_DMABUF_RENDERER=1 "$EXE" &
pid=$!
sleep "$WAIT_S"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "screenshot: the program exited early" >&2
  exit 1
fi
import -window root "$OUT"
rc=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $rc
SH
)
EXE="$exe" OUT="$out" WAIT_S="$wait_s" SEED="$seed" "$(dirname "$0")/with-xvfb.sh" bash -c "$inner"
echo "$out"
