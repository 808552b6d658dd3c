# bash completion for tovira-cli
#
# Completes the command words (and --help, --version for a word begun with
# "-"), local paths where a command takes one (mount's: a folder), rm's
# --dir and -r, mkdir's -p and get's and put's --no-resume for a word begun
# with "-", and "--dir" after rm's first path. Remote paths are never
# completed: that would mean USB traffic to the console on every Tab. The
# command words and the options are those of the tool's command table
# (cli/commands.cpp); tests/cli_commands_test.cpp fails when the two
# disagree.

# Adds the lines on standard input to COMPREPLY, each one whole: a name
# with glob characters ("Zelda [v1].nro") is never expanded against the
# folder, as an unquoted $(compgen ...) would. bash 3.2 (macOS) has no
# mapfile, hence the loop.
_tovira_cli_add() {
    local line
    while IFS= read -r line; do
        COMPREPLY+=("$line")
    done
}

# Local paths: any file, with "nro" only folders and NRO files, with "dir"
# only folders. Uses bash-completion's _filedir where it is loaded (quoting,
# ~), plain compgen otherwise.
_tovira_cli_local() {
    if declare -F _filedir >/dev/null; then
        case "$1" in
            nro) _filedir '@(nro|NRO)' ;;
            dir) _filedir -d ;;
            *) _filedir ;;
        esac
        return
    fi
    type compopt >/dev/null 2>&1 && compopt -o filenames
    case "$1" in
        nro) _tovira_cli_add < <(compgen -d -- "$cur"; compgen -f -X '!*.[nN][rR][oO]' -- "$cur") ;;
        dir) _tovira_cli_add < <(compgen -d -- "$cur") ;;
        *) _tovira_cli_add < <(compgen -f -- "$cur") ;;
    esac
}

# The words of a command that are names: local paths where it takes one.
_tovira_cli_names() {
    # put takes local sources up to its last word, get its local folder at
    # the end: after the first remote word any word may be the local one.
    case "${COMP_WORDS[1]}" in
        get) [ "$COMP_CWORD" -ge 3 ] && _tovira_cli_local any ;;
        put) _tovira_cli_local any ;;
        nro) [ "$COMP_CWORD" -eq 2 ] && _tovira_cli_local nro ;;
        mount) [ "$COMP_CWORD" -eq 2 ] && _tovira_cli_local dir ;;
    esac
}

_tovira_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        case "$cur" in
            -*) COMPREPLY=($(compgen -W "-h --help --version" -- "$cur")) ;;
            *) COMPREPLY=($(compgen -W "ls get put nro mkdir rm mv df mount help" -- "$cur")) ;;
        esac
        return 0
    fi
    # After "--" every word is a name.
    local w
    for w in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
        [ "$w" = -- ] && { _tovira_cli_names; return 0; }
    done
    case "${COMP_WORDS[1]}:$cur" in
        rm:-*) _tovira_cli_add < <(compgen -W "--dir -r --" -- "$cur"); return 0 ;;
        mkdir:-*) _tovira_cli_add < <(compgen -W "-p --" -- "$cur"); return 0 ;;
        get:-* | put:-*) _tovira_cli_add < <(compgen -W "--no-resume --" -- "$cur"); return 0 ;;
    esac
    _tovira_cli_names
    if [ "${COMP_WORDS[1]}" = rm ] && [ "$COMP_CWORD" -ge 3 ] && [ -z "$cur" ]; then
        case " ${COMP_WORDS[*]:2:COMP_CWORD-2} " in
            *" --dir "* | *" -r "*) ;;
            *) COMPREPLY=(--dir) ;;
        esac
    fi
    return 0
}

complete -F _tovira_cli tovira-cli
