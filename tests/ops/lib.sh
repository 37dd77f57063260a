# shellcheck shell=bash
# Shared helpers of the operations tests (sourced, not run): starting the service on a
# free loopback port and stopping it, and skipping a test that cannot run here.

# CTest counts a test that exits with this status as skipped (SKIP_RETURN_CODE).
SKIP=77

skip() {
  echo "SKIP: $*"
  exit "$SKIP"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback port on which nothing listens right now.
pick_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# start_service LOG_PREFIX COMMAND...: runs COMMAND in the background with SERVER_PORT
# set to a free port and waits until GET /health answers. Another process can take the
# port between the pick and the listen; the service then ends with "server failed to
# start" and the start is retried on a new port. Sets SERVICE_PID and SERVICE_PORT;
# standard output and error go to LOG_PREFIX.out and LOG_PREFIX.err. What a start that
# lost its port printed is kept in LOG_PREFIX.lost.out and .lost.err (the first start
# may have done one-time work, such as the credential bootstrap).
start_service() {
  local prefix=$1
  shift
  local attempt
  for attempt in 1 2 3 4 5; do
    SERVICE_PORT=$(pick_port)
    SERVER_PORT=$SERVICE_PORT "$@" >"$prefix.out" 2>"$prefix.err" &
    SERVICE_PID=$!
    for _ in $(seq 200); do
      if curl -fsS -o /dev/null "http://127.0.0.1:$SERVICE_PORT/health" 2>/dev/null; then
        return 0
      fi
      if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
        break
      fi
      sleep 0.05
    done
    if kill -0 "$SERVICE_PID" 2>/dev/null; then
      kill -KILL "$SERVICE_PID"
      wait "$SERVICE_PID" || true
      cat "$prefix.err" >&2
      fail "the service did not answer /health within 10 seconds"
    fi
    wait "$SERVICE_PID" || true
    grep -q '"server failed to start"' "$prefix.err" || { cat "$prefix.err" >&2; fail "the service did not start"; }
    cat "$prefix.out" >>"$prefix.lost.out"
    cat "$prefix.err" >>"$prefix.lost.err"
  done
  cat "$prefix.err" >&2
  fail "the service found no free port in $attempt attempts"
}

# stop_service LOG_PREFIX: SIGTERM, then the graceful stop must end with status 0.
stop_service() {
  local prefix=$1 status=0
  kill -TERM "$SERVICE_PID"
  wait "$SERVICE_PID" || status=$?
  SERVICE_PID=
  if [[ $status -ne 0 ]]; then
    cat "$prefix.err" >&2
    fail "the service ended with status $status after SIGTERM"
  fi
  grep -q '"server stopped gracefully"' "$prefix.err" || fail "no \"server stopped gracefully\" record"
}

# make_zip PATH SIZE_KIB: a real ZIP archive holding SIZE_KIB KiB of random bytes.
make_zip() {
  local path=$1 kib=$2 dir
  dir=$(mktemp -d)
  head -c $((kib * 1024)) /dev/urandom >"$dir/payload.bin"
  (cd "$dir" && zip -q -0 archive.zip payload.bin)
  mv "$dir/archive.zip" "$path"
  rm -rf "$dir"
}

# start_nginx_site DIR SITE_CONF WHAT CHECK_URL [CURL_OPTION...]: runs Debian's nginx in
# the foreground with its pid file, logs and temporary files under DIR and SITE_CONF
# included in its http block, and waits until CHECK_URL answers. A configuration nginx
# rejects fails the test ("nginx rejects WHAT"); when nginx does not come up (its port
# was taken meanwhile) it is stopped again and the status is 1. Sets NGINX_PID.
start_nginx_site() {
  local dir=$1 site=$2 what=$3 check=$4 nginx
  shift 4
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
$( [[ $(id -u) -eq 0 ]] && echo "user root root;" )
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $site;
}
CONF
  "$nginx" -t -q -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" || { cat "$dir/error.log" >&2; fail "nginx rejects $what"; }
  "$nginx" -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  await_up "$NGINX_PID" 100 "$check" "$@" && return 0
  NGINX_PID=
  return 1
}

# await_up PID TRIES URL [CURL_ARGS...]: polls URL every 50 ms, at most TRIES times,
# until it answers with a success (0) or the process PID ends; a process that never
# answers is stopped and reaped (1).
await_up() {
  local pid=$1 tries=$2 url=$3
  shift 3
  for _ in $(seq "$tries"); do
    curl -fsS -o /dev/null "$@" "$url" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

# start_prometheus BIN WORK: Prometheus with WORK/prometheus.yml, its database in
# WORK/tsdb and its log in WORK/prometheus.log, on a free loopback port (another port,
# up to five times, when one is taken meanwhile); sets prometheus_pid and
# prometheus_port, fails the test when it does not come up.
start_prometheus() {
  local bin=$1 dir=$2 attempt
  for attempt in 1 2 3 4 5; do
    prometheus_port=$(pick_port)
    "$bin" --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
      --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn >"$dir/prometheus.log" 2>&1 &
    prometheus_pid=$!
    await_up "$prometheus_pid" 200 "http://127.0.0.1:$prometheus_port/-/ready" && return 0
    prometheus_pid=
  done
  cat "$dir/prometheus.log" >&2
  fail "prometheus did not come up"
}

# query EXPR: the value of the one series EXPR yields at the Prometheus API $api ("none"
# when it yields none).
query() {
  local answer
  answer=$(curl -fsS -G --data-urlencode "query=$1" "$api/query") || fail "query $1 failed"
  jq -r --arg q "$1" 'if .status != "success" then error("query \($q): \(.error)")
    elif (.data.result | length) == 0 then "none"
    elif (.data.result | length) > 1 then error("query \($q): \(.data.result | length) series")
    else .data.result[0].value[1] end' <<<"$answer"
}

# check_queries MESSAGE: each line of standard input is "EXPR|WANT"; prints the value of
# each EXPR beside what is wanted, and fails the test with MESSAGE when any differs.
check_queries() {
  local message=$1 expr want got failed=0
  while IFS='|' read -r expr want; do
    got=$(query "$expr")
    if [[ $got == "$want" ]]; then
      printf 'ok    %s = %s\n' "$expr" "$got"
    else
      printf 'WRONG %s = %s, want %s\n' "$expr" "$got" "$want" >&2
      failed=1
    fi
  done
  [[ $failed -eq 0 ]] || fail "$message"
}
