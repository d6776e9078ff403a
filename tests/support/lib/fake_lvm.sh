# Shared code of the stand-in LVM tools: state layout, locking, call log, fault rules,
# loop devices and /dev links. Sourced by bin/* and fake_lvm_admin; tests only.
#
# State lives under $RUK_FAKE_LVM (see tests/support/README.md). Every tool call takes
# an exclusive flock on $RUK_FAKE_LVM/lock for its bookkeeping and its action, and
# drops it while it blocks on a "block" rule, so other calls go on meanwhile.

export LC_ALL=C             # glob order: VG and LV names sorted bytewise, as lvs does
FL_EXTENT_DEFAULT=4194304   # LVM's default physical extent: 4 MiB
FL_ATTACH_TRIES=64          # losetup races with parallel tests for free loop numbers

fl_die() {  # fl_die CODE MESSAGE: LVM-style error line on stderr, then exit
  printf '  %s\n' "$2" >&2
  exit "$1"
}

fl_open() {  # fl_open TOOL: check the state dir and take the lock
  FL_TOOL=$1
  S=${RUK_FAKE_LVM:-}
  [[ -n $S && -d $S ]] || fl_die 5 "$FL_TOOL: RUK_FAKE_LVM does not name a state directory"
  [[ -d $S/release ]] || mkdir -p "$S/lv" "$S/vg" "$S/count" "$S/release"
  exec 9>>"$S/lock"
  flock 9
}

fl_init() {  # fl_init TOOL ARGS...: fl_open, then count and log the call, read the faults
  fl_open "$1"
  shift
  local n=0
  [[ -f $S/count/$FL_TOOL ]] && read -r n <"$S/count/$FL_TOOL"
  FL_N=$((n + 1))
  printf '%s\n' "$FL_N" >"$S/count/$FL_TOOL"
  local line=$FL_TOOL a
  for a in "$@"; do line+=$'\t'$a; done
  printf '%s\n' "$line" >>"$S/calls.log"
  fl_read_faults
}

fl_in_range() {  # fl_in_range N RANGE: RANGE is "*", "K", "K-M" or "K-"
  local n=$1 range=$2
  case $range in
    '*') return 0 ;;
    *-) ((n >= ${range%-})) ;;
    *-*) ((n >= ${range%-*} && n <= ${range#*-})) ;;
    *) ((n == range)) ;;
  esac
}

# Sets FL_FAIL_CODE/FL_FAIL_MSG, FL_FAIL_AFTER_CODE/MSG, FL_BLOCK, FL_BLOCK_AFTER,
# FL_OUTPUT and FL_NODE (now, late, never) from the rules that match this call.
fl_read_faults() {
  FL_FAIL_CODE='' FL_FAIL_MSG='' FL_FAIL_AFTER_CODE='' FL_FAIL_AFTER_MSG=''
  FL_BLOCK='' FL_BLOCK_AFTER='' FL_OUTPUT='' FL_NODE=now
  [[ -f $S/faults ]] || return 0
  local verb tool calls rest code msg
  while read -r verb tool calls rest; do
    case $verb in
      late-node | no-node)
        # "late-node CALLS": CALLS counts lvcreate calls
        [[ $FL_TOOL == lvcreate ]] && fl_in_range "$FL_N" "$tool" || continue
        [[ $verb == late-node ]] && FL_NODE=late || FL_NODE=never
        continue ;;
      '' | '#'*) continue ;;
    esac
    [[ $tool == "$FL_TOOL" ]] && fl_in_range "$FL_N" "$calls" || continue
    case $verb in
      fail | fail-after)
        code=${rest%% *}
        msg=''
        [[ $rest == *' '* ]] && msg=${rest#* }
        if [[ $verb == fail ]]; then FL_FAIL_CODE=$code FL_FAIL_MSG=$msg
        else FL_FAIL_AFTER_CODE=$code FL_FAIL_AFTER_MSG=$msg; fi ;;
      block) FL_BLOCK=$rest ;;
      block-after) FL_BLOCK_AFTER=$rest ;;
      output) FL_OUTPUT=$rest ;;
    esac
  done <"$S/faults"
}

fl_apply_before() {  # the rules that act before the tool does anything
  if [[ -n $FL_BLOCK ]]; then fl_block "$FL_BLOCK"; fi
  if [[ -n $FL_FAIL_CODE ]]; then
    flock -u 9
    [[ -n $FL_FAIL_MSG ]] && printf '%s\n' "$FL_FAIL_MSG" >&2
    exit "$FL_FAIL_CODE"
  fi
  if [[ -n $FL_OUTPUT ]]; then
    flock -u 9
    cat -- "$FL_OUTPUT"
    exit 0
  fi
}

fl_finish() {  # the rules that act after the tool did its work; ends the call
  flock -u 9
  if [[ -n $FL_BLOCK_AFTER ]]; then fl_block "$FL_BLOCK_AFTER"; fi
  if [[ -n $FL_FAIL_AFTER_CODE ]]; then
    [[ -n $FL_FAIL_AFTER_MSG ]] && printf '%s\n' "$FL_FAIL_AFTER_MSG" >&2
    exit "$FL_FAIL_AFTER_CODE"
  fi
  exit 0
}

# fl_block FIFO: announce "<tool> <n> <pid>" on FIFO, then wait until a line arrives on
# $S/release/<tool>.<n> (FakeLvm::release) or a signal ends the process. The release
# FIFO is opened read-write before the announcement, so a release can never be lost.
# <tool>.<n>.pid names the waiting process for "fake_lvm_admin cleanup".
fl_block() {
  local fifo=$1 rel=$S/release/$FL_TOOL.$FL_N
  flock -u 9
  rm -f -- "$rel"
  mkfifo -- "$rel"
  printf '%s\n' "$$" >"$rel.pid"
  exec 8<>"$rel"
  printf '%s %s %s\n' "$FL_TOOL" "$FL_N" "$$" >"$fifo"
  read -r -u 8 _ || true
  exec 8<&-
  rm -f -- "$rel" "$rel.pid"
  flock 9
}

# fl_kill_waiting DIR: SIGKILL every call still blocked on a release FIFO in DIR (its
# <name>.pid file next to the FIFO), so no stand-in outlives the test holding its pipes.
fl_kill_waiting() {
  local f pid
  for f in "$1"/*.pid; do
    [[ -f $f && -p ${f%.pid} ]] || continue
    read -r pid <"$f" || continue
    kill -KILL "$pid" 2>/dev/null || true
    rm -f -- "$f"
  done
}

# LVM's character sets: names [A-Za-z0-9+_.-] not starting with "-" (and not "." or
# ".."), tags [A-Za-z0-9_+.-/=!:&#]; lvcreate refuses anything else.
fl_valid_name() { [[ $1 =~ ^[A-Za-z0-9+_.][A-Za-z0-9+_.-]*$ && $1 != . && $1 != .. && ${#1} -le 127 ]]; }
fl_valid_tag() { [[ $1 =~ ^[A-Za-z0-9_+./=!:\&#-]+$ && ${#1} -le 1024 ]]; }

fl_dm_name() {  # device-mapper name: "-" doubled in both parts, joined by "-"
  printf '%s-%s' "${1//-/--}" "${2//-/--}"
}

fl_lv_exists() { [[ -d $S/lv/$1/$2 ]]; }

fl_extent_size() {  # fl_extent_size VG -> FL_EXTENT
  FL_EXTENT=$FL_EXTENT_DEFAULT
  [[ -f $S/vg/$1/extent_size ]] && read -r FL_EXTENT <"$S/vg/$1/extent_size"
  return 0
}

fl_attach() {  # fl_attach IMAGE -> FL_LOOP, FL_MAJOR, FL_MINOR
  local i dev num
  for ((i = 0; i < FL_ATTACH_TRIES; i++)); do
    if FL_LOOP=$(losetup --find --show -- "$1" 2>/dev/null); then
      num=${FL_LOOP#/dev/loop}
      IFS=: read -r FL_MAJOR FL_MINOR <"/sys/block/loop$num/dev"
      return 0
    fi
    # The free loop may have no node in a private /dev: make it and try again.
    dev=$(losetup --find 2>/dev/null) || continue
    num=${dev#/dev/loop}
    [[ -e $dev ]] || mknod -m 0660 "$dev" b 7 "$num" 2>/dev/null || true
  done
  fl_die 5 "$FL_TOOL: cannot attach a loop device to $1"
}

fl_link() {  # fl_link VG LV: /dev/VG/LV and /dev/mapper/<dm name> -> the LV's loop
  local dir=$S/lv/$1/$2 loop
  read -r loop <"$dir/loop"
  [[ -d /dev/$1 && -d /dev/mapper ]] || mkdir -p "/dev/$1" /dev/mapper
  ln -sfn "$loop" "/dev/$1/$2"
  ln -sfn "$loop" "/dev/mapper/$(fl_dm_name "$1" "$2")"
  rm -f "$dir/node"
}

fl_unlink() {  # fl_unlink VG LV: its links, only where they lead to this LV's loop device
  local loop='' l
  [[ -f $S/lv/$1/$2/loop ]] && read -r loop <"$S/lv/$1/$2/loop"
  for l in "/dev/$1/$2" "/dev/mapper/$(fl_dm_name "$1" "$2")"; do
    [[ -n $loop && -L $l && $l -ef $loop ]] && rm -f -- "$l"
  done
  rmdir "/dev/$1" 2>/dev/null || true
}

# fl_make_lv VG LV SIZE ATTR SEGTYPE ORIGIN SOURCE ACTIVE NODE
# SOURCE: an image to copy (snapshot) or empty for a new sparse image.
# ACTIVE: 1 attaches a loop device; NODE: now, late (on udevadm settle) or never.
fl_make_lv() {
  local vg=$1 lv=$2 size=$3 attr=$4 seg=$5 origin=$6 src=$7 active=$8 node=$9
  local dir=$S/lv/$vg/$lv
  mkdir -p "$dir"
  printf '%s\n' "$size" >"$dir/size"
  printf '%s\n' "$attr" >"$dir/attr"
  printf '%s\n' "$seg" >"$dir/segtype"
  printf '%s\n' "$origin" >"$dir/origin"
  : >"$dir/tags"
  if [[ -n $src ]]; then
    cp --sparse=always -- "$src" "$dir/image"
  else
    truncate -s "$size" -- "$dir/image"
  fi
  if [[ $active == 1 ]]; then
    fl_attach "$dir/image"
    printf '%s\n' "$FL_LOOP" >"$dir/loop"
    printf '%s\n' "$FL_MAJOR" >"$dir/major"
    printf '%s\n' "$FL_MINOR" >"$dir/minor"
    case $node in
      now) fl_link "$vg" "$lv" ;;
      *) printf '%s\n' "$node" >"$dir/node" ;;
    esac
  fi
}

fl_add_tag() {  # fl_add_tag VG LV TAG: LVM keeps each tag once
  local f=$S/lv/$1/$2/tags t
  while read -r t; do [[ $t == "$3" ]] && return 0; done <"$f"
  printf '%s\n' "$3" >>"$f"
}

fl_set_attr_char0() {  # fl_set_attr_char0 VG LV CHAR: the volume type letter
  local f=$S/lv/$1/$2/attr a
  [[ -f $f ]] || return 0
  read -r a <"$f"
  printf '%s\n' "$3${a:1}" >"$f"
}

fl_remove_lv() {  # fl_remove_lv VG LV: detach, unlink, forget
  local dir=$S/lv/$1/$2 loop
  fl_unlink "$1" "$2"
  if [[ -f $dir/loop ]]; then
    read -r loop <"$dir/loop"
    losetup -d "$loop" 2>/dev/null || true
  fi
  rm -rf -- "$dir"
  rmdir "$S/lv/$1" 2>/dev/null || true
}

fl_split_name() {  # fl_split_name "vg/lv" or "/dev/vg/lv" -> FL_VG, FL_LV (FL_LV empty for "vg")
  local n=${1#/dev/}
  if [[ $n == */* ]]; then FL_VG=${n%%/*} FL_LV=${n#*/}; else FL_VG=$n FL_LV=''; fi
}
