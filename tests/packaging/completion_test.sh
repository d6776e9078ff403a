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
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got == "$expected" ]]; then
        pass=$((pass + 1))
    else
        fail=$((fail + 1))
        printf 'FAIL: %s\n  expected: [%s]\n  got:      [%s]\n' "$*" "$expected" "$got"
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
# ruk_progress
check "--json" ruk_progress --j
check "" ruk_progress --interval ""

# No configuration directory at all: nothing, and no error.
RUK_XEN_CFG_DIR=$scratch/none check "" ruk_domsave --name ""

[[ -e $scratch/pwned ]] && { echo "FAIL: a domain name was expanded as a command"; fail=$((fail + 1)); }
echo "$pass passed, $fail failed"
((fail == 0))
