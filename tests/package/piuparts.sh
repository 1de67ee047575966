#!/usr/bin/env bash
# piuparts over the packages in a minimal root of this machine's release: install and purge,
# then the upgrade from the previous release's packages (the .debs in PREVIOUS). Needs root and
# the Debian mirror.
#   piuparts.sh OUT PREVIOUS DEB...
set -euo pipefail
out=$1
previous=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/packages.sh"
[ "$(id -u)" -eq 0 ] || { echo "piuparts needs root" >&2; exit 1; }
kolm_install piuparts debootstrap apt-utils >/dev/null

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(kolm_apt_repo "$release")
[ -n "$mirror" ] || { echo "no apt source serves $release" >&2; exit 1; }
base=()
# The root scripts/in-chroot.sh keeps, when there is one; else piuparts makes its own.
[ -s "/var/cache/kolm-chroot/$release-minbase.tar.gz" ] &&
  base=(--basetgz "/var/cache/kolm-chroot/$release-minbase.tar.gz")

# The previous release as a repository of its own, which piuparts installs from first.
repo=$out/piuparts-previous
rm -rf "$repo"
mkdir -p "$repo"
cp "$previous"/*.deb "$repo/"
(cd "$repo" && apt-ftparchive packages . >Packages)

# Debian's own systemd, which GTK pulls in through dconf and dbus-user-session, leaves these
# behind on purge; they are not ours.
ignores=()
for path in /var/lib/private/ /var/log/private/ /var/cache/private/ /var/lib/systemd/coredump/ \
            /var/lib/systemd/pstore/ /root/.ssh/; do
  ignores+=(--ignore="$path")
done

piuparts -d "$release" -m "$mirror" "${base[@]}" "${ignores[@]}" \
  --extra-repo="deb [trusted=yes] file://$repo ./" --bindmount="$repo" \
  --tmpdir=/var/tmp -l "$out/piuparts.log" "$@" >/dev/null 2>&1 || {
  grep -E '^[0-9:]+ (FAIL|ERROR)|^  ' "$out/piuparts.log" | tail -n 60 >&2
  exit 1
}
grep 'INFO: PASS' "$out/piuparts.log"
