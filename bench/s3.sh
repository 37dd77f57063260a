#!/usr/bin/env bash
# s3.sh - the S3 backend's transfer speed against the gateway's own, and its memory.
#
#   bench/s3.sh PARCELRY_BINARY [--size-mib N] [--reps R]
#
# Without S3_TEST_* in the environment it runs itself through tests/s3/with-rgw.sh
# (a throw-away single-node Ceph cluster with a RADOS Gateway on loopback). One archive
# of N MiB (default 1024) of random bytes, R repetitions (default 3), in one run:
#   curl PUT / GET    curl's own SigV4 straight to the gateway: one PUT of the file, and
#                     a GET to /dev/null of the object the service stored: the baseline
#   parcelry up/down  the same file through the service on storage.backend s3: a
#                     multipart form POST /upload (curl -F), then GET /download to
#                     /dev/null
# Prints every time, the medians, the ratios parcelry/curl as throughput (>= 0.9 is the
# goal) and the service's peak RSS (VmHWM) after its uploads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(realpath "${1:?usage: bench/s3.sh PARCELRY_BINARY [--size-mib N] [--reps R]}")
shift
SIZE_MIB=1024 REPS=3
args=("$@")
while (($#)); do
  case $1 in
    --size-mib) SIZE_MIB=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z ${S3_TEST_ENDPOINT:-} ]]; then
  exec bash "$here/../tests/s3/with-rgw.sh" bash "$0" "$BIN" "${args[@]}"
fi
# shellcheck source=tests/ops/lib.sh
source "$here/../tests/ops/lib.sh"

work=$(mktemp -d /tmp/parcelry-s3-bench.XXXXXX)
SERVICE_PID=
cleanup() {
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sigv4=(--aws-sigv4 "aws:amz:$S3_TEST_REGION:s3" --user "$S3_TEST_ACCESS_KEY:$S3_TEST_SECRET_KEY"
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
object_url="$S3_TEST_ENDPOINT/$S3_TEST_BUCKET/bench/curl.zip"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$work/archive.zip"
want=$(sha256sum "$work/archive.zip" | cut -d' ' -f1)

api_key=s3-bench-api-key-0123456789
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: s3-bench-password
storage:
  upload_dir: $work/buffers
  backend: s3
  s3:
    endpoint: $S3_TEST_ENDPOINT
    region: $S3_TEST_REGION
    bucket: $S3_TEST_BUCKET
    prefix: bench/parcelry-
    access_key: $S3_TEST_ACCESS_KEY
log:
  level: warn
CONFIG
STORAGE_S3_SECRET_KEY=$S3_TEST_SECRET_KEY start_service "$work/service" "$BIN" -config "$work/config.yaml"
url="http://127.0.0.1:$SERVICE_PORT"

secs() { curl -sS -o /dev/null -w '%{time_total}' "$@"; }
# CPU seconds (user + system) used so far by the processes named, summed.
cpu_of() {
  local pid total=0 ticks
  ticks=$(getconf CLK_TCK)
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  awk -v t="$total" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}'
}
gateway_pids=$(pgrep -x radosgw | tr '\n' ' ')
osd_pids=$(pgrep -x ceph-osd | tr '\n' ' ')
: >"$work/cpu"
# cpu_phase NAME COMMAND...: runs COMMAND and notes the CPU the service, the gateway and
# the OSD spent on it.
cpu_phase() {
  local name=$1 s0 g0 o0
  shift
  s0=$(cpu_of "$SERVICE_PID") g0=$(cpu_of $gateway_pids) o0=$(cpu_of $osd_pids)
  "$@"
  awk -v n="$name" -v s="$(cpu_of "$SERVICE_PID")" -v s0="$s0" -v g="$(cpu_of $gateway_pids)" -v g0="$g0" \
    -v o="$(cpu_of $osd_pids)" -v o0="$o0" 'BEGIN {printf "%s %.2f %.2f %.2f\n", n, s - s0, g - g0, o - o0}' >>"$work/cpu"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
: >"$work/curl_put" >"$work/curl_get" >"$work/ours_put" >"$work/ours_get"
for rep in $(seq "$REPS"); do
  cpu_phase curl_put eval 'secs "${sigv4[@]}" --fail -X PUT -T "$work/archive.zip" "$object_url" >>"$work/curl_put"'
  echo >>"$work/curl_put"
  cpu_phase ours_put eval 'curl -sS --fail -H "X-API-Key: $api_key" -F "file=@$work/archive.zip" \
    -w "\n%{time_total}" "$url/upload?cache_key=bench" >"$work/answer"'
  answer=$(cat "$work/answer")
  grep -q "\"sha256\":\"$want\"" <<<"$answer" || { echo "wrong upload answer: $answer" >&2; exit 1; }
  tail -n1 <<<"$answer" >>"$work/ours_put"
  [[ $rep -eq 1 ]] && first_hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVICE_PID/status")
  # Both GETs read the object the service stored (its multipart layout), so they differ
  # only by the service in between.
  secs "${sigv4[@]}" --fail "$S3_TEST_ENDPOINT/$S3_TEST_BUCKET/bench/parcelry-bench.zip" >>"$work/curl_get"
  echo >>"$work/curl_get"
  secs --fail -H "X-API-Key: $api_key" "$url/download/bench" >>"$work/ours_get"; echo >>"$work/ours_get"
  echo "rep $rep: curl PUT $(tail -n1 "$work/curl_put") s, GET $(tail -n1 "$work/curl_get") s;" \
    "parcelry upload $(tail -n1 "$work/ours_put") s, download $(tail -n1 "$work/ours_get") s"
done
curl -sS --fail -H "X-API-Key: $api_key" -o "$work/back.zip" "$url/download/bench"
[[ $(sha256sum "$work/back.zip" | cut -d' ' -f1) == "$want" ]] || { echo "the download differs" >&2; exit 1; }
rm -f "$work/back.zip"
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVICE_PID/status")

cp=$(median <"$work/curl_put") cg=$(median <"$work/curl_get")
op=$(median <"$work/ours_put") og=$(median <"$work/ours_get")
mibs() { awk -v s="$1" -v m="$SIZE_MIB" 'BEGIN {printf "%.0f", m / s}'; }
printf '\n%s MiB, medians of %s\n' "$SIZE_MIB" "$REPS"
printf '%-22s %8s %8s\n' "" "s" "MiB/s"
printf '%-22s %8.2f %8s\n' "curl PUT" "$cp" "$(mibs "$cp")" "parcelry upload" "$op" "$(mibs "$op")" \
  "curl GET" "$cg" "$(mibs "$cg")" "parcelry download" "$og" "$(mibs "$og")"
awk -v cp="$cp" -v op="$op" -v cg="$cg" -v og="$og" \
  'BEGIN {printf "ratio upload %.2f, download %.2f (parcelry/curl throughput)\n", cp / op, cg / og}'
echo "CPU seconds per transfer, medians (service, gateway, OSD):"
for phase in curl_put ours_put; do
  printf '  %-9s %s %s %s\n' "$phase" "$(awk -v p=$phase '$1 == p {print $2}' "$work/cpu" | median)" \
    "$(awk -v p=$phase '$1 == p {print $3}' "$work/cpu" | median)" "$(awk -v p=$phase '$1 == p {print $4}' "$work/cpu" | median)"
done
echo "service peak RSS (VmHWM): $((first_hwm / 1024)) MiB after the first upload, $((hwm / 1024)) MiB at the end"
