#!/usr/bin/env bash
# The README's two commands share a clone: the demo, then the test command's configure
# step, then the demo again, on a copy of the source tree (never the tree these tests
# run from). The test trees must still build their tests, the demo's tree must not.
#   scripts_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/tree
mkdir "$copy"
# the sources only: no build trees, no fuzzing leftovers
tar -C "$src" --exclude='./build*' --exclude='./.git' --exclude='./fuzz/corpus-work' -cf - . |
  tar -C "$copy" -xf -

fail() { echo "FAIL: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$copy/$1/CMakeCache.txt"; }
check_test_trees() {
  for tree in build build-asan build-release build-debug; do
    [[ $(cache_value "$tree" BUILD_TESTING) == ON ]] || fail "$tree is configured without tests ($1)"
    # a test executable is among what the tree builds
    targets=$(ninja -C "$copy/$tree" -t targets all)
    grep -Eq '^bin/[a-z_]+_tests?:' <<<"$targets" ||
      fail "$tree builds no test executable ($1)"
  done
  [[ $(cache_value build-asan SANITIZE) == ON ]] || fail "build-asan lost its sanitizers ($1)"
  [[ $(cache_value build-release CMAKE_BUILD_TYPE) == Release ]] || fail "build-release is not a Release tree ($1)"
}

run_demo() {
  "$copy/scripts/demo" "$work/sandbox$1" >"$work/demo$1.log" 2>&1 || {
    cat "$work/demo$1.log" >&2
    fail "demo run $1 failed"
  }
  grep -q '^demo: all [0-9]* restored disks equal their origins$' "$work/demo$1.log" ||
    fail "demo run $1 did not end with its closing line"
  [[ $(cache_value build-demo BUILD_TESTING) == OFF ]] || fail "the demo's tree builds tests"
}

run_demo 1
"$copy/scripts/test" --configure-only || fail "configure step of the test command failed"
check_test_trees "after the demo"
run_demo 2
check_test_trees "after a second demo"
"$copy/scripts/test" --configure-only || fail "second configure step failed"
check_test_trees "after a second configure"
echo "the demo and the test command's configure step keep their trees apart, in either order"
