#!/usr/bin/env bash
# The nginx server block of docs/operations.md in front of the real service: the block
# is taken out of the guide (so the two cannot drift), pointed at a self-signed
# certificate and at the service on a free loopback port, and served by Debian's nginx
# on another. A 32 MiB archive goes up (once with a length, once chunked) and comes back
# through it over HTTPS, and nginx must not have spooled either body to disk.
#
# Usage: tests/ops/reverse_proxy_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: reverse_proxy_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: reverse_proxy_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || skip "needs nginx (bash scripts/install-deps.sh)"
for tool in openssl curl zip sha256sum; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

work=$(mktemp -d /tmp/parcelry-proxy-test.XXXXXX)
SERVICE_PID=
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The first nginx block of the guide is the TLS server block.
awk '/^```nginx$/ {inside = 1; next} inside && /^```$/ {exit} inside {print}' \
  "$source_dir/docs/operations.md" >"$work/server.conf.in"
grep -q 'server {' "$work/server.conf.in" || fail "no nginx server block in docs/operations.md"
for directive in 'client_max_body_size 0;' 'proxy_request_buffering off;' 'proxy_buffering off;' \
  'proxy_read_timeout' 'proxy_send_timeout' 'proxy_pass http://127.0.0.1:8080;'; do
  grep -qF "$directive" "$work/server.conf.in" || fail "the guide's server block lacks $directive"
done

echo "== service"
api_key=proxy-test-api-key-0123456789
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: proxy-test-password
storage:
  upload_dir: $work/uploads
log:
  level: info
CONFIG
start_service "$work/service" "$binary" -config "$work/config.yaml"
service_port=$SERVICE_PORT

echo "== nginx"
openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 1 \
  -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/nginx"
start_nginx() {
  local port=$1
  sed -e "s#listen 443 ssl#listen 127.0.0.1:$port ssl#" \
    -e "s#^\\( *ssl_certificate \\).*#\\1$work/cert.pem;#" \
    -e "s#^\\( *ssl_certificate_key \\).*#\\1$work/key.pem;#" \
    -e "s#proxy_pass http://127.0.0.1:8080;#proxy_pass http://127.0.0.1:$service_port;#" \
    "$work/server.conf.in" >"$work/nginx/server.conf"
  start_nginx_site "$work/nginx" "$work/nginx/server.conf" "the guide's server block" \
    "https://localhost:$port/health" --cacert "$work/cert.pem" || return 1
  nginx_pid=$NGINX_PID
}
for attempt in 1 2 3 4 5; do
  nginx_port=$(pick_port)
  start_nginx "$nginx_port" && break
  [[ $attempt -lt 5 ]] || { cat "$work/nginx/error.log" >&2; fail "nginx did not come up"; }
done
grep -q "listen 127.0.0.1:$nginx_port ssl" "$work/nginx/server.conf" || fail "the listen line was not rewritten"

url="https://localhost:$nginx_port"
tls=(--cacert "$work/cert.pem")
make_zip "$work/big.zip" $((32 * 1024))
want=$(sha256sum "$work/big.zip" | cut -d' ' -f1)

echo "== upload with a length, download"
answer=$(curl -fsS "${tls[@]}" -H "X-API-Key: $api_key" -F "file=@$work/big.zip" "$url/upload?cache_key=proxied") ||
  fail "upload through nginx failed"
echo "$answer"
grep -q "\"sha256\":\"$want\"" <<<"$answer" || fail "wrong sha256 in the answer"
curl -fsS "${tls[@]}" -H "X-API-Key: $api_key" -o "$work/back.zip" "$url/download/proxied" ||
  fail "download through nginx failed"
cmp -s "$work/big.zip" "$work/back.zip" || fail "the archive came back different"

echo "== chunked upload"
answer=$(curl -fsS "${tls[@]}" --http1.1 -H "Transfer-Encoding: chunked" -H "X-API-Key: $api_key" \
  -H "X-Cache-Key: proxied-chunked" -F "file=@$work/big.zip" "$url/upload") || fail "chunked upload through nginx failed"
grep -q "\"sha256\":\"$want\"" <<<"$answer" || fail "wrong sha256 in the chunked upload's answer"
cmp -s "$work/big.zip" "$work/uploads/proxied-chunked.zip" || fail "the chunked upload was stored different"

if grep -E 'buffered to a temporary file' "$work/nginx/error.log"; then
  fail "nginx spooled a body to disk"
fi
stop_service "$work/service"
echo "PASS"
