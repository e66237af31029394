#!/usr/bin/env bash
# The program built without HALVORIX_DEV_SERVER holds neither the development
# server's address nor the development policy: both exist only in a
# development build.
#   no_dev_server.sh <executable> <dev-server-url>
set -euo pipefail
exe="$1"
url="$2"
hostport="${url#http://}"

# The check must be able to see policy text at all: the release policy is
# one literal of the program.
if ! grep -a -F -q "connect-src 'self'; object-src 'none'" "$exe"; then
  echo "FAIL: the release policy is not found in $exe; this check sees nothing" >&2
  exit 1
fi
fail=0
for needle in "$url" "$hostport" "ws://$hostport" "'unsafe-eval'" "script-src 'self' 'unsafe-inline'"; do
  if grep -a -F -q -- "$needle" "$exe"; then
    echo "FAIL: $exe contains \"$needle\"" >&2
    fail=1
  fi
done
exit $fail
