#!/usr/bin/env bash
# A fresh clone of this checkout, built by the run command's build step, holds what the program
# needs at run time where the program looks for it (beside itself), and none of the tests.
# Usage: clone_build_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
if ! git -C "$src" rev-parse --verify -q HEAD >/dev/null; then
  echo "SKIP: $src is no git checkout"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
git clone --quiet "$src" "$work/clone"
# A compiler cache, where there is one, serves every clone alike: paths are taken from the clone.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$work/clone" CCACHE_NOHASHDIR=1
fi
# The build step alone; the clone's own scripts, as a new user runs them.
# Beside the other tests, at a lower priority.
nice -n 10 "$work/clone/scripts/run.sh" --build-only >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  exit 1
}

app="$work/clone/build/default/src/app"
failed=0
for f in kolm-desktop kolm libkolm_platform_gtk.so libkolm_secrets.so \
         libkolm_db_sqlite.so libkolm_db_postgres.so libkolm_db_mysql.so libkolm_db_mssql.so \
         libkolm_db_redis.so; do
  if [ ! -f "$app/$f" ]; then
    echo "FAIL: $f is not beside kolm-desktop ($app)"
    failed=1
  fi
done
# Nothing else: neither the tests nor the benchmarks.
extra=$(find "$work/clone/build/default" -type f -executable \( -name '*_test' -o -name '*_bench' \) | head -n 5)
if [ -n "$extra" ]; then
  echo "FAIL: the build step built more than the program needs:"
  echo "$extra"
  failed=1
fi
# The clone's program finds its modules and a companion tool (beside it, unless an installed one
# comes first on PATH) where it looks for them.
doctor=$(env -u KOLM_CLI_BIN HOME="$work/home" XDG_RUNTIME_DIR= DBUS_SESSION_BUS_ADDRESS= \
         "$app/kolm-desktop" --doctor 2>/dev/null || true)
for line in "✓ KOLM-CLI (kolm): " "✓ Datenbank-Module: alle da" "✓ Fenstermodul: $app/libkolm_platform_gtk.so"; do
  if ! grep -qF -- "$line" <<<"$doctor"; then
    echo "FAIL: kolm-desktop --doctor of the clone lacks \"$line\":"
    echo "$doctor"
    failed=1
  fi
done
exit "$failed"
