#!/usr/bin/env bash
# The card mounted through the kernel: `tovira-emu --variant V CARD mount MNT`
# driven by the tools people use (cp, rsync, dd, mv, rm, find, df, diff), and
# the console cut in the middle of a copy.
#   mount_test.sh <tovira-emu> [variant]
# Exits 77 (skipped) where FUSE cannot mount. Every tool runs under a
# timeout, and the folder is unmounted on every way out.
set -uo pipefail
LC_ALL=C
export LC_ALL
EMU=$1
VARIANT=${2:-default}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3 (Debian: fuse3)"
for tool in rsync diff find dd cmp timeout; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

case $("$EMU" --variant "$VARIANT" / ls / 2>&1) in *未知的控制台变体*) skip "no console variant $VARIANT" ;; esac

WORK=$(mktemp -d)
CARD=$WORK/card
MNT=$WORK/mnt
mkdir -p "$CARD" "$MNT"
PID=

mounted() { grep -q " $(realpath "$MNT") " /proc/self/mounts; }

cleanup() {
  if mounted; then fusermount3 -u -z "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null; fi
  if [ -n "$PID" ]; then
    kill "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAILED ($VARIANT): $*" >&2
  [ -s "$WORK/err" ] && sed 's/^/  mount: /' "$WORK/err" >&2
  exit 1
}
step() { echo "-- $*"; }
# Every tool call is bounded: a hanging file system fails the test, it does
# not hang it.
t() { timeout 60 "$@"; }

start() {
  : >"$WORK/out"
  : >"$WORK/err"
  timeout 600 "$EMU" --variant "$VARIANT" "$@" "$CARD" mount "$MNT" >"$WORK/out" 2>"$WORK/err" &
  PID=$!
  for _ in $(seq 600); do
    if grep -q "已挂载" "$WORK/out"; then
      mounted || fail "ready line before the folder was mounted"
      return 0
    fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  fail "the mount did not come up"
}

# Waits for the mount command to end; its status in ENDED.
finish() {
  ENDED=
  for _ in $(seq 600); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$PID" 2>/dev/null && fail "the mount command did not end"
  wait "$PID"
  ENDED=$?
  PID=
  mounted && fail "the folder is still mounted"
  return 0
}

stop() {
  t fusermount3 -u "$MNT" || fail "fusermount3 -u"
  finish
  [ "$ENDED" = 0 ] || fail "the mount ended with status $ENDED after fusermount3 -u"
  [ -s "$WORK/err" ] && fail "the mount wrote to standard error"
  [ "$(wc -l <"$WORK/out")" = 1 ] || fail "more than the ready line on standard output"
}

no_temp_names() {
  local left
  left=$(find "$CARD" -name '*.tovira-*')
  [ -z "$left" ] || fail "temporary files left on the card: $left"
}

# A real tree: sizes around the frame (0x80000 bytes), empty files and
# folders, names with spaces and non-ASCII letters, and a system folder.
SRC=$WORK/src
mkdir -p "$SRC/sub/deeper/empty" "$SRC/名前 with space"
cp -R /usr/include/asm-generic "$SRC/asm-generic"
: >"$SRC/empty"
printf x >"$SRC/one"
for n in 524286 524288 524289 1048577; do head -c "$n" /dev/urandom >"$SRC/sub/f$n"; done
head -c 3000000 /dev/urandom >"$SRC/big.bin"
echo "héllo" >"$SRC/名前 with space/ünï.txt"

start

step "cp -R into the mount"
t cp -R "$SRC" "$MNT/tree" || fail "cp -R in"
t diff -r "$SRC" "$MNT/tree" >/dev/null || fail "diff -r through the mount"
diff -r "$SRC" "$CARD/tree" >/dev/null || fail "diff -r on the card"

step "rsync -a and cp -a into the mount"
t rsync -a "$SRC/" "$MNT/rs/" || fail "rsync -a in"
diff -r "$SRC" "$CARD/rs" >/dev/null || fail "rsync -a: diff -r on the card"
t cp -a "$SRC" "$MNT/cpa" || fail "cp -a in"
diff -r "$SRC" "$CARD/cpa" >/dev/null || fail "cp -a: diff -r on the card"

step "cp -R and rsync -a out of the mount"
t cp -R "$MNT/tree" "$WORK/back1" || fail "cp -R out"
diff -r "$SRC" "$WORK/back1" >/dev/null || fail "cp -R out: diff -r"
t rsync -a "$MNT/rs/" "$WORK/back2/" || fail "rsync -a out"
diff -r "$SRC" "$WORK/back2" >/dev/null || fail "rsync -a out: diff -r"

step "ls -l, find"
t ls -l "$MNT/tree/sub" | grep -q ' 524289 ' || fail "ls -l shows no size"
(cd "$CARD" && find tree rs -type f | sort) >"$WORK/find.card"
(cd "$MNT" && t find tree rs -type f | sort) >"$WORK/find.mnt" || fail "find"
cmp -s "$WORK/find.card" "$WORK/find.mnt" || fail "find shows other files than the card holds"

# Reads reach the file system as the program makes them (no page cache in
# between): any size, any offset, across the frame's edge, past the end,
# backwards, and two open files of one name read in turn.
step "reads of any size at any offset"
for r in "1 524286 5" "1000 7 600" "4097 127 300" "1048577 0 3" "524288 5 2" "1000 2999 5" "3000001 0 1"; do
  set -- $r
  t dd if="$MNT/tree/big.bin" of="$WORK/piece.mnt" bs="$1" skip="$2" count="$3" status=none || fail "dd bs=$1 skip=$2 count=$3 out of the mount"
  dd if="$SRC/big.bin" of="$WORK/piece.src" bs="$1" skip="$2" count="$3" status=none
  cmp -s "$WORK/piece.src" "$WORK/piece.mnt" || fail "dd bs=$1 skip=$2 count=$3: other bytes than the file holds"
done
[ "$(t tail -c 1001 "$MNT/tree/big.bin" | od -An -tx1)" = "$(tail -c 1001 "$SRC/big.bin" | od -An -tx1)" ] || fail "tail -c: other bytes"
t cmp "$MNT/tree/big.bin" "$MNT/tree/big.bin" || fail "two open files of one name read in turn differ"

step "dd into the middle, and over the head, of a file"
cp "$SRC/big.bin" "$WORK/expected"
head -c 5000 /dev/urandom >"$WORK/patch"
t dd if="$WORK/patch" of="$MNT/tree/big.bin" bs=1000 seek=700 conv=notrunc status=none || fail "dd in the middle"
dd if="$WORK/patch" of="$WORK/expected" bs=1000 seek=700 conv=notrunc status=none
cmp -s "$WORK/expected" "$CARD/tree/big.bin" || fail "dd in the middle: the card's file differs"
t dd if="$WORK/patch" of="$MNT/tree/big.bin" bs=1000 conv=notrunc status=none || fail "dd over the head"
dd if="$WORK/patch" of="$WORK/expected" bs=1000 conv=notrunc status=none
cmp -s "$WORK/expected" "$CARD/tree/big.bin" || fail "dd over the head: the card's file differs"
# The new head went through a temporary file: it has its place once dd has
# closed the file, not only once the kernel's later release comes.
! ls -A "$CARD/tree" | grep -q tovira || fail "dd over the head: a temporary file is left after close"
t cmp -s "$WORK/expected" "$MNT/tree/big.bin" || fail "dd: the file reads back otherwise"

step "a shorter file over a longer one, truncate"
printf short >"$WORK/short"
t cp "$WORK/short" "$MNT/tree/big.bin" || fail "cp short over long"
cmp -s "$WORK/short" "$CARD/tree/big.bin" || fail "short over long: the card's file differs"
t truncate -s 3 "$MNT/tree/big.bin" || fail "truncate shorter"
[ "$(cat "$CARD/tree/big.bin")" = sho ] || fail "truncate shorter: the card's file differs"
t truncate -s 10 "$MNT/tree/big.bin" || fail "truncate longer"
printf 'sho\0\0\0\0\0\0\0' | cmp -s - "$CARD/tree/big.bin" || fail "truncate longer: the card's file differs"

step "mkdir -p, mv, rm -r"
t mkdir -p "$MNT/a/b/c/d" || fail "mkdir -p"
[ -d "$CARD/a/b/c/d" ] || fail "mkdir -p: not on the card"
t mv "$MNT/tree/sub" "$MNT/a/moved" || fail "mv a folder"
[ -f "$CARD/a/moved/f524289" ] && [ ! -e "$CARD/tree/sub" ] || fail "mv a folder: the card differs"
t mv "$MNT/tree/one" "$MNT/tree/empty" || fail "mv a file over another"
[ "$(cat "$CARD/tree/empty")" = x ] && [ ! -e "$CARD/tree/one" ] || fail "mv over a file: the card differs"
t rm -r "$MNT/a" "$MNT/cpa" || fail "rm -r"
[ ! -e "$CARD/a" ] && [ ! -e "$CARD/cpa" ] || fail "rm -r: still on the card"
t rmdir "$MNT/tree" 2>/dev/null && fail "rmdir of a folder that is not empty"
[ -f "$CARD/tree/big.bin" ] || fail "rmdir took the folder's files"

step "names the card cannot hold"
for bad in 'a:b' 'q?' 'x.' 'y ' 'p|q'; do
  t touch "$MNT/$bad" 2>/dev/null && fail "made a file named '$bad'"
  t mkdir "$MNT/$bad" 2>/dev/null && fail "made a folder named '$bad'"
done
long=$(printf 'n%.0s' $(seq 256))
t touch "$MNT/$long" 2>/dev/null && fail "made a name of 256 letters"
[ -z "$(ls "$CARD" | grep -v -x -e tree -e rs)" ] || fail "a refused name reached the card"

step "df"
t df "$MNT" | grep -q tovira || fail "df"
no_temp_names

step "unmount with fusermount3 -u"
stop

step "SIGTERM and Ctrl-C end the mount cleanly"
for sig in TERM INT; do
  start
  kill -"$sig" "$PID"
  finish
  [ "$ENDED" = 0 ] || fail "SIG$sig: the mount ended with status $ENDED"
done

step "the console cut in the middle of a cp"
head -c 3000000 /dev/urandom >"$CARD/old.bin"
cp "$CARD/old.bin" "$WORK/old.bin"
head -c 3000000 /dev/urandom >"$WORK/new.bin"
start --cut-after-bytes 1500000
t cp "$WORK/new.bin" "$MNT/old.bin" 2>/dev/null && fail "cp succeeded over a cut cable"
finish
[ "$ENDED" = 1 ] || fail "the mount ended with status $ENDED after the cut"
[ "$(wc -l <"$WORK/err")" = 1 ] && grep -q "连接中断" "$WORK/err" || fail "not one line about the cut: $(cat "$WORK/err")"
cmp -s "$WORK/old.bin" "$CARD/old.bin" || fail "the old file changed"
start
t ls "$MNT" >/dev/null || fail "ls after the cut"
no_temp_names
cmp -s "$WORK/old.bin" "$MNT/old.bin" || fail "the old file reads otherwise"
stop

step "the console gone while nobody uses the mount"
start
# SIGUSR1 makes the emulated console cut its cable; PID is the timeout
# around it.
child=$(awk '{ print $1 }' "/proc/$PID/task/$PID/children" 2>/dev/null)
[ -n "$child" ] || child=$(pgrep -P "$PID" 2>/dev/null | head -n 1)
[ -n "$child" ] || fail "no mount process under timeout"
kill -USR1 "$child"
finish
[ "$ENDED" = 1 ] || fail "an idle mount ended with status $ENDED after the cut"
[ "$(wc -l <"$WORK/err")" = 1 ] && grep -q "连接中断" "$WORK/err" || fail "not one line about the cut: $(cat "$WORK/err")"

echo "ok ($VARIANT)"
