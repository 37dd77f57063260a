#!/usr/bin/env bash
# soak.sh - mixed load against one service process for a bounded time, on loopback only.
#
#   bench/soak.sh BUILD/parcelry [--seconds S] [--clients N] [--idle N]
#
# 1. N clients (default 32) loop for S seconds (default 180): upload a random archive
#    (1 KiB - 4 MiB) under one of 64 keys, download a key and check its SHA-256 against
#    the digest the last completed upload of that key reported (or one of the uploads
#    still in flight), and ask for /health. Any failed request or corrupted download
#    fails the run.
# 2. Open file descriptors, threads and RSS of the service are sampled after a warm-up
#    and at the end; growth beyond the bounds below fails the run (fds +16, threads +8,
#    RSS +32 MiB).
# 3. --idle N (default 1000) keep-alive connections each make one request and then stay
#    silent; all of them must have been closed by the service's 60 s idle deadline
#    within 75 s.
# The service runs with a fresh config and upload directory in a temporary directory,
# removed at the end; every loop is bounded by the deadline.
set -euo pipefail

BIN=${1:?usage: bench/soak.sh PATH/TO/parcelry [--seconds S] [--clients N] [--idle N]}
shift
SECONDS_TOTAL=180 CLIENTS=32 IDLE=1000
while (($#)); do
  case $1 in
    --seconds) SECONDS_TOTAL=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --idle) IDLE=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

source "$(dirname "$0")/lib.sh"
work=$(mktemp -d /tmp/parcelry-soak.XXXXXX)
port=18391
key=$BENCH_API_KEY
start_service "$BIN" "$work" "$port"
pid=$service_pid
ulimit -n 8192

python3 - "$port" "$key" "$pid" "$SECONDS_TOTAL" "$CLIENTS" "$IDLE" <<'PY'
import hashlib, http.client, os, random, socket, sys, threading, time
from benchproc import sample as sample_of, wait_ready

port, key, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
seconds, clients, idle = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

def sample():
    s = sample_of(pid)
    return s["fds"], s["threads"], s["rss"] // 1024

digests = {}      # key -> set of digests that a download may return
stats = {"upload": 0, "download": 0, "health": 0, "failed": 0, "corrupt": 0, "bytes": 0}

def upload(conn, k):
    body = os.urandom(random.choice([1024, 65536, 1 << 20, 4 << 20]))
    digest = hashlib.sha256(body).hexdigest()
    with lock:
        digests.setdefault(k, set()).add(digest)
    b = "soakboundary"
    payload = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n").encode() + body + f"\r\n--{b}--\r\n".encode()
    conn.request("POST", f"/upload?cache_key={k}", payload, {"X-API-Key": key, "Content-Type": f"multipart/form-data; boundary={b}"})
    r = conn.getresponse(); text = r.read()
    if r.status != 200 or digest.encode() not in text:
        raise RuntimeError(f"upload {k}: {r.status} {text[:200]!r}")
    stats["upload"] += 1; stats["bytes"] += len(body)

def download(conn, k):
    conn.request("GET", f"/download/{k}", headers={"X-API-Key": key})
    r = conn.getresponse(); body = r.read()
    if r.status == 404:
        return
    if r.status != 200:
        raise RuntimeError(f"download {k}: {r.status}")
    with lock:
        ok = hashlib.sha256(body).hexdigest() in digests.get(k, set())
    if not ok:
        stats["corrupt"] += 1
    stats["download"] += 1; stats["bytes"] += len(body)

def health(conn):
    conn.request("GET", "/health"); r = conn.getresponse(); r.read()
    if r.status != 200:
        raise RuntimeError(f"health: {r.status}")
    stats["health"] += 1

deadline = time.time() + seconds
def worker():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while time.time() < deadline:
        k = f"k{random.randrange(64)}"
        try:
            random.choice([upload, download, download])(conn, k)
            if random.random() < 0.1:
                health(conn)
        except Exception as e:  # noqa: BLE001 - any failure counts
            with lock:
                stats["failed"] += 1
                print("failure:", e, file=sys.stderr)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

wait_ready(port)
threads = [threading.Thread(target=worker) for _ in range(clients)]
for t in threads: t.start()
time.sleep(min(15, seconds / 4))
start = sample()
for t in threads: t.join()
time.sleep(2)
end = sample()
print(f"mixed load: {seconds}s, {clients} clients: {stats['upload']} uploads, {stats['download']} downloads, "
      f"{stats['health']} health, {stats['bytes'] / 1e9:.2f} GB moved; failed {stats['failed']}, corrupted {stats['corrupt']}")
print(f"after warm-up: fds {start[0]}, threads {start[1]}, RSS {start[2]} MiB; at the end: fds {end[0]}, threads {end[1]}, RSS {end[2]} MiB")
bad = stats["failed"] or stats["corrupt"] or end[0] > start[0] + 16 or end[1] > start[1] + 8 or end[2] > start[2] + 32

if idle:
    socks = []
    for _ in range(idle):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    for s in socks:
        s.recv(65536)
    print(f"idle: {idle} keep-alive connections open; service fds {sample()[0]}, threads {sample()[1]}")
    t0 = time.time()
    for s in socks:
        s.settimeout(max(1, 75 - (time.time() - t0)))
    closed = 0
    for s in socks:
        try:
            if s.recv(1) == b"":
                closed += 1
        except OSError:
            pass
        s.close()
    waited = time.time() - t0
    print(f"idle: {closed}/{idle} closed by the service after {waited:.0f}s; service fds {sample()[0]}, threads {sample()[1]}")
    bad = bad or closed != idle
sys.exit(1 if bad else 0)
PY
