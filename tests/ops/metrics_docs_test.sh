#!/usr/bin/env bash
# The monitoring examples against the real service, so that they cannot drift from it:
# the alerting rules (docs/prometheus/alerts.yml) pass `promtool check rules` and their
# unit tests (tests/ops/alerts_rules_test.yml), the example scrape configuration
# (docs/prometheus/prometheus.yml) passes `promtool check config` with a credentials
# file in place, every query of the Grafana dashboard (docs/grafana/parcelry-dashboard.json)
# is valid PromQL, and every parcelry_* and process_* metric that the rules and the
# dashboard name, with every label their selectors match on, is in a real scrape of the
# service after one upload and one download.
#
# Usage: tests/ops/metrics_docs_test.sh PARCELRY_BINARY SOURCE_DIR
set -euo pipefail
binary=$(realpath "${1:?usage: metrics_docs_test.sh PARCELRY_BINARY SOURCE_DIR}")
source_dir=$(cd "${2:?usage: metrics_docs_test.sh PARCELRY_BINARY SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

command -v promtool >/dev/null || skip "needs promtool (Debian package prometheus)"
for tool in jq curl zip; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

rules=$source_dir/docs/prometheus/alerts.yml
scrape_config=$source_dir/docs/prometheus/prometheus.yml
dashboard=$source_dir/docs/grafana/parcelry-dashboard.json

work=$(mktemp -d /tmp/parcelry-metrics-docs-test.XXXXXX)
SERVICE_PID=
cleanup() {
  if [[ -n $SERVICE_PID ]]; then kill -KILL "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# rule_exprs FILE: the expr of every rule of a rule file, inline or block scalar.
rule_exprs() {
  awk '
    /^ *expr:/ {
      match($0, /^ */); indent = RLENGTH
      line = $0; sub(/^ *expr: */, "", line)
      if (line ~ /^[>|][-+]?$/) { block = 1; next }
      print line; next
    }
    block { match($0, /^ */); if ($0 ~ /^ *$/ || RLENGTH > indent) { print; next } block = 0 }
  ' "$1"
}

# without_annotations FILE: the rule file without its annotations blocks.
without_annotations() {
  awk '
    /^ *annotations:/ { match($0, /^ */); skip = RLENGTH; next }
    skip != "" { match($0, /^ */); if (RLENGTH > skip || $0 ~ /^ *$/) next; skip = "" }
    { print }
  ' "$1"
}

echo "== alerting rules"
promtool check rules "$rules" >"$work/check-rules.out" 2>&1 || { cat "$work/check-rules.out" >&2; fail "promtool rejects $rules"; }
rule_count=$(sed -n 's/.*SUCCESS: \([0-9]*\) rules found.*/\1/p' "$work/check-rules.out")
[[ $(grep -c '^ *expr:' "$rules") -eq $rule_count ]] || fail "found $(grep -c '^ *expr:' "$rules") exprs, promtool $rule_count rules"
for alert in ParcelryInstanceDown ParcelryDiskNearlyFull ParcelryHitRatioCollapsed ParcelryErrorRecordsRising; do
  grep -q "alert: $alert\$" "$rules" || fail "the rules lack $alert"
done
# Every alert says what happened and what to look at.
[[ $(grep -c '^ *- alert:' "$rules") -eq $(grep -c '^ *summary:' "$rules") ]] || fail "an alert lacks a summary"
[[ $(grep -c '^ *- alert:' "$rules") -eq $(grep -c '^ *description:' "$rules") ]] || fail "an alert lacks a description"
mkdir "$work/unit"
without_annotations "$rules" >"$work/unit/alerts.yml"
cp "$source_dir/tests/ops/alerts_rules_test.yml" "$work/unit/"
promtool test rules "$work/unit/alerts_rules_test.yml" || fail "the alerting rules fail their unit tests"

echo "== scrape configuration"
grep -q '^ *type: Bearer$' "$scrape_config" || fail "the example does not send a bearer token"
credentials=$(sed -n 's/^ *credentials_file: *//p' "$scrape_config")
[[ -n $credentials ]] || fail "the example reads no credentials_file"
mkdir "$work/config"
printf 'example-token\n' >"$work/config/metrics.token"
sed "s#credentials_file: $credentials\$#credentials_file: $work/config/metrics.token#" "$scrape_config" >"$work/config/prometheus.yml"
cp "$rules" "$work/config/alerts.yml"
promtool check config "$work/config/prometheus.yml" || fail "promtool rejects $scrape_config"

echo "== dashboard"
jq -e '.schemaVersion >= 36' "$dashboard" >/dev/null || fail "the dashboard's schemaVersion is older than Grafana 9"
jq -e '[.__inputs[] | select(.name == "DS_PROMETHEUS" and .type == "datasource" and .pluginId == "prometheus")] | length == 1' \
  "$dashboard" >/dev/null || fail "the dashboard has no DS_PROMETHEUS input"
# Every query goes to the data source of the input, so the import asks for it once (the
# built-in annotations use Grafana's own).
jq -r '.. | objects | select(has("datasource")) | .datasource
  | select(type != "object" or (.type != "grafana" and .uid != "${DS_PROMETHEUS}")) | tostring' \
  "$dashboard" >"$work/foreign-datasources"
[[ ! -s $work/foreign-datasources ]] || fail "data sources other than \${DS_PROMETHEUS}: $(cat "$work/foreign-datasources")"
jq -e '[.panels[].id] | length == (unique | length)' "$dashboard" >/dev/null || fail "two panels share an id"
jq -e 'all(.panels[]; .gridPos.x >= 0 and .gridPos.w > 0 and .gridPos.x + .gridPos.w <= 24 and .gridPos.h > 0)' \
  "$dashboard" >/dev/null || fail "a panel lies outside the 24 columns"
jq -e 'all(.panels[]; (.targets | length) > 0 and all(.targets[]; (.expr | length) > 0)
  and ([.targets[].refId] | length == (unique | length)))' "$dashboard" >/dev/null ||
  fail "a panel has no query, an empty query or two queries with one refId"
# The dashboard shows every side of the service.
for metric in parcelry_http_requests_total parcelry_upload_bytes_total parcelry_download_bytes_total \
  parcelry_download_hits_total parcelry_download_misses_total parcelry_request_duration_seconds_bucket \
  parcelry_stored_objects parcelry_stored_bytes parcelry_evictions_total parcelry_open_connections \
  parcelry_busy_workers parcelry_lock_wait_seconds_bucket parcelry_error_records_total parcelry_disk_free_bytes; do
  jq -e --arg m "$metric" 'any(.panels[].targets[].expr; test("\\b" + $m + "\\b"))' "$dashboard" >/dev/null ||
    fail "no dashboard panel queries $metric"
done
# Every query is valid PromQL once Grafana has put in its variables: promtool parses
# them as recording rules (a JSON document is valid YAML).
jq '{groups: [{name: "dashboard", rules: [.panels[] | .id as $id | .targets[]
      | {record: "dashboard:panel_\($id)_\(.refId)",
         expr: (.expr | gsub("\\$__rate_interval"; "1m") | gsub("\\$instance"; ".*"))}]}]}' \
  "$dashboard" >"$work/dashboard-rules.yml"
promtool check rules "$work/dashboard-rules.yml" || fail "a dashboard query is not valid PromQL"

echo "== names against a real scrape"
api_key=metrics-docs-test-api-key-0123
token=metrics-docs-test-token
cat >"$work/config.yaml" <<CONFIG
auth:
  api_key: $api_key
  admin_username: admin
  admin_password: metrics-docs-test-password
storage:
  upload_dir: $work/uploads
log:
  level: info
metrics:
  enabled: true
  token: "$token"
CONFIG
start_service "$work/service" "$binary" -config "$work/config.yaml"
url=http://127.0.0.1:$SERVICE_PORT
make_zip "$work/a.zip" 4
curl -fsS -o /dev/null -H "X-API-Key: $api_key" -F "file=@$work/a.zip;filename=a.zip" "$url/upload?cache_key=docs" ||
  fail "upload failed"
curl -fsS -o /dev/null -H "X-API-Key: $api_key" "$url/download/docs" || fail "download failed"
curl -sS -o /dev/null -H "X-API-Key: $api_key" "$url/download/absent"
curl -fsS -H "Authorization: Bearer $token" "$url/metrics" >"$work/scrape.txt" || fail "GET /metrics failed"
promtool check metrics <"$work/scrape.txt" || fail "promtool finds problems in the exposition"
stop_service "$work/service"

# name type, for every family the scrape declares.
awk '$1 == "#" && $2 == "TYPE" {print $3, $4}' "$work/scrape.txt" >"$work/families"
{
  rule_exprs "$rules"
  jq -r '.. | objects | (.expr?, .definition?) | strings' "$dashboard"
} >"$work/queries"
grep -oE '\b(parcelry|process)_[A-Za-z0-9_:]*' "$work/queries" | sort -u >"$work/referenced"
[[ -s $work/referenced ]] || fail "no metric names found in the queries"
missing=0
while read -r name; do
  if grep -q "^$name " "$work/families"; then
    continue
  fi
  base=$(sed -E 's/_(bucket|sum|count)$//' <<<"$name")
  if [[ $base != "$name" ]] && grep -qE "^$base (histogram|summary)\$" "$work/families"; then
    continue
  fi
  echo "not in the scrape: $name" >&2
  missing=1
done <"$work/referenced"
# The labels that selectors match on (job and instance come from Prometheus), as
# "name label" lines.
grep -oE '\b(parcelry|process)_[A-Za-z0-9_:]*\{[^}]*\}' "$work/queries" | sort -u |
  while IFS= read -r selector; do
    { grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*(=~|!~|!=|=)' <<<"${selector#*\{}" || true; } |
      sed -E "s/^([A-Za-z0-9_]*).*/${selector%%\{*} \\1/"
  done | { grep -vE ' (job|instance)$' || true; } | sort -u >"$work/matched-labels"
while read -r name label; do
  grep -qE "^$name\{([^}]*,)?$label=" "$work/scrape.txt" && continue
  echo "no sample of $name has the label $label" >&2
  missing=1
done <"$work/matched-labels"
[[ $missing -eq 0 ]] || fail "the examples name metrics or labels that the service does not expose"
echo "$(wc -l <"$work/referenced") metric names checked against $(wc -l <"$work/families") families"
echo "PASS"
