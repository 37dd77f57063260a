#!/usr/bin/env bash
# Every test of the S3 backend against one bucket of one throw-away cluster (run it
# through tests/s3/with-rgw.sh, which names the bucket in S3_TEST_*): the endpoint
# itself, the S3 client and the backend contract, the service end to end, and two
# instances behind nginx. A cluster costs about 10 s to start, so they share one; each
# test works under a key prefix of its own. Every part runs even after one fails; the
# status is that of the first failure.
#
# Usage: tests/s3/suite.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build_dir=$(cd "${1:?usage: suite.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: suite.sh BUILD_DIR SOURCE_DIR}" && pwd)
[[ -n ${S3_TEST_ENDPOINT:-} ]] || { echo "SKIP: run through tests/s3/with-rgw.sh"; exit 77; }

status=0
run() {
  echo "=== $*"
  local rc=0
  "$@" || rc=$?
  # 77: a part that cannot run here (a tool missing) is not a failure of the rest.
  if [[ $rc -ne 0 && $rc -ne 77 && $status -eq 0 ]]; then status=$rc; fi
  echo "=== exit $rc: $1"
}
run bash "$source_dir/tests/s3/rgw_smoke_test.sh"
run "$build_dir/tests/storage_s3_test" --gtest_filter=-*/local
run "$build_dir/tests/e2e_test" --gtest_filter='S3ServiceTest.*'
run bash "$source_dir/tests/s3/two_instances_test.sh" "$build_dir/parcelry" "$source_dir"
exit "$status"
