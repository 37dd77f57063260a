#!/usr/bin/env bash
# trickle.sh - what clients that trickle request bodies a byte at a time cost the
# service, and whether the health report answers meanwhile, on loopback.
#
#   bench/trickle.sh BUILD/parcelry [--conns N] [--probes P] [--kind login|chunked|health]
#
# 1. Starts the service (fresh config and upload directory in a temporary directory,
#    server.max_workers 4 unless MAX_WORKERS says otherwise, open-file limit raised to
#    N + 1024) and samples its threads and RSS.
# 2. Opens N (default 1000) connections; each sends a request head without credentials
#    and then one byte of its body per second:
#      login    POST /admin/login, Content-Length: 60000 (a form read whole);
#      chunked  the same form, chunked;
#      health   POST /health, Content-Length: 10000000 (a body nobody reads).
# 3. After 5 s, samples threads and RSS again, then times P (default 50) GET /health
#    requests, each on a new connection with curl (5 s at most each), with all N still
#    trickling: median and maximum of time_total in milliseconds, and how many failed.
# Prints one line per figure; the work directory is removed at the end.
set -euo pipefail

BIN=${1:?usage: bench/trickle.sh PATH/TO/parcelry [--conns N] [--probes P] [--kind K]}
shift
CONNS=1000 PROBES=50 KIND=login
while (($#)); do
  case $1 in
    --conns) CONNS=$2; shift 2 ;;
    --probes) PROBES=$2; shift 2 ;;
    --kind) KIND=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d /tmp/parcelry-trickle.XXXXXX)
port=18393
ulimit -n $((CONNS + 1024))
write_service_config "$work" "$port"
sed -i "s/^  port: .*/&\n  max_workers: ${MAX_WORKERS:-4}/" "$work/config.yaml"
"$BIN" -config "$work/config.yaml" 2> "$work/server.log" &
service_pid=$!
# shellcheck disable=SC2064  # the values are fixed now
trap "kill $service_pid 2>/dev/null || true; wait $service_pid 2>/dev/null || true; rm -rf '$work'" EXIT

for _ in $(seq 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done

python3 - "$port" "$CONNS" "$PROBES" "$service_pid" "$KIND" <<'PY'
import socket, statistics, subprocess, sys, threading, time
from benchproc import sample

port, conns, probes, pid = (int(a) for a in sys.argv[1:5])
kind = sys.argv[5]
form = "application/x-www-form-urlencoded"
heads = {
    "login": f"POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: {form}\r\nContent-Length: 60000\r\n\r\n",
    "chunked": f"POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: {form}\r\nTransfer-Encoding: chunked\r\n\r\nea60\r\n",
    "health": "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
}
head = heads[kind].encode()

st = sample(pid)
print(f"at start: threads {st['threads']}, RSS {st['rss'] / 1024:.1f} MiB")
held = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    s.setblocking(False)
    held.append(s)

stop = False
def trickle():
    while not stop:
        for s in held:
            try:
                s.send(b"u")
            except OSError:
                pass
        time.sleep(1)
threading.Thread(target=trickle, daemon=True).start()
time.sleep(5)
st = sample(pid)
print(f"{conns} {kind} bodies trickling: threads {st['threads']}, RSS {st['rss'] / 1024:.1f} MiB")
times, failed = [], 0
for _ in range(probes):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-m", "5", "-w", "%{http_code} %{time_total}",
                          f"http://127.0.0.1:{port}/health"], capture_output=True, text=True)
    code, _, seconds = out.stdout.partition(" ")
    if code != "200":
        failed += 1
    else:
        times.append(float(seconds) * 1000)
if times:
    print(f"/health meanwhile: median {statistics.median(times):.2f} ms, max {max(times):.2f} ms, "
          f"{failed} of {probes} failed")
else:
    print(f"/health meanwhile: all {probes} failed (no answer within 5 s)")
stop = True
PY
