#!/usr/bin/env bash
# Builds kolm-desktop with everything it needs at run time (the companion tool kolm, the engine
# modules, the window module) and runs it: in a window when there is a display, else headless.
# With --build-only as the first argument it builds and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
kolm_install "${KOLM_BUILD_PACKAGES[@]}" "${KOLM_RUN_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build build/default --target kolm_runtime
if [ "${1:-}" = --build-only ]; then
  exit 0
fi
bin=build/default/src/app/kolm-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin" "$@"
fi
echo "Keine Anzeige gefunden: die lokalen Dienste laufen ohne Fenster (Strg+C beendet)." >&2
exec "$bin" --headless "$@"
