#!/usr/bin/env bash
# Runs every client example of README.md (each fenced block that follows a line
# "<!-- example: NAME -->") against the real binary, in order, and checks what each one
# did: what the service stored, what came back, what the CI snippet restored. The
# examples are taken from README.md itself, so they cannot drift from what is tested.
#
# Usage: tests/ops/readme_examples_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: readme_examples_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: readme_examples_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"
for tool in curl jq zip unzip sha256sum; do
  command -v "$tool" >/dev/null || skip "needs $tool (bash scripts/install-deps.sh)"
done

work=$(mktemp -d /tmp/parcelry-readme-test.XXXXXX)
SERVICE_PID=
cleanup() {
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/examples" "$work/client" "$work/bin"
awk -v dir="$work/examples" '
  /^<!-- example: [a-z0-9-]+ -->$/ { name = $3; next }
  name != "" && /^```sh$/ { out = dir "/" name ".sh"; order = order name "\n"; next }
  out != "" && /^```$/ { out = ""; name = ""; next }
  out != "" { print > out }
  END { printf "%s", order > (dir "/ORDER") }
' "$source_dir/README.md"
mapfile -t names <"$work/examples/ORDER"
echo "examples: ${names[*]}"
for want in upload-query upload-header upload-field download sha256 ci-cache; do
  [[ -s $work/examples/$want.sh ]] || fail "README.md has no example \"$want\""
done

api_key=readme-test-api-key-0123456789
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: readme-test-password
storage:
  upload_dir: $work/uploads
download:
  resumable: true
CONFIG
start_service "$work/service" "$binary" -config "$work/config.yaml"
export PARCELRY_URL="http://127.0.0.1:$SERVICE_PORT" PARCELRY_API_KEY=$api_key

# The CI example's build step, npm ci, stands for any build that fills node_modules/.
cat >"$work/bin/npm" <<'NPM'
#!/bin/sh
echo "npm $*" >>npm.calls
mkdir -p node_modules/left-pad
head -c 4096 /dev/urandom | od -An -tx1 >node_modules/left-pad/index.js
NPM
chmod +x "$work/bin/npm"

cd "$work/client"
make_zip cache.zip 1024
sha=$(sha256sum cache.zip | cut -d' ' -f1)
stored=$work/uploads/deps-linux-x64.zip

run_example() {  # NAME: runs it as README.md shows it, output in NAME.out
  echo "== $1"
  PATH="$work/bin:$PATH" bash -euo pipefail "$work/examples/$1.sh" >"$1.out" 2>"$1.err" ||
    { cat "$work/examples/$1.sh" "$1.out" "$1.err" >&2; fail "example \"$1\" failed"; }
  cat "$1.out"
}

for name in "${names[@]}"; do
  case $name in
    upload-*)
      rm -f "$stored"
      run_example "$name"
      [[ $(jq -r .sha256 "$name.out") == "$sha" ]] || fail "$name: the answer's sha256 is not the archive's"
      [[ $(jq -r .cache_key "$name.out") == deps-linux-x64 ]] || fail "$name: wrong cache_key in the answer"
      cmp -s cache.zip "$stored" || fail "$name: the service did not store the archive"
      ;;
    download)
      rm -f restored.zip
      run_example "$name"
      cmp -s cache.zip restored.zip || fail "download: restored.zip differs from what was uploaded"
      ;;
    sha256)
      rm -f restored.zip
      run_example "$name"
      cmp -s cache.zip restored.zip || fail "sha256: restored.zip differs from what was uploaded"
      ;;
    restore-if-changed)
      cp "$stored" cache.zip
      before=$(stat -c %Y.%i cache.zip)
      run_example "$name"   # the same archive: 304, the copy stays as it was
      [[ $(stat -c %Y.%i cache.zip) == "$before" && ! -e cache.zip.part ]] || fail "$name: an unchanged archive was fetched"
      echo "an older build" >cache.zip
      run_example "$name"   # another archive: 200, replaced
      cmp -s cache.zip "$stored" || fail "$name: a changed archive was not restored"
      ;;
    resume)
      head -c 500 "$stored" >restored.zip   # a download cut short
      run_example "$name"
      cmp -s restored.zip "$stored" || fail "resume: restored.zip is not the archive"
      ;;
    ci-cache)
      echo '{"lockfileVersion": 3}' >package-lock.json
      rm -rf node_modules npm.calls
      run_example "$name"   # a miss: builds and saves
      [[ $(cat npm.calls) == "npm ci" ]] || fail "ci-cache: the miss did not run the build step"
      key="node-modules-$(sha256sum package-lock.json | cut -c1-16)"
      [[ -f $work/uploads/$key.zip ]] || fail "ci-cache: nothing saved under $key"
      built=$(sha256sum node_modules/left-pad/index.js)
      rm -rf node_modules npm.calls
      run_example "$name"   # a hit: restores, no build, no save
      [[ ! -e npm.calls ]] || fail "ci-cache: the hit ran the build step"
      [[ $(sha256sum node_modules/left-pad/index.js) == "$built" ]] || fail "ci-cache: node_modules not restored"
      [[ ! -e cache.zip ]] || fail "ci-cache: cache.zip left behind"
      make_zip cache.zip 1024 && sha=$(sha256sum cache.zip | cut -d' ' -f1)
      ;;
    *)
      run_example "$name"
      ;;
  esac
done
stop_service "$work/service"
echo "PASS"
