#!/usr/bin/env bash
# Builds the Debian packages of a build tree, unpacks them into a scratch root and
# runs the installed programs from there; also checks a plain cmake --install.
# package_test.sh BUILD_DIR
set -uo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "skip: dpkg-deb is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    "$@" >/dev/null 2>&1 && ok || bad "$what"
}
finish() { echo "$pass passed, $fail failed"; ((fail == 0)); exit; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    bad "cpack -G DEB"
    finish
fi
main=$(ls "$scratch"/out/ruk-dom_*.deb 2>/dev/null)
[[ -f $main ]] || { bad "no ruk-dom package"; finish; }

# Depends as dpkg-shlibdeps writes it: "libssl3 (>= 3.0.0), ...".
depends=$(dpkg-deb -f "$main" Depends)
for lib in libc6 libssl3 libzstd1 liblz4-1 libblkid1; do
    [[ ", $depends," =~ ", $lib"( \([^\)]*\))?"," ]] && ok || bad "Depends of ruk-dom lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$main" Recommends)
[[ ", $recommends," == *", ruk-dom-standins,"* ]] && ok ||
    bad "ruk-dom does not recommend the movers' package: $recommends"

# The profile is a conffile that configures nothing until the operator uncomments it.
control=$scratch/control
dpkg-deb -e "$main" "$control" || bad "dpkg-deb -e $main"
conffile=/etc/ruk/ruk_domsave.cfg
grep -qx "$conffile" "$control/conffiles" 2>/dev/null && ok || bad "$conffile is not a conffile"

root=$scratch/root
for deb in "$scratch"/out/*.deb; do
    dpkg-deb -x "$deb" "$root" || bad "dpkg-deb -x $deb"
done

version=$(sed -n 's/.*kVersionText = "\([^"]*\)".*/\1/p' "$(dirname "$0")/../../common/version.h")
programs=(ruk_progress)
[[ -x $build/bin/ruk_domsave ]] && programs+=(ruk_domsave)
[[ -x $build/bin/ruk_domload ]] && programs+=(ruk_domload)
for program in "${programs[@]}"; do
    exe=$root/usr/sbin/$program
    [[ -x $exe ]] || { bad "$program is not in /usr/sbin of the package"; continue; }
    out=$("$exe" --version 2>&1)
    [[ $out == "$program $version" ]] && ok || bad "$program --version printed '$out'"
    out=$("$exe" --selftest 2>&1)
    [[ $? -eq 0 && $out == "$program $version: selftest ok" ]] && ok || bad "$program --selftest: $out"
    [[ -f $root/usr/share/bash-completion/completions/$program ]] && ok ||
        bad "no bash completion for $program"
    [[ -f $root/usr/share/man/man8/$program.8.gz ]] && ok || bad "no manual for $program"
done

# Manuals read from the package as man would read them.
for page in "$root"/usr/share/man/man*/*.gz; do
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $out ]] && ok || bad "man warns about $page: $out"
done
check "no ruk_domsave.cfg(5)" test -f "$root/usr/share/man/man5/ruk_domsave.cfg.5.gz"
check "no example profile" test -s "$root/usr/share/doc/ruk-dom/examples/ruk_domsave.cfg"
check "no $conffile" test -s "$root$conffile"
grep -Eq '^[[:space:]]*\[' "$root$conffile" && bad "$conffile has a live section" || ok
for package in ruk-dom ruk-dom-standins; do
    check "no copyright file of $package" test -s "$root/usr/share/doc/$package/copyright"
    check "no changelog of $package" gzip -t "$root/usr/share/doc/$package/changelog.gz"
done
check "the installed completion does not register ruk_domsave" \
    bash -c 'source "$1" && complete -p ruk_domsave' _ "$root/usr/share/bash-completion/completions/ruk_progress"

if [[ -x $build/bin/ruk_domsave ]]; then
    for unit in ruk-domsave@.service ruk-domsave@.timer ruk-domsave-failed@.service; do
        check "no $unit" test -f "$root/usr/lib/systemd/system/$unit"
    done
    # The unit runs the bare name; systemd finds it in /usr/sbin.
    exec_name=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/ruk-domsave@.service")
    check "ExecStart $exec_name is not a program of the package" test -x "$root/usr/sbin/$exec_name"
    # The example profile of the package must load: a dry parse through a run that
    # stops at the missing domain configuration, after the profile was accepted.
    out=$("$root/usr/sbin/ruk_domsave" --config-path "$root/usr/share/doc/ruk-dom/examples/ruk_domsave.cfg" \
        --name web --domain-config "$scratch/none.cfg" 2>&1)
    [[ $out == *"domain configuration file not found"* ]] && ok || bad "the example profile does not load: $out"
    out=$("$root/usr/sbin/ruk_domsave" --config-path "$root$conffile" --name web \
        --domain-config "$scratch/none.cfg" 2>&1)
    [[ $out == *"domain configuration file not found"* ]] && ok || bad "$conffile does not load: $out"
fi

if [[ -x $build/bin/ruk_agent ]]; then
    stand=$(ls "$scratch"/out/ruk-dom-standins_*.deb 2>/dev/null)
    [[ -f $stand ]] && ok || bad "no ruk-dom-standins package"
    for program in ruk_agent ruk_restore; do
        [[ -f $stand ]] && dpkg-deb -c "$stand" | grep "/usr/sbin/$program\$" >/dev/null && ok ||
            bad "$program is not in the stand-ins package"
        dpkg-deb -c "$main" | grep "/usr/sbin/$program\$" >/dev/null && bad "$program is in ruk-dom" || ok
        [[ -f $stand ]] && dpkg-deb -c "$stand" | grep "/usr/share/man/man8/$program.8.gz\$" >/dev/null && ok ||
            bad "no manual for $program in the stand-ins package"
    done
fi

# A plain install under another prefix puts the same layout there.
if cmake --install "$build" --prefix "$scratch/local" --component ruk >"$scratch/install.log" 2>&1; then
    for program in "${programs[@]}"; do
        check "cmake --install: no sbin/$program" test -x "$scratch/local/sbin/$program"
    done
    check "cmake --install: no manuals" test -f "$scratch/local/share/man/man5/ruk_domsave.cfg.5.gz"
else
    cat "$scratch/install.log"
    bad "cmake --install"
fi
finish
