#!/usr/bin/env bash
# CPU of receiving a 1 GiB stream into a file with its SHA-256, by copy and by splice
# (bench/receive_probe.cpp), alternating, REPS times each (default 3). Loopback only;
# the sender is Python's socket.sendfile.
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELRY_BENCH=ON -DPARCELRY_TESTS=OFF
#   cmake --build build-bench --target receive_probe
#   bash bench/receive_probe.sh build-bench/bench/receive_probe [REPS]
set -euo pipefail
probe=${1:?usage: $0 PROBE_BINARY [REPS]}
reps=${2:-3}
port=18097
work=$(mktemp -d /tmp/receive-probe.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c 1073741824 /dev/urandom > "$work/1g.bin"
for _ in $(seq "$reps"); do
  for mode in copy splice; do
    sync
    timeout 60 "$probe" "$mode" "$port" "$work/out.bin" &
    pid=$!
    sleep 0.3
    timeout 60 python3 -c 'import socket,sys
s=socket.create_connection(("127.0.0.1",int(sys.argv[1])))
s.sendfile(open(sys.argv[2],"rb")); s.close()' "$port" "$work/1g.bin"
    wait "$pid"
    rm -f "$work/out.bin"
  done
done
