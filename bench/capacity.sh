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
#    Prints the medians and the ratio capped/unset.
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
HARNESS=$(dirname "$0")/../../shared/bench/run.sh
[[ -x $BIN && -f $HARNESS ]] || { echo "need $BUILD/parcelry and $HARNESS" >&2; exit 2; }

echo "== index and eviction, $OBJECTS objects"
"$BUILD/bench/capacity_bench" "$OBJECTS"

work=$(mktemp -d /tmp/parcelry-capacity.XXXXXX)
trap 'rm -rf "$work"' EXIT
declare -A CAP=([unset]="" [capped]=4294967296)
for variant in unset capped; do
  # The harness writes the service's config; the setting comes through the environment.
  wrapper="$work/parcelry-$variant"
  if [[ -n ${CAP[$variant]} ]]; then
    printf '#!/bin/sh\nSTORAGE_MAX_SIZE_BYTES=%s exec %q "$@"\n' "${CAP[$variant]}" "$BIN" >"$wrapper"
  else
    printf '#!/bin/sh\nexec %q "$@"\n' "$BIN" >"$wrapper"
  fi
  chmod +x "$wrapper"
  echo "== 1 KiB uploads, $variant"
  bash "$HARNESS" --ours "$wrapper" --only smallput --conns "1 16" --wrk-reps "$REPS" --duration "$DURATION" \
    >"$work/$variant.log" 2>&1 || { tail -20 "$work/$variant.log"; exit 1; }
  raw=$(grep -o 'raw: .*' "$work/$variant.log" | cut -d' ' -f2)
  cp "$raw" "$work/$variant.tsv"
done

# Medians of req/s per connection count, and the ratio capped/unset.
python3 - "$work" <<'PY'
import collections, statistics, sys
work = sys.argv[1]
rps = {}
for variant in ("unset", "capped"):
    runs = collections.defaultdict(list)
    for line in open(f"{work}/{variant}.tsv"):
        side, workload, param, metric, unit, value = line.rstrip("\n").split("\t")
        if metric == "rps":
            runs[param].append(float(value))
    rps[variant] = {param: statistics.median(values) for param, values in runs.items()}
print(f"{'conns':<8}{'unset req/s':>14}{'capped req/s':>15}{'capped/unset':>14}")
for param in sorted(rps["unset"], key=lambda p: int(p.split("=")[1])):
    base, capped = rps["unset"][param], rps["capped"][param]
    print(f"{param:<8}{base:>14.0f}{capped:>15.0f}{capped / base:>14.2f}")
PY
