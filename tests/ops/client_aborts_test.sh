#!/usr/bin/env bash
# Clients that go away mid-transfer are not faults of the service: a real Prometheus
# scrapes the real service every second and evaluates the shipped alerting rules
# (docs/prometheus/alerts.yml) while 300 transfers are cut short by their clients, 150
# uploads whose bodies stop coming and 150 downloads whose clients stop taking them.
# Each still gets the answer of a failure and its error-level record; Prometheus must see
# them all, as client_aborted uploads and client aborts, and no rule may be pending or
# firing (but those about the machine's own disk).
#
# Usage: tests/ops/client_aborts_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: client_aborts_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: client_aborts_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

prometheus=$(command -v prometheus || echo /usr/bin/prometheus)
[[ -x $prometheus ]] || skip "needs prometheus (Debian package prometheus)"
for tool in jq curl zip; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

work=$(mktemp -d /tmp/parcelry-client-aborts-test.XXXXXX)
SERVICE_PID=
prometheus_pid=
cleanup() {
  if [[ -n $prometheus_pid ]]; then kill -TERM "$prometheus_pid" 2>/dev/null || true; wait "$prometheus_pid" 2>/dev/null || true; fi
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== service"
api_key="client-aborts-test-api-key-01234"
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: client-aborts-test-password
storage:
  upload_dir: $work/uploads
log:
  level: info
metrics:
  enabled: true
CONFIG
start_service "$work/service" "$binary" -config "$work/config.yaml"
url=http://127.0.0.1:$SERVICE_PORT
# An archive far larger than what the loopback's socket buffers hold, so that every
# download below is still being sent when its client leaves.
make_zip "$work/large.zip" $((64 * 1024))
curl -fsS -o /dev/null -H "X-API-Key: $api_key" -F "file=@$work/large.zip;filename=a.zip" \
  "$url/upload?cache_key=large" || fail "the large archive was not stored"

echo "== prometheus"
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
    static_configs:
      - targets: ['127.0.0.1:$SERVICE_PORT']
CONF
start_prometheus "$prometheus" "$work"
api=http://127.0.0.1:$prometheus_port/api/v1

# The counters must be seen at their values before the aborts, or increase() over the
# rules' windows would have nothing to compare the later values with.
deadline=$((SECONDS + 20))
until [[ $(query 'parcelry_error_records_total{job="parcelry"}') == 0 ]]; do
  [[ $SECONDS -lt $deadline ]] || { cat "$work/prometheus.log" >&2; fail "no scrape within 20 seconds"; }
  sleep 0.2
done

echo "== 300 transfers cut short by their clients"
aborts=150
# An upload whose client leaves after the head and the start of the archive: the
# service reads the rest of a body that never comes.
for ((i = 0; i < aborts; i++)); do
  exec {conn}<>"/dev/tcp/127.0.0.1/$SERVICE_PORT"
  printf 'POST /upload?cache_key=cut-%d HTTP/1.1\r\nHost: localhost\r\nX-API-Key: %s\r\nContent-Type: multipart/form-data; boundary=cutBoundary\r\nContent-Length: 1048576\r\n\r\n--cutBoundary\r\nContent-Disposition: form-data; name="file"; filename="a.zip"\r\n\r\nPK\x03\x04 the start of an archive' \
    "$i" "$api_key" >&"$conn"
  exec {conn}>&-
done
# A download whose client reads the first bytes and leaves with the rest unread.
for ((i = 0; i < aborts; i++)); do
  exec {conn}<>"/dev/tcp/127.0.0.1/$SERVICE_PORT"
  printf 'GET /download/large HTTP/1.1\r\nHost: localhost\r\nX-API-Key: %s\r\n\r\n' "$api_key" >&"$conn"
  head -c 64 <&"$conn" >/dev/null
  exec {conn}>&-
done

# Every abort has been answered once the service counts all 300 requests: uploads
# answered 500, downloads whose 200 head went out.
deadline=$((SECONDS + 30))
while :; do
  curl -fsS "$url/metrics" >"$work/scrape.txt"
  answered=$(awk '/^parcelry_http_requests_total\{/ && (/code="500"/ && /route="\/upload"/ ||
    /code="200"/ && /route="\/download\/"/) {n += $2} END {print n + 0}' "$work/scrape.txt")
  [[ $answered -ge $((2 * aborts)) ]] && break
  [[ $SECONDS -lt $deadline ]] || fail "the service answered $answered of the $((2 * aborts)) requests cut short"
  sleep 0.2
done
traffic_end=$(date +%s.%N)

# Prometheus has a scrape that began after the counters were complete once the
# timestamp of the job's newest sample is later; that scrape is kept, and every rule has
# been evaluated on it once each rule's last evaluation falls in a later second. (The
# newest scrape moves on every second, so comparing against it could wait forever when
# the evaluations run in the same second as the scrapes. Generous: on a loaded machine
# Prometheus's evaluations fall behind.)
deadline=$((SECONDS + 60))
scraped=none
while :; do
  if [[ $scraped == none ]]; then
    latest=$(query 'timestamp(parcelry_build_info{job="parcelry"})')
    if [[ $latest != none ]] && awk -v a="$latest" -v b="$traffic_end" 'BEGIN {exit !(a > b)}'; then
      scraped=$latest
    fi
  fi
  if [[ $scraped != none ]]; then
    stale=$(curl -fsS "$api/rules" | jq --argjson since "$scraped" '[.data.groups[].rules[]
      | select(.health != "ok" or (.lastEvaluation | sub("\\.[0-9]+"; "") | fromdateiso8601) < ($since | floor) + 1)]
      | length')
    [[ $stale -eq 0 ]] && break
  fi
  [[ $SECONDS -lt $deadline ]] || {
    cat "$work/prometheus.log" >&2
    curl -fsS "$api/rules" | jq -c '.data.groups[].rules[] | {name, health, lastEvaluation}' >&2 || true
    fail "within 60 seconds: first scrape after the traffic at $scraped (traffic ended at $traffic_end), rules not evaluated since"
  }
  sleep 0.2
done

# Only the disk rules depend on this machine rather than on the service.
curl -fsS "$api/alerts" >"$work/alerts.json"
raised=$(jq -r '.data.alerts[] | select(.labels.alertname | test("^ParcelryDisk") | not)
  | "\(.labels.alertname) \(.state) \(.labels | tostring)"' "$work/alerts.json")
[[ -z $raised ]] || fail "client aborts raised alerts: $raised"
echo "no alert on 300 client aborts"

echo "== what prometheus saw"
check_queries "Prometheus's values differ from the aborts made" <<CHECKS
parcelry_uploads_total{job="parcelry",result="client_aborted"}|$aborts
parcelry_uploads_total{job="parcelry",result="server_error"}|0
parcelry_uploads_total{job="parcelry",result="ok"}|1
parcelry_client_aborts_total{job="parcelry",operation="upload"}|$aborts
parcelry_client_aborts_total{job="parcelry",operation="download"}|$aborts
parcelry_error_records_total{job="parcelry"}|0
parcelry_http_requests_total{job="parcelry",route="/upload",method="POST",code="500"}|$aborts
parcelry_http_requests_total{job="parcelry",route="/download/",method="GET",code="200"}|$aborts
CHECKS

# The records stay those of failures, at error level (sampling thins out a burst of
# one message, so not every one of them is written).
for msg in 'upload failed' 'error streaming download'; do
  written=$(grep -c "\"msg\":\"$msg\"" "$work/service.err" || true)
  at_error=$(grep "\"msg\":\"$msg\"" "$work/service.err" | grep -c '^{"level":"error"' || true)
  [[ $written -gt 0 && $written -eq $at_error ]] || fail "\"$msg\": $written records, $at_error at error level"
done


kill -TERM "$prometheus_pid"
wait "$prometheus_pid" || fail "prometheus ended with status $? after SIGTERM"
prometheus_pid=
stop_service "$work/service"
echo "PASS"
