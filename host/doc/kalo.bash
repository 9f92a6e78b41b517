# bash completion for kalo: its commands, each command's options, file
# names where an option or argument takes a path, and the drive and
# partition numbers kalo itself lists.

# kalo as the line runs it: the options before the command that choose the
# drives (--disk, --remote, --plugin ...), with the rest of the arguments.
_kalo_as_typed() {
    local i sources=()
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --plugin|--disk|--remote|--io-timeout|--connections)
                sources+=("${words[i]}" "${words[i+1]}"); ((i++)) ;;
            --plugin=*|--disk=*|--remote=*|--io-timeout=*|--connections=*) sources+=("${words[i]}") ;;
            -*) ;;
            *) break ;;
        esac
    done
    "${words[0]}" "${sources[@]}" "$@" 2>/dev/null
}

# The drive numbers of `kalo list --json`.
_kalo_drives() {
    _kalo_as_typed list --json | sed -n 's/^ *"index": *\([0-9][0-9]*\).*/\1/p'
}

# The numbers and Linux names of drive $1's partitions, those --partition
# takes (the list leaves extended containers out). Only drives have an
# "index" and only partitions a "number" in the document.
_kalo_partitions() {
    _kalo_as_typed list --partitions --json |
        awk -v drive="$1" -F'[:,]' '
            /"index":/ { gsub(/ /, "", $2); current = $2 }
            current == drive && /"number":/ { gsub(/ /, "", $2); print $2 }
            current == drive && /"linux_name": "/ { gsub(/[ "]/, "", $2); print $2 }'
}

# The drive number typed after the command, or nothing.
_kalo_drive_typed() {
    local i seen=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --plugin|--log|--disk|--remote|--io-timeout|--connections|--offset|--block|--length|--count|--block-size|--partition|--progress|--map|--hash|--retries|--svg|--socket|--port|--listen|--export-name|--tls-psk|--tls-certificates)
                ((i++)) ;;
            -*) ;;
            *)
                if [ -z "$seen" ]; then seen=${words[i]}; else echo "${words[i]}"; return; fi ;;
        esac
    done
}

_kalo() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local global="--help -V --version --plugin --log --disk --remote --io-timeout --connections --json --verbose"
    local range="--offset --block --length --count --block-size --partition"
    local commands="list layout read image map serve ui verify info help"

    case $prev in
        --plugin|--log|--disk|--remote|--map|--svg|--socket|--tls-psk)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --tls-certificates|--jobs-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        --partition)
            local drive
            drive=$(_kalo_drive_typed)
            [ -n "$drive" ] && COMPREPLY=($(compgen -W "$(_kalo_partitions "$drive")" -- "$cur"))
            return
            ;;
        --io-timeout|--connections|--offset|--block|--length|--count|--block-size|--progress|--retries|--port|--listen|--export-name)
            return
            ;;
        --hash)
            COMPREPLY=($(compgen -W "sha256 sha1 md5 none sha256,sha1,md5" -- "$cur"))
            return
            ;;
    esac

    # The command is the first word that is neither an option nor an
    # option's value.
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --plugin|--log|--disk|--remote|--io-timeout|--connections) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    local options
    case $command in
        "") options="$global" ;;
        list) options="--help --json --partitions --long" ;;
        layout) options="--help --json" ;;
        read) options="--help --json $range --raw" ;;
        image) options="--help --json $range --force --skip-errors --map --retries --hash --no-progress --progress --sparse" ;;
        verify) options="--help --json $range --no-progress --progress" ;;
        map) options="--help --json --svg --force" ;;
        serve) options="--help --json --socket --port --listen --export-name --tls-psk --tls-certificates --partition" ;;
        ui) options="--help --json --port --listen --jobs-dir" ;;
        help) options="--help" ;;
        info) options="--help --json" ;;
    esac

    if [[ -z $command && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
    elif [[ $command =~ ^(layout|read|image|serve|verify|info)$ && -z $(_kalo_drive_typed) ]]; then
        COMPREPLY=($(compgen -W "$(_kalo_drives)" -- "$cur"))
    elif [[ $command == image || $command == map || $command == verify ]]; then
        # image and verify: N, then FILE; map: MAPFILE
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
}
complete -F _kalo kalo
