# Runs the zsh completion of tovira-cli over a table of command lines, with
# zsh's completion builtins standing in as functions that print what they
# are given.
# usage: zsh -f tests/packaging/zsh-completion.sh <completion file> <folder of local files>
# Status 1, with a line per miss on standard error, when a completion differs.
emulate -L zsh
source_file=${1:A}
cd "$2" || exit 1
got=()
compadd() { [[ $1 == -- ]] && shift; got+=("$@"); }
_describe() { local name; for name in ${(P)${@[-1]}}; do got+=("${name%%:*}"); done; }
_files() { got+=("<files $*>"); }
_message() { got+=("<message>"); }

# Words of a command line; the last one is the word being completed.
complete_line() {
  got=()
  words=("$@")
  CURRENT=$#
  PREFIX=$words[CURRENT]
  _tovira-cli
  local -a sorted
  sorted=(${(o)got})
  print -r -- "${(j: :)sorted}"
}

failed=0
expect() {  # expected result, then the command line
  local want=$1; shift
  local result; result=$(complete_line "$@")
  if [[ $result != $want ]]; then print -u2 "zsh completion of [$*]: got [$result], want [$want]"; failed=1; fi
}

# The file defines _tovira-cli and then calls it; only the definition is wanted.
eval "$(sed '$d' "$source_file")"

expect "devices df get help ls mkdir mount mv nro put rm version" tovira-cli ""
expect "--help --serial --version -h -s" tovira-cli -
# The value of -s: the names the tool's devices command prints.
expect "1-2.3 SW-A" tovira-cli -s ""
expect "-- -p" tovira-cli --serial SW-A mkdir -
expect "<message>" tovira-cli ls /sw
expect "<message>" tovira-cli get ""
expect "<files >" tovira-cli get /switch/x ""
expect "<files >" tovira-cli put no
expect "<files -g *.(nro|NRO)(-.)>" tovira-cli nro ""
expect "-- --dir -r" tovira-cli rm -
expect "-- -p" tovira-cli mkdir -
expect "<message>" tovira-cli mkdir -- -
expect "--dir <message>" tovira-cli rm /switch/logs ""
expect "<message>" tovira-cli rm /x -r ""
expect "<files -/>" tovira-cli mount ""
expect "<message>" tovira-cli mount ./sub ""
expect "<message>" tovira-cli df ""
exit $failed
