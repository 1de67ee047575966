#!/usr/bin/env bash
# Runs COMMAND in a fresh minimal root of another Debian release, as the README's commands run
# on a machine of that release:
#   scripts/in-chroot.sh trixie scripts/test.sh
# The root comes from the mirror the machine's apt uses and is kept as a tarball under
# /var/cache/kolm-chroot; each run unpacks it anew and copies this checkout (with its uncommitted
# changes) into it. The packages the scripts install come from the network; COMMAND itself runs
# with only loopback. Needs root.
set -euo pipefail
usage() { echo "usage: $0 bookworm|trixie COMMAND [ARG...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
release=$1
shift
case $release in bookworm | trixie) ;; *) usage ;; esac
die() { echo "in-chroot.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, mount namespaces)"
checkout=$(cd "$(dirname "$0")/.." && pwd)

# The mirror is the one the machine's apt reads its own release from; the security archive
# likewise, when the machine has one.
host=$(. /etc/os-release && echo "$VERSION_CODENAME")
source "$checkout/scripts/packages.sh"
mirror=$(kolm_apt_repo "$host")
security=$(kolm_apt_repo "$host-security")
[ -n "$mirror" ] || die "no apt source of the machine serves its release '$host'"

need=()
for tool in debootstrap unshare; do command -v "$tool" >/dev/null || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap util-linux >/dev/null ||
    die "could not install debootstrap"
fi

cache=/var/cache/kolm-chroot
tarball=$cache/$release-minbase.tar.gz
mkdir -p "$cache"
started=$SECONDS
if [ ! -s "$tarball" ]; then
  (
    # One debootstrap at a time per release; a second caller uses the first one's tarball.
    flock 9
    [ -s "$tarball" ] && exit 0
    fresh=$(mktemp -d "${TMPDIR:-/var/tmp}/kolm-debootstrap-XXXXXX")
    trap 'rm -rf "$fresh"' EXIT
    debootstrap --variant=minbase "$release" "$fresh" "$mirror" >"$fresh.log" 2>&1 || {
      tail -n 30 "$fresh.log" >&2
      rm -f "$fresh.log"
      die "debootstrap $release from $mirror failed"
    }
    rm -f "$fresh.log"
    tar --numeric-owner -C "$fresh" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
  ) 9>"$cache/$release.lock"
  echo "in-chroot.sh: $release root made from $mirror in $((SECONDS - started)) s" >&2
fi

root=$(mktemp -d "${TMPDIR:-/var/tmp}/kolm-chroot-$release-XXXXXX")
cleanup() {
  # The mounts live in the namespace below and end with it; nothing is removed while one shows.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "in-chroot.sh: mounts left under $root, not removed" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
tar --numeric-owner -C "$root" -xzf "$tarball"
# The tarball's top folder came from mktemp, private to root; the other users need into it.
chmod 755 "$root"

# The release's own archive, its updates and its security fixes.
{
  echo "Types: deb"
  echo "URIs: $mirror"
  echo "Suites: $release $release-updates"
  echo "Components: main"
  echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  if [ -n "$security" ]; then
    echo
    echo "Types: deb"
    echo "URIs: $security"
    echo "Suites: $release-security"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  fi
} >"$root/etc/apt/sources.list.d/debian.sources"
rm -f "$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own certificate authorities (a proxy's, say) hold inside as well.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# Packages install without starting their services: the test command starts its own.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

# The checkout: its history (a clone), then its files as they are now, build trees left out.
work=/build/kolm-desktop
git clone -q --no-local "$checkout" "$root$work"
(cd "$checkout" && git ls-files -z -co --exclude-standard) |
  (cd "$checkout" && tar --null -T - -cf - 2>/dev/null) | tar -C "$root$work" -xf -

# What runs inside: first, with the network, the packages and npm modules the README's commands
# fetch; then COMMAND in a network namespace of its own with only loopback, npm from its cache.
cat >"$root/in-chroot-run" <<'EOF'
#!/bin/bash
set -euo pipefail
cd "$1"
shift
export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive
source scripts/packages.sh
apt-get update -q >/dev/null
apt-get install -y -q iproute2 ca-certificates >/dev/null
update-ca-certificates >/dev/null
export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
kolm_install "${KOLM_BUILD_PACKAGES[@]}" "${KOLM_RUN_PACKAGES[@]}" "${KOLM_TEST_PACKAGES[@]}" \
  >/var/log/kolm-packages.log 2>&1 || { tail -n 40 /var/log/kolm-packages.log >&2; exit 1; }
kolm_locale de_DE.UTF-8
for d in tests/page tests/extension tests/mcp; do
  [ -f "$d/package-lock.json" ] || continue
  (cd "$d" && npm ci --no-audit --no-fund --loglevel=error)
done
echo "in-chroot.sh: packages ready after $SECONDS s" >&2
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash env npm_config_offline=true "$@"
EOF
chmod 755 "$root/in-chroot-run"

# pivot_root in a mount namespace of its own, unlike chroot, leaves the root a namespace root,
# so bubblewrap may still make its user namespace. The PID namespace ends every process left
# when COMMAND ends, and with them the mounts.
status=0
unshare --mount --pid --fork --propagation private -- bash -euo pipefail -c '
  root=$1
  shift
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  # /tmp stays on the disk of the fresh root, which keeps immutable files as tmpfs does not:
  # a folder test makes one with chattr +i.
  chmod 1777 "$root/tmp"
  mount -t tmpfs -o mode=755 run "$root/run"
  mkdir -p "$root/run/lock" "$root/.old"
  cd "$root"
  pivot_root . .old
  umount -l /.old
  rmdir /.old
  exec /in-chroot-run "$@"
' bash "$root" "$work" "$@" || status=$?
echo "in-chroot.sh: $release: '$*' ended with status $status after $((SECONDS - started)) s" >&2
exit "$status"
