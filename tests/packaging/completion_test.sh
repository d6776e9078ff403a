#!/usr/bin/env bash
# Completion of ruk_domsave, ruk_domload and ruk_progress against a scratch
# domain configuration directory: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export RUK_XEN_CFG_DIR=$scratch/xen
mkdir -p "$RUK_XEN_CFG_DIR" "$scratch/search" "$scratch/dirs/sub" "$scratch/files"
cat >"$RUK_XEN_CFG_DIR/web.cfg" <<'CFG'
# the name entry need not come first
disk = [ 'phy:/dev/vg0/web,xvda,w', 'format=raw, vdev=xvdb, access=rw, target=/srv/web-data.img',
         'phy:/dev/sr0,hdc:cdrom,r', 'vdev=xvdd, devtype=cdrom, target=/srv/a.iso', ',xvde,r' ]
name = "web"
CFG
# Named unlike its file, with a list over several lines and single quotes.
cat >"$RUK_XEN_CFG_DIR/db-host.cfg" <<'CFG'
name='database'
disk = [
    "tap:aio:/srv/db.img,xvda,w",
    "vdev=xvdc, target=/dev/vg0/dblog",
]
CFG
printf 'memory = 512\n' >"$RUK_XEN_CFG_DIR/noname.cfg"
# Names are data: nothing in them may be expanded.
printf 'name = "$(touch %s/pwned)*"\n' "$scratch" >"$RUK_XEN_CFG_DIR/evil.cfg"
printf 'name = "notacfg"\n' >"$RUK_XEN_CFG_DIR/xl.conf"
touch "$scratch/search/web-domconfig-202612180100.infb" "$scratch/search/web-xvda-202612180100.infb" \
      "$scratch/search/db-domconfig-202612170100-2.indb" "$scratch/search/db-domconfig-202612170100-2.csdb" \
      "$scratch/files/profile.cfg"

# shellcheck source=/dev/null
source "$script" || { echo "cannot source $script"; exit 1; }

pass=0 fail=0
# check EXPECTED WORD... : completes the last WORD (the one under the cursor)
# of the command line WORD... and compares the sorted candidates.
check() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local fn
    fn=$(complete -p "$1" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    [[ -n $fn ]] && "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
    judge "$expected" "$*"
}

# judge EXPECTED WHAT: compares the sorted candidates in COMPREPLY and counts.
judge() {
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got == "$1" ]]; then
        pass=$((pass + 1))
    else
        fail=$((fail + 1))
        printf 'FAIL: %s\n  expected: [%s]\n  got:      [%s]\n' "$2" "$1" "$got"
    fi
}

x=$RUK_XEN_CFG_DIR
# own options
check "--name" ruk_domsave --na
check "--disk --domain-config" ruk_domsave --name web --d
check "--file-freeze" ruk_domsave --name web --fi
check "--check --config-path" ruk_domsave --name web --c
# --name: name entries, else file names; other suffixes are no configuration
check '$(touch '"$scratch"'/pwned)* database noname web' ruk_domsave --name ""
check "web" ruk_domsave --name w
check "web" ruk_domsave --name = w
check "database" ruk_domsave --disk xvda --name d
# --disk: the vdevs of the chosen domain, CD-ROMs and empty drives left out
check "xvda xvdb" ruk_domsave --name web --disk ""
check "xvda xvdc" ruk_domsave --name database --disk ""
check "xvdb" ruk_domsave --name web --disk xvda --disk ""
check "xvda xvdc" ruk_domsave --name web --domain-config "$x/db-host.cfg" --disk ""
# bash splits --opt=value into three words
check "xvda xvdb" ruk_domsave --name = web --disk = ""
check "" ruk_domsave --name nosuch --disk ""
check "" ruk_domsave --disk ""
# files, and the agent's flags after "--"
check "$scratch/files/profile.cfg" ruk_domsave --config-path "$scratch/files/pro"
check "--out --out-encryption --out-key-file" ruk_domsave --name web -- --ou
check "--verify" ruk_domsave --name web -- --out /b --ver
check "incremental" ruk_domsave --name web -- --type inc
check "aes-256-gcm" ruk_domsave --name web -- --out-encryption aes
check "" ruk_domsave --hook-timeout ""

# ruk_domload: prefixes of the search directory, else domain names; directories
check "db web" ruk_domload --search-dir "$scratch/search" --job ""
check '$(touch '"$scratch"'/pwned)* database noname web' ruk_domload --job ""
check "$scratch/dirs/sub" ruk_domload --file-disk-dir "$scratch/dirs/s"
check "" ruk_domload --domain-cfg-dir "$scratch/files/pro"
check "--dry-run" ruk_domload --job web --dry
check "--verify" ruk_domload --job web -- --ve
check "--keep-network-identity" ruk_domload --k
check "--all-devices-to-files --all-devices-to-vg" ruk_domload --job web --all
check "--device-to-file --device-to-vg" ruk_domload --dev
check "" ruk_domload --device-to-vg ""
check "--json" ruk_domload --job web --search-dir "$scratch/search" --list --js

# --at offers the run times --list shows, and --disk the vdevs backed up, from real
# headers read by the ruk_domload of the build (BIN_DIR, the second argument).
if [[ -n ${2:-} && -x $2/ruk_domload ]]; then
    runs=$scratch/runs
    mkdir -p "$runs"
    # meta FILE JOB TIME: a header of 4096 bytes (magic, version 1, length 4096).
    meta() {
        python3 -c '
import struct, sys
h = bytearray(4096)
struct.pack_into("<4sHHI", h, 0, b"BKUP", 1, 0, 4096)
struct.pack_into("<q", h, 0x44, int(sys.argv[3]))
h[0x1E4:0x1E4 + len(sys.argv[2])] = sys.argv[2].encode()
open(sys.argv[1], "wb").write(h)' "$runs/$1" "$2" "$3"
    }
    meta a.infb web-domconfig 1799100000
    meta b.infb web-xvda 1799099990
    meta c.infb web-domconfig 1799186400
    meta d.infb web-xvdb 1799186390
    PATH=$2:$PATH
    # The words as bash splits them at the colons of a time, and the same line whole.
    at() {  # at EXPECTED VALUE-WORDS...
        local expected=$1
        shift
        COMP_WORDS=(ruk_domload --job web --search-dir "$runs" --at "$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="ruk_domload --job web --search-dir $runs --at $(printf '%s' "$@")"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        _ruk_domload ruk_domload "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
        judge "$expected" "--at $*"
    }
    at "2027-01-04T22:00:00Z 2027-01-05T22:00:00Z" ""
    at "2027-01-05T22:00:00Z" 2027-01-05
    at "00Z" 2027-01-05T22 : 00 : ""
    check "xvda xvdb" ruk_domload --job web --search-dir "$runs" --disk ""
else
    echo "skip: --at and --disk completion (no ruk_domload given)"
fi

# ruk_progress
check "--json" ruk_progress --j
check "" ruk_progress --interval ""

# No configuration directory at all: nothing, and no error.
RUK_XEN_CFG_DIR=$scratch/none check "" ruk_domsave --name ""

[[ -e $scratch/pwned ]] && { echo "FAIL: a domain name was expanded as a command"; fail=$((fail + 1)); }
echo "$pass passed, $fail failed"
((fail == 0))
