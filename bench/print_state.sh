#!/usr/bin/env bash
# /api/state throughput of kolm-desktop --headless with two printers configured, each state
# request reading the print queues: a private cupsd of its own (never the machine's queues),
# two printers added through /api/printers/add, then wrk with one connection and with 64.
#
#   bench/print_state.sh [--bin PATH] [--seconds N]
#
# Needs: cups (cupsd, lpstat), wrk, curl. Everything listens on 127.0.0.1 or a socket in a
# temporary folder; the EXIT trap stops what was started.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
bin=$root/build/default/src/app/kolm-desktop
seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=${2:?}; shift ;;
    --seconds) seconds=${2:?}; shift ;;
    *) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done
[ -x "$bin" ] || { echo "kolm-desktop not found at $bin" >&2; exit 1; }
for tool in /usr/sbin/cupsd lpstat wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d -t kolm-print-state-XXXXXX)
chmod 755 "$tmp"
cupsd_pid=""
kolm_pid=""
cleanup() {
  local rc=$?
  trap - EXIT
  for pid in $kolm_pid $cupsd_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

# The private print system, set up as the print tests do.
c=$tmp/cups
mkdir -p "$c"/{etc/ppd,spool,run,cache,log,tmp}
chmod 1777 "$c/tmp"
{
  grep -Ev '^(Listen|Port|Browsing|IdleExitTimeout)' /etc/cups/cupsd.conf 2>/dev/null ||
    printf '<Location />\n  Order allow,deny\n</Location>\n'
  printf 'Listen %s\nBrowsing No\nIdleExitTimeout 0\nLogLevel warn\n' "$c/cups.sock"
} >"$c/etc/cupsd.conf"
cat >"$c/etc/cups-files.conf" <<EOF
SystemGroup root lpadmin
ServerRoot $c/etc
RequestRoot $c/spool
TempDir $c/tmp
StateDir $c/run
CacheDir $c/cache
AccessLog $c/log/access_log
ErrorLog $c/log/error_log
PageLog $c/log/page_log
EOF
export CUPS_SERVER=$c/cups.sock
/usr/sbin/cupsd -f -c "$c/etc/cupsd.conf" -s "$c/etc/cups-files.conf" &
cupsd_pid=$!
for _ in $(seq 1 150); do
  lpstat -r 2>/dev/null | grep -q "scheduler is running" && break
  sleep 0.1
done
lpstat -r | grep -q "scheduler is running" || { echo "cupsd did not start" >&2; exit 1; }

home=$tmp/home
mkdir -p "$home/config"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u KOLM_OPEN_URL \
  HOME="$home" XDG_CONFIG_HOME="$home/config" "$bin" --headless \
  </dev/null >"$tmp/kolm.out" 2>"$tmp/kolm.err" &
kolm_pid=$!
for _ in $(seq 1 100); do
  [ -s "$tmp/kolm.out" ] && break
  sleep 0.1
done
url=$(head -n 1 "$tmp/kolm.out")
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/.*token=([0-9a-f]+)$ ]] ||
  { echo "unexpected first line: $url $(cat "$tmp/kolm.err")" >&2; exit 1; }
port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
base=http://127.0.0.1:$port

for n in Eins Zwei; do
  code=$(curl -s -o "$tmp/add.json" -w '%{http_code}' -H "X-Kolm-Token: $token" \
    -H 'Content-Type: application/json' \
    -d "{\"name\":\"$n\",\"spaceId\":\"s-$n\",\"spaceName\":\"Space $n\"}" "$base/api/printers/add")
  [ "$code" = 200 ] || { echo "adding printer $n answered $code: $(cat "$tmp/add.json")" >&2; exit 1; }
done
printers=$(lpstat -v | grep -c KOLM_ || true)
echo "== kolm-desktop pid $kolm_pid, port $port, print queues: $printers"

# The cost of one queue read, as each uncached state request pays it.
start=$(date +%s%N)
for _ in $(seq 1 20); do lpstat -W completed -o >/dev/null; lpstat -o >/dev/null; done
echo "== two lpstat runs: $(( ($(date +%s%N) - start) / 20000000 )) ms"

for conns in 1 64; do
  threads=$(( conns < 4 ? conns : 4 ))
  echo "== wrk -t$threads -c$conns -d${seconds}s GET /api/state"
  wrk -t"$threads" -c"$conns" -d"${seconds}s" -s "$here/wrk_get.lua" "$base/api/state" -- "$token" |
    grep -E 'kolm-wrk|Non-2xx|Socket errors' || true
done
