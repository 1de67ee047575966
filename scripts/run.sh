#!/usr/bin/env bash
# Builds kolm-desktop and runs it: in a window when there is a display, else headless.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
kolm_install "${KOLM_BUILD_PACKAGES[@]}" "${KOLM_RUN_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build build/default --target kolm-desktop
bin=build/default/src/app/kolm-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin" "$@"
fi
echo "Keine Anzeige gefunden: die lokalen Dienste laufen ohne Fenster (Strg+C beendet)." >&2
exec "$bin" --headless "$@"
