#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throwaway, unlocked
# gnome-keyring, so tests can use a real Secret Service without touching the
# keyring of the developer's own session. Everything the keyring writes goes
# to a temporary home that is removed afterwards.
#
#   scripts/with-keyring.sh COMMAND [ARGS...]
#
# The command sees HALVORIX_TEST_KEYRING=1; the tests that need the keyring
# skip themselves without it.
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "uso: $0 ORDEN [ARGUMENTOS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: falta $tool (paquetes dbus-daemon y gnome-keyring)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvorix-keyring.XXXXXX")
cleanup() { rm -rf "$tmp" 2>/dev/null || true; }
trap cleanup EXIT

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: nothing may try to show an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  # A fresh login keyring, created and unlocked with a throwaway password;
  # --replace makes this daemon the Secret Service of the private bus.
  echo -n "halvorix-test" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null
  export HALVORIX_TEST_KEYRING=1
  exec "$@"
' with-keyring "$@" || status=$?
exit "$status"
