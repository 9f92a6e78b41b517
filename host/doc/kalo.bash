# bash completion for kalo: its commands, each command's options, and file
# names where an option or argument takes a path.
_kalo() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local global="--help --version --plugin --log --disk --remote --io-timeout --connections --json"
    local range="--offset --block --length --count --block-size --partition"
    local commands="list layout read image map serve ui"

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
        --io-timeout|--connections|--offset|--block|--length|--count|--block-size|--partition|--progress|--retries|--port|--listen|--export-name)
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
        list) options="--help --json --partitions" ;;
        layout) options="--help --json" ;;
        read) options="--help --json $range --raw" ;;
        image) options="--help --json $range --force --skip-errors --map --retries --hash --no-progress --progress" ;;
        map) options="--help --json --svg --force" ;;
        serve) options="--help --json --socket --port --listen --export-name --tls-psk --tls-certificates --partition" ;;
        ui) options="--help --json --port --listen --jobs-dir" ;;
    esac

    if [[ -z $command && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command == image || $command == map ]]; then
        # image: N, then FILE; map: MAPFILE
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
    fi
}
complete -F _kalo kalo
