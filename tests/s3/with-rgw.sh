#!/usr/bin/env bash
# Runs a command against a fresh S3 endpoint: starts a throw-away Ceph cluster with a
# RADOS Gateway (tests/s3/rgw-cluster.sh) in a new temporary folder, creates one empty
# bucket, runs CMD with
#   S3_TEST_ENDPOINT    http://127.0.0.1:PORT (path-style requests)
#   S3_TEST_REGION      us-east-1
#   S3_TEST_ACCESS_KEY  S3_TEST_SECRET_KEY
#   S3_TEST_BUCKET      the empty bucket
# in its environment, stops the cluster and removes the folder on every way out (also
# when interrupted), and exits with CMD's status. Without Ceph installed it exits 77,
# which the ctest entries count as skipped. Every cluster picks its own ports, so
# several of these may run at once.
#
# Usage: tests/s3/with-rgw.sh CMD [ARG...]
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 CMD [ARG...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)

for tool in ceph-mon ceph-osd radosgw ceph curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: needs $tool (scripts/install-deps.sh)"; exit 77; }
done

base=$(mktemp -d "${TMPDIR:-/tmp}/parcelry-rgw.XXXXXX")
cleanup() { "$here/rgw-cluster.sh" stop "$base" || true; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A killed script runs no trap (ctest ends a test past its TIMEOUT with SIGKILL), and the
# daemons, reparented to PID 1, would outlive it: a detached watcher stops the cluster
# once this script is gone.
(setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"' \
  watcher $$ "$here/rgw-cluster.sh" "$base" </dev/null >/dev/null 2>&1 &)

"$here/rgw-cluster.sh" start "$base"
eval "$("$here/rgw-cluster.sh" env "$base")"
export S3_TEST_ENDPOINT S3_TEST_REGION S3_TEST_ACCESS_KEY S3_TEST_SECRET_KEY
export S3_TEST_BUCKET=parcelry-test

# curl 7.88 signs with SigV4 but sends no x-amz-content-sha256; the gateway needs it.
curl -sS --fail-with-body --max-time 60 -o /dev/null -X PUT \
  --aws-sigv4 "aws:amz:$S3_TEST_REGION:s3" --user "$S3_TEST_ACCESS_KEY:$S3_TEST_SECRET_KEY" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$S3_TEST_ENDPOINT/$S3_TEST_BUCKET"

status=0
"$@" || status=$?
exit "$status"
