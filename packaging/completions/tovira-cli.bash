# bash completion for tovira-cli
#
# Completes the command words (and --help, --version for a word begun with
# "-"), local paths where a command takes one, and "--dir" after rm's first
# path. Remote paths are never completed: that would
# mean USB traffic to the console on every Tab.

# Local paths: any file, or with "nro" only folders and NRO files. Uses
# bash-completion's _filedir where it is loaded (quoting, ~), plain compgen
# otherwise.
_tovira_cli_local() {
    local IFS=$'\n'
    if declare -F _filedir >/dev/null; then
        if [ "$1" = nro ]; then _filedir '@(nro|NRO)'; else _filedir; fi
        return
    fi
    type compopt >/dev/null 2>&1 && compopt -o filenames
    if [ "$1" = nro ]; then
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[nN][rR][oO]' -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_tovira_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        case "$cur" in
            -*) COMPREPLY=($(compgen -W "-h --help --version" -- "$cur")) ;;
            *) COMPREPLY=($(compgen -W "ls get put nro mkdir rm mv df help" -- "$cur")) ;;
        esac
        return 0
    fi
    # put takes local sources up to its last word, get its local folder at
    # the end: after the first remote word any word may be the local one.
    case "${COMP_WORDS[1]}" in
        get) [ "$COMP_CWORD" -ge 3 ] && _tovira_cli_local any ;;
        put) _tovira_cli_local any ;;
        nro) [ "$COMP_CWORD" -eq 2 ] && _tovira_cli_local nro ;;
        rm)
            if [ "$COMP_CWORD" -ge 3 ] || [[ $cur == -* ]]; then
                case " ${COMP_WORDS[*]:2:COMP_CWORD-2} " in
                    *" --dir "*) ;;
                    *) COMPREPLY=($(compgen -W "--dir" -- "$cur")) ;;
                esac
            fi
            ;;
    esac
    return 0
}

complete -F _tovira_cli tovira-cli
