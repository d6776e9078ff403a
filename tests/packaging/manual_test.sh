#!/usr/bin/env bash
# The manuals render without a single warning, and every option that a program's
# --help names is documented in its manual: manual_test.sh MAN_DIR BIN_DIR
set -uo pipefail
man_dir=$1 bin_dir=$2
fail=0 pass=0

report() {  # report OK|FAIL TEXT
    if [[ $1 == OK ]]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $2"; fi
}

render_text() {
    groff -t -man -Tascii -P-c -rLL=200n "$1" 2>/dev/null | col -bx
}

for page in "$man_dir"/*.[1-8]; do
    out=$(groff -t -man -ww -z "$page" 2>&1)
    [[ -z $out ]] && report OK || report FAIL "groff warns about $page: $out"
    # man-db runs its own preprocessor detection and line-length checks.
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $out ]] && report OK || report FAIL "man warns about $page: $out"
done

for program in ruk_domsave ruk_domload ruk_progress ruk_agent ruk_restore; do
    [[ -x $bin_dir/$program ]] || { echo "skip: $program not built"; continue; }
    text=$(render_text "$man_dir/$program.8")
    options=$("$bin_dir/$program" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u)
    [[ -n $options ]] || { report FAIL "$program --help names no option"; continue; }
    for option in $options; do
        grep -q -- "$option\b" <<<"$text" && report OK ||
            report FAIL "$program(8) does not document $option from its --help"
    done
done

echo "$pass passed, $fail failed"
((fail == 0))
