#!/bin/bash
# The consistency window of a 32-disk LVM backup, run inside the private /dev namespace
# with the stand-in LVM tools behind a timing wrapper. Prints key=value lines.
#
#   lvm_window.sh BIN_DIR WORK_DIR SUPPORT_DIR RUNS
set -euo pipefail
bin=$1 work=$2 support=$3 runs=$4
disks=32
lv_bytes=$((1 << 20))

if [[ -n ${RUK_TEST_NO_NAMESPACE:-} ]]; then
  echo "skip=$RUK_TEST_NO_NAMESPACE"
  exit 0
fi

export RUK_FAKE_LVM=$work/lvm
mkdir -p "$RUK_FAKE_LVM" "$work/tools" "$work/agent" "$work/out"
trap '"$support/fake_lvm_admin" cleanup >/dev/null 2>&1 || true' EXIT

# The programs find the wrapper under each tool's name; it runs the stand-in and times it.
for tool in lvs lvcreate lvremove udevadm; do ln -sf "$bin/bench_timed_tool" "$work/tools/$tool"; done
cp "$bin/bench_agent" "$work/agent/ruk_agent"
: >"$work/profile.cfg"
export RUK_BENCH_REAL_TOOLS=$support/bin
export RUK_BENCH_TIMING_LOG=$work/timing.log
export PATH=$work/agent:$work/tools:$PATH

"$support/fake_lvm_admin" add-vg vgbench
{
  echo 'name = "benchlvm"'
  echo 'memory = 512'
  printf 'disk = [ '
  sep=''
  for ((i = 0; i < disks; i++)); do
    "$support/fake_lvm_admin" add-lv vgbench "lv$i" "$lv_bytes"
    printf "%s'phy:/dev/vgbench/lv%d,%s,w'" "$sep" "$i" "$(sed -n "$((i + 1))p" "$work/vdevs")"
    sep=', '
  done
  echo ' ]'
} >"$work/lvm32.cfg"

backup() {
  "$bin/ruk_domsave" --name benchlvm --domain-config "$work/lvm32.cfg" --config-path "$work/profile.cfg" \
    --pre-snapshot : --post-snapshot : -- --out "$work/out" 2>"$work/domsave.err"
}

for ((r = 1; r <= runs; r++)); do
  : >"$RUK_BENCH_TIMING_LOG"
  if ! backup; then
    echo "error=ruk_domsave failed: $(tail -1 "$work/domsave.err")"
    exit 0
  fi
  window=$(sed -n 's/.*consistency window (guest quiesced until thawed): \([0-9.]*\) s over.*/\1/p' \
    "$work/domsave.err")
  if [[ -z $window ]]; then
    echo "error=ruk_domsave reported no consistency window"
    exit 0
  fi
  # Inside the window run lvcreate (and udevadm for a late node) and the post-hook, whose
  # shell is not timed: it counts as the program's own time, a little against it.
  awk -v window="$window" -v disks="$disks" '
    $1 == "lvcreate" || $1 == "udevadm" { inside += $3 - $2 }
    $1 == "lvcreate" { if (!first || $2 < first) first = $2; if ($3 > last) last = $3; n++ }
    END {
      printf "run=%d window_s=%s children_s=%.6f lvcreate_calls=%d span_s=%.6f per_disk_ms=%.3f\n",
        run, window, inside / 1e9, n, (last - first) / 1e9, (window - inside / 1e9) * 1000 / disks
    }' run="$r" "$RUK_BENCH_TIMING_LOG"
done

# Peak memory of the program itself on this run, with the preloaded reporter.
RUK_BENCH_RSS_LOG=$work/rss.log LD_PRELOAD=$bin/libbench_rss_preload.so backup || true
awk '$1 == "ruk_domsave" { print "maxrss_kb=" $3 }' "$work/rss.log" 2>/dev/null || true
