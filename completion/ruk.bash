# bash completion for ruk_domsave, ruk_domload and ruk_progress.
# Installed once under each program's name, so the loader of bash-completion finds it.
#
# Domains are read from the xl configuration files in ${RUK_XEN_CFG_DIR:-/etc/xen}:
# the name = '...' entry of each *.cfg, or the file name when it has none.

_ruk_cfg_dir() {
    printf '%s' "${RUK_XEN_CFG_DIR:-/etc/xen}"
}

# The domain name of one configuration file: its first non-empty name = '...'
# (or "...") entry, else the file name without .cfg.
_ruk_cfg_name() {
    local file=$1 line rest q name=
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line#"${line%%[![:space:]]*}"}
        [[ $line =~ ^name[[:space:]]*= ]] || continue
        rest=${line#*=}
        rest=${rest#"${rest%%[![:space:]]*}"}
        q=${rest:0:1}
        [[ $q == \" || $q == \' ]] || continue
        rest=${rest:1}
        [[ $rest == *"$q"* ]] || continue
        name=${rest%%"$q"*}
        [[ -n $name ]] && break
    done <"$file"
    if [[ -z $name ]]; then
        name=${file##*/}
        name=${name%.cfg}
    fi
    printf '%s\n' "$name"
}

_ruk_domains() {
    local f dir
    dir=$(_ruk_cfg_dir)
    for f in "$dir"/*.cfg; do
        [[ -f $f && -r $f ]] && _ruk_cfg_name "$f"
    done
}

# The configuration file of a domain: <dir>/<name>.cfg, else the file whose
# name entry says so.
_ruk_cfg_of() {
    local name=$1 dir f
    dir=$(_ruk_cfg_dir)
    if [[ -f $dir/$name.cfg ]]; then
        printf '%s\n' "$dir/$name.cfg"
        return
    fi
    for f in "$dir"/*.cfg; do
        [[ -f $f && -r $f ]] || continue
        if [[ $(_ruk_cfg_name "$f") == "$name" ]]; then
            printf '%s\n' "$f"
            return
        fi
    done
}

# The vdev of one disk entry, nothing for CD-ROM drives and empty drives.
_ruk_entry_vdev() {
    local entry=$1 head piece key value vdev= target= cdrom= IFS=,
    head=${entry%%,*}
    if [[ $head == *=* ]]; then
        for piece in $entry; do
            [[ $piece == *=* ]] || continue
            key=${piece%%=*} value=${piece#*=}
            key=${key//[[:space:]]/} value=${value//[[:space:]]/}
            case $key in
                vdev) vdev=$value ;;
                target) target=$value ;;
                devtype) [[ $value == cdrom ]] && cdrom=1 ;;
            esac
        done
    else
        local -a fields
        read -r -a fields <<<"${entry#*:}"
        target=${fields[0]//[[:space:]]/}
        vdev=${fields[1]//[[:space:]]/}
        [[ $vdev == *:cdrom ]] && cdrom=1
        vdev=${vdev%%:*}
        for piece in "${fields[@]:2}"; do
            [[ ${piece//[[:space:]]/} == devtype=cdrom ]] && cdrom=1
        done
    fi
    [[ -n $vdev && -n $target && -z $cdrom ]] && printf '%s\n' "$vdev"
}

# The vdevs of the disk = [ ... ] list of a configuration file, in file order.
_ruk_vdevs() {
    local file=$1 text list c q= entry= i
    [[ -r $file ]] || return
    text=$(<"$file")
    [[ $text =~ (^|$'\n')[[:space:]]*disk[[:space:]]*=[[:space:]]*\[ ]] || return
    list=${text#*"${BASH_REMATCH[0]}"}
    for ((i = 0; i < ${#list}; i++)); do
        c=${list:i:1}
        if [[ -n $q ]]; then
            if [[ $c == "$q" ]]; then
                _ruk_entry_vdev "$entry"
                q= entry=
            elif [[ $c == \\ ]]; then
                entry+=${list:i:2}
                ((i++))
            else
                entry+=$c
            fi
        elif [[ $c == \" || $c == \' ]]; then
            q=$c
        elif [[ $c == ']' ]]; then
            break
        fi
    done
}

# Sets opt and cur for the word under the cursor, taking "--opt=value" apart
# (bash splits it into "--opt" "=" "value").
_ruk_split() {
    cur=${COMP_WORDS[COMP_CWORD]}
    opt=
    ((COMP_CWORD > 0)) && opt=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $cur == = ]]; then
        cur=
    elif [[ $opt == = ]] && ((COMP_CWORD > 1)); then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
    fi
}

# The value of an option anywhere on the line (first occurrence), or nothing.
_ruk_value_of() {
    local want=$1 i
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && return
        [[ ${COMP_WORDS[i]} == "$want" ]] || continue
        ((i == COMP_CWORD)) && continue
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
            ((i + 2 != COMP_CWORD)) && printf '%s' "${COMP_WORDS[i + 2]}"
        elif ((i + 1 != COMP_CWORD)); then
            printf '%s' "${COMP_WORDS[i + 1]}"
        fi
        return
    done
}

# True when "--" stands before the word under the cursor.
_ruk_after_dashes() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && return 0
    done
    return 1
}

# Offers the blank-separated words of $1 that start with the current word.
# Not compgen -W: it would expand $(...) and globs in names read from files.
_ruk_reply() {
    local w
    local -a words
    read -r -d '' -a words <<<"$1"
    COMPREPLY=()
    for w in "${words[@]}"; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
}

_ruk_reply_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "${1:--f}" -- "$cur")
}

_ruk_domsave() {
    local cur opt file chosen name cfg
    COMPREPLY=()
    _ruk_split
    if _ruk_after_dashes; then
        # Words after "--" go to every ruk_agent run.
        if [[ $cur == -* ]]; then
            _ruk_reply "--out --out-encryption --out-key-file --type --search-dir --block-size
                --threads --compression --level --max-level --verify --no-progress
                --no-fs-bitmap --target --target-dir --tls-ca --api-key --target-encryption
                --target-key-file --net-retry --resume --resume-max-age --resume-dir --no-diag
                --diag-dir --background --background-min --background-max --retention
                --retention-class"
        elif [[ $opt == --type ]]; then
            _ruk_reply "full differential incremental"
        elif [[ $opt == --out-encryption ]]; then
            _ruk_reply "none aes-256-gcm"
        else
            _ruk_reply_files
        fi
        return
    fi
    case $opt in
        --name)
            _ruk_reply "$(_ruk_domains)"
            return ;;
        --disk)
            cfg=$(_ruk_value_of --domain-config)
            if [[ -z $cfg ]]; then
                name=$(_ruk_value_of --name)
                [[ -n $name ]] && cfg=$(_ruk_cfg_of "$name")
            fi
            [[ -n $cfg ]] || return
            # Offer each vdev once: those already named are left out.
            chosen=" $(local i; for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
                ((i != COMP_CWORD)) && [[ ${COMP_WORDS[i - 1]} == --disk ]] &&
                    printf '%s ' "${COMP_WORDS[i]}"; done)"
            local v vdevs=
            while IFS= read -r v; do
                [[ $chosen == *" $v "* ]] || vdevs+="$v "
            done < <(_ruk_vdevs "$cfg")
            _ruk_reply "$vdevs"
            return ;;
        --domain-config | --config-path)
            _ruk_reply_files
            return ;;
        --pre-snapshot | --post-snapshot)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -c -- "$cur")
            return ;;
        --job-name | --snapshot-size | --hook-timeout)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        _ruk_reply "--name --domain-config --disk --job-name --snapshot-size --pre-snapshot
            --post-snapshot --hook-timeout --file-freeze --no-domconfig --config-path --check --help
            --version --selftest --"
    fi
}

# Job prefixes with a domain configuration backup in a search directory: the
# meta files are named <prefix>-domconfig-<time>[-<n>].in?b.
_ruk_job_prefixes() {
    local dir=$1 f base
    for f in "$dir"/*-domconfig-*.in[fdi]b; do
        [[ -f $f ]] || continue
        base=${f##*/}
        printf '%s\n' "${base%-domconfig-*}"
    done | sort -u
}

# "ruk_domload --list" for the --job and --search-dir of the line: the program named
# by the line's first word reads the headers.
_ruk_listing() {
    local prog=${COMP_WORDS[0]} job dir
    job=$(_ruk_value_of --job)
    dir=$(_ruk_value_of --search-dir)
    [[ -n $job && -n $dir && -d $dir ]] || return
    [[ $prog == */* ]] || prog=$(type -P -- "$prog")
    [[ -n $prog && -x $prog ]] || return
    "$prog" --job "$job" --search-dir "$dir" --list 2>/dev/null
}

# The run times of the listing, newest first.
_ruk_run_times() {
    local word time _
    _ruk_listing | while read -r word time _; do
        [[ $word == run ]] && printf '%s\n' "$time"
    done
}

# The vdevs the listing has backups of.
_ruk_backed_up_vdevs() {
    local line name
    _ruk_listing | while IFS= read -r line; do
        [[ $line == "  "* ]] || continue
        read -r name _ <<<"$line"
        [[ $name != domconfig ]] && printf '%s\n' "$name"
    done | sort -u
}

# Completes an --at value. A time holds colons, at which bash splits words: the
# whole value is taken from the line, and each candidate is offered without the part
# up to the value's last colon, which bash keeps.
_ruk_complete_at() {
    local line=${COMP_LINE:0:COMP_POINT} value t
    value=${line##*[[:space:]]}
    [[ $value == --at=* ]] && value=${value#--at=}
    COMPREPLY=()
    while IFS= read -r t; do
        [[ $t == "$value"* ]] || continue
        [[ $value == *:* ]] && t=${t#"${value%:*}:"}
        COMPREPLY+=("$t")
    done < <(_ruk_run_times)
}

# True when the word under the cursor is the value of --at (also when bash split it
# at its colons).
_ruk_at_value() {
    local line=${COMP_LINE:0:COMP_POINT} before
    [[ ${line##*[[:space:]]} == --at=* ]] && return 0
    before=${line%[[:space:]]*}
    [[ $before != "$line" && ${before##*[[:space:]]} == --at ]]
}

_ruk_domload() {
    local cur opt dir
    COMPREPLY=()
    _ruk_split
    if ! _ruk_after_dashes && _ruk_at_value; then
        _ruk_complete_at
        return
    fi
    if _ruk_after_dashes; then
        # Words after "--" go to every ruk_restore run.
        if [[ $cur == -* ]]; then
            _ruk_reply "--verify --decrypt-key-file --threads --assume-zeroed --no-progress"
        else
            _ruk_reply_files
        fi
        return
    fi
    case $opt in
        --job)
            dir=$(_ruk_value_of --search-dir)
            if [[ -n $dir && -d $dir ]]; then
                _ruk_reply "$(_ruk_job_prefixes "$dir")"
            else
                _ruk_reply "$(_ruk_domains)"
            fi
            return ;;
        --search-dir | --domain-cfg-dir | --file-disk-dir)
            _ruk_reply_files -d
            return ;;
        --new-name | --vg-map | --lv-name | --file-name | --device-to-vg | --device-to-file | \
            --all-devices-to-vg)
            return ;;
        --disk)
            # The vdevs the search directory has backups of.
            [[ -n $(_ruk_value_of --job) ]] || return
            _ruk_reply "$(_ruk_backed_up_vdevs)"
            return ;;
    esac
    if [[ $cur == -* ]]; then
        _ruk_reply "--job --search-dir --new-name --vg-map --lv-name --file-name
            --device-to-vg --device-to-file --all-devices-to-vg --all-devices-to-files
            --keep-network-identity --domain-cfg-dir --file-disk-dir --dry-run --help
            --version --selftest --list --json --at --same-run --disk --"
    fi
}

_ruk_progress() {
    local cur opt
    COMPREPLY=()
    _ruk_split
    [[ $opt == --interval ]] && return
    [[ $cur == -* ]] && _ruk_reply "--watch --interval --json --help --version"
}

complete -F _ruk_domsave ruk_domsave
complete -F _ruk_domload ruk_domload
complete -F _ruk_progress ruk_progress
