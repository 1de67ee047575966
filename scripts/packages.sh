# The Debian packages the build, the program and its tests need, on Debian 12 and 13 alike;
# sourced by run.sh and test.sh. Names that carry a version are found on the machine itself.
KOLM_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev libnotify-dev
  libcups2-dev libpq-dev libmariadb-dev freetds-dev libhiredis-dev libsqlite3-dev libboost-dev
)
KOLM_RUN_PACKAGES=(ca-certificates dbus gnome-keyring xvfb xauth cups cups-client cups-bsd ghostscript bubblewrap)
# libkf5globalaccel-bin is Plasma 5's kglobalaccel5 on Debian 12; on Debian 13 it is a transitional
# package that brings Plasma 6's kglobalacceld.
KOLM_TEST_PACKAGES=(dbus-x11 xdotool x11-utils weston imagemagick chromium nodejs npm python3 clang @clang_rt
  python3-dbusmock xdg-desktop-portal xdg-desktop-portal-gtk xdg-desktop-portal-kde libkf5globalaccel-bin
  at-spi2-core python3-pyatspi e2fsprogs postgresql mariadb-server redis-server locales
  lintian appstream desktop-file-utils curl systemd dbus-user-session)

kolm_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# clang's runtime (sanitizers, libFuzzer) is named after the version of clang that the release's
# own clang depends on: libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13.
kolm_clang_rt() {
  local v
  v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  if [ -z "$v" ]; then
    kolm_sudo apt-get update -q >/dev/null
    v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  fi
  [ -n "$v" ] || { echo "packages.sh: apt knows no package clang-N that clang depends on" >&2; return 1; }
  echo "libclang-rt-$v-dev"
}

# The archive the machine's apt takes SUITE (such as bookworm or bookworm-security) from.
kolm_apt_repo() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
    awk -v suite="$1" '$2 == suite {print $1; exit}'
}

# Installs the packages that are not installed yet; apt-get runs only when something is missing.
# A name of the form @what stands for the package kolm_what names on this release.
kolm_install() {
  local missing=() names=() n
  for n in "$@"; do
    if [[ $n == @* ]]; then
      n=$("kolm_${n#@}") || return 1
    fi
    names+=("$n")
  done
  set -- "${names[@]}"
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # node may come from elsewhere than Debian; then its packages are not needed.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local keep=()
    for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || keep+=("$p"); done
    missing=("${keep[@]}")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  kolm_sudo apt-get update -q
  kolm_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# Generates a locale (such as de_DE.UTF-8, which the window tests also run in) unless it is there.
kolm_locale() {
  local name=$1 lang=${1%%.*} charset=${1#*.}
  local want
  want=$(echo "$lang.$charset" | tr 'A-Z' 'a-z' | tr -d '-')
  if locale -a 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '-' | grep -qx "$want"; then return 0; fi
  echo "Generating the locale $name"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ -f /etc/locale.gen ] && command -v locale-gen >/dev/null; then
    # Kept in locale.gen, so a later locale-gen run keeps it too.
    $sudo sed -i "s/^# *\($name $charset\)\$/\1/" /etc/locale.gen
    grep -qx "$name $charset" /etc/locale.gen || echo "$name $charset" | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
  else
    $sudo localedef -i "$lang" -f "$charset" "$name"
  fi
}
