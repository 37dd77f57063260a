#!/usr/bin/env bash
# A real Prometheus scraping the real service: the service runs with metrics enabled
# and a token, Debian's prometheus scrapes it every second on loopback (one job with
# the token in a credentials file, as docs/prometheus/prometheus.yml does it, one job
# without) and evaluates the example alerting rules. After a known sequence of requests
# (three uploads, a refused upload, two downloads that hit, one that misses) Prometheus's
# query API must report exactly those counts and byte totals, the stored archives, the
# size of the upload directory's file system, the job with the token up
# and the job without it down on 401, and every rule evaluated without error.
#
# Usage: tests/ops/prometheus_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: prometheus_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: prometheus_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

prometheus=$(command -v prometheus || echo /usr/bin/prometheus)
[[ -x $prometheus ]] || skip "needs prometheus (Debian package prometheus)"
for tool in jq curl zip; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

work=$(mktemp -d /tmp/parcelry-prometheus-test.XXXXXX)
SERVICE_PID=
prometheus_pid=
cleanup() {
  if [[ -n $prometheus_pid ]]; then kill -TERM "$prometheus_pid" 2>/dev/null || true; wait "$prometheus_pid" 2>/dev/null || true; fi
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== service"
api_key="prometheus-test-api-key-0123456"
token="prometheus-test-token-4f9a1c"
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: prometheus-test-password
storage:
  upload_dir: $work/uploads
log:
  level: info
metrics:
  enabled: true
  token: "$token"
CONFIG
start_service "$work/service" "$binary" -config "$work/config.yaml"
url=http://127.0.0.1:$SERVICE_PORT

echo "== the token guards /metrics"
# authorization header | status | body that must be in the answer
while IFS='|' read -r header want_status want_body; do
  args=(-sS -o "$work/answer" -D "$work/headers" -w '%{http_code}')
  [[ -n $header ]] && args+=(-H "$header")
  status=$(curl "${args[@]}" "$url/metrics")
  [[ $status == "$want_status" ]] || fail "GET /metrics with '${header:-no authorization}': status $status, want $want_status"
  grep -qF -- "$want_body" "$work/answer" || fail "GET /metrics with '${header:-no authorization}': body lacks $want_body"
done <<CASES
|401|{"error":"unauthorized"}
Authorization: Bearer wrong-$token|401|{"error":"unauthorized"}
Authorization: Basic $(printf 'x:%s' "$token" | base64)|401|{"error":"unauthorized"}
Authorization: Bearer $token|200|# TYPE parcelry_http_requests_total counter
CASES
grep -qiE '^content-type: text/plain; *version=0\.0\.4' "$work/headers" || fail "the exposition is not served as text format 0.0.4"

echo "== prometheus"
# The token file ends with a newline, as an editor or `echo` leaves it.
printf '%s\n' "$token" >"$work/metrics.token"
chmod 0400 "$work/metrics.token"
cp "$source_dir/docs/prometheus/alerts.yml" "$work/alerts.yml"
cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - alerts.yml
scrape_configs:
  - job_name: parcelry
    authorization:
      type: Bearer
      credentials_file: $work/metrics.token
    static_configs:
      - targets: ['127.0.0.1:$SERVICE_PORT']
  - job_name: parcelry-without-token
    static_configs:
      - targets: ['127.0.0.1:$SERVICE_PORT']
CONF
start_prometheus "$prometheus" "$work"
api=http://127.0.0.1:$prometheus_port/api/v1

echo "== traffic"
sizes=(3 5 7)
upload_total=0
for i in 0 1 2; do
  make_zip "$work/$i.zip" "${sizes[$i]}"
  upload_total=$((upload_total + $(stat -c %s "$work/$i.zip")))
done
download_total=$(($(stat -c %s "$work/0.zip") + $(stat -c %s "$work/1.zip")))
read -r blocks block_size < <(stat -f -c '%b %S' "$work/uploads")
disk_total=$((blocks * block_size))
# method | target | archive sent as the part "file" (- for none) | status
while read -r method target archive want; do
  args=(-sS -o "$work/answer" -w '%{http_code}' -X "$method" -H "X-API-Key: $api_key")
  [[ $archive != - ]] && args+=(-F "file=@$work/$archive;filename=a.zip")
  status=$(curl "${args[@]}" "$url$target")
  [[ $status == "$want" ]] || { cat "$work/answer" >&2; fail "$method $target: status $status, want $want"; }
done <<REQUESTS
POST /upload?cache_key=first 0.zip 200
POST /upload?cache_key=second 1.zip 200
POST /upload?cache_key=third 2.zip 200
POST /upload?cache_key=a/b 0.zip 400
GET /download/first - 200
GET /download/second - 200
GET /download/never-uploaded - 404
REQUESTS
traffic_end=$(date +%s.%N)

# Prometheus has a scrape that began after the last request once the timestamp of the
# job's newest sample is later, has tried the job without the token once it has its up
# series, and has evaluated every rule once none is "unknown".
deadline=$((SECONDS + 20))
while :; do
  scraped=$(query 'timestamp(parcelry_build_info{job="parcelry"})')
  refused=$(query 'up{job="parcelry-without-token"}')
  unevaluated=$(curl -fsS "$api/rules" | jq '[.data.groups[].rules[] | select(.health != "ok")] | length')
  if [[ $scraped != none && $refused != none && $unevaluated -eq 0 ]] &&
    awk -v a="$scraped" -v b="$traffic_end" 'BEGIN {exit !(a > b)}'; then
    break
  fi
  [[ $SECONDS -lt $deadline ]] || {
    cat "$work/prometheus.log" >&2
    fail "within 20 seconds: last scrape at $scraped (traffic ended at $traffic_end), job without token: $refused, $unevaluated rules not evaluated"
  }
  sleep 0.2
done

echo "== what prometheus saw"
check_queries "Prometheus's values differ from the requests made" <<CHECKS
up{job="parcelry"}|1
up{job="parcelry-without-token"}|0
parcelry_uploads_total{job="parcelry",result="ok"}|3
parcelry_uploads_total{job="parcelry",result="client_error"}|1
parcelry_download_hits_total{job="parcelry"}|2
parcelry_download_misses_total{job="parcelry"}|1
parcelry_http_requests_total{job="parcelry",route="/upload",method="POST",code="200"}|3
parcelry_http_requests_total{job="parcelry",route="/upload",method="POST",code="400"}|1
parcelry_http_requests_total{job="parcelry",route="/download/",method="GET",code="200"}|2
parcelry_http_requests_total{job="parcelry",route="/download/",method="GET",code="404"}|1
parcelry_request_duration_seconds_count{job="parcelry",route="/upload"}|4
parcelry_upload_bytes_total{job="parcelry"}|$upload_total
parcelry_download_bytes_total{job="parcelry"}|$download_total
parcelry_stored_objects{job="parcelry"}|3
parcelry_stored_bytes{job="parcelry"}|$upload_total
parcelry_disk_total_bytes{job="parcelry"}|$disk_total
count(0 < parcelry_disk_free_bytes{job="parcelry"} <= parcelry_disk_total_bytes{job="parcelry"})|1
count(parcelry_build_info{job="parcelry"} == 1)|1
CHECKS

# The job without the token fails on the service's 401, not on something else.
last_error=$(curl -fsS "$api/targets" |
  jq -r '.data.activeTargets[] | select(.labels.job == "parcelry-without-token") | .lastError')
grep -q '401' <<<"$last_error" || fail "the scrape without the token failed with '$last_error', want 401"
rules=$(curl -fsS "$api/rules" | jq '[.data.groups[].rules[]] | length')
[[ $rules -eq $(grep -c '^ *- alert:' "$work/alerts.yml") ]] || fail "Prometheus loaded $rules rules"

kill -TERM "$prometheus_pid"
wait "$prometheus_pid" || fail "prometheus ended with status $? after SIGTERM"
prometheus_pid=
stop_service "$work/service"
echo "PASS"
