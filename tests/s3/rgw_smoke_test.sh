#!/usr/bin/env bash
# The S3 endpoint of tests/s3/with-rgw.sh answers what the S3 storage backend will send,
# signed with AWS SigV4 by curl: a PUT read back byte for byte, HEAD, a listing, a
# conditional PUT refused on an existing key, a wrong secret refused, a multipart upload
# (two parts, the first at S3's 5 MiB minimum) read back whole, DELETE, and HEAD of the
# deleted key answering 404. Keeps the test's objects small.
#
# Usage: tests/s3/with-rgw.sh tests/s3/rgw_smoke_test.sh
set -euo pipefail
: "${S3_TEST_ENDPOINT:?run me through tests/s3/with-rgw.sh}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d /tmp/parcelry-rgw-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT

bucket=$S3_TEST_ENDPOINT/$S3_TEST_BUCKET
# curl 7.88 does not send x-amz-content-sha256 by itself, and signs the query string as
# written: a bare "?uploads" and an unencoded "/" in a value are signed wrongly, so
# "?uploads=" and "prefix=dir%2F".
s3_as() {  # SECRET CURL_ARGS...: status code on stdout
  local secret=$1
  shift
  curl -sS --max-time 60 -o "$work/body" -w '%{http_code}' \
    --aws-sigv4 "aws:amz:$S3_TEST_REGION:s3" --user "$S3_TEST_ACCESS_KEY:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
s3() { s3_as "$S3_TEST_SECRET_KEY" "$@"; }
expect() {  # WANT_STATUS WHAT CURL_ARGS...
  local want=$1 what=$2 got
  shift 2
  got=$(s3 "$@")
  [[ $got == "$want" ]] || { cat "$work/body" >&2; fail "$what: status $got, want $want"; }
  echo "ok: $what"
}

head -c $((64 << 10)) /dev/urandom >"$work/small"
head -c $((5 << 20)) /dev/urandom >"$work/part1"
head -c $((300 << 10)) /dev/urandom >"$work/part2"
cat "$work/part1" "$work/part2" >"$work/whole"

expect 200 "PUT" -T "$work/small" "$bucket/dir/small.zip"
expect 200 "GET" "$bucket/dir/small.zip"
cmp -s "$work/body" "$work/small" || fail "GET returned other bytes than the PUT"
expect 200 "HEAD" -I "$bucket/dir/small.zip"
expect 200 "list" "$bucket?list-type=2&prefix=dir%2F"
grep -q '<Key>dir/small.zip</Key>' "$work/body" || fail "the listing lacks dir/small.zip"
expect 412 "PUT with If-None-Match: * on an existing key" -H 'If-None-Match: *' -T "$work/small" "$bucket/dir/small.zip"
got=$(s3_as wrong-secret "$bucket/dir/small.zip")
[[ $got == 403 ]] || fail "a wrong secret: status $got, want 403"
echo "ok: wrong secret refused"

expect 200 "multipart: create" -X POST "$bucket/big.zip?uploads="
upload_id=$(sed -n 's|.*<UploadId>\([^<]*\)</UploadId>.*|\1|p' "$work/body")
[[ -n $upload_id ]] || fail "no UploadId in the answer"
complete="<CompleteMultipartUpload>"
for n in 1 2; do
  expect 200 "multipart: part $n" -D "$work/headers" -T "$work/part$n" "$bucket/big.zip?partNumber=$n&uploadId=$upload_id"
  etag=$(tr -d '\r' <"$work/headers" | sed -n 's/^[Ee][Tt][Aa][Gg]: *//p')
  [[ -n $etag ]] || fail "part $n: no ETag"
  complete+="<Part><PartNumber>$n</PartNumber><ETag>$etag</ETag></Part>"
done
complete+="</CompleteMultipartUpload>"
expect 200 "multipart: complete" -X POST -H 'Content-Type: application/xml' --data-binary "$complete" \
  "$bucket/big.zip?uploadId=$upload_id"
expect 200 "multipart: GET" "$bucket/big.zip"
cmp -s "$work/body" "$work/whole" || fail "the multipart object differs from its parts"

expect 204 "DELETE" -X DELETE "$bucket/dir/small.zip"
expect 204 "DELETE multipart object" -X DELETE "$bucket/big.zip"
expect 404 "HEAD after DELETE" -I "$bucket/dir/small.zip"
echo "PASS"
