# Runs the bash completion of tovira-cli over a table of command lines.
# usage: bash --norc --noprofile tests/packaging/bash-completion.sh \
#          <bash_completion helpers, or ""> <completion file> <folder of local files>
# The folder holds app.nro, notes.txt, sub/, and "Zelda [v1].nro" with
# "Zelda v.nro", which its glob would match. Status 1, with a line per
# miss on standard error, when a completion differs.
[ -n "$1" ] && . "$1"
. "$2"
compopt() { :; }  # only valid inside a real completion
cd "$3" || exit 1

# Words of a command line; the last one is the word being completed.
complete_line() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tovira_cli tovira-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  [ ${#COMPREPLY[@]} = 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
}

status=0
expect() {  # expected result, then the command line
  local want=$1; shift
  local got; got=$(complete_line "$@")
  if [ "$got" != "$want" ]; then echo "completion of [$*]: got [$got], want [$want]" >&2; status=1; fi
}

expect "devices df get help ls mkdir mount mv nro put rm version " tovira-cli ""
expect "--help --serial --version -h -s " tovira-cli -
expect "mkdir mount mv " tovira-cli m
expect "1-2.3 SW-A " tovira-cli -s ""
expect "SW-A " tovira-cli --serial S
expect "mkdir mount mv " tovira-cli -s SW-A m
expect "" tovira-cli ls ""
expect "" tovira-cli ls /sw
expect "Zelda [v1].nro Zelda v.nro app.nro notes.txt sub " tovira-cli get /switch/x ""
expect "notes.txt " tovira-cli put no
expect "" tovira-cli put ./notes.txt /sw
expect "Zelda [v1].nro Zelda v.nro app.nro sub " tovira-cli nro ""
expect "--dir " tovira-cli rm /switch/logs ""
expect "" tovira-cli rm ""
expect "" tovira-cli mv /a ""
expect "Zelda [v1].nro Zelda v.nro " tovira-cli put Zel
expect "Zelda [v1].nro Zelda v.nro " tovira-cli nro "Zelda "
expect "-- --dir -r " tovira-cli rm -
expect "-- -p " tovira-cli mkdir -
expect "-- --no-resume " tovira-cli get -
expect "-- --no-resume " tovira-cli put ./a -
expect "" tovira-cli mkdir -- -
expect "" tovira-cli rm /x -r ""
expect "sub " tovira-cli mount ""
expect "" tovira-cli mount ./sub ""
exit $status
