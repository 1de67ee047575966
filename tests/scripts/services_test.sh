#!/usr/bin/env bash
# scripts/services.sh runs a command among reachable services, hands back its status, and leaves
# no server behind; scripts/test.sh --help answers without installing or building anything.
# Usage: services_test.sh SOURCE_DIR
set -euo pipefail
src=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$("$src/scripts/test.sh" --help) || fail "test.sh --help ended with $?"
for part in "-L page" "-R headless_test" "scripts/services.sh"; do
  grep -qF -- "$part" <<<"$out" || fail "test.sh --help does not mention $part"
done

seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
status=0
"$src/scripts/services.sh" bash -c '
  echo "$KOLM_DB_FIXTURE_DIR" >"$0"
  pg_isready -q -h 127.0.0.1 -p "$KOLM_TEST_PG_PORT" || exit 10
  [ -n "$DISPLAY" ] && [ -n "$DBUS_SESSION_BUS_ADDRESS" ] || exit 11
  exit 3' "$seen" >/dev/null 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "services.sh ended with $status, not the command's 3"
fixture=$(cat "$seen")
[ -n "$fixture" ] && [ ! -e "$fixture" ] || fail "the fixture folder $fixture is still there"
exit "$failed"
