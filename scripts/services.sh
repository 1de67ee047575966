#!/usr/bin/env bash
# Runs one command among the services the test command starts, so that a single test can run as
# it does there: private PostgreSQL, MariaDB and Redis servers (their KOLM_TEST_* variables set),
# a private session bus with an unlocked keyring, a virtual X display and a fresh HOME. Everything
# ends with the command; its exit status is the script's.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/services.sh COMMAND [ARGUMENT...]

Starts the services the test suite needs, runs COMMAND among them and stops them again:
  - PostgreSQL, MariaDB and Redis of tests/fixtures/db_servers.sh on 127.0.0.1, with
    KOLM_TEST_PG_*, KOLM_TEST_MARIADB_*, KOLM_TEST_REDIS_* and KOLM_TEST_DB_REQUIRED=1 set
    (a test that needs one of them then fails instead of skipping),
  - a private D-Bus session with an unlocked gnome-keyring (the "keyring" tests),
  - an Xvfb display, 1920x1080 (the "window" tests),
  - a fresh, empty HOME.
The test hub and a private cupsd are started by the tests themselves.

Examples:
  scripts/services.sh ctest --test-dir build/default -R headless_test --output-on-failure
  scripts/services.sh ctest --test-dir build/default -L window
  scripts/services.sh build/default/tests/headless/headless_test --gtest_filter='*Restart*'

The packages must be installed (scripts/test.sh installs them; or: source scripts/packages.sh &&
kolm_install "${KOLM_TEST_PACKAGES[@]}").
USAGE
}

case "${1:-}" in
  "" ) usage >&2; exit 2 ;;
  -h|--help) usage; exit 0 ;;
esac

cd "$(dirname "$0")/.."
# A private fixture folder per run, so that two runs never stop each other's servers (not inside
# the fresh HOME: PostgreSQL runs as its own user when we are root).
KOLM_DB_FIXTURE_DIR=$(mktemp -u -d "${TMPDIR:-/tmp}/kolm-db-fixture-XXXXXX")
export KOLM_DB_FIXTURE_DIR
session_home=$(mktemp -d)
trap 'tests/fixtures/db_servers.sh stop >/dev/null 2>&1 || true; rm -rf "$session_home"' EXIT
eval "$(tests/fixtures/db_servers.sh start)"
export KOLM_TEST_DB_REQUIRED=1
status=0
HOME="$session_home" xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
  eval "$(printf kolm | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  exec "$@"' bash "$@" || status=$?
exit "$status"
