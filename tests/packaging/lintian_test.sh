#!/usr/bin/env bash
# What a distribution asks of the packages: lintian finds no error and no warning,
# and the binaries carry Debian's hardening (hardening-check, readelf).
# lintian_test.sh BUILD_DIR [HARDENING]
# HARDENING: "full"; "nofortify" for builds without _FORTIFY_SOURCE (Debug, the
# sanitizer builds); "none" for a build configured with -DRUK_HARDENING=OFF.
set -uo pipefail
build=$1 hardening=${2:-full}
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null ||
    { echo "skip: cpack or dpkg-deb is not installed"; exit 77; }
have_lintian=$(command -v lintian)
have_hardening=$(command -v hardening-check)
[[ -n $have_lintian || -n $have_hardening ]] ||
    { echo "skip: neither lintian nor hardening-check (devscripts) is installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
finish() { echo "$pass passed, $fail failed"; ((fail == 0)); exit; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    bad "cpack -G DEB"
    finish
fi
debs=("$scratch"/out/*.deb)

if [[ -n $have_lintian ]]; then
    # Only errors and warnings count; lintian's informational tags do not.
    out=$(lintian --fail-on error,warning "${debs[@]}" 2>&1)
    rc=$?
    complaints=$(grep -E '^[EW]: ' <<<"$out")
    [[ $rc -eq 0 && -z $complaints ]] && ok || bad "lintian (status $rc): $out"
else
    echo "note: lintian is not installed; packages not checked"
fi

root=$scratch/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
programs=("$root"/usr/sbin/*)
((${#programs[@]} > 0)) && [[ -f ${programs[0]} ]] || { bad "no programs in the packages"; finish; }
[[ $hardening == none ]] && finish
for exe in "${programs[@]}"; do
    name=$(basename "$exe")
    if [[ -n $have_hardening ]]; then
        # Debian's own start files carry no CET marks, so no binary linked here
        # can show control-flow protection.
        options=(--nocfprotection)
        [[ $hardening == nofortify ]] && options+=(--nofortify)
        out=$(hardening-check "${options[@]}" "$exe" 2>&1) && ok || bad "hardening-check $name: $out"
    fi
    # The same marks, read directly: PIE, full RELRO with immediate binding.
    [[ $(readelf -h "$exe" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p') == DYN ]] && ok || bad "$name is not PIE"
    readelf -l "$exe" | grep -q GNU_RELRO && ok || bad "$name has no RELRO segment"
    readelf -d "$exe" | grep -Eq 'BIND_NOW|FLAGS.*NOW' && ok || bad "$name binds lazily"
done
finish
