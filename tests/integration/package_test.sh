#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it as Debian would: its control data
# and contents (stripped programs, manual pages, copyright, changelog), lintian without errors,
# the unit as systemd reads it and its sandbox score. Then installs it with apt-get as on a fresh
# machine (its dependencies come from the declared Depends), checks that the service is neither
# enabled nor started, that the example configuration says what is missing, and removes and
# purges it again, enable links included. Works whether systemd runs or not; safe to run
# repeatedly; never leaves the package installed. Needs root.
set -euo pipefail
build=$1
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 1; }

apt_opts=(-y -qq -o DPkg::Lock::Timeout=120)
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_opts[@]}" qz-es-query >/dev/null 2>&1 || true; }
work=
cleanup() {
  purge
  [[ -n $work ]] && rm -rf "$work"
}
trap cleanup EXIT
purge  # a run that was cut short may have left the package installed
work=$(mktemp -d)
export TMPDIR=$work  # what the packaging tools leave in their temporary directory goes with it
fail() { echo "package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/qz-es-query_*.deb)
[[ $(basename "$deb") == qz-es-query_1.9.124-1_*.deb ]] || fail "unexpected name $deb"
ls "$work"/qz-es-query-dbgsym_*.ddeb >/dev/null || fail "no debug symbols package"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
for lib in libpcap libcurl libssl libre2 libfmt libgoogle-perftools systemd; do
  grep -q "$lib" <<<"$(field Depends)" || fail "Depends lacks $lib: $(field Depends)"
done
description=$(field Description)
(($(wc -l <<<"$description") >= 5)) || fail "no extended description: $description"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" | head -1 | grep -q '^#!/bin/sh' || fail "no $script"
done

# Contents: what an installed agent needs, programs without symbols.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/qz-es-query /usr/bin/qz-replay /usr/bin/qz-listen \
  /usr/share/man/man8/qz-es-query.8.gz /usr/share/man/man1/qz-replay.1.gz /usr/share/man/man1/qz-listen.1.gz \
  /usr/share/doc/qz-es-query/copyright /usr/share/doc/qz-es-query/changelog.Debian.gz \
  /usr/share/doc/qz-es-query/examples/qz-es-query.conf /usr/lib/systemd/system/qz-es-query.service \
  /usr/lib/sysusers.d/qz-es-query.conf; do
  grep -qx "$path" "$work/contents" || fail "$path missing from the package"
done
dpkg-deb -x "$deb" "$work/root"
for program in qz-es-query qz-replay qz-listen; do
  sections=$(readelf -S -W "$work/root/usr/bin/$program")
  ! grep -qE '\.(symtab|debug_info)' <<<"$sections" || fail "$program is not stripped"
done
zcat "$work/root/usr/share/doc/qz-es-query/changelog.Debian.gz" | head -1 | grep -q '^qz-es-query (1.9.124-1) ' ||
  fail "the changelog's version is not the package's"
for page in man8/qz-es-query.8 man1/qz-replay.1 man1/qz-listen.1; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/$page.gz" 2>&1 >/dev/null)
  [[ -z $out ]] || fail "$page: $out"
done

# lintian: errors fail the package; warnings are listed.
lintian --allow-root --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian errors"; }
grep -E '^[WE]: ' "$work/lintian.log" >&2 || true

# The unit's sandbox, as systemd rates it (lower is safer).
unit=$work/root/usr/lib/systemd/system/qz-es-query.service
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] || fail "systemd-analyze security gave no score"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "unit exposure $exposure above 2.0"

DEBIAN_FRONTEND=noninteractive apt-get install "${apt_opts[@]}" --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
bin=/usr/bin/qz-es-query
unit=/usr/lib/systemd/system/qz-es-query.service
example=/usr/share/doc/qz-es-query/examples/qz-es-query.conf
[[ -x $bin && -f $unit && -f $example ]] || fail "missing after install: $(dpkg -L qz-es-query)"
[[ $("$bin" -version) == "qz-es-query version 1.9.124" ]] || fail "version: $("$bin" -version)"
grep -q "^ExecStart=$bin " "$unit" || fail "the unit does not start $bin"
getent group lumenor >/dev/null || fail "no group lumenor for the aggregator's socket"

# The unit as systemd reads it (warnings are errors here).
out=$(systemd-analyze verify "$unit" 2>&1) || fail "$out"
[[ -z $out ]] || fail "$out"

# Installing enables and starts nothing: the service needs its configuration first.
link=/etc/systemd/system/multi-user.target.wants/qz-es-query.service
[[ ! -e $link && ! -L $link ]] || fail "the service was enabled on install"
if [[ -d /run/systemd/system ]]; then
  [[ $(systemctl is-active qz-es-query 2>/dev/null) != active ]] || fail "the service was started on install"
fi

# The example parses, and unchanged it says what is missing.
"$bin" -config-file="$example" -help-json >/dev/null
set +e
"$bin" -config-file="$example" >"$work/run.log" 2>&1
status=$?
set -e
[[ $status == 1 ]] && grep -q "host-id flag required." "$work/run.log" || { cat "$work/run.log"; fail "example: status $status"; }

# An administrator enables the service; removing keeps that choice (as for any Debian service),
# purging forgets it.
systemctl enable qz-es-query >/dev/null 2>&1 || fail "systemctl enable failed"
[[ -L $link ]] || fail "systemctl enable made no link"
DEBIAN_FRONTEND=noninteractive apt-get remove "${apt_opts[@]}" qz-es-query >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
[[ ! -e $bin && ! -e $unit ]] || fail "files left after remove"
DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_opts[@]}" qz-es-query >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
[[ ! -L $link ]] || fail "enable link left after purge"
[[ ! -e /var/lib/systemd/deb-systemd-helper-enabled/qz-es-query.service.dsh-also ]] || fail "helper state left after purge"
[[ -z $(dpkg-query -W -f='${Status}' qz-es-query 2>/dev/null | grep -v not-installed) ]] || fail "still known to dpkg"
echo "package ok: $(basename "$deb"), exposure $exposure"
