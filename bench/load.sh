#!/usr/bin/env bash
# Throughput and memory of kolm-desktop --headless under wrk, with nginx serving a file of the
# same size beside it as the yardstick for "what loopback HTTP costs on this machine".
# Everything listens on 127.0.0.1 only, every run is bounded in time, and the EXIT trap stops
# whatever was started.
#
#   bench/load.sh [--quick] [--bin PATH] [--nginx-workers auto|N] [--rounds N]
#
# The GET runs against the program and nginx alternate --rounds times (3 unless told); the
# ratio reported is the median of the rounds' ratios. The writes run once with a lone writer
# and once with 32 at the same time, each change waiting for its fsync.
#
# The mix fails on any socket error (wrk counts an answer slower than 2 s as a timeout) and on
# any answer outside 2xx.
#
# Needs: wrk, nginx, curl, /usr/bin/time (Debian: apt-get install wrk nginx curl time).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

get_seconds=10
mix_seconds=30
nginx_workers=auto
bin=""
threads=4
connections=64
rounds=3
writers=32

usage() {
  sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) get_seconds=2; mix_seconds=2 ;;
    --bin) bin=${2:?--bin needs a path}; shift ;;
    --bin=*) bin=${1#--bin=} ;;
    --nginx-workers) nginx_workers=${2:?--nginx-workers needs auto or a number}; shift ;;
    --nginx-workers=*) nginx_workers=${1#--nginx-workers=} ;;
    --rounds) rounds=${2:?--rounds needs a number}; shift ;;
    --rounds=*) rounds=${1#--rounds=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "--rounds takes a positive number" >&2
  exit 2
fi
if ! [[ $nginx_workers == auto || $nginx_workers =~ ^[1-9][0-9]*$ ]]; then
  echo "--nginx-workers takes auto or a positive number" >&2
  exit 2
fi

if [ -z "$bin" ]; then
  for candidate in "$root/build/default/src/app/kolm-desktop" "$root/build/src/app/kolm-desktop"; do
    if [ -x "$candidate" ]; then bin=$candidate; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "kolm-desktop not found; build it (cmake --preset default && cmake --build build/default) or pass --bin" >&2
  exit 1
fi

for tool in wrk nginx curl /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool (Debian: apt-get install wrk nginx curl time)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d -t kolm-load-XXXXXX)
kolm_pid=""
nginx_pid=""
wrk_pid=""
wrk2_pid=""
time_pid=""

children_of() { cat "/proc/$1/task/$1/children" 2>/dev/null || pgrep -P "$1" || true; }

# Waits up to $2 seconds for process $1 (a child of this shell) to end; kills it after that.
stop_pid() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT
  if [ -n "$wrk_pid" ]; then kill -TERM "$wrk_pid" 2>/dev/null || true; stop_pid "$wrk_pid" 5; fi
  if [ -n "$wrk2_pid" ]; then kill -TERM "$wrk2_pid" 2>/dev/null || true; stop_pid "$wrk2_pid" 5; fi
  if [ -n "$kolm_pid" ]; then kill -TERM "$kolm_pid" 2>/dev/null || true; stop_pid "$kolm_pid" 5; fi
  if [ -n "$time_pid" ]; then
    # /usr/bin/time does not pass SIGTERM on; its child is ended first, by its own id.
    for child in $(children_of "$time_pid"); do kill -TERM "$child" 2>/dev/null || true; done
    kill -TERM "$time_pid" 2>/dev/null || true
    stop_pid "$time_pid" 5
  fi
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null || true; stop_pid "$nginx_pid" 5; fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The program with a HOME of its own and nothing that reaches a display or a session bus.
# "$@" goes in front of the program (used for /usr/bin/time).
start_headless() {
  local home=$1 out=$2 err=$3
  shift 3
  mkdir -p "$home/config"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u KOLM_OPEN_URL \
    HOME="$home" XDG_CONFIG_HOME="$home/config" "$@" "$bin" --headless \
    </dev/null >"$out" 2>"$err" &
  started_pid=$!
}

# Waits up to 10 s for the first stdout line and prints it.
first_line() {
  local out=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    if [ -s "$out" ] && [ "$(wc -l <"$out")" -ge 1 ]; then
      head -n 1 "$out"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# One value of the "kolm-wrk" line the Lua scripts print.
wrk_value() { grep '^kolm-wrk' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k { print $2 }'; }

socket_errors() {
  echo $(($(wrk_value "$1" connect) + $(wrk_value "$1" read) + $(wrk_value "$1" write) + $(wrk_value "$1" timeout)))
}

echo "== kolm-desktop: $bin"
echo "== cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$threads -c$connections, GET runs ${get_seconds}s, mix ${mix_seconds}s"

# (a) The program under test.
start_headless "$tmp/home" "$tmp/kolm.out" "$tmp/kolm.err"
kolm_pid=$started_pid
url=$(first_line "$tmp/kolm.out" "$kolm_pid") || fail "no address line within 10 s; stderr: $(cat "$tmp/kolm.err")"
[[ $url =~ ^http://127\.0\.0\.1:([0-9]+)/settings\.html\?section=overview\&token=([0-9a-f]+)$ ]] ||
  fail "unexpected first line: $url"
kolm_port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
state_url="http://127.0.0.1:$kolm_port/api/state"
echo "== headless pid $kolm_pid on port $kolm_port"

# Idle figures once the start is over.
sleep 1
rss_idle=$(status_kb "$kolm_pid" VmRSS)
# File-backed pages are mostly shared libraries; anonymous ones are the program's own heap.
rss_idle_anon=$(status_kb "$kolm_pid" RssAnon)
rss_idle_file=$(status_kb "$kolm_pid" RssFile)
threads_idle=$(status_kb "$kolm_pid" Threads)

code=$(curl -s -o "$tmp/state.json" -w '%{http_code}' -H "X-Kolm-Token: $token" "$state_url")
[ "$code" = 200 ] || fail "GET /api/state answered $code"
state_bytes=$(stat -c %s "$tmp/state.json")

# (b) nginx with a configuration of its own, serving the very bytes of the snapshot.
ngx=$tmp/nginx
mkdir -p "$ngx/www"
cp "$tmp/state.json" "$ngx/www/state.json"
# As root nginx's workers drop to nobody, who must be able to read the file.
chmod 755 "$tmp" "$ngx" "$ngx/www"
chmod 644 "$ngx/www/state.json"

pick_port() {
  local used p
  used=$(ss -Htln 2>/dev/null | awk '{print $4}' | sed 's/.*://' | sort -u)
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    grep -qx "$p" <<<"$used" || { echo "$p"; return 0; }
  done
  return 1
}

start_nginx() {
  local port=$1
  cat >"$ngx/nginx.conf" <<EOF
worker_processes $nginx_workers;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ngx/client_body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  default_type application/json;
  # The program never closes a keep-alive connection on its own; neither does this.
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$port;
    root $ngx/www;
    location / { add_header Cache-Control no-store; }
  }
}
EOF
  nginx -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/error.log" </dev/null >"$ngx/stdout" 2>&1 &
  nginx_pid=$!
  local i
  for ((i = 0; i < 50; i++)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/state.json"; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$nginx_pid" 2>/dev/null || true
  stop_pid "$nginx_pid" 5
  nginx_pid=""
  return 1
}

nginx_port=""
for _ in 1 2 3 4 5; do
  p=$(pick_port) || break
  if start_nginx "$p"; then nginx_port=$p; break; fi
done
[ -n "$nginx_port" ] || fail "nginx did not start: $(cat "$ngx/error.log" "$ngx/stdout" 2>/dev/null)"
nginx_url="http://127.0.0.1:$nginx_port/state.json"
nginx_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$nginx_url")
[ "$nginx_bytes" = "$state_bytes" ] || fail "nginx serves $nginx_bytes bytes, /api/state $state_bytes"
sleep 0.2
nginx_worker_count=$(children_of "$nginx_pid" | wc -w)
echo "== nginx pid $nginx_pid on port $nginx_port, worker_processes $nginx_workers ($nginx_worker_count workers), file $state_bytes bytes"

# (c) The same GET load against both, one after the other so they never share the CPUs.
wrk_run() {
  local out=$1 seconds=$2 script=$3 target=$4
  shift 4
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$script" "$target" -- "$@" >"$out" 2>&1 &
  wrk_pid=$!
}

for ((round = 1; round <= rounds; round++)); do
  echo
  echo "== wrk GET /api/state (round $round of $rounds)"
  wrk_run "$tmp/wrk_state_$round.txt" "$get_seconds" "$here/wrk_get.lua" "$state_url" "$token"
  if [ "$round" = 1 ]; then
    # Halfway through: how many threads and how much memory the program holds under load.
    sleep "$(awk -v s="$get_seconds" 'BEGIN { print s / 2 }')"
    threads_load=$(status_kb "$kolm_pid" Threads)
    rss_load=$(status_kb "$kolm_pid" VmRSS)
  fi
  wait "$wrk_pid" || fail "wrk against /api/state failed: $(cat "$tmp/wrk_state_$round.txt")"
  wrk_pid=""
  cat "$tmp/wrk_state_$round.txt"

  echo
  echo "== wrk GET nginx /state.json (round $round of $rounds)"
  wrk_run "$tmp/wrk_nginx_$round.txt" "$get_seconds" "$here/wrk_get.lua" "$nginx_url" ""
  wait "$wrk_pid" || fail "wrk against nginx failed: $(cat "$tmp/wrk_nginx_$round.txt")"
  wrk_pid=""
  cat "$tmp/wrk_nginx_$round.txt"
done
# The round whose ratio is the median stands for all of them in the summary.
median_round=$(for ((round = 1; round <= rounds; round++)); do
  awk -v a="$(wrk_value "$tmp/wrk_state_$round.txt" rps)" -v b="$(wrk_value "$tmp/wrk_nginx_$round.txt" rps)" \
    -v r="$round" 'BEGIN { printf "%.6f %d\n", (b > 0 ? a / b : 0), r }'
done | sort -n | awk -v n="$rounds" 'NR == int((n + 1) / 2) { print $2 }')
round_ratios=$(for ((round = 1; round <= rounds; round++)); do
  awk -v a="$(wrk_value "$tmp/wrk_state_$round.txt" rps)" -v b="$(wrk_value "$tmp/wrk_nginx_$round.txt" rps)" \
    'BEGIN { if (b > 0) printf "%.2f ", a / b; else printf "- " }'
done)
cp "$tmp/wrk_state_$median_round.txt" "$tmp/wrk_state.txt"
cp "$tmp/wrk_nginx_$median_round.txt" "$tmp/wrk_nginx.txt"

echo
echo "== wrk GET embedded page /index.html"
page_url="http://127.0.0.1:$kolm_port/index.html"
page_bytes=$(curl -s -o /dev/null -w '%{size_download}' "$page_url")
wrk_run "$tmp/wrk_page.txt" "$get_seconds" "$here/wrk_get.lua" "$page_url" ""
wait "$wrk_pid" || fail "wrk against the embedded page failed: $(cat "$tmp/wrk_page.txt")"
wrk_pid=""
cat "$tmp/wrk_page.txt"

# (e) Reads and writes together; any socket error or non-2xx answer fails the run.
echo
echo "== wrk mix GET /api/state, POST /api/notify, POST /api/shortcut"
wrk_run "$tmp/wrk_mix.txt" "$mix_seconds" "$here/wrk_mix.lua" "http://127.0.0.1:$kolm_port/" "$token"
wait "$wrk_pid" || fail "wrk mix failed: $(cat "$tmp/wrk_mix.txt")"
wrk_pid=""
cat "$tmp/wrk_mix.txt"

# (e) again with reads and writes on connections of their own, at the same time, so that the
# reads' latency shows apart from the writes' (wrk cannot tell them apart within one run).
echo
echo "== wrk split mix: GET /api/state on $((connections / 2)) connections beside POSTs on $((connections / 2))"
wrk -t"$((threads / 2))" -c"$((connections / 2))" -d"${mix_seconds}s" -s "$here/wrk_post.lua" \
  "http://127.0.0.1:$kolm_port/" -- "$token" >"$tmp/wrk_split_post.txt" 2>&1 &
wrk2_pid=$!
wrk -t"$((threads / 2))" -c"$((connections / 2))" -d"${mix_seconds}s" -s "$here/wrk_get.lua" \
  "$state_url" -- "$token" >"$tmp/wrk_split_get.txt" 2>&1 &
wrk_pid=$!
wait "$wrk_pid" || fail "wrk split reads failed: $(cat "$tmp/wrk_split_get.txt")"
wrk_pid=""
wait "$wrk2_pid" || fail "wrk split writes failed: $(cat "$tmp/wrk_split_post.txt")"
wrk2_pid=""
cat "$tmp/wrk_split_get.txt" "$tmp/wrk_split_post.txt"

# Settings writes alone: one writer, then $writers at once; each answer comes after its fsync.
echo
echo "== wrk POST settings, 1 writer"
wrk -t1 -c1 -d"${get_seconds}s" -s "$here/wrk_post.lua" "http://127.0.0.1:$kolm_port/" -- "$token" \
  >"$tmp/wrk_write_1.txt" 2>&1 &
wrk_pid=$!
wait "$wrk_pid" || fail "wrk with one writer failed: $(cat "$tmp/wrk_write_1.txt")"
wrk_pid=""
cat "$tmp/wrk_write_1.txt"
echo
echo "== wrk POST settings, $writers writers"
wrk -t"$threads" -c"$writers" -d"${get_seconds}s" -s "$here/wrk_post.lua" "http://127.0.0.1:$kolm_port/" \
  -- "$token" >"$tmp/wrk_write_n.txt" 2>&1 &
wrk_pid=$!
wait "$wrk_pid" || fail "wrk with $writers writers failed: $(cat "$tmp/wrk_write_n.txt")"
wrk_pid=""
cat "$tmp/wrk_write_n.txt"

# (d) Memory after the load, once the connections are gone.
sleep 1
rss_after=$(status_kb "$kolm_pid" VmRSS)
rss_after_anon=$(status_kb "$kolm_pid" RssAnon)
hwm_after=$(status_kb "$kolm_pid" VmHWM)
threads_after=$(status_kb "$kolm_pid" Threads)

code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Kolm-Token: $token" "$state_url")
[ "$code" = 200 ] || fail "GET /api/state after the load answered $code"
state_file=$tmp/home/config/Kolm/connections.json
[ -s "$state_file" ] || fail "no state file at $state_file after the POSTs"
if command -v jq >/dev/null; then jq empty "$state_file" || fail "the state file is not valid JSON"; fi

kill -TERM "$kolm_pid"
wait "$kolm_pid" && kolm_rc=0 || kolm_rc=$?
kolm_pid=""
[ "$kolm_rc" = 0 ] || fail "kolm-desktop exited $kolm_rc after SIGTERM"

# (d) One bare start and stop under /usr/bin/time -v for the peak resident size.
echo
echo "== /usr/bin/time -v start-stop"
start_headless "$tmp/home-time" "$tmp/time.out" "$tmp/time.err" /usr/bin/time -v -o "$tmp/time.txt"
time_pid=$started_pid
first_line "$tmp/time.out" "$time_pid" >/dev/null || fail "no address line under /usr/bin/time; stderr: $(cat "$tmp/time.err")"
child=$(children_of "$time_pid")
child=${child%% *}
[ -n "$child" ] || fail "cannot find the program below /usr/bin/time"
kill -TERM "$child"
wait "$time_pid" && time_rc=0 || time_rc=$?
time_pid=""
[ "$time_rc" = 0 ] || fail "the timed start-stop exited $time_rc: $(cat "$tmp/time.txt")"
grep -E 'Elapsed|Maximum resident|Exit status' "$tmp/time.txt" | sed 's/^\s*/  /'
max_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tmp/time.txt")

mix_socket=$(socket_errors "$tmp/wrk_mix.txt")
mix_status=$(wrk_value "$tmp/wrk_mix.txt" status)
mix_non2xx=$(wrk_value "$tmp/wrk_mix.txt" non2xx)
split_get_socket=$(socket_errors "$tmp/wrk_split_get.txt")
split_post_socket=$(socket_errors "$tmp/wrk_split_post.txt")
split_post_non2xx=$(wrk_value "$tmp/wrk_split_post.txt" non2xx)

# (f) The summary.
echo
echo "== summary (cores $(nproc), nginx worker_processes $nginx_workers = $nginx_worker_count workers, wrk -t$threads -c$connections)"
row() { printf '%-34s %14s %14s %12s %12s\n' "$@"; }
row "run" "requests/s" "requests" "sock.errors" "non-2xx"
# A plain run's row: its label, its wrk output and which count of wrong answers to show.
run_row() {
  row "$1" "$(wrk_value "$2" rps)" "$(wrk_value "$2" requests)" "$(socket_errors "$2")" \
    "$(wrk_value "$2" "$3")"
}
run_row "GET /api/state (${get_seconds}s)" "$tmp/wrk_state.txt" status
run_row "GET nginx /state.json (${get_seconds}s)" "$tmp/wrk_nginx.txt" status
run_row "GET embedded /index.html (${get_seconds}s)" "$tmp/wrk_page.txt" status
run_row "POST settings, 1 writer (${get_seconds}s)" "$tmp/wrk_write_1.txt" non2xx
run_row "POST settings, $writers writers (${get_seconds}s)" "$tmp/wrk_write_n.txt" non2xx
row "mix GET+POST (${mix_seconds}s)" "$(wrk_value "$tmp/wrk_mix.txt" rps)" \
  "$(wrk_value "$tmp/wrk_mix.txt" requests)" "$mix_socket" "$mix_non2xx"
row "split mix, GETs (${mix_seconds}s)" "$(wrk_value "$tmp/wrk_split_get.txt" rps)" \
  "$(wrk_value "$tmp/wrk_split_get.txt" requests)" "$split_get_socket" \
  "$(wrk_value "$tmp/wrk_split_get.txt" status)"
row "split mix, POSTs (${mix_seconds}s)" "$(wrk_value "$tmp/wrk_split_post.txt" rps)" \
  "$(wrk_value "$tmp/wrk_split_post.txt" requests)" "$split_post_socket" "$split_post_non2xx"
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
us_ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }
printf '%-34s %s\n' "/api/state vs nginx, median" "$(ratio "$(wrk_value "$tmp/wrk_state.txt" rps)" "$(wrk_value "$tmp/wrk_nginx.txt" rps)")x of $rounds alternating rounds (each: $round_ratios)"
printf '%-34s %s\n' "embedded page vs nginx" "$(ratio "$(wrk_value "$tmp/wrk_page.txt" rps)" "$(wrk_value "$tmp/wrk_nginx.txt" rps)")x ($page_bytes bytes; nginx of the median round)"
printf '%-34s %s\n' "mix, all requests p50 / p99" "$(us_ms "$(wrk_value "$tmp/wrk_mix.txt" p50_us)") / $(us_ms "$(wrk_value "$tmp/wrk_mix.txt" p99_us)")"
printf '%-34s %s\n' "writes, 1 writer p50 / p99" "$(us_ms "$(wrk_value "$tmp/wrk_write_1.txt" p50_us)") / $(us_ms "$(wrk_value "$tmp/wrk_write_1.txt" p99_us)")"
printf '%-34s %s\n' "writes, $writers writers p50 / p99" "$(us_ms "$(wrk_value "$tmp/wrk_write_n.txt" p50_us)") / $(us_ms "$(wrk_value "$tmp/wrk_write_n.txt" p99_us)")"
printf '%-34s %s\n' "writes/s, $writers writers vs 1" "$(ratio "$(wrk_value "$tmp/wrk_write_n.txt" rps)" "$(wrk_value "$tmp/wrk_write_1.txt" rps)")x"
printf '%-34s %s\n' "split mix, reads p50 / p99" "$(us_ms "$(wrk_value "$tmp/wrk_split_get.txt" p50_us)") / $(us_ms "$(wrk_value "$tmp/wrk_split_get.txt" p99_us)")"
printf '%-34s %s\n' "split mix, writes p50 / p99" "$(us_ms "$(wrk_value "$tmp/wrk_split_post.txt" p50_us)") / $(us_ms "$(wrk_value "$tmp/wrk_split_post.txt" p99_us)")"
echo
printf '%-34s %s\n' "snapshot size" "$state_bytes bytes"
printf '%-34s %s\n' "VmRSS idle after start" "$rss_idle kB (anon $rss_idle_anon, file $rss_idle_file; $threads_idle threads)"
printf '%-34s %s\n' "VmRSS during GET load" "$rss_load kB ($threads_load threads)"
printf '%-34s %s\n' "VmRSS idle after load" "$rss_after kB (anon $rss_after_anon; $threads_after threads)"
printf '%-34s %s\n' "VmHWM (peak) after load" "$hwm_after kB"
printf '%-34s %s\n' "max RSS, bare start-stop (time -v)" "$max_rss kB"

for run in state nginx write_1 write_n; do
  n=$(socket_errors "$tmp/wrk_$run.txt")
  [ "$n" = 0 ] || echo "warning: the GET run against $run had $n socket errors (a timeout is an answer slower than wrk's 2 s)" >&2
done
for run in write_1 write_n; do
  [ "$(wrk_value "$tmp/wrk_$run.txt" non2xx)" = 0 ] || fail "the writes ($run) had non-2xx answers"
done
[ "$mix_socket" = 0 ] || fail "the mix had $mix_socket socket errors"
[ "$split_get_socket" = 0 ] || fail "the split mix's reads had $split_get_socket socket errors"
# The split run's writes are only the background for the reads: a slow one (a timeout is an
# answer after 2 s, all of them waiting on fsync) is reported, not a failure; a wrong one is.
[ "$split_post_socket" = 0 ] ||
  echo "warning: the split mix's writes had $split_post_socket socket errors (timeouts: slow fsync)" >&2
[ "$split_post_non2xx" = 0 ] || fail "the split mix had $split_post_non2xx non-2xx answers"
[ "$(wrk_value "$tmp/wrk_split_get.txt" status)" = 0 ] || fail "the split mix's reads had non-2xx answers"
if [ "$mix_status" != 0 ] || [ "$mix_non2xx" != 0 ]; then
  fail "the mix had $mix_non2xx non-2xx answers"
fi
echo
echo "OK"
