#!/usr/bin/env bash
# Builds the demo preset (the program pointed at 127.0.0.1:18443), starts the
# fake exchange there (REST and stream with a scripted market) and then the
# program, trusting the fake's test CA through SSL_CERT_FILE. The fake stops
# when the program ends.
#
#   scripts/demo.sh [market seed]
set -euo pipefail
cd "$(dirname "$0")/.."

seed="${1:-1}"
[ $# -gt 0 ] && shift
port=18443

cmake --preset demo >/dev/null
cmake --build --preset demo -j "${JOBS:-3}" --target halvorix fake_exchange_server

work="$(mktemp -d)"
ca_file="$work/fake-exchange-ca.pem"
./build/demo/tests/fake_exchange_server --port "$port" --ca-file "$ca_file" --market-seed "$seed" \
  >"$work/fake.out" 2>&1 &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 1 100); do
  grep -q '^ca-file ' "$work/fake.out" 2>/dev/null && break
  if ! kill -0 "$fake_pid" 2>/dev/null; then
    cat "$work/fake.out" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$work/fake.out"

SSL_CERT_FILE="$ca_file" ./build/demo/halvorix "$@"
