#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Parcelry needs.
# Idempotent: when everything is already there it does nothing and prints nothing.
# With --bench it also installs what the benchmarks in bench/ drive (nginx, wrk).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  clang-16 libclang-rt-16-dev  # the fuzz targets: clang 14 cannot compile std::expected
  libboost1.81-dev libssl-dev
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates
  # The real-browser tests (tests/browser): Debian's chromium, and fonts that draw the
  # Chinese console texts and its emoji in screenshots.
  chromium fonts-noto-cjk fonts-noto-color-emoji
)
# Node.js runs the browser tests; a machine that already has it keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
if [[ ${1:-} == --bench ]]; then
  packages+=(nginx-light wrk iperf3 python3 iproute2)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
  else
    sudo=
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests, exactly as tests/browser/package-lock.json pins
# it; reinstalled only when the lock file is newer than the last install.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
installed="$browser_dir/node_modules/.package-lock.json"
if [[ ! -f "$installed" || "$browser_dir/package-lock.json" -nt "$installed" ]]; then
  echo "installing: tests/browser npm packages" >&2
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
