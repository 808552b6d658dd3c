# bash completion for tovira-cli
#
# Completes the command words, local paths where a command takes one, and
# "--dir" after the path of rm. Remote paths are never completed: that would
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
        COMPREPLY=($(compgen -W "ls get put nro mkdir rm mv df help" -- "$cur"))
        return 0
    fi
    case "${COMP_WORDS[1]} $COMP_CWORD" in
        "get 3" | "put 2") _tovira_cli_local any ;;
        "nro 2") _tovira_cli_local nro ;;
        "rm 3") COMPREPLY=($(compgen -W "--dir" -- "$cur")) ;;
    esac
    return 0
}

complete -F _tovira_cli tovira-cli
