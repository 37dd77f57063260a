#!/usr/bin/env bash
# capacity.sh - what capacity management costs.
#
#   bench/capacity.sh BUILD_DIR [--objects N] [--reps R] [--duration S]
#
# BUILD_DIR is a Release build with PARCELRY_BENCH=ON (it holds parcelry and
# bench/capacity_bench).
# 1. capacity_bench N (default 100000): start-up scan, index heap per object, a page of
#    the archives listing, eviction throughput.
# 2. The reference harness's 1 KiB upload workload (run.sh --only smallput: wrk, keys
#    cycling over 1000 per thread, so every upload after the first 1000 replaces an
#    object) against the same binary twice in one run, R repetitions (default 3) of S
#    seconds (default 10) each, at 1 and 16 connections:
#      unset   no capacity setting (the specified behaviour);
#      capped  storage.max_size_bytes 4 GiB: every upload is admitted against the cap,
#              counted, indexed and compared with it (the harness seeds a 1 GiB object
#              first, so a cap that evicts during the run cannot be set through it;
#              capacity_bench measures eviction itself).
#    Prints the medians, their spread and the ratio capped/unset (bench/variants.sh).
set -euo pipefail

BUILD=${1:?usage: bench/capacity.sh BUILD_DIR [--objects N] [--reps R] [--duration S]}
shift
OBJECTS=100000 REPS=3 DURATION=10
while (($#)); do
  case $1 in
    --objects) OBJECTS=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
BIN=$(realpath "$BUILD/parcelry")
[[ -x $BIN ]] || { echo "need $BUILD/parcelry" >&2; exit 2; }

echo "== index and eviction, $OBJECTS objects"
"$BUILD/bench/capacity_bench" "$OBJECTS"

# The harness writes the service's config; the setting comes through the environment.
bash "$(dirname "$0")/variants.sh" "$BIN" --only smallput --conns "1 16" --reps "$REPS" --duration "$DURATION" \
  unset= capped=STORAGE_MAX_SIZE_BYTES=4294967296
