#!/usr/bin/env bash
# idle_conns.sh - what many idle keep-alive connections cost the service, on loopback.
#
#   bench/idle_conns.sh BUILD/parcelry [--conns N] [--probes P]
#
# 1. Starts the service (fresh config and upload directory in a temporary directory,
#    open-file limit raised to N + 1024) and samples its threads and RSS.
# 2. Opens N (default 10000) connections; each sends one GET /health, reads the answer
#    and then stays open and silent (kept alive).
# 3. Samples threads and RSS again, then times P (default 50) GET /health requests,
#    each on a new connection, with all N connections still open: median and maximum
#    of curl's time_total, in milliseconds.
# Prints one line per figure; the work directory is removed at the end.
set -euo pipefail

BIN=${1:?usage: bench/idle_conns.sh PATH/TO/parcelry [--conns N] [--probes P]}
shift
CONNS=10000 PROBES=50
while (($#)); do
  case $1 in
    --conns) CONNS=$2; shift 2 ;;
    --probes) PROBES=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d /tmp/parcelry-idle.XXXXXX)
port=18392
ulimit -n $((CONNS + 1024))
start_service "$BIN" "$work" "$port"
pid=$service_pid

sample() {  # threads and RSS of the service
  awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {printf "threads %d, RSS %.1f MiB\n", t, r/1024}' "/proc/$pid/status"
}

for _ in $(seq 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && break
  sleep 0.05
done
echo "started: $(sample)"

python3 - "$port" "$CONNS" "$PROBES" "$pid" <<'PY'
import socket, subprocess, sys, statistics

port, conns, probes, pid = (int(a) for a in sys.argv[1:5])
request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
held = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += s.recv(4096)
    held.append(s)

def status():
    out = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        out[key] = value.split()[0] if value.split() else ""
    return out

st = status()
print(f"{conns} idle connections open: threads {st['Threads']}, RSS {int(st['VmRSS']) / 1024:.1f} MiB")
times = []
for _ in range(probes):
    out = subprocess.run(["curl", "-fsS", "-o", "/dev/null", "-w", "%{time_total}",
                          f"http://127.0.0.1:{port}/health"], capture_output=True, text=True, check=True)
    times.append(float(out.stdout) * 1000)
print(f"/health with them open: median {statistics.median(times):.2f} ms, max {max(times):.2f} ms ({probes} requests)")
st = status()
print(f"after the probes: threads {st['Threads']}, RSS {int(st['VmRSS']) / 1024:.1f} MiB")
PY
