#!/usr/bin/env bash
# Builds the .deb from BUILD_DIR, checks its fields and files, installs it (apt-get as root with
# KOLM_TEST_INSTALL_DEB=1, else unpacked with dpkg -x) and starts the installed program headless.
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  fail "cpack"
}
deb=$(ls "$out"/kolm-desktop_*.deb)
[ -f "$deb" ] || fail "no .deb"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libkeybinder-3.0-0 libnotify4 libsecret-1-0 libcurl4; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
files=$(dpkg-deb -c "$deb")
for f in ./usr/bin/kolm-desktop ./usr/lib/kolm-desktop/kolm-desktop \
         ./usr/lib/kolm-desktop/libkolm_platform_gtk.so \
         ./usr/share/applications/kolm-desktop.desktop \
         ./usr/share/icons/hicolor/48x48/apps/kolm-desktop.png \
         ./usr/share/icons/hicolor/256x256/apps/kolm-desktop.png \
         ./usr/share/icons/hicolor/scalable/apps/kolm-desktop.svg; do
  grep -q " $f\( \|$\)" <<<"$files" || fail "missing $f"
done
if command -v desktop-file-validate >/dev/null; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/kolm-desktop.desktop \
    >"$out/kolm-desktop.desktop"
  desktop-file-validate "$out/kolm-desktop.desktop" || fail "desktop entry"
fi

if [ "${KOLM_TEST_INSTALL_DEB:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  # One installed package per machine: a second run waits here until the first has removed it.
  exec 9>/run/lock/kolm-package-test.lock
  flock 9
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$out/apt.log" 2>&1 || {
    cat "$out/apt.log" >&2
    fail "apt-get install"
  }
  trap 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kolm-desktop >/dev/null 2>&1 || true' EXIT
  program=/usr/bin/kolm-desktop
else
  dpkg -x "$deb" "$out/root"
  program=$out/root/usr/bin/kolm-desktop
fi

# The installed program, headless, in a private home: its first line is the settings address.
home=$(mktemp -d)
HOME=$home XDG_CONFIG_HOME=$home/config DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$program" --headless >"$out/headless.out" 2>"$out/headless.err" &
pid=$!
for _ in $(seq 300); do
  [ -s "$out/headless.out" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
line=$(head -n1 "$out/headless.out" || true)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$home"
[[ $line =~ ^http://127\.0\.0\.1:[0-9]+/settings\.html\?section=overview\&token= ]] ||
  fail "headless start printed '$line': $(cat "$out/headless.err")"
echo "package: ok ($(basename "$deb"))"
