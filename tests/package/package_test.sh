#!/usr/bin/env bash
# Builds the .debs from BUILD_DIR (kolm, kolm-desktop-agent, kolm-desktop), checks their fields
# and files, installs them (apt-get as root with KOLM_TEST_INSTALL_DEB=1, else unpacked with
# dpkg -x) and starts the installed program headless.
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
packages=(kolm kolm-desktop-agent kolm-desktop)
debs=()
for p in "${packages[@]}"; do
  d=$(ls "$out/${p}"_*.deb 2>/dev/null || true)
  [ -f "$d" ] || fail "no .deb for $p"
  debs+=("$d")
done
tool=${debs[0]} agent=${debs[1]} deb=${debs[2]}
version=$(dpkg-deb -f "$deb" Version)

# Only the window needs GTK and WebKit: kolm and the headless agent install without them.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libkeybinder-3.0-0 libnotify4 \
           "kolm-desktop-agent (= $version)" "kolm (= $version)"; do
  [[ $depends == *"$lib"* ]] || fail "kolm-desktop's Depends lacks $lib: $depends"
done
agent_depends=$(dpkg-deb -f "$agent" Depends)
# libcurl and libcups are opened by the program, the engines' libraries by their modules.
for lib in libsecret-1-0 libcurl4 libcups2 libpq5 libmariadb3 libsybdb5 libhiredis0.14 \
           libsqlite3-0 "kolm (= $version)"; do
  [[ $agent_depends == *"$lib"* ]] || fail "kolm-desktop-agent's Depends lacks $lib: $agent_depends"
done
tool_depends=$(dpkg-deb -f "$tool" Depends)
[[ $tool_depends == *libcurl4* ]] || fail "kolm's Depends lacks libcurl4: $tool_depends"
for lib in libgtk libwebkit libjavascriptcore libkeybinder libnotify libsoup libx11; do
  [[ $agent_depends$tool_depends != *"$lib"* ]] || fail "$lib without the window: $agent_depends / $tool_depends"
done

files=$(for d in "${debs[@]}"; do dpkg-deb -c "$d"; done)
for f in ./usr/bin/kolm-desktop ./usr/bin/kolm \
         ./usr/libexec/kolm-desktop/libkolm_platform_gtk.so \
         ./usr/libexec/kolm-desktop/libkolm_db_sqlite.so \
         ./usr/libexec/kolm-desktop/libkolm_db_postgres.so \
         ./usr/libexec/kolm-desktop/libkolm_db_mysql.so \
         ./usr/libexec/kolm-desktop/libkolm_db_mssql.so \
         ./usr/libexec/kolm-desktop/libkolm_db_redis.so \
         ./usr/share/applications/io.kolm.Desktop.desktop \
         ./usr/share/metainfo/io.kolm.Desktop.metainfo.xml \
         ./usr/share/icons/hicolor/48x48/apps/kolm-desktop.png \
         ./usr/share/icons/hicolor/256x256/apps/kolm-desktop.png \
         ./usr/share/icons/hicolor/scalable/apps/kolm-desktop.svg \
         ./usr/share/man/man1/kolm-desktop.1.gz ./usr/share/man/man1/kolm.1.gz; do
  grep -q " $f\( \|$\)" <<<"$files" || fail "missing $f"
done
# The window module in its private folder, none in a library folder (no ldconfig); the agent's
# user unit is the one file there.
in_lib=$(grep ' ./usr/lib/' <<<"$files" | grep -v ' ./usr/lib/\(systemd/\(user/\)\?\)\?$' |
         grep -v ' ./usr/lib/systemd/user/kolm-desktop-agent.service$' || true)
[ -z "$in_lib" ] || fail "files in /usr/lib: $in_lib"
unit=$(dpkg-deb --fsys-tarfile "$agent" | tar -xO ./usr/lib/systemd/user/kolm-desktop-agent.service) ||
  fail "kolm-desktop-agent lacks its user unit"
grep -qx 'ExecStart=/usr/bin/kolm-desktop --headless' <<<"$unit" || fail "the unit's ExecStart: $unit"
for i in "${!packages[@]}"; do
  p=${packages[$i]} d=${debs[$i]}
  own=$(dpkg-deb -c "$d")
  for f in ./usr/share/doc/$p/copyright ./usr/share/doc/$p/changelog.gz; do
    grep -q " $f$" <<<"$own" || fail "$p lacks $f"
  done
  ! dpkg-deb --ctrl-tarfile "$d" | tar -t | grep -qx './postinst' || fail "$p has a postinst (ldconfig)"
  # Installed-Size (KiB) counts each file once: at most the files' sizes rounded up per file,
  # and (as CPack counts them) 4 KiB per folder.
  installed=$(dpkg-deb -f "$d" Installed-Size)
  sizes=$(dpkg-deb --fsys-tarfile "$d" | tar -tv |
    awk '$1 ~ /^-/ {k += int(($3 + 1023) / 1024)} $1 ~ /^d/ {k += 4} END {print k}')
  [ "$installed" -le $((sizes + 8)) ] || fail "$p: Installed-Size $installed KiB, the files take $sizes KiB"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/io.kolm.Desktop.desktop \
  >"$out/io.kolm.Desktop.desktop"
grep -qx 'Name=KOLM AI' "$out/io.kolm.Desktop.desktop" || fail "desktop entry without its Name"
grep -qx 'GenericName\[de\]=KI-Arbeitsbereich' "$out/io.kolm.Desktop.desktop" || fail "desktop entry without German"
# Desktops match the window to the entry by its class, the portals the program by the entry's name.
grep -qx 'StartupWMClass=io.kolm.Desktop' "$out/io.kolm.Desktop.desktop" ||
  fail "desktop entry's StartupWMClass is not the application id"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$out/io.kolm.Desktop.desktop" || fail "desktop entry"
fi
if command -v appstreamcli >/dev/null; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/metainfo/io.kolm.Desktop.metainfo.xml \
    >"$out/io.kolm.Desktop.metainfo.xml"
  appstreamcli validate --no-net "$out/io.kolm.Desktop.metainfo.xml" >"$out/appstream.log" 2>&1 ||
    fail "metainfo: $(cat "$out/appstream.log")"
fi
# Every tag lintian still finds must be overridden in the package, with its reason there.
if command -v lintian >/dev/null; then
  lintian -EvIL +pedantic --fail-on error,warning,info,pedantic "${debs[@]}" >"$out/lintian.log" 2>&1 ||
    fail "lintian: $(grep -v '^N: ' "$out/lintian.log")"
fi

if [ "${KOLM_TEST_INSTALL_DEB:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  # One installed package per machine: a second run waits here until the first has removed it.
  exec 9>/run/lock/kolm-package-test.lock
  flock 9
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$out/apt.log" 2>&1 || {
    cat "$out/apt.log" >&2
    fail "apt-get install"
  }
  trap 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ${packages[*]} >/dev/null 2>&1 || true' EXIT
  program=/usr/bin/kolm-desktop
else
  for d in "${debs[@]}"; do dpkg -x "$d" "$out/root"; done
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
# The program links none of the libraries it loads on first use; a saved SQLite profile makes it
# load that engine's module from the private folder, and the profile connects.
needed=$(readelf -d "$program" | grep NEEDED)
for lib in libpq libmariadb libsybdb libhiredis libsqlite3 libcurl libcups; do
  [[ $needed != *"[$lib."* ]] || fail "kolm-desktop links $lib: $needed"
done
home=$(mktemp -d)
mkdir -p "$home/config/Kolm"
printf '{"profiles":{"a":{"id":"a","engine":"sqlite","path":"%s/a.db"}}}' "$home" \
  >"$home/config/Kolm/connections.json"
HOME=$home XDG_CONFIG_HOME=$home/config DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$program" --headless >"$out/engine.out" 2>"$out/engine.err" &
pid=$!
state=""
for _ in $(seq 300); do
  line=$(head -n1 "$out/engine.out" 2>/dev/null || true)
  if [[ $line =~ ^http://127\.0\.0\.1:([0-9]+)/.*token=([0-9a-f]+)$ ]]; then
    answer=$(curl -s -H "X-Kolm-Token: ${BASH_REMATCH[2]}" \
      "http://127.0.0.1:${BASH_REMATCH[1]}/api/state" || true)
    state=$(python3 -c 'import json, sys; p = json.load(sys.stdin)["profiles"]["a"]
print(p["state"], p["detail"])' <<<"$answer" 2>/dev/null || true)
    [[ -z $state || $state == idle* ]] || break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$home"
[[ $state == ok* ]] || fail "the SQLite profile of the installed program: $state $(cat "$out/engine.err")"
# Both programs say the package's version; the window module is found from the installed
# program (without a display it gets as far as GTK's refusal).
[ "$("$program" --version)" = "kolm-desktop $version" ] || fail "kolm-desktop --version: $("$program" --version)"
[ "$("$(dirname "$program")/kolm" --version)" = "kolm $version" ] || fail "kolm --version"
home=$(mktemp -d)
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
  DBUS_SESSION_BUS_ADDRESS=disabled: "$program" >/dev/null 2>"$out/window.err" || status=$?
rm -rf "$home"
[ "$status" -eq 1 ] && grep -q "keine grafische Anzeige" "$out/window.err" ||
  fail "window without a display (status $status): $(cat "$out/window.err")"
echo "package: ok ($(cd "$out" && echo *.deb))"
