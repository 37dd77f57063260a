#!/usr/bin/env bash
# transfer.sh - peak memory of the server while it moves one large archive each way:
# a 1 GiB upload (curl -F, multipart, key in the query so the archive streams) and the
# 1 GiB download of it, each with the peak resident set (VmHWM of /proc/<pid>/status)
# reset before it (clear_refs 5), plus the wall time curl reports. Loopback only;
# every transfer is bounded by curl --max-time; the server is stopped by its own pid.
#
# Usage: bench/transfer.sh BUILD/parcelry [--size-mib N] [--port P] [--dir DIR]
# Needs: curl, python3 (for the test archive). The throughput ratios against nginx come
# from the shared nginx harness; see bench/README.md, "File transfers".
set -euo pipefail

BIN=${1:?usage: bench/transfer.sh PATH/TO/parcelry [--size-mib N] [--port P] [--dir DIR]}
shift
SIZE_MIB=1024 PORT=18281 DIR=""
while (($#)); do
  case $1 in
    --size-mib) SIZE_MIB=$2; shift 2 ;;
    --port) PORT=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
KEY="bench-transfer-key-0123456789abcdef"

work=${DIR:-$(mktemp -d /tmp/bench-transfer.XXXXXX)}
mkdir -p "$work/store"
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work/store"
  [[ -n $DIR ]] || rm -rf "$work"
}
trap cleanup EXIT

archive=$work/archive.zip
if [[ ! -s $archive || $(stat -c %s "$archive") != $((SIZE_MIB << 20)) ]]; then
  python3 - "$archive" $((SIZE_MIB << 20)) <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    f.write(b"PK\x03\x04")
    left = size - 4
    while left:
        k = min(left, 1 << 22)
        f.write(os.urandom(k))
        left -= k
PY
fi
want_sha=$(sha256sum < "$archive" | cut -d' ' -f1)

cat > "$work/config.yaml" <<YAML
server:
  port: $PORT
auth:
  api_key: "$KEY"
  admin_username: "benchadmin"
  admin_password: "bench-admin-password-0123"
storage:
  upload_dir: "$work/store"
log:
  level: warn
YAML
(cd "$work" && exec "$BIN" -config "$work/config.yaml") > "$work/server.log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  curl -s -o /dev/null -m 1 "http://127.0.0.1:$PORT/health" && break
  sleep 0.1
done

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
reset_hwm() { echo 5 > "/proc/$pid/clear_refs"; }

echo "server pid $pid, idle: VmRSS $(rss_kib) KiB, VmHWM $(hwm_kib) KiB"

reset_hwm
read -r code t < <(curl -s --max-time 600 -H "X-API-Key: $KEY" -H "Expect:" -o "$work/upload.json" \
  -w '%{http_code} %{time_total}\n' -F "file=@$archive;type=application/zip;filename=a.zip" \
  "http://127.0.0.1:$PORT/upload?cache_key=big")
[[ $code == 200 ]] || { cat "$work/upload.json"; exit 1; }
grep -q "\"sha256\":\"$want_sha\"" "$work/upload.json" || { echo "upload digest differs"; exit 1; }
echo "upload   ${SIZE_MIB} MiB: $(awk -v t="$t" -v m="$SIZE_MIB" 'BEGIN{printf "%.3f s, %.2f GB/s", t, m*1048576/t/1e9}'), peak RSS $(hwm_kib) KiB"

reset_hwm
read -r code sz t < <(curl -s --max-time 600 -H "X-API-Key: $KEY" -o /dev/null \
  -w '%{http_code} %{size_download} %{time_total}\n' "http://127.0.0.1:$PORT/download/big")
[[ $code == 200 && $sz == $((SIZE_MIB << 20)) ]] || { echo "bad download: $code $sz"; exit 1; }
echo "download ${SIZE_MIB} MiB: $(awk -v t="$t" -v m="$SIZE_MIB" 'BEGIN{printf "%.3f s, %.2f GB/s", t, m*1048576/t/1e9}'), peak RSS $(hwm_kib) KiB"
