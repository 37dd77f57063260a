#!/usr/bin/env bash
# A throw-away single-node Ceph cluster with a RADOS Gateway as the S3 endpoint of the
# S3 storage backend's tests: one monitor, one bluestore OSD on a sparse file, one
# radosgw, no manager, no cephx, everything on 127.0.0.1 and everything under BASE.
#
#   rgw-cluster.sh start BASE   wipes BASE, starts the daemons, creates the S3 user with
#                               the fixed test keys (nothing else: no bucket); the daemons'
#                               PIDs go to BASE/{mon,osd,rgw}.pid, their logs to BASE/log
#   rgw-cluster.sh env BASE     prints the S3 endpoint, region and keys as shell
#                               assignments (S3_TEST_ENDPOINT=... and so on)
#   rgw-cluster.sh stop BASE    stops rgw, then the OSD, then the monitor by PID (SIGTERM,
#                               SIGKILL after 15 s each), then removes BASE
#
# Ports: the monitor listens on RGW_TEST_MON_PORT, the gateway on RGW_TEST_PORT. Unset,
# each is a free port picked in 10000-19999, below the kernel's ephemeral range and the
# ports the operations tests pick (tests/ops/lib.sh), so clusters and other tests can run
# side by side; a start that loses a picked port to another process is retried on new
# ports. The OSD takes the first free ports of Ceph's own 6800-7300 range.
#
# Every wait is bounded, and a daemon that dies fails the start at once with the tail of
# its log; the daemons of a failed start are stopped, BASE is kept for its logs. Needs
# ceph-mon, ceph-osd, radosgw and ceph-common (scripts/install-deps.sh) and curl; runs
# as root (CI) or as any user (tried as nobody). Start takes 6-10 s on 2 cores;
# memory at rest about 140 MiB; the 20 GiB block file is sparse (BASE holds about 45 MiB
# after the start, plus what the tests store).
# BASE must be short (the daemons' admin sockets live in it: 107 bytes at most).
set -euo pipefail

readonly ACCESS_KEY=PARCELRYS3TESTKEY000
readonly SECRET_KEY=parcelry-s3-test-secret-0000000000000000
readonly REGION=us-east-1

usage() {
  echo "usage: $0 start|stop|env BASE" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
cmd=$1
base=$2
[[ -n $base && $base != / ]] || usage

now_ms() { echo $(($(date +%s%N) / 1000000)); }

in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A loopback port in 10000-19999 on which nothing listens right now.
pick_port() {
  local port
  while :; do
    port=$((10000 + RANDOM % 10000))
    if ! in_use "$port"; then
      echo "$port"
      return
    fi
  done
}

# listens PID PORT: the process PID itself holds the listening socket of PORT. A daemon
# that failed to bind must not pass for ready because another cluster's daemon answers
# on its port.
listens() {
  local pid=$1 inode
  inode=$(awk -v port="$(printf ':%04X' "$2")" \
    '$4 == "0A" && substr($2, length($2) - 4) == port { print $10; exit }' /proc/net/tcp)
  [[ -n $inode ]] && find "/proc/$pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q .
}

# stop_daemon NAME: SIGTERM to the PID in BASE/NAME.pid, bounded to 15 s, then SIGKILL.
# The PID is signalled only while its command line still names BASE's ceph.conf, so a
# stale PID file never hits an unrelated process. An exited daemon whose zombie is not
# yet reaped (it was reparented to PID 1) counts as stopped.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ -n $state && ${state:0:1} != Z ]]
}
ours() {
  tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -qF -- "-c $base/ceph.conf "
}
stop_daemon() {
  local name=$1 pid
  [[ -f $base/$name.pid ]] || return 0
  pid=$(<"$base/$name.pid")
  rm -f "$base/$name.pid"
  [[ $pid =~ ^[0-9]+$ ]] && ours "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "rgw-cluster: $name (pid $pid) ignored SIGTERM for 15 s, sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "rgw-cluster: $name (pid $pid) still alive after SIGKILL" >&2
}
stop_all() {
  # The gateway first: it hangs in its shutdown while the OSD is already gone.
  stop_daemon rgw
  stop_daemon osd
  stop_daemon mon
}

case $cmd in
  stop)
    t0=$(now_ms)
    if [[ -d $base ]]; then
      stop_all
      rm -rf "$base"
    fi
    echo "rgw-cluster: stopped in $(($(now_ms) - t0)) ms" >&2
    exit 0
    ;;
  env)
    [[ -f $base/s3.env ]] || { echo "rgw-cluster: no cluster started in $base" >&2; exit 1; }
    cat "$base/s3.env"
    exit 0
    ;;
  start) ;;
  *) usage ;;
esac

for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool curl; do
  command -v "$tool" >/dev/null || { echo "rgw-cluster: needs $tool (scripts/install-deps.sh)" >&2; exit 3; }
done
if ((${#base} > 70)); then
  echo "rgw-cluster: BASE is too long for the daemons' admin sockets: $base" >&2
  exit 2
fi

conf=$base/ceph.conf
export CEPH_CONF=$conf
t0=$(now_ms)
step() {
  local ms=$(($(now_ms) - t0))
  echo "rgw-cluster: [$((ms / 1000)).$((ms % 1000 / 100)) s] $*" >&2
}

# fail_with NAME MESSAGE: the tail of NAME's logs, then the exit of a failed start.
fail_with() {
  local name=$1
  shift
  echo "rgw-cluster: $*" >&2
  local logs=("$base/log/$name".*)
  [[ $name == rgw ]] && logs+=("$base/log/client.rgw.a.log")
  for f in "${logs[@]}"; do
    [[ -s $f ]] || continue
    echo "---- tail of $f" >&2
    tail -n 25 "$f" >&2
  done
  return 1
}

# wait_for SECONDS NAME CMD...: CMD every 0.2 s until it succeeds; fails when the daemon
# NAME died or SECONDS passed.
wait_for() {
  local limit=$(($1 * 1000)) name=$2 since
  shift 2
  since=$(now_ms)
  until "$@" >/dev/null 2>&1; do
    alive "$(<"$base/$name.pid")" || { fail_with "$name" "$name died during the start"; return 1; }
    (($(now_ms) - since < limit)) || { fail_with "$name" "$name not ready after $1 s"; return 1; }
    sleep 0.2
  done
}

# run_bounded SECONDS NAME CMD...: CMD with a time limit; its output goes to
# BASE/log/NAME.out, shown on failure.
run_bounded() {
  local seconds=$1 name=$2
  shift 2
  timeout "$seconds" "$@" >"$base/log/$name.out" 2>&1 || fail_with "$name" "$* failed (status $?)"
}

start_once() {
  local mon_port=$1 rgw_port=$2 fsid osd_uuid osd_id
  rm -rf "$base"
  mkdir -p "$base"/{run,log,mon,osd/ceph-0,rgw}
  fsid=$(</proc/sys/kernel/random/uuid)
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
# A taken port fails the start at once instead of after three tries 5 s apart.
ms bind retry count = 1
auth cluster required = none
auth service required = none
auth client required = none
# radosgw's built-in default is ms_mon_client_mode=secure, which needs cephx
ms mon client mode = crc
run dir = $base/run
admin socket = $base/run/\$name.asok
pid file = $base/run/\$name.pid
log file = $base/log/\$name.log
keyring = $base/keyring
log to stderr = false
err to stderr = true
mon cluster log file = $base/log/cluster.log
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data avail warn = 2
mon data avail crit = 1
mon warn on insecure global id reclaim allowed = false
# The monitor commits once a second by default; each of the gateway's pool creations
# would then wait for it (a 20 s start instead of 10 s).
paxos propose interval = 0.05
paxos min wait = 0.01

[mon]
mon data = $base/mon/\$cluster-\$id

[osd]
osd data = $base/osd/\$cluster-\$id
osd objectstore = bluestore
# Sparse: only what is written takes disk space.
bluestore block path = $base/osd/\$cluster-\$id/block.file
bluestore block create = true
bluestore block size = 21474836480
bluestore fsck on mount = false
osd memory target = 1073741824
# Every close of the block file waits for one poll of its I/O thread (250 ms by default),
# and the OSD opens and closes it about twenty times while it is made and booted.
bdev aio poll ms = 20

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw data = $base/rgw
rgw thread pool size = 64
rgw gc obj min wait = 10
rgw gc processor period = 10
# Requests to <bucket>.localhost name the bucket in the host (virtual-hosted style);
# requests to 127.0.0.1 name it in the path.
rgw dns name = localhost
EOF

  # ceph-mon --mkfs wants a keyring even without cephx.
  run_bounded 30 mkfs ceph-authtool --create-keyring "$base/keyring" --gen-key -n mon. --cap mon 'allow *' || return 1
  run_bounded 30 mkfs monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$base/monmap" || return 1
  run_bounded 60 mkfs ceph-mon -c "$conf" --mkfs -i a --monmap "$base/monmap" --keyring "$base/keyring" || return 1
  ceph-mon -c "$conf" -i a -f </dev/null >"$base/log/mon.out" 2>&1 &
  echo $! >"$base/mon.pid"
  wait_for 30 mon listens "$(<"$base/mon.pid")" "$mon_port" || return 1
  wait_for 30 mon timeout 10 ceph --connect-timeout 5 mon stat || return 1
  step "monitor up on 127.0.0.1:$mon_port"

  osd_uuid=$(</proc/sys/kernel/random/uuid)
  osd_id=$(timeout 30 ceph --connect-timeout 10 osd new "$osd_uuid") || { fail_with mon "ceph osd new failed"; return 1; }
  run_bounded 120 osd-mkfs ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" || return 1
  ceph-osd -c "$conf" -i "$osd_id" -f </dev/null >"$base/log/osd.out" 2>&1 &
  echo $! >"$base/osd.pid"
  wait_for 60 osd sh -c "timeout 10 ceph --connect-timeout 5 osd stat | grep -q ' 1 up'" || return 1
  step "OSD up"

  radosgw -c "$conf" -n client.rgw.a -f </dev/null >"$base/log/rgw.out" 2>&1 &
  echo $! >"$base/rgw.pid"
  run_bounded 90 user-create radosgw-admin user create --uid=parcelry-test --display-name=parcelry-test \
    --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" || return 1
  wait_for 90 rgw listens "$(<"$base/rgw.pid")" "$rgw_port" || return 1
  wait_for 30 rgw curl -fsS --max-time 5 -o /dev/null "http://127.0.0.1:$rgw_port/" || return 1
  cat >"$base/s3.env" <<EOF
S3_TEST_ENDPOINT=http://127.0.0.1:$rgw_port
S3_TEST_REGION=$REGION
S3_TEST_ACCESS_KEY=$ACCESS_KEY
S3_TEST_SECRET_KEY=$SECRET_KEY
EOF
  step "gateway answers on http://127.0.0.1:$rgw_port"
}

# A daemon that lost its port to another process between the pick and its bind.
lost_port() {
  grep -qs -e 'Address already in use' -e 'failed to bind' "$base"/log/*
}

for port in ${RGW_TEST_MON_PORT:-} ${RGW_TEST_PORT:-}; do
  if in_use "$port"; then
    echo "rgw-cluster: port $port is in use" >&2
    exit 1
  fi
done
for attempt in 1 2 3; do
  mon_port=${RGW_TEST_MON_PORT:-$(pick_port)}
  rgw_port=${RGW_TEST_PORT:-$(pick_port)}
  [[ $rgw_port != "$mon_port" ]] || rgw_port=$(pick_port)
  if start_once "$mon_port" "$rgw_port"; then
    exit 0
  fi
  stop_all
  if [[ -n ${RGW_TEST_MON_PORT:-}${RGW_TEST_PORT:-} ]] || ! lost_port; then
    echo "rgw-cluster: start failed; logs in $base/log" >&2
    exit 1
  fi
  echo "rgw-cluster: a port was taken meanwhile, retrying on new ports (attempt $attempt)" >&2
done
echo "rgw-cluster: no free ports in 3 attempts" >&2
exit 1
