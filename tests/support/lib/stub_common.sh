# Shared code of the recording stand-ins for the data movers (tests only): one record
# directory per call, exit status and blocking chosen by the test. See README.md.
set -u

# stub_begin TOOL KEY ARGS...: count the call, make its record directory $REC
stub_begin() {
  STUB_TOOL=$1 STUB_KEY=$2
  shift 2
  D=${RUK_STUB_DIR:-}
  [[ -n $D && -d $D ]] || { echo "$STUB_TOOL stand-in: RUK_STUB_DIR is not a directory" >&2; exit 126; }
  # Descriptors inherited beyond 0-2 (bash keeps the script itself on 255), listed first
  # and by a child writing straight to a file, so that no descriptor of this script's
  # own (lock, pipe, directory handle) is among them.
  local fds_tmp=$D/.fds.$$
  find "/proc/$$/fd" -mindepth 1 -maxdepth 1 -printf '%f %l\n' >"$fds_tmp" 2>/dev/null
  exec 9>>"$D/lock"
  flock 9
  local n=0
  [[ -f $D/count.$STUB_TOOL ]] && read -r n <"$D/count.$STUB_TOOL"
  STUB_N=$((n + 1))
  printf '%s\n' "$STUB_N" >"$D/count.$STUB_TOOL"
  printf '%s %s %s %s\n' "$STUB_TOOL" "$STUB_N" "$STUB_KEY" "$$" >>"$D/calls.log"
  flock -u 9
  REC=$D/$STUB_TOOL.$STUB_N
  mkdir -p "$REC"
  printf '%s\n' "$@" >"$REC/argv"
  printf '%s\n' "$STUB_KEY" >"$REC/key"
  printf '%s\n' "$PWD" >"$REC/cwd"
  local fd target
  : >"$REC/fds"
  while read -r fd target; do
    case $fd in 0 | 1 | 2 | 255) ;; *) printf '%s %s\n' "$fd" "$target" >>"$REC/fds" ;; esac
  done <"$fds_tmp"
  rm -f -- "$fds_tmp"
  local stat pgid
  read -r stat <"/proc/$$/stat"
  stat=${stat##*) }  # fields after the command name: state ppid pgrp ...
  read -r _ _ pgid _ <<<"$stat"
  printf '%s %s\n' "$$" "$pgid" >"$REC/pid"
  local name
  : >"$REC/env"
  for name in $(compgen -e); do
    case $name in
      RUK_STUB_* | RUK_FAKE_LVM | RUK_TEST_*) ;;
      RUK_*) printf '%s=%s\n' "$name" "${!name}" >>"$REC/env" ;;
    esac
  done
}

# stub_api_key ARGS...: copy the file named by "--api-key file:PATH" to $REC/api_key
stub_api_key() {
  while (($#)); do
    if [[ $1 == --api-key && $# -ge 2 && $2 == file:* ]]; then
      printf '%s\n' "${2#file:}" >"$REC/api_key_path"
      stat -c '%a %F' -- "${2#file:}" >"$REC/api_key_stat" 2>/dev/null
      if ! cp -- "${2#file:}" "$REC/api_key" 2>/dev/null; then
        printf 'cannot read %s\n' "${2#file:}" >"$REC/api_key_error"
      fi
    fi
    shift
  done
}

# stub_block: with RUK_STUB_BLOCK set (and RUK_STUB_BLOCK_JOB / RUK_STUB_BLOCK_CALL, when
# set, matching this call), announce "<tool> <key> <pid>" on that FIFO and wait until a
# line arrives on $RUK_STUB_DIR/release.<tool>.<n> or a signal ends the process.
stub_block() {
  local fifo=${RUK_STUB_BLOCK:-}
  [[ -n $fifo ]] || return 0
  [[ -z ${RUK_STUB_BLOCK_JOB:-} || $RUK_STUB_BLOCK_JOB == "$STUB_KEY" ]] || return 0
  [[ -z ${RUK_STUB_BLOCK_CALL:-} || $RUK_STUB_BLOCK_CALL == "$STUB_N" ]] || return 0
  local rel=$D/release.$STUB_TOOL.$STUB_N
  rm -f -- "$rel"
  mkfifo -- "$rel"
  printf '%s\n' "$$" >"$rel.pid"
  exec 8<>"$rel"
  printf '%s %s %s\n' "$STUB_TOOL" "$STUB_KEY" "$$" >"$fifo"
  read -r -u 8 _ || true
  exec 8<&-
  rm -f -- "$rel" "$rel.pid"
}

# stub_end: exit with the chosen status: $D/exit.<tool>.<n>, else $D/exit.<key>, else
# RUK_STUB_EXIT, else 0. A value "signal:NAME" ends the stub by that signal instead.
stub_end() {
  local code=${RUK_STUB_EXIT:-0}
  if [[ -f $D/exit.$STUB_TOOL.$STUB_N ]]; then
    read -r code <"$D/exit.$STUB_TOOL.$STUB_N"
  elif [[ -f $D/exit.$STUB_KEY ]]; then
    read -r code <"$D/exit.$STUB_KEY"
  fi
  printf '%s\n' "$code" >"$REC/exit"
  if [[ $code == signal:* ]]; then
    trap - "${code#signal:}"
    kill -s "${code#signal:}" "$$"
  fi
  exit "$code"
}
