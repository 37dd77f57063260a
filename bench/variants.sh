#!/usr/bin/env bash
# variants.sh - one binary, several settings, the reference harness's workloads against
# each in one run, and the ratio of each variant's medians to the first's.
#
#   bench/variants.sh BIN --only LIST [--conns "LIST"] [--reps R] [--duration S] \
#     NAME=[VAR=VALUE,...] NAME=[VAR=VALUE,...] ...
#
# Each variant runs BIN with its environment variables set (the harness writes the
# service's config file; the settings come through the environment, which overrides
# it), through run.sh --ours with the given workloads (e.g. small,smallput), R
# repetitions (default 3) of S seconds (default 10) at the given connection counts
# (default "1 16"). The first variant is the baseline. Prints, per workload, connection
# count and metric, each variant's median and its ratio to the baseline's.
set -euo pipefail

BIN=$(realpath "${1:?usage: bench/variants.sh BIN --only LIST [options] NAME=[VAR=VALUE,...] ...}")
shift
ONLY="" CONNS="1 16" REPS=3 DURATION=10
variants=()
while (($#)); do
  case $1 in
    --only) ONLY=$2; shift 2 ;;
    --conns) CONNS=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    *=*) variants+=("$1"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
HARNESS=$(dirname "$0")/../../shared/bench/run.sh
[[ -n $ONLY && ${#variants[@]} -ge 2 && -f $HARNESS ]] || { echo "need --only, two variants and $HARNESS" >&2; exit 2; }

work=$(mktemp -d /tmp/parcelry-variants.XXXXXX)
trap 'rm -rf "$work"' EXIT
names=()
for variant in "${variants[@]}"; do
  name=${variant%%=*} settings=${variant#*=}
  names+=("$name")
  {
    echo '#!/bin/sh'
    IFS=, read -ra pairs <<<"$settings"
    for pair in "${pairs[@]}"; do [[ -n $pair ]] && printf 'export %q\n' "$pair"; done
    printf 'exec %q "$@"\n' "$BIN"
  } >"$work/$name"
  chmod +x "$work/$name"
  echo "== $name ($settings)" >&2
  bash "$HARNESS" --ours "$work/$name" --only "$ONLY" --conns "$CONNS" --wrk-reps "$REPS" --duration "$DURATION" \
    >"$work/$name.log" 2>&1 || { tail -20 "$work/$name.log" >&2; exit 1; }
  cp "$(grep -o 'raw: .*' "$work/$name.log" | cut -d' ' -f2)" "$work/$name.tsv"
done

python3 - "$work" "${names[@]}" <<'PY'
import collections, statistics, sys
work, names = sys.argv[1], sys.argv[2:]
medians = {}
for name in names:
    runs = collections.defaultdict(list)
    for line in open(f"{work}/{name}.tsv"):
        side, workload, param, metric, unit, value = line.rstrip("\n").split("\t")
        runs[(workload, param, metric, unit)].append(float(value))
    medians[name] = {key: (statistics.median(v), min(v), max(v)) for key, v in runs.items()}
base = names[0]
header = f"{'workload':<14}{'param':<8}{'metric':<8}" + "".join(f"{n + ' [min-max]':>30}{'ratio':>7}" for n in names[1:])
print(f"{header[:30]}{base + ' [min-max]':>30}{header[30:]}")
for key in medians[base]:
    workload, param, metric, unit = key
    b = medians[base][key]
    row = f"{workload:<14}{param:<8}{metric:<8}{f'{b[0]:.4g} [{b[1]:.4g}-{b[2]:.4g}] {unit}':>30}"
    for n in names[1:]:
        m = medians[n].get(key)
        row += f"{f'{m[0]:.4g} [{m[1]:.4g}-{m[2]:.4g}] {unit}':>30}{m[0] / b[0]:>7.3f}" if m else f"{'-':>37}"
    print(row)
PY
