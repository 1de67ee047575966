#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit and black-box tests, real windows under
# Xvfb, page tests in Chromium, then the suite again under ASan+UBSan and the concurrency tests
# under TSan. Installs what it needs and starts and stops every service itself.
set -euo pipefail

if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  cat <<'USAGE'
Usage: scripts/test.sh

Installs the Debian packages the build and the tests need (scripts/packages.sh), runs npm ci in
tests/page, tests/extension and tests/mcp, builds, and runs the whole suite three times:
  1. the default build: unit and black-box tests, real windows under Xvfb, page tests in
     Debian's chromium, the package test, the user service under a private systemd manager;
  2. the same under ASan+UBSan (without the page and window tests);
  3. the concurrency tests (label "concurrency") under TSan; then the fuzz targets briefly.
It starts and stops every service itself: private PostgreSQL, MariaDB and Redis, a private
session bus with an unlocked keyring and an Xvfb display; the tests start the test hub and a
private cupsd of their own.

One area or one test, after a build (cmake --preset default && cmake --build build/default):
  scripts/services.sh ctest --test-dir build/default -L page            # a label
  scripts/services.sh ctest --test-dir build/default -R headless_test   # tests by name
Labels: page, window, keyring, concurrency, tool, package, service, scripts, fuzz.
scripts/services.sh starts only those services, runs the command among them and stops them.
USAGE
  exit 0
fi

cd "$(dirname "$0")/.."
root=$PWD
source scripts/packages.sh
kolm_install "${KOLM_BUILD_PACKAGES[@]}" "${KOLM_RUN_PACKAGES[@]}" "${KOLM_TEST_PACKAGES[@]}"
kolm_locale de_DE.UTF-8

jobs=$(nproc)
started=$SECONDS
phase() { echo "test.sh: $1 after $((SECONDS - started)) s" >&2; }
# Every pass builds from scratch on a clean machine: batches of sources compiled as one (each
# header parsed once per batch) and line tables instead of full debug information.
# KOLM_WERROR=1 turns every compiler warning into an error (CI does so on the other release).
build() {
  cmake --preset "$1" -DCMAKE_UNITY_BUILD=ON -DKOLM_DEBUG_INFO=lines \
    ${KOLM_WERROR:+-DCMAKE_COMPILE_WARNING_AS_ERROR=ON} >/dev/null
  cmake --build "build/$1" -j "$jobs" ${2:+--target "$2"}
}
# The next pass builds in the background at the lowest priority while the tests of the one
# before it run: the tests keep the processors whenever they want them, the build takes what
# they leave idle. Its output is shown once it has ended.
build_pid=
start_build() {
  mkdir -p build
  (renice -n 19 -p "$BASHPID" >/dev/null && build "$@") >"build/$1.build.log" 2>&1 &
  build_pid=$!
}
finish_build() {
  local status=0
  wait "$build_pid" || status=$?
  cat "build/$1.build.log"
  phase "$1 build done"
  return "$status"
}

(cd tests/page && npm ci --no-audit --no-fund --loglevel=error)
(cd tests/extension && npm ci --no-audit --no-fund --loglevel=error)
(cd tests/mcp && npm ci --no-audit --no-fund --loglevel=error)

# One private session bus with an unlocked keyring and one virtual display for the whole run;
# both end with it. HOME is private too, so the keyring starts empty.
session_home=$(mktemp -d)
# A private fixture folder per run, so that two runs never stop each other's servers.
# (Not inside $session_home: PostgreSQL runs as its own user when we are root.)
KOLM_DB_FIXTURE_DIR=$(mktemp -u -d "${TMPDIR:-/tmp}/kolm-db-fixture-XXXXXX")
export KOLM_DB_FIXTURE_DIR
trap 'tests/fixtures/db_servers.sh stop; rm -rf "$session_home"' EXIT
# Private database servers for the whole run; tests that need them fail without them.
db_env=$(tests/fixtures/db_servers.sh start)
eval "$db_env"
export KOLM_TEST_DB_REQUIRED=1
in_session() {
  HOME="$session_home" xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
    eval "$(printf kolm | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    "$@"' bash "$@"
}

# The three builds need about 5 GB; a full disk shows as odd compiler and linker crashes.
phase "set-up done, $(df -h --output=avail . | tail -n 1 | tr -d ' ') free on disk"
build default
phase "default build done"
# KOLM_TEST_PASSES=default stops after the default build's tests, without the sanitizer builds.
[ "${KOLM_TEST_PASSES:-all}" = default ] || start_build asan
# KOLM_TEST_EXCLUDE, a regular expression of test names, leaves those out, and says so.
exclude=()
if [ -n "${KOLM_TEST_EXCLUDE:-}" ]; then
  echo "test.sh: not run: the tests matching '$KOLM_TEST_EXCLUDE'" >&2
  exclude=(-E "$KOLM_TEST_EXCLUDE")
fi
in_session ctest --test-dir build/default --output-on-failure -j "$jobs" "${exclude[@]}"
phase "default tests done"
[ "${KOLM_TEST_PASSES:-all}" != default ] || exit 0

# Sanitizers: leaks inside GLib's type system and D-Bus are intentional; the suppressions say so.
finish_build asan
start_build tsan concurrency_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
in_session ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE 'page|window'
phase "ASan tests done"

finish_build tsan
# Fuzz targets (clang's libFuzzer with ASan+UBSan), each for a short while.
start_build fuzz fuzzers
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency
phase "TSan tests done"

finish_build fuzz
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
phase "fuzz tests done"
