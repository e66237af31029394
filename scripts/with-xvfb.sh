#!/usr/bin/env bash
# Runs a command on a virtual X display (1920x1080, 24 bits) inside a private
# D-Bus session with a throwaway, unlocked keyring (see with-keyring.sh), so
# GTK and WebKit find a display and a session bus, and the program's device
# key lookup never waits on a keyring unlock prompt.
#   scripts/with-xvfb.sh <command> [args...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
export NO_AT_BRIDGE=1
exec "$here/with-keyring.sh" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
