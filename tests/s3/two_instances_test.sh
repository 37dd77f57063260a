#!/usr/bin/env bash
# Two instances on one bucket behind nginx, as docs/operations.md's scale-out section
# lays them out (the upstream block is taken from the guide, so the two cannot drift):
# round robin for the API, by client address for the console. Several clients upload
# and download the same few keys at once through the balancer; every download must be
# whole one of the contents uploaded for its key, no answer may be a 5xx, a console
# session must keep working through the balancer, and no multipart upload may be left
# in the bucket afterwards.
#
# Usage (a cluster from tests/s3/with-rgw.sh exports the S3_TEST_* variables):
#   tests/s3/two_instances_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: two_instances_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: two_instances_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

[[ -n ${S3_TEST_ENDPOINT:-} ]] || skip "needs a bucket: run through tests/s3/with-rgw.sh"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || skip "needs nginx (bash scripts/install-deps.sh)"

work=$(mktemp -d /tmp/parcelry-two-instances.XXXXXX)
pids=()
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

prefix="two-instances-$$-$RANDOM/"
api_key=two-instances-api-key-0123456789
s3() {  # s3 METHOD PATH_AND_QUERY [curl options...]: a signed request to the gateway
  local method=$1 path=$2
  shift 2
  curl -sS --aws-sigv4 "aws:amz:$S3_TEST_REGION:s3" --user "$S3_TEST_ACCESS_KEY:$S3_TEST_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -X "$method" "$@" "$S3_TEST_ENDPOINT/$S3_TEST_BUCKET$path"
}

echo "== two instances on s3://$S3_TEST_BUCKET/$prefix"
ports=()
for n in 1 2; do
  cat >"$work/config$n.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: two-instances-password
storage:
  upload_dir: $work/buffers$n
  backend: s3
  s3:
    endpoint: $S3_TEST_ENDPOINT
    region: $S3_TEST_REGION
    bucket: $S3_TEST_BUCKET
    prefix: $prefix
    access_key: $S3_TEST_ACCESS_KEY
log:
  level: info
CONFIG
  STORAGE_S3_SECRET_KEY=$S3_TEST_SECRET_KEY start_service "$work/instance$n" "$binary" -config "$work/config$n.yaml"
  pids+=("$SERVICE_PID")
  ports+=("$SERVICE_PORT")
done
for n in 1 2; do
  if grep -qF "$S3_TEST_SECRET_KEY" "$work/instance$n.err" "$work/instance$n.out"; then
    fail "instance $n logged the secret key"
  fi
done

echo "== nginx"
# The guide's scale-out block: the last nginx block of its section.
awk '/^## Scale-out/ {section = 1; next} section && /^## / {exit}
     section && /^```nginx$/ {inside = 1; block = ""; next} inside && /^```$/ {inside = 0; last = block; next}
     inside {block = block $0 "\n"} END {printf "%s", last}' \
  "$source_dir/docs/operations.md" >"$work/lb.conf.in"
grep -q 'ip_hash;' "$work/lb.conf.in" || fail "no balancer block with ip_hash in the guide's scale-out section"
mkdir -p "$work/nginx"
start_nginx() {
  local port=$1
  sed -e "s#server 127.0.0.1:18081;#server 127.0.0.1:${ports[0]};#g" \
    -e "s#server 127.0.0.1:18082;#server 127.0.0.1:${ports[1]};#g" \
    -e "s#listen 127.0.0.1:18080;#listen 127.0.0.1:$port;#" "$work/lb.conf.in" >"$work/nginx/lb.conf"
  start_nginx_site "$work/nginx" "$work/nginx/lb.conf" "the guide's balancer block" "http://127.0.0.1:$port/health" ||
    return 1
  nginx_pid=$NGINX_PID
}
for attempt in 1 2 3 4 5; do
  lb_port=$(pick_port)
  start_nginx "$lb_port" && break
  [[ $attempt -lt 5 ]] || { cat "$work/nginx/error.log" >&2; fail "nginx did not come up"; }
done
url="http://127.0.0.1:$lb_port"

echo "== contents"
# Per key, three contents: small ones go up in one PUT, the 20 MiB ones as multipart.
keys=(alpha beta gamma)
for key in "${keys[@]}"; do
  for v in 1 2 3; do
    if [[ $v -eq 3 ]]; then make_zip "$work/$key-$v.zip" $((20 * 1024)); else make_zip "$work/$key-$v.zip" $((v * 300)); fi
    sha256sum "$work/$key-$v.zip" | cut -d' ' -f1 >>"$work/$key.sums"
  done
done

echo "== concurrent uploads and downloads through the balancer"
client() {  # client N: rounds of an upload and a download of every key, statuses and sums kept
  local n=$1 round key v code
  for round in 1 2 3; do
    for key in "${keys[@]}"; do
      v=$(((n + round) % 3 + 1))
      code=$(curl -sS -o /dev/null -w '%{http_code}' -H "X-API-Key: $api_key" \
        -F "file=@$work/$key-$v.zip" "$url/upload?cache_key=$key") || code=000
      echo "upload $key $code" >>"$work/client$n.log"
      code=$(curl -sS -o "$work/got$n-$key" -w '%{http_code}' -H "X-API-Key: $api_key" "$url/download/$key") ||
        code=000
      echo "download $key $code $(sha256sum "$work/got$n-$key" | cut -d' ' -f1)" >>"$work/client$n.log"
    done
  done
}
client_pids=()
for n in 1 2 3 4 5 6; do
  client "$n" &
  client_pids+=($!)
done
for pid in "${client_pids[@]}"; do wait "$pid"; done
cat "$work"/client*.log >"$work/all.log"
uploads=$(grep -c '^upload .* 200$' "$work/all.log" || true)
[[ $uploads -eq 54 ]] || { grep -v ' 200' "$work/all.log" | head >&2; fail "$uploads of 54 uploads answered 200"; }
while read -r _ key code sum; do
  # A download may race the first upload of its key (404); any other answer is whole.
  [[ $code == 404 ]] && continue
  [[ $code == 200 ]] || fail "a download of $key answered $code"
  grep -qx "$sum" "$work/$key.sums" || fail "a download of $key matched none of its contents"
done < <(grep '^download ' "$work/all.log")
if grep -qE ' 5[0-9][0-9]( |$)' "$work/all.log"; then fail "a 5xx answer"; fi
grep -q '" 5[0-9][0-9] ' "$work/nginx/access.log" && fail "nginx logged a 5xx answer"
for n in 1 2; do
  grep -q "\"upload completed\"" "$work/instance$n.err" || fail "instance $n stored nothing: no round robin"
done

echo "== console session through the balancer"
jar=$work/cookies
code=$(curl -sS -o /dev/null -w '%{http_code}' -c "$jar" -d 'username=admin&password=two-instances-password' \
  "$url/admin/login")
[[ $code == 302 || $code == 303 || $code == 200 ]] || fail "console login answered $code"
for _ in 1 2 3 4; do
  code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$jar" "$url/admin/api/health")
  [[ $code == 200 ]] || fail "a console request with the session answered $code: not sticky"
done

echo "== no multipart upload left"
stop_n=0
for pid in "${pids[@]}"; do
  kill -TERM "$pid"
  wait "$pid" || fail "instance $((stop_n + 1)) did not stop gracefully"
  stop_n=$((stop_n + 1))
done
pids=()
# curl signs the query as written: sorted, and the prefix's '/' percent-encoded.
s3 GET "?prefix=${prefix%/}%2F&uploads=" -o "$work/uploads.xml"
grep -q '<ListMultipartUploadsResult' "$work/uploads.xml" || { cat "$work/uploads.xml" >&2; fail "no multipart listing"; }
if grep -q '<Upload>' "$work/uploads.xml"; then cat "$work/uploads.xml" >&2; fail "multipart uploads were left behind"; fi
for key in "${keys[@]}"; do s3 DELETE "/$prefix$key.zip" -o /dev/null; done
echo "PASS"
