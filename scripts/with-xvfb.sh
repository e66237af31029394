#!/usr/bin/env bash
# Runs a command on a virtual X display (1920x1080, 24 bits) inside its own
# D-Bus session, so GTK and WebKit find both a display and a session bus.
#   scripts/with-xvfb.sh <command> [args...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

inner=("$@")
if command -v dbus-run-session >/dev/null; then
  inner=(dbus-run-session -- "${inner[@]}")
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${inner[@]}"
