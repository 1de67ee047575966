#!/usr/bin/env bash
# Builds the .debs from BUILD_DIR (kolm, kolm-desktop-agent, kolm-desktop), checks their fields
# and files, installs them (apt-get as root with KOLM_TEST_INSTALL_DEB=1, else unpacked with
# dpkg -x) and starts the installed program headless.
set -euo pipefail
build=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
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
# Each Debian release gets packages of its own: 0.2.0+deb12u1 on Debian 12.
release=$(. /etc/os-release && echo "${VERSION_ID%%.*}")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\+deb${release}u[0-9]+$ ]] ||
  fail "version $version is not one of Debian $release"
upstream=${version%%+*}

# The package on this release that holds the library SONAME.
package_of() {
  dpkg-query -S "*/$1" 2>/dev/null | sed -n 's/^\([^:,]*\).*/\1/p' | head -n1
}
has() { [[ ", $1," == *", $2"[\ ,]* ]]; }
# One entry per package: a second one says that two lists were joined by hand.
no_twice() {
  local twice
  twice=$(tr ',' '\n' <<<"$2" | sed 's/^ *//; s/ .*//' | sort | uniq -d)
  [ -z "$twice" ] || fail "$1 names $twice twice: $2"
}

# Only the window needs GTK and WebKit: kolm and the headless agent install without them.
depends=$(dpkg-deb -f "$deb" Depends)
for so in libgtk-3.so.0 libwebkit2gtk-4.1.so.0 libkeybinder-3.0.so.0 libnotify.so.4; do
  lib=$(package_of "$so")
  [ -n "$lib" ] || fail "no package on this machine holds $so"
  has "$depends" "$lib" || fail "kolm-desktop's Depends lacks $lib: $depends"
done
for p in "kolm-desktop-agent (= $version)" "kolm (= $version)" dbus; do
  has "$depends" "$p" || fail "kolm-desktop's Depends lacks $p: $depends"
done
agent_depends=$(dpkg-deb -f "$agent" Depends)
# libcurl, libcups and GIO are opened by the program, the engines' libraries by their modules:
# every library a binary of the agent needs or opens comes from a package it depends on.
mkdir -p "$out/agent"
dpkg -x "$agent" "$out/agent"
sonames=(libcurl.so.4 libcups.so.2 libgio-2.0.so.0)
while read -r so; do sonames+=("$so"); done < <(
  find "$out/agent" -type f \( -name '*.so' -o -perm -u+x \) -exec readelf -d {} + 2>/dev/null |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
for so in "${sonames[@]}"; do
  lib=$(package_of "$so")
  [ -n "$lib" ] || fail "no package on this machine holds $so"
  has "$agent_depends" "$lib" || fail "kolm-desktop-agent's Depends lacks $lib ($so): $agent_depends"
done
for so in libpq.so.5 libmariadb.so.3 libsybdb.so.5 libsqlite3.so.0 libsecret-1.so.0; do
  printf '%s\n' "${sonames[@]}" | grep -qx "$so" || fail "no binary of the agent needs $so"
done
printf '%s\n' "${sonames[@]}" | grep -q '^libhiredis\.so' || fail "no binary of the agent needs libhiredis"
for p in "kolm (= $version)" ca-certificates; do
  has "$agent_depends" "$p" || fail "kolm-desktop-agent's Depends lacks $p: $agent_depends"
done
tool_depends=$(dpkg-deb -f "$tool" Depends)
for p in "$(package_of libcurl.so.4)" ca-certificates; do
  has "$tool_depends" "$p" || fail "kolm's Depends lacks $p: $tool_depends"
done
for lib in libgtk libwebkit libjavascriptcore libkeybinder libnotify libsoup libx11; do
  [[ $agent_depends$tool_depends != *"$lib"* ]] || fail "$lib without the window: $agent_depends / $tool_depends"
done
no_twice kolm-desktop "$depends"
no_twice kolm-desktop-agent "$agent_depends"
no_twice kolm "$tool_depends"
# Until 0.2.0 the one package kolm-desktop held both programs: the two that took its files over
# say so, or an upgrade stops at the first file both hold.
for d in "$tool" "$agent"; do
  for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "$d" "$field")" = "kolm-desktop (<< 0.2.0)" ] ||
      fail "$(dpkg-deb -f "$d" Package) $field: '$(dpkg-deb -f "$d" "$field")'"
  done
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
         ./usr/share/man/man1/kolm-desktop.1.gz ./usr/share/man/man1/kolm.1.gz \
         ./usr/share/man/de/man1/kolm-desktop.1.gz ./usr/share/man/de/man1/kolm.1.gz; do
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
# Every tag lintian still finds must be overridden in the package, each override with its reason
# in the comment above it; an override that matches nothing is a warning of its own.
if command -v lintian >/dev/null; then
  # Overridden tags (O:) count for --fail-on here: the tags themselves are what decides.
  status=0
  lintian -EvIL +pedantic --show-overrides --fail-on error,warning,info,pedantic "${debs[@]}" \
    >"$out/lintian.log" 2>&1 || status=$?
  { [ "$status" -le 2 ] && ! grep -q '^[EWIPX]: ' "$out/lintian.log"; } ||
    fail "$(lintian --version) (status $status): $(grep -v '^N: ' "$out/lintian.log")"
  for d in "${debs[@]}"; do
    p=$(dpkg-deb -f "$d" Package)
    overrides=$(dpkg-deb --fsys-tarfile "$d" | tar -xO "./usr/share/lintian/overrides/$p" 2>/dev/null || true)
    bare=$(awk '/^#/ {reason = 1; next} /^[[:space:]]*$/ {reason = 0; next} !reason' <<<"$overrides")
    [ -z "$bare" ] || fail "$p overrides without a reason: $bare"
  done
fi

# The previous release's packages: those in KOLM_TEST_PREVIOUS_DEBS, else a stand-in of 0.1.0's
# single package kolm-desktop, with its files (empty) and no Breaks or Replaces, as it was.
previous_debs() {
  if [ -n "${KOLM_TEST_PREVIOUS_DEBS:-}" ]; then
    ls "$KOLM_TEST_PREVIOUS_DEBS"/*.deb
    return
  fi
  local stand=$out/previous/kolm-desktop
  mkdir -p "$stand/DEBIAN"
  while read -r f; do
    mkdir -p "$stand/$(dirname "$f")"
    : >"$stand/$f"
  done <"$here/kolm-desktop-0.1.0.files"
  chmod 755 "$stand/usr/bin/"*
  cat >"$stand/DEBIAN/control" <<CONTROL
Package: kolm-desktop
Version: 0.1.0
Architecture: $(dpkg --print-architecture)
Maintainer: KOLM AI Desktop <desktop@kolm.example>
Description: KOLM AI hub as a desktop application (stand-in of 0.1.0)
CONTROL
  dpkg-deb --root-owner-group -b "$stand" "$out/previous/kolm-desktop_0.1.0.deb" >/dev/null
  echo "$out/previous/kolm-desktop_0.1.0.deb"
}
# Package, version and status of each of ours that dpkg knows, one line each.
installed() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' kolm kolm-desktop-agent kolm-desktop \
    2>/dev/null | awk '$1 != "un" {print $2, $3, $1}' | sort
}
apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

previous=()
if [ "${KOLM_TEST_INSTALL_DEB:-}${KOLM_TEST_PIUPARTS:-}" != "" ]; then
  mapfile -t previous < <(previous_debs)
fi
if [ "${KOLM_TEST_INSTALL_DEB:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  # One installed package per machine: a second run waits here until the first has removed it.
  exec 9>/run/lock/kolm-package-test.lock
  flock 9
  trap 'apt purge ${packages[*]} >/dev/null 2>&1 || true' EXIT
  # The upgrade from the previous release: its packages first, then these over them.
  apt install "${previous[@]}" >"$out/apt-previous.log" 2>&1 || fail "install of the previous release: $(cat "$out/apt-previous.log")"
  apt install "${debs[@]}" >"$out/apt.log" 2>&1 || fail "upgrade from the previous release: $(cat "$out/apt.log")"
  want=$(printf '%s %s ii\n' kolm "$version" kolm-desktop "$version" kolm-desktop-agent "$version" | sort)
  [ "$(installed)" = "$want" ] || fail "after the upgrade: $(installed)"
  [ "$(dpkg-query -S /usr/bin/kolm)" = "kolm: /usr/bin/kolm" ] || fail "/usr/bin/kolm: $(dpkg-query -S /usr/bin/kolm)"
  [ "$(dpkg-query -S /usr/bin/kolm-desktop)" = "kolm-desktop-agent: /usr/bin/kolm-desktop" ] ||
    fail "/usr/bin/kolm-desktop: $(dpkg-query -S /usr/bin/kolm-desktop)"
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
[ "$("$program" --version)" = "kolm-desktop $upstream" ] || fail "kolm-desktop --version: $("$program" --version)"
[ "$("$(dirname "$program")/kolm" --version)" = "kolm $upstream" ] || fail "kolm --version"
home=$(mktemp -d)
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
  DBUS_SESSION_BUS_ADDRESS=disabled: "$program" >/dev/null 2>"$out/window.err" || status=$?
rm -rf "$home"
[ "$status" -eq 1 ] && grep -q "keine grafische Anzeige" "$out/window.err" ||
  fail "window without a display (status $status): $(cat "$out/window.err")"

if [ "${KOLM_TEST_INSTALL_DEB:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  # Back to the previous release: apt refuses a downgrade it is not allowed and changes nothing;
  # allowed, it removes the two newer packages (they break the old one) and installs the old one.
  before=$(installed)
  ! apt install "${previous[@]}" >"$out/apt-refused.log" 2>&1 || fail "apt-get downgraded without --allow-downgrades"
  grep -q "downgraded" "$out/apt-refused.log" || fail "apt's refusal: $(cat "$out/apt-refused.log")"
  [ "$(installed)" = "$before" ] || fail "a refused downgrade left $(installed)"
  apt install --allow-downgrades "${previous[@]}" >"$out/apt-downgrade.log" 2>&1 ||
    fail "downgrade with apt: $(cat "$out/apt-downgrade.log")"
  [ "$(installed)" = "kolm-desktop 0.1.0 ii" ] || fail "after the downgrade: $(installed)"
  [ "$(dpkg-query -S /usr/bin/kolm)" = "kolm-desktop: /usr/bin/kolm" ] || fail "/usr/bin/kolm after the downgrade"
  apt purge kolm-desktop >/dev/null 2>&1
  [ -z "$(installed)" ] || fail "after the purge: $(installed)"
fi
if [ "${KOLM_TEST_PIUPARTS:-}" = 1 ]; then
  bash "$here/piuparts.sh" "$out" "$(dirname "${previous[0]}")" "${debs[@]}" || fail "piuparts"
fi
echo "package: ok ($(cd "$out" && echo *.deb))"
