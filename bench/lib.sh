# Shared by the benchmark scripts that run the service (source it):
#   start_service BIN WORK PORT   writes WORK/config.yaml (port PORT, API key
#                                 $BENCH_API_KEY, upload directory WORK/uploads, level
#                                 warn), starts BIN in the background with standard
#                                 error in WORK/server.log, sets $service_pid, and
#                                 arranges that the service is stopped and WORK removed
#                                 at exit;
#   write_service_config WORK PORT  only that config, for scripts that start and stop
#                                 the service themselves.
# The Python parts of the scripts import bench/benchproc.py (readiness, samples of the
# service's RSS, descriptors, threads and CPU).
BENCH_API_KEY=${BENCH_API_KEY:-bench-api-key-0123456789abcdef}
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PYTHONPATH="$BENCH_DIR${PYTHONPATH:+:$PYTHONPATH}"

# write_service_config WORK PORT: the config start_service uses, in WORK/config.yaml.
write_service_config() {
  local work=$1 port=$2
  cat > "$work/config.yaml" <<CFG
server:
  port: $port
auth:
  api_key: $BENCH_API_KEY
  admin_username: bench
  admin_password: bench-password
storage:
  upload_dir: $work/uploads
log:
  level: warn
CFG
}

start_service() {
  local bin=$1 work=$2 port=$3
  write_service_config "$work" "$port"
  "$bin" -config "$work/config.yaml" 2> "$work/server.log" &
  service_pid=$!
  # shellcheck disable=SC2064  # the values are fixed now
  trap "kill $service_pid 2>/dev/null || true; wait $service_pid 2>/dev/null || true; rm -rf '$work'" EXIT
}
