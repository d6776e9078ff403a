#!/usr/bin/env bash
# The backup units: systemd-analyze verify (as the instance "web", with the failure
# report unit it names), the exposure rating of systemd-analyze security, and the
# failure report's command run as systemd would run it. Any complaint fails.
# units_test.sh SYSTEMD_DIR [PROGRAM]
# PROGRAM is what ExecStart runs (the built ruk_domsave); the installed unit
# names it bare, for systemd's own search path, which this check cannot see.
set -uo pipefail
src=$1 program=${2:-/bin/true}
command -v systemd-analyze >/dev/null || { echo "skip: systemd-analyze is not installed"; exit 77; }
[[ -x $program ]] && program=$(realpath "$program") || program=/bin/true
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
max_exposure=5.0   # systemd-analyze security rates 0 (locked down) to 10 (exposed)
failed_instance=ruk-domsave@web.service

for kind in service timer; do
    sed "s|^ExecStart=ruk_domsave |ExecStart=$program |" "$src/ruk-domsave@.$kind" \
        >"$scratch/ruk-domsave@web.$kind"
done
report=$scratch/ruk-domsave-failed@$failed_instance.service
cp "$src/ruk-domsave-failed@.service" "$report"
service=$scratch/ruk-domsave@web.service

grep -q "^ExecStart=$program --name %i" "$service" && ok ||
    bad "ExecStart does not run ruk_domsave --name %i"
grep -qx "OnFailure=ruk-domsave-failed@%n.service" "$service" && ok ||
    bad "OnFailure does not name ruk-domsave-failed@%n.service"

cd "$scratch" || exit 1
out=$(systemd-analyze verify --man=no ./ruk-domsave@web.service ./ruk-domsave@web.timer \
    "./$(basename "$report")" 2>&1)
rc=$?
[[ $rc -eq 0 && -z $out ]] && ok || bad "systemd-analyze verify (status $rc): $out"

# The rating of the hardening; a systemd without --offline cannot rate a unit file.
rating=$(systemd-analyze security --offline=yes ./ruk-domsave@web.service 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [[ -n $rating ]]; then
    awk -v r="$rating" -v m="$max_exposure" 'BEGIN { exit !(r < m) }' && ok ||
        bad "systemd-analyze security rates the service $rating, not below $max_exposure"
else
    echo "note: systemd-analyze security --offline is not available; rating not checked"
fi
grep -q "^SystemCallFilter=" "$service" && { grep -qx "SystemCallErrorNumber=EPERM" "$service" && ok ||
    bad "a system call filter without SystemCallErrorNumber=EPERM kills what it stops"; }
for cap in CAP_SYS_ADMIN CAP_IPC_LOCK CAP_MKNOD; do
    grep "^CapabilityBoundingSet=" "$service" | grep -qw "$cap" && ok || bad "$cap is not kept"
done

# The failure report as systemd runs it: its ExecStart with %i expanded and "$$" made
# "$", and the operator's command taken from the scratch directory in place of /etc/ruk.
command=$(sed -n 's/^ExecStart=//p' "$report" |
    sed -e "s|%i|$failed_instance|g" -e 's/\$\$/$/g' -e "s|/etc/ruk/on-failure|$scratch/on-failure|g")
run_report() { (eval "$command") >"$scratch/out" 2>"$scratch/err"; }
expected="<3>$failed_instance failed; journalctl -u $failed_instance shows its log"
run_report && ok || bad "the report fails without an operator command"
[[ $(cat "$scratch/err") == "$expected" ]] && ok || bad "the report logged '$(cat "$scratch/err")'"
printf '#!/bin/sh\nprintf "%%s|" "$@" >"%s/called"\n' "$scratch" >"$scratch/on-failure"
chmod 755 "$scratch/on-failure"
run_report && ok || bad "the report fails with an operator command"
[[ $(cat "$scratch/called" 2>/dev/null) == "$failed_instance|" ]] && ok ||
    bad "the operator command got '$(cat "$scratch/called" 2>/dev/null)', not the unit name alone"
[[ $(head -n1 "$scratch/err") == "$expected" ]] && ok || bad "no error line before the operator command"

echo "$pass passed, $fail failed"
((fail == 0))
