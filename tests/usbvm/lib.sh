# Helpers of the USB scenarios, sourced by them. A scenario runs unchanged on
# two transports: inside the machine of scripts/usb-vm (TOVIRA_TRANSPORT=usb,
# the real tovira-cli against tovira-gadget), and on the host through
# tovira-emu (TOVIRA_TRANSPORT=emu, with the stand-ins of tests/usbvm/emu on
# PATH). Everything it prints must read the same on both, except the lines
# that usb_only marks.

set -u
LC_ALL=C
export LC_ALL
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

# Shows the card and scratch folders by name, since they lie elsewhere on
# each transport.
masked() {
  awk -v card="$CARD" -v work="$WORK" '
    function swap(s, from, to,   i, out) {
      out = ""
      while (from != "" && (i = index(s, from)) > 0) {
        out = out substr(s, 1, i - 1) to
        s = substr(s, i + length(from))
      }
      return out s
    }
    { print swap(swap($0, card, "$CARD"), work, "$WORK") }'
}

section() {
  echo
  echo "== $*"
}

fail() {
  echo "  FAILED: $*" | masked
  exit 1
}

# Output filters, applied to each stream of a command.
keep() { cat; }
sorted() { sort; }
# The card's size depends on the folder that holds it.
sizes() { sed 's/[0-9][0-9]*\.[0-9][0-9] GB/#.## GB/g'; }

# run [--sorted|--sizes] [--within SECONDS] EXPECTED-STATUS COMMAND...
# Runs the command, prints it with its standard output, its standard error
# (the progress line's carriage returns as line breaks) and its status, and
# fails the scenario unless the status is the expected one. A command that
# runs longer than SECONDS (default 300) is stopped and counts as failed.
run() {
  filter=keep
  within=300
  while :; do
    case $1 in
      --sorted) filter=sorted; shift ;;
      --sizes) filter=sizes; shift ;;
      --within) within=$2; shift 2 ;;
      *) break ;;
    esac
  done
  expected=$1
  shift
  echo "\$ $*" | masked
  timeout "$within" "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" </dev/null
  status=$?
  $filter <"$SCRATCH/out" | masked | sed 's/^/  out| /'
  tr '\r' '\n' <"$SCRATCH/err" | sed '/^$/d' | $filter | masked | sed 's/^/  err| /'
  echo "  status $status"
  [ "$status" = "$expected" ] || fail "expected status $expected"
}

# The first line of the last command's standard error must be this text.
first_error_is() {
  [ "$(head -n 1 "$SCRATCH/err")" = "$1" ] || fail "standard error does not begin with: $1"
}

# same A B: the two files hold the same bytes, by checksum (busybox's cmp
# is three times slower in the machine).
same() {
  [ -f "$1" ] && [ -f "$2" ] || fail "$1 or $2 is missing"
  [ "$(md5sum <"$1")" = "$(md5sum <"$2")" ] || fail "$1 and $2 differ"
  echo "  same bytes: $1 $2" | masked
}

# Checksums and folders of a tree, by path relative to its top.
tree_sums() {
  (
    cd "$1" || exit 1
    find . -type d | sort | sed 's/^/dir /'
    find . -type f | sort | while read -r f; do
      echo "file $(md5sum <"$f" | cut -c1-32) $(wc -c <"$f" | tr -d ' ') $f"
    done
  )
}

same_tree() {
  tree_sums "$1" >"$SCRATCH/a" || fail "cannot read $1"
  tree_sums "$2" >"$SCRATCH/b" || fail "cannot read $2"
  cmp -s "$SCRATCH/a" "$SCRATCH/b" || fail "trees $1 and $2 differ"
  echo "  same tree: $1 $2" | masked
}

# A file of N bytes whose content is the same on every run and every
# transport, and differs from line to line so that misplaced bytes show.
make_file() {
  seq -w 1 $(($2 / 2 + 1)) | head -c "$2" >"$1"
  [ "$(wc -c <"$1" | tr -d ' ')" = "$2" ] || fail "cannot make $1"
}

# usb_only FUNCTION: runs the function only over USB, with each of its lines
# marked "usb-only|": the emulated run has nothing to match them, so they are
# left out of the comparison. The function's own checks still count.
usb_only() {
  [ "${TOVIRA_TRANSPORT:-}" = usb ] || return 0
  ("$@") >"$SCRATCH/usb-only" 2>&1
  status=$?
  sed 's/^/usb-only| /' "$SCRATCH/usb-only"
  [ "$status" = 0 ] || exit "$status"
}
