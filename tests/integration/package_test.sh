#!/usr/bin/env bash
# Builds the Debian package from the build folder, installs it with apt-get as on a fresh machine
# (its dependencies come from the declared Depends), checks what it installed and the systemd
# unit, and removes it again. Safe to run repeatedly; needs root.
set -euo pipefail
build=$1
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 1; }

work=$(mktemp -d)
cleanup() {
  apt-get remove -y -qq -o DPkg::Lock::Timeout=120 qz-es-query >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cleanup  # a run that was cut short may have left the package installed
work=$(mktemp -d)

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/qz-es-query_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpcap libcurl libssl libre2 libfmt libgoogle-perftools systemd; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; exit 1; }
done

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
installed() { dpkg -L qz-es-query | grep -E "$1" | head -1; }
bin=$(installed '/bin/qz-es-query$')
unit=$(installed '/systemd/system/qz-es-query.service$')
example=$(installed '/examples/qz-es-query.conf$')
[[ -x $bin && -f $unit && -f $example ]] || { echo "missing: bin=$bin unit=$unit example=$example"; exit 1; }
[[ $("$bin" -version) == "qz-es-query version 1.9.124" ]]
grep -q "^ExecStart=$bin " "$unit" || { echo "the unit does not start $bin"; exit 1; }

# The unit as systemd reads it (warnings are errors here).
out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; exit 1; }
[[ -z $out ]] || { echo "$out"; exit 1; }

# The example parses, and unchanged it says what is missing.
"$bin" -config-file="$example" -help-json >/dev/null
set +e
"$bin" -config-file="$example" >"$work/run.log" 2>&1
status=$?
set -e
[[ $status == 1 ]] && grep -q "host-id flag required." "$work/run.log" || { echo "status $status"; cat "$work/run.log"; exit 1; }
echo "package ok: $(basename "$deb")"
