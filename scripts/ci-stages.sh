#!/usr/bin/env bash
# The CI stages that follow the README's `make test` (.ci/run calls this):
#   format  scripts/format.sh --check: every C++ file of src/, tests/ and bench/ as
#           .clang-format lays it out (clang-format-16); a few seconds;
#   layering  scripts/check-layering.sh: every #include "folder/..." under src/ is one
#           that the table of docs/architecture.md grants its folder; under a second;
#   werror  the service alone built with the release flags (RelWithDebInfo, so with
#           _FORTIFY_SOURCE, whose checked declarations warn about more) and
#           -DPARCELRY_WERROR=ON (build-lint/): any compiler warning fails. The tests'
#           own warnings show in `make test`'s build: building them again here would
#           more than double the stage, and the sanitizer builds cannot stand in:
#           they lack _FORTIFY_SOURCE and its warnings, and under AddressSanitizer
#           GCC 12 reports false -Wmaybe-uninitialized inside Boost.Beast's parser.
#           About 2 minutes on 2 CPUs;
#   tidy    clang-tidy-16 over src/*/*.cpp with .clang-tidy, reading build-lint's
#           compile_commands.json (configured, not built): any finding fails. About
#           3 minutes on 2 CPUs (5 minutes of CPU);
#   threads  the service and the util tests compiled (not run) by clang-16 with
#           -Wthread-safety and -DPARCELRY_WERROR=ON (build-threads/): a member declared
#           GUARDED_BY touched without its lock, a REQUIRES function called without it,
#           a lock not released on some path fails (util/thread_annotations.h), as does
#           any other clang warning; GCC ignores the annotations. About 2.5 minutes on
#           2 CPUs from clean (137 s wall, 2.8 minutes of CPU);
#   asan  every unit, HTTP and end-to-end test binary built with AddressSanitizer and
#         UndefinedBehaviorSanitizer (build-asan/), run through ctest with the operations
#         scripts against the sanitized binary, without the browser and Debian package
#         tests;
#   tsan  the concurrency suites (locks, lock table, sessions, logger, limiter, upload
#         hasher, capacity keeper, telemetry recorder, server) built with ThreadSanitizer
#         (build-tsan/, target concurrency_test);
#   fuzz  the libFuzzer targets, FUZZ_RUNS (default 20000) executions each from a fixed
#         seed, capped at FUZZ_SECONDS (default 60) each (scripts/fuzz.sh).
#
#   scripts/ci-stages.sh [STAGE...]    (default: format layering werror tidy threads asan tsan fuzz)
#
# Every sanitizer report is fatal: the runtime aborts the process, and the reports are
# also written to <build>/sanitizer-reports/ so that a report from a child process (the
# service binary run by the end-to-end tests) fails the stage even if its test does not
# notice. Each stage prints its wall time; any failing stage fails the script, after all
# stages have run.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${CI_JOBS:-$(nproc)}
stages=("$@")
((${#stages[@]})) || stages=(format layering werror tidy threads asan tsan fuzz)

# The test binaries of tests/<folder>/: one per folder holding *_test.cpp files.
test_targets() {
  local dir
  for dir in tests/*/; do
    compgen -G "${dir}*_test.cpp" >/dev/null && echo "$(basename "$dir")_test"
  done
  # The S3 tests' own binary (tests/s3/suite.sh runs it with the ctest entry "s3").
  compgen -G "tests/storage/s3_*_test.cpp" >/dev/null && echo storage_s3_test
  return 0
}

# Fails when the sanitizers wrote any report into $1.
check_reports() {
  local dir=$1
  if compgen -G "$dir/*" >/dev/null; then
    echo "sanitizer reports in $dir:" >&2
    cat "$dir"/* >&2
    return 1
  fi
}

stage_asan() {
  local build=build-asan reports
  reports=$PWD/$build/sanitizer-reports
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPARCELRY_SANITIZE=address,undefined >/dev/null || return 1
  # shellcheck disable=SC2046
  cmake --build "$build" -j "$jobs" --target $(test_targets) || return 1
  rm -rf "$reports" && mkdir -p "$reports"
  local rc=0
  (
    cd "$build" &&
      ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$reports/asan" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
      ctest --output-on-failure -j "$jobs" -E '^(browser|ops[.]package)$'
  ) || rc=1
  check_reports "$reports" || rc=1
  return $rc
}

stage_tsan() {
  local build=build-tsan reports
  reports=$PWD/$build/sanitizer-reports
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPARCELRY_SANITIZE=thread >/dev/null || return 1
  cmake --build "$build" -j "$jobs" --target concurrency_test || return 1
  rm -rf "$reports" && mkdir -p "$reports"
  # Without address-space randomisation ThreadSanitizer's fixed memory layout also fits
  # kernels with more random mmap bits than this runtime knows.
  local norandom=()
  setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
  local rc=0
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/tsan" \
    "${norandom[@]}" "$build/tests/concurrency_test" || rc=1
  check_reports "$reports" || rc=1
  return $rc
}

# The service built with the release flags (RelWithDebInfo, hence _FORTIFY_SOURCE, whose
# checked declarations warn about more) and -Werror, in build-lint/; the tidy stage reads
# the compile_commands.json of the same directory.
configure_lint() {
  cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARCELRY_TESTS=OFF \
    -DPARCELRY_WERROR=ON >/dev/null
}

stage_format() {
  bash scripts/format.sh --check
}

stage_layering() {
  bash scripts/check-layering.sh
}

stage_werror() {
  configure_lint || return 1
  cmake --build build-lint -j "$jobs" --target parcelry
}

stage_tidy() {
  # Configured (again: a stale compile_commands.json names files that moved), not
  # built: the sources of src/ include no generated header.
  configure_lint || return 1
  # clang 16 knows C++23 as c++2b; the prelude lets it read libstdc++ 12's <expected>;
  # GCC finds <backtrace.h> (src/log) in its own directory, clang is pointed there last.
  run-clang-tidy-16 -p build-lint -j "$jobs" -quiet \
    -extra-arg=-std=c++2b -extra-arg=-include"$PWD/scripts/clang-tidy-prelude.h" \
    -extra-arg=-idirafter"$(gcc -print-file-name=include)" \
    "^$PWD/src/.*\.cpp\$"
}

stage_threads() {
  # Only compiled: without optimisation or debug information, which the check does not
  # need. The util tests hold the locks' own tests; the other test binaries would more
  # than double the stage and declare no guarded member.
  cmake -S . -B build-threads -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS=-Wthread-safety -DPARCELRY_WERROR=ON >/dev/null || return 1
  cmake --build build-threads -j "$jobs" --target parcelry util_test
}

stage_fuzz() {
  # A bounded number of executions from a fixed seed per target; open-ended fuzzing
  # stays a documented command (scripts/fuzz.sh).
  FUZZ_RUNS=${FUZZ_RUNS:-20000} FUZZ_BUILD_DIR=build-fuzz FUZZ_JOBS=$jobs bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}" \
    multipart_fuzz config_yaml_fuzz config_json_fuzz config_toml_fuzz config_hcl_fuzz config_ini_fuzz \
    config_properties_fuzz config_dotenv_fuzz path_fuzz cachekey_fuzz json_fuzz yamldoc_fuzz delete_fuzz
}

failed=()
for stage in "${stages[@]}"; do
  echo "==== stage $stage" >&2
  start=$SECONDS
  if "stage_$stage"; then
    echo "==== stage $stage passed in $((SECONDS - start)) s" >&2
  else
    echo "==== stage $stage FAILED after $((SECONDS - start)) s" >&2
    failed+=("$stage")
  fi
done
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}" >&2
  exit 1
fi
