#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Parcelry needs.
# Idempotent: when everything is already there it does nothing and prints nothing.
# With --bench it also installs what the benchmarks in bench/ drive (nginx, wrk).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libboost1.81-dev libssl-dev
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates
)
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
