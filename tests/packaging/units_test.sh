#!/usr/bin/env bash
# systemd-analyze verify of the backup units, as the instance "web"; any
# complaint fails. units_test.sh SYSTEMD_DIR [PROGRAM]
# PROGRAM is what ExecStart runs (the built ruk_domsave); the installed unit
# names it bare, for systemd's own search path, which this check cannot see.
set -uo pipefail
src=$1 program=${2:-/bin/true}
command -v systemd-analyze >/dev/null || { echo "skip: systemd-analyze is not installed"; exit 77; }
[[ -x $program ]] && program=$(realpath "$program") || program=/bin/true
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for kind in service timer; do
    sed "s|^ExecStart=ruk_domsave |ExecStart=$program |" "$src/ruk-domsave@.$kind" \
        >"$scratch/ruk-domsave@web.$kind"
done
grep -q "^ExecStart=$program --name %i" "$scratch/ruk-domsave@web.service" ||
    { echo "FAIL: ExecStart does not run ruk_domsave --name %i"; exit 1; }
cd "$scratch" || exit 1
out=$(systemd-analyze verify --man=no ./ruk-domsave@web.service ./ruk-domsave@web.timer 2>&1)
rc=$?
if [[ $rc -ne 0 || -n $out ]]; then
    echo "FAIL: systemd-analyze verify (status $rc):"
    echo "$out"
    echo "0 passed, 1 failed"
    exit 1
fi
echo "1 passed, 0 failed"
