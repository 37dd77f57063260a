#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-16 (ASan + UBSan) and runs each
# for a bounded time, starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 25 s for every target)
#   FUZZ_BUILD_DIR=build-fuzz FUZZ_JOBS=1 scripts/fuzz.sh 3600 config_hcl_fuzz
#
# New inputs go to <build>/corpus/<target>/ (kept between runs, so longer runs build
# on earlier ones); a crashing input goes to <build>/artifacts/<target>/ and fails the
# script, after every target has run. One line per target is printed at the end:
# executions, corpus size, result.
#
# FUZZ_RUNS=N bounds a run by work instead of time: N executions per target from a
# fixed seed (FUZZ_SEED, default 1), still capped by SECONDS. Runs from the same corpus
# then try largely the same inputs (libFuzzer's corpus still varies a little from run
# to run), so a CI run stays close to what was run before landing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-25}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

all_targets=(multipart_fuzz config_yaml_fuzz config_json_fuzz config_toml_fuzz config_hcl_fuzz
             config_ini_fuzz config_properties_fuzz config_dotenv_fuzz path_fuzz cachekey_fuzz
             json_fuzz yamldoc_fuzz delete_fuzz)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

if [[ ! -f $build/build.ninja ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPARCELRY_FUZZ=ON -DPARCELRY_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Any sanitizer report ends the run as a crash, with a stack trace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

summary=()
failed=0
for target in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/${target%_fuzz}
  corpus=$build/corpus/${target%_fuzz}
  artifacts=$build/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  log=$build/$target.log
  echo "== $target: $seconds s" >&2
  set +e
  repeat=()
  [[ -n ${FUZZ_RUNS:-} ]] && repeat=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}")
  "$build/tests/fuzz/$target" "$corpus" "$seeds" "${repeat[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus" -type f | wc -l)
  if ((rc == 0)); then
    result=ok
  else
    result="FAILED (exit $rc; log $log; input in $artifacts/)"
    failed=1
    tail -n 60 "$log" >&2
  fi
  summary+=("$(printf '%-24s %10s runs  %5s corpus  %s' "$target" "${runs:-?}" "$size" "$result")")
done

printf '%s\n' "${summary[@]}"
exit "$failed"
