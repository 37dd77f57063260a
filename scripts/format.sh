#!/usr/bin/env bash
# Formats the C++ sources of src/, tests/ and bench/ with clang-format and the style in
# .clang-format at the root.
#   scripts/format.sh           rewrite every file that differs, in place
#   scripts/format.sh --check   change nothing; list the files that differ and exit 1
#                               when there is any
# CLANG_FORMAT names the program (default clang-format-16, the one install-deps.sh
# installs; else clang-format-14). Only files git knows are formatted, so build
# directories and generated sources never are.
set -euo pipefail
cd "$(dirname "$0")/.."

check=no
case ${1:-} in
  "") ;;
  --check) check=yes ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-}
if [[ -z $clang_format ]]; then
  for candidate in clang-format-16 clang-format-14; do
    command -v "$candidate" >/dev/null && { clang_format=$candidate; break; }
  done
fi
[[ -n $clang_format ]] || { echo "clang-format not found (bash scripts/install-deps.sh)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')

if [[ $check == no ]]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi

differ=()
for file in "${files[@]}"; do
  "$clang_format" --style=file "$file" | cmp -s - "$file" || differ+=("$file")
done
if ((${#differ[@]})); then
  printf '%s\n' "${differ[@]}"
  echo "${#differ[@]} file(s) differ from .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
