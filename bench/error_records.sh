#!/usr/bin/env bash
# error_records.sh - the cost of error-level records written from many threads, on
# loopback only.
#
#   bench/error_records.sh BUILD/parcelry [--records N] [--rate R]
#
# Every error record carries the stack of the thread that wrote it, and connections
# are served by a pool of worker threads that grows and shrinks with the load. This starts the service with a fresh
# config and upload directory in a temporary directory (removed at the end) and plants
# an object that cannot be opened: `loop.zip` is a symbolic link to itself, so
# GET /download/loop answers 500 and writes one "download failed" record at error level.
#
# 1. Warm-up: one error record, so that the one-time cost of reading the binary's debug
#    information is behind us.
# 2. Control: N (default 1000) GET /download/missing, each on a new connection: the
#    same connection and thread handling, with an info record that the level drops.
# 3. Errors: N GET /download/loop, each on a new connection, each writing one error
#    record.
# After each phase it prints the server's resident set (VmRSS), open descriptors and
# CPU seconds (user + system), and at the end the cost per error record beyond the
# control request. Requests go at most R per second (default 90): the logger keeps the
# first 100 records of one message per second, and every record must be written.
set -euo pipefail

BIN=${1:?usage: bench/error_records.sh PATH/TO/parcelry [--records N] [--rate R]}
shift
RECORDS=1000 RATE=90
while (($#)); do
  case $1 in
    --records) RECORDS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d /tmp/parcelry-errors.XXXXXX)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=$BENCH_API_KEY
mkdir -p "$work/uploads"
ln -s loop.zip "$work/uploads/loop.zip"
start_service "$BIN" "$work" "$port"
pid=$service_pid

python3 - "$port" "$key" "$pid" "$RECORDS" "$RATE" "$work/server.log" <<'PY'
import os, socket, sys, time
from benchproc import sample as sample_of, wait_ready

port, key, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
records, rate, log_path = int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
ticks = os.sysconf("SC_CLK_TCK")

def show(label, s):
    print(f"{label:<22} RSS {s['rss'] / 1024:8.1f} MiB  fds {s['fds']:4d}  threads {s['threads']:3d}  CPU {s['cpu']:7.2f} s")

def get(path):
    # One request per connection.
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nX-API-Key: {key}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return int(answer.split(b" ", 2)[1])

def error_records():
    with open(log_path, "rb") as f:
        return sum(1 for line in f if b'"level":"error"' in line and b'"stacktrace":"' in line)

def phase(path, want):
    start = time.monotonic()
    for i in range(records):
        status = get(path)
        if status != want:
            sys.exit(f"GET {path}: status {status}, want {want}")
        delay = start + (i + 1) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    time.sleep(1)  # let the last connection threads end

wait_ready(port)
show("started", sample_of(pid))
if get("/download/loop") != 500:
    sys.exit("the planted object did not fail with 500")
time.sleep(1)
warm = sample_of(pid)
show("after 1 error record", warm)
phase("/download/missing", 404)
control = sample_of(pid)
show(f"after {records} control", control)
before_errors = error_records()
phase("/download/loop", 500)
end = sample_of(pid)
show(f"after {records} errors", end)
written = error_records() - before_errors
if written != records:
    sys.exit(f"{written} error records with a stack trace written, want {records}")

per_control = (control["cpu"] - warm["cpu"]) / records
per_error = (end["cpu"] - control["cpu"]) / records
print(f"{records} error records from {records} connections: RSS {(end['rss'] - control['rss']) / 1024:+.1f} MiB, "
      f"fds {end['fds'] - control['fds']:+d}, CPU {end['cpu'] - control['cpu']:.2f} s")
print(f"CPU per request: control {per_control * 1e3:.3f} ms, error {per_error * 1e3:.3f} ms, "
      f"error record alone {(per_error - per_control) * 1e3:.3f} ms")
PY
