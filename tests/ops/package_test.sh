#!/usr/bin/env bash
# The Debian package end to end on this machine: cpack builds it from the build
# directory, lintian must report no error, dpkg installs it, the service is started by
# hand as the parcelry user (systemd may not run here) from the installed files,
# uploads and downloads go through it, a reinstall keeps the configuration, and a purge
# leaves the machine as it was. Needs root and dpkg; skipped otherwise, and skipped
# when Parcelry is already installed here (the test never touches a real installation).
#
# Usage: tests/ops/package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: package_test.sh BUILD_DIR SOURCE_DIR}" && pwd)
# shellcheck source=tests/ops/lib.sh
source "$source_dir/tests/ops/lib.sh"

[[ $(id -u) -eq 0 ]] || skip "needs root (dpkg -i)"
for tool in dpkg dpkg-deb cpack lintian readelf nm setpriv strace systemd-analyze curl zip sha256sum; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
if dpkg-query -W -f='${Status}' parcelry 2>/dev/null | grep -q installed; then
  skip "the package parcelry is installed on this machine"
fi
for path in /etc/parcelry /var/lib/parcelry /usr/bin/parcelry; do
  [[ ! -e $path ]] || skip "$path exists on this machine"
done

work=$(mktemp -d /tmp/parcelry-package-test.XXXXXX)
user_existed=no
getent passwd parcelry >/dev/null && user_existed=yes
SERVICE_PID=
installed=no

# What the package may touch, by name; compared after the purge.
snapshot() {
  find /etc /usr/bin /usr/share/doc /usr/share/parcelry /usr/lib/systemd/system \
    /var/lib/parcelry /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked 2>/dev/null | sort || true
}

cleanup() {
  if [[ -n $SERVICE_PID ]]; then
    # SERVICE_PID is strace; the service, its child, would outlive it.
    pkill -KILL -P "$SERVICE_PID" 2>/dev/null || true
    kill -KILL "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if [[ $installed == yes ]]; then dpkg --purge parcelry >/dev/null 2>&1 || true; fi
  if [[ $user_existed == no ]] && getent passwd parcelry >/dev/null; then
    deluser --quiet --system parcelry >/dev/null 2>&1 || userdel parcelry || true
  fi
  if [[ $user_existed == no ]] && getent group parcelry >/dev/null; then groupdel parcelry || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
snapshot >"$work/before"

echo "== build the package"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/cpack/parcelry_*.deb)
echo "$deb"

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | tee "$work/contents"
for want in ./usr/bin/parcelry ./usr/lib/systemd/system/parcelry.service \
  ./usr/share/parcelry/config.example.yaml ./usr/share/doc/parcelry/copyright \
  ./usr/share/doc/parcelry/changelog.Debian.gz ./usr/share/doc/parcelry/operations.md \
  ./usr/share/man/man1/parcelry.1.gz; do
  grep -q " $want\$" "$work/contents" || fail "the package lacks $want"
done
if awk '{print $3}' "$work/contents" | grep -q '^\./etc/'; then
  fail "the package ships files under /etc; the configuration is made by postinst"
fi
if awk '$2 != "root/root"' "$work/contents" | grep -q .; then fail "a file of the package is not owned by root"; fi

echo "== dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libc6' <<<"$depends" || fail "no library dependencies from dpkg-shlibdeps"
# The container image installs the run-time libraries from install-deps.sh --runtime;
# every library the package depends on must be in that list.
runtime=$(bash "$source_dir/scripts/install-deps.sh" --runtime --list)
for dep in $(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//' | tr -d ' '); do
  case $dep in adduser | init-system-helpers) continue ;; esac
  grep -qx "$dep" <<<"$runtime" || fail "$dep is missing from scripts/install-deps.sh --runtime"
done

echo "== lintian"
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
[[ $lintian_status -eq 0 ]] || fail "lintian reports errors (status $lintian_status)"

echo "== hardening of the binary"
# What lintian's hardening tags look for, checked here because lintian shows them only
# as information: PIE, full RELRO (BIND_NOW), the stack protector, fortified calls.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/parcelry >"$work/parcelry"
# Whole outputs first: grep -q ending a pipe early would fail it under pipefail.
elf=$(readelf -hlWd "$work/parcelry")
symbols=$(nm -D "$work/parcelry")
grep -q 'Type: *DYN' <<<"$elf" || fail "/usr/bin/parcelry is not position independent"
grep -q 'GNU_RELRO' <<<"$elf" || fail "/usr/bin/parcelry has no RELRO segment"
grep -q 'BIND_NOW' <<<"$elf" || fail "/usr/bin/parcelry is not linked with -z now"
grep -q ' __stack_chk_fail@' <<<"$symbols" || fail "/usr/bin/parcelry has no stack protector"
grep -q '_chk@' <<<"$symbols" || fail "/usr/bin/parcelry calls no fortified functions"

echo "== install"
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
installed=yes
cat "$work/install.log"
grep -q 'journalctl -u parcelry' "$work/install.log" || fail "postinst does not say where the admin credentials go"
getent passwd parcelry >/dev/null || fail "no parcelry user"
uid=$(id -u parcelry)
((uid < 1000)) || fail "parcelry is not a system user (uid $uid)"
check_stat() {  # PATH WANT ("mode owner:group")
  local got
  got=$(stat -c '%a %U:%G' "$1")
  [[ $got == "$2" ]] || fail "$1: got $got, want $2"
}
check_stat /etc/parcelry "750 parcelry:parcelry"
check_stat /etc/parcelry/config.yaml "600 parcelry:parcelry"
check_stat /var/lib/parcelry/uploads "750 parcelry:parcelry"
api_key=$(sed -n 's/^  api_key: *//p' /etc/parcelry/config.yaml | tr -d "\"'")
[[ $api_key =~ ^[0-9a-f]{32}$ ]] || fail "the generated API key is not 32 hexadecimal digits: $api_key"
grep -qx '  upload_dir: /var/lib/parcelry/uploads' /etc/parcelry/config.yaml || fail "upload_dir is not /var/lib/parcelry/uploads"
systemd-analyze verify /usr/lib/systemd/system/parcelry.service || fail "systemd-analyze verify rejects the unit"

echo "== run /usr/bin/parcelry as the parcelry user"
cd /var/lib/parcelry
# Under strace, to check the system calls against the unit's SystemCallFilter below.
chmod 0711 "$work"  # the parcelry user reaches trace/ only
install -d -o parcelry -g parcelry "$work/trace"
start_service "$work/service" setpriv --reuid=parcelry --regid=parcelry --init-groups -- \
  strace -f -qq -c -o "$work/trace/strace.txt" /usr/bin/parcelry -config /etc/parcelry/config.yaml
# A start that lost its port to another process did the bootstrap, if it was the first.
first_out=$work/service.out
[[ -e $work/service.lost.out ]] && first_out=$work/service.lost.out
head -n 1 "$first_out" | grep -qx 'Admin credentials generated' || fail "no credential bootstrap on the first start"
check_stat /etc/parcelry/config.yaml "600 parcelry:parcelry"
grep -Eq '^    admin_username: "?admin-[0-9a-f]{8}"?$' /etc/parcelry/config.yaml ||
  fail "the generated admin user name is not in the configuration file"

url="http://127.0.0.1:$SERVICE_PORT"
make_zip "$work/cache.zip" 2048
want=$(sha256sum "$work/cache.zip" | cut -d' ' -f1)
answer=$(curl -fsS -H "X-API-Key: $api_key" -F "file=@$work/cache.zip" "$url/upload?cache_key=package-test") ||
  fail "upload failed"
echo "$answer"
grep -q "\"sha256\":\"$want\"" <<<"$answer" || fail "the upload answer does not carry the archive's sha256"
[[ $(stat -c %U:%G /var/lib/parcelry/uploads/package-test.zip) == parcelry:parcelry ]] || fail "the stored archive does not belong to parcelry"
curl -fsS -H "X-API-Key: $api_key" -o "$work/back.zip" "$url/download/package-test" || fail "download failed"
cmp -s "$work/cache.zip" "$work/back.zip" || fail "the downloaded archive differs from the uploaded one"
# strace runs the service as its child: the stop signal goes to the service itself,
# and strace ends with the service's exit status.
kill -TERM "$(pgrep -P "$SERVICE_PID")"
status=0
wait "$SERVICE_PID" || status=$?
SERVICE_PID=
[[ $status -eq 0 ]] || { cat "$work/service.err" >&2; fail "the service ended with status $status after SIGTERM"; }
grep -q '"server stopped gracefully"' "$work/service.err" || fail "no \"server stopped gracefully\" record"
cd /

echo "== system calls against the unit's SystemCallFilter"
# Expands a filter set such as @system-service into its system calls, recursively.
expand_filter() {
  local entry
  systemd-analyze syscall-filter --no-pager "$1" | sed -n '2,$p' | sed 's/^ *//; /^#/d; /^$/d' |
    while read -r entry; do
      if [[ $entry == @* ]]; then expand_filter "$entry"; else echo "$entry"; fi
    done
}
# shellcheck disable=SC2013  # the sets are words of one line
allowed=$(for set in $(sed -n 's/^SystemCallFilter=//p' /usr/lib/systemd/system/parcelry.service); do
  expand_filter "$set"; done | sort -u)
[[ -n $allowed ]] || fail "no SystemCallFilter in the unit"
used=$(awk '/^-+ / {table = !table; next} table && NF {print $NF}' "$work/trace/strace.txt" | sort -u)
[[ -n $used ]] || fail "strace recorded no system calls"
outside=$(comm -23 <(echo "$used") <(echo "$allowed"))
[[ -z $outside ]] || fail "system calls outside the unit's SystemCallFilter: $outside"
echo "$(wc -l <<<"$used") system calls, all allowed"

echo "== reinstall keeps the configuration"
before=$(sha256sum /etc/parcelry/config.yaml)
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "reinstall failed"; }
[[ $(sha256sum /etc/parcelry/config.yaml) == "$before" ]] || fail "the reinstall changed /etc/parcelry/config.yaml"
check_stat /etc/parcelry/config.yaml "600 parcelry:parcelry"
[[ -f /var/lib/parcelry/uploads/package-test.zip ]] || fail "the reinstall lost a stored archive"

echo "== purge"
dpkg --purge parcelry >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
installed=no
for path in /etc/parcelry /var/lib/parcelry /usr/bin/parcelry /usr/lib/systemd/system/parcelry.service; do
  [[ ! -e $path ]] || fail "$path is left after the purge"
done
# The package keeps the system user on purge (files elsewhere may belong to it); the
# test removes the one it made before comparing.
if [[ $user_existed == no ]]; then
  deluser --quiet --system parcelry >/dev/null 2>&1 || userdel parcelry
  getent group parcelry >/dev/null && groupdel parcelry
fi
snapshot >"$work/after"
diff -u "$work/before" "$work/after" || fail "the purge did not leave the machine as it was"
echo "PASS"
