#!/usr/bin/env bash
# favicon.sh - requests per second of the cheapest route, GET /favicon.ico (204, no
# body), with wrk at 1, 16 and 64 connections, against Debian's nginx answering 204 from
# an empty location in the same run. Loopback only; every run is bounded by wrk's -d.
#
# Usage: bench/favicon.sh BUILD/parcelry [--duration S] [--reps N]
# Needs: bash scripts/install-deps.sh --bench   (nginx, wrk)
set -euo pipefail

BIN=${1:?usage: bench/favicon.sh PATH/TO/parcelry [--duration S] [--reps N]}
shift
DUR=10 REPS=3
while (($#)); do
  case $1 in
    --duration) DUR=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs nginx and wrk: bash scripts/install-deps.sh --bench" >&2; exit 1; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

NGINX_PORT=18080 OURS_PORT=18081
work=$(mktemp -d /tmp/bench-favicon.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location = /favicon.ico { return 204; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

source "$(dirname "$0")/lib.sh"
write_service_config "$work" "$OURS_PORT"
"$BIN" -config "$work/config.yaml" > "$work/ours.log" 2>&1 &
pids+=($!)

for port in $NGINX_PORT $OURS_PORT; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && break; sleep 0.1; done
done

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-6s %14s %14s %8s\n' conns "nginx req/s" "ours req/s" ours/nginx
for c in 1 16 64; do
  t=$((c < 2 ? 1 : 2))
  declare -A results=()
  for side in nginx ours; do
    port=$NGINX_PORT
    [[ $side == ours ]] && port=$OURS_PORT
    : > "$work/$side-$c"
    for _ in $(seq "$REPS"); do
      timeout $((DUR + 30)) wrk -t$t -c$c -d${DUR}s "http://127.0.0.1:$port/favicon.ico" |
        awk '/Requests\/sec/ {print $2}' >> "$work/$side-$c"
    done
    results[$side]=$(median < "$work/$side-$c")
  done
  ratio=$(awk -v a="${results[ours]}" -v b="${results[nginx]}" 'BEGIN {printf "%.3f", a / b}')
  printf '%-6s %14.0f %14.0f %8s\n' "$c" "${results[nginx]}" "${results[ours]}" "$ratio"
done
