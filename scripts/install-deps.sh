#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Parcelry needs.
# Idempotent: when everything is already there it does nothing and prints nothing.
#   (no option)  build and test: the compiler and libraries, the test tools, the
#                browser of the page tests, lintian and nginx for the operations tests
#   --bench      that, plus what the benchmarks in bench/ drive (wrk, iperf3, ...)
#   --build      only what compiling the service and packaging it needs (the
#                container image's build stage), the documentation viewer from npm
#                included
#   --runtime    only the shared libraries the service binary loads (the container
#                image's run stage); tests/ops/package_test.sh checks this list
#                against the dependencies dpkg-shlibdeps finds in the Debian package
# With --list as a second option the packages are printed, one a line, not installed.
# Every mode but --runtime then installs the npm packages that the build embeds
# (web/vendor: the documentation page's viewer); the modes that test also those of the
# browser tests (tests/browser).
set -euo pipefail

mode=${1:-}
case $mode in
  "" | --bench | --build | --runtime) ;;
  *) echo "usage: $0 [--bench|--build|--runtime] [--list]" >&2; exit 2 ;;
esac

build_packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev
  libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev
  prometheus-cpp-dev  # the metrics registry and its text format (core library only)
  # The S3 storage backend: libcurl's HTTP client with its built-in AWS SigV4 signing,
  # and pugixml for the XML answers of S3.
  libcurl4-openssl-dev libpugixml-dev
)
runtime_packages=(
  libssl3 libyaml-cpp0.7 libtomlplusplus3 libprometheus-cpp-core1.0 libstdc++6 libgcc-s1 libc6
  libcurl4 libpugixml1v5  # the S3 storage backend
)
test_packages=(
  clang libclang-rt-14-dev
  # The fuzz targets and the lock annotations' check (scripts/ci-stages.sh threads):
  # clang 14 cannot compile std::expected.
  clang-16 libclang-rt-16-dev
  # The lint stage (scripts/ci-stages.sh tidy) and scripts/format.sh; version 16 for the
  # same reason as the fuzz targets' compiler.
  clang-tidy-16 clang-format-16
  libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates
  # The real-browser tests (tests/browser): Debian's chromium, and fonts that draw the
  # Chinese console texts and its emoji in screenshots.
  chromium fonts-noto-cjk fonts-noto-color-emoji
  # The operations tests (tests/ops): the package check, the reverse proxy in front of
  # the service, and the README's client examples (curl, jq, zip).
  lintian nginx-light openssl jq zip unzip
  # The metrics tests: a real Prometheus server scraping the service, and promtool for
  # the example alert rules in docs/.
  prometheus
  # The S3 storage backend's tests: a throw-away Ceph cluster (one monitor, one OSD, no
  # manager) with a RADOS Gateway as the S3 endpoint on loopback (tests/s3/rgw-cluster.sh).
  ceph-mon ceph-osd radosgw ceph-common
)

case $mode in
  --build) packages=("${build_packages[@]}") ;;
  --runtime) packages=("${runtime_packages[@]}") ;;
  *)
    packages=("${build_packages[@]}" "${test_packages[@]}")
    if [[ $mode == --bench ]]; then
      packages+=(wrk iperf3 python3 iproute2)
    fi
    ;;
esac
# npm installs the documentation viewer for the build, and Node.js runs the browser
# tests; a machine that already has both keeps its own.
if [[ $mode != --runtime ]] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

if [[ ${2:-} == --list ]]; then
  printf '%s\n' "${packages[@]}"
  exit 0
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

# The service binary needs nothing from npm at run time.
[[ $mode == --runtime ]] && exit 0

# Installs the npm packages of $1 (a folder of the repository) exactly as its
# package-lock.json pins them; again only when the lock file is newer than the last
# install.
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_ci() {
  local dir="$root/$1"
  local installed="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$installed" || "$dir/package-lock.json" -nt "$installed" ]]; then
    echo "installing: $1 npm packages" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

# swagger-ui-dist, which the build compiles into the binary (src/CMakeLists.txt).
npm_ci web/vendor
[[ $mode == --build ]] && exit 0
# playwright-core for the browser tests.
npm_ci tests/browser
