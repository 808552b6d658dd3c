#!/usr/bin/env bash
# The card mounted through the kernel: `tovira-emu --variant V CARD mount MNT`
# driven by the tools people use (cp, rsync, dd, mv, rm, find, df, diff, the
# shell's redirections, tar, git, sqlite3, fio, python), and the console cut
# in the middle of a copy.
#   mount_test.sh <tovira-emu> [variant]
# Exits 77 (skipped) where FUSE cannot mount, and once the rest has passed
# when git, sqlite3, fio or python3 is missing. Every tool runs under a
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
for tool in rsync diff find dd cmp timeout tar; do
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

# The mount process itself (PID is the timeout around it).
mount_pid() {
  local child
  child=$(awk '{ print $1 }' "/proc/$PID/task/$PID/children" 2>/dev/null)
  [ -n "$child" ] || child=$(pgrep -P "$PID" 2>/dev/null | head -n 1)
  [ -n "$child" ] || fail "no mount process under timeout"
  echo "$child"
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
# SIGUSR1 makes the emulated console cut its cable.
child=$(mount_pid) || exit 1
kill -USR1 "$child"
finish
[ "$ENDED" = 1 ] || fail "an idle mount ended with status $ENDED after the cut"
[ "$(wc -l <"$WORK/err")" = 1 ] && grep -q "连接中断" "$WORK/err" || fail "not one line about the cut: $(cat "$WORK/err")"

# The programs people run on a card beyond copying: the shell's
# redirections, python, git, sqlite3, fio. Each result is held against what
# the same commands make on a local folder. A step whose program is missing
# is left out, and the run then ends as skipped once the others have passed.
MISSING=
have() {
  command -v "$1" >/dev/null && return 0
  case " $MISSING " in *" $1 "*) ;; *) MISSING="$MISSING $1" ;; esac
  echo "   (no $1: left out)"
  return 1
}
# How the tree under $2 differs from the one under $1: nothing when alike,
# else diff -rq's first lines with the sizes and first difference of a file.
tree_diff() {
  local line a b
  t diff -rq "$1" "$2" 2>&1 | head -n 5 | while IFS= read -r line; do
    case $line in
      Files\ *\ differ)
        a=${line#Files }
        a=${a%% and *}
        b=${line#* and }
        b=${b% differ}
        echo "$line ($(stat -c %s "$a") and $(t stat -c %s "$b") bytes; $(t cmp "$a" "$b" 2>&1 | head -n 1))"
        ;;
      *) echo "$line" ;;
    esac
  done
}
# Runs one of the exported shell functions below under the timeout, so that
# the shell's own redirections are bounded too.
run() { t bash -c '"$@"' _ "$@"; }
REF=$WORK/ref
mkdir -p "$REF"
head -c 2000000 /dev/urandom >"$WORK/blob"
# A file the card held before the mount looked at its folder.
mkdir -p "$CARD/sh/sh_made_on_card"
printf hello >"$CARD/sh/sh_made_on_card/log"

start

# Each takes the folder to work in and the folder behind it (the card's own
# under the mount, the same folder on a local one).
sh_redirect() { echo one >"$1/f" && echo two >>"$1/f" && echo three >>"$1/f"; }
sh_made_on_card() { { [ -e "$2/log" ] || printf hello >"$2/log"; } && echo one >>"$1/log" && echo two >>"$1/log"; }
sh_fifty_appends() {
  local i
  for i in $(seq 50); do echo "line $i" >>"$1/f" || return 1; done
}
# Both writes start past the end; the gap before each reads as zeros. The
# first crosses the frame's edge.
sh_dd_past_end() {
  printf head >"$1/f" &&
    dd if="$3" of="$1/f" bs=1000 count=10 seek=520 conv=notrunc status=none &&
    dd if="$3" of="$1/f" bs=1000 count=3 skip=50 seek=1200 conv=notrunc status=none
}
sh_py_append() {
  python3 - "$1/f" <<'EOF'
import sys
p = sys.argv[1]
with open(p, 'w') as f: f.write('first\n')
with open(p, 'a') as f: f.write('second\n')
with open(p, 'a') as f: f.write('third\n' * 1000)
EOF
}
sh_py_replace() {
  head -c 700000 "$3" >"$1/f" && python3 - "$1/f" <<'EOF'
import os, sys
p = sys.argv[1]
with open(p + '.new', 'wb') as f: f.write(b'new contents\n' * 100)
os.replace(p + '.new', p)
EOF
}
SH_CASES="sh_redirect sh_made_on_card sh_fifty_appends sh_dd_past_end sh_py_append sh_py_replace"
export -f $SH_CASES

step "the shell's > and >>, dd past the end, python's open and os.replace"
for c in $SH_CASES; do
  case $c in sh_py_*) have python3 || continue ;; esac
  mkdir -p "$REF/sh/$c"
  run "$c" "$REF/sh/$c" "$REF/sh/$c" "$WORK/blob" || fail "$c on a local folder"
  [ -d "$MNT/sh/$c" ] || t mkdir "$MNT/sh/$c" || fail "$c: mkdir"
  run "$c" "$MNT/sh/$c" "$CARD/sh/$c" "$WORK/blob" || fail "$c through the mount"
  d=$(tree_diff "$REF/sh/$c" "$MNT/sh/$c")
  [ -z "$d" ] || fail "$c: reads back otherwise than on a local folder: $d"
  d=$(tree_diff "$REF/sh/$c" "$CARD/sh/$c")
  [ -z "$d" ] || fail "$c: the card holds otherwise than a local folder: $d"
done

# The size a program sees once its write has closed, new files and
# shorter or longer ones over them.
step "stat and cmp right after a write"
t mkdir "$MNT/sz" || fail "mkdir sz"
for n in 1 0 1048577 524288 1 524289 3; do
  head -c "$n" "$WORK/blob" >"$WORK/want"
  got=$(t bash -c 'cat "$1" >"$2" && stat -c %s "$2"' _ "$WORK/want" "$MNT/sz/f") || fail "write $n bytes and stat"
  [ "$got" = "$n" ] || fail "stat -c %s right after writing $n bytes says $got"
  t cmp "$WORK/want" "$MNT/sz/f" || fail "cmp right after writing $n bytes"
done

# tar reads each file to the size its stat gave, and says so (status 1)
# when the two differ.
step "tar of files just written"
mkdir -p "$REF/tarred"
tar_write() {
  local n
  for n in 0 1 4097 524287 524288 524289 1048577; do head -c "$n" "$2" >"$1/f$n" || return 1; done
  mkdir -p "$1/sub" && echo "in sub" >"$1/sub/note" && echo more >>"$1/sub/note"
}
export -f tar_write
run tar_write "$REF/tarred" "$WORK/blob" || fail "tar's files on a local folder"
t mkdir "$MNT/tarred" || fail "mkdir tarred"
t bash -c 'tar_write "$1" "$2" && tar cf "$3" -C "$1/.." tarred' _ "$MNT/tarred" "$WORK/blob" "$WORK/mnt.tar" 2>"$WORK/tar.err" ||
  fail "tar cf of files just written: $(cat "$WORK/tar.err")"
tar cf "$WORK/ref.tar" -C "$REF" tarred
for f in mnt ref; do tar tvf "$WORK/$f.tar" | awk '{ print $3, $6 }' | sort >"$WORK/$f.list"; done
cmp -s "$WORK/ref.list" "$WORK/mnt.list" || fail "tar lists other names or sizes: $(diff "$WORK/ref.list" "$WORK/mnt.list" | head -n 10)"
mkdir -p "$WORK/untar"
tar xf "$WORK/mnt.tar" -C "$WORK/untar" || fail "tar xf"
d=$(tree_diff "$REF/tarred" "$WORK/untar/tarred")
[ -z "$d" ] || fail "tar holds other bytes than were written: $d"

# git writes through lock files renamed into place, tries hard links and
# falls back to renames, and rewrites its packs in gc.
step "git init, add, commit, commit -a, gc, fsck"
if have git; then
  g() { t env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c safe.directory='*' -c init.defaultBranch=main -C "$MNT/repo" "$@"; }
  t mkdir "$MNT/repo" || fail "mkdir repo"
  g init -q >"$WORK/git.out" 2>&1 || fail "git init: $(cat "$WORK/git.out")"
  g config user.name Tester && g config user.email tester@example.com || fail "git config"
  t cp -R "$SRC/asm-generic" "$SRC/sub" "$MNT/repo/" || fail "cp into the repository"
  echo first >"$WORK/notes" && t cp "$WORK/notes" "$MNT/repo/notes" || fail "cp notes"
  g add -A >"$WORK/git.out" 2>&1 || fail "git add: $(cat "$WORK/git.out")"
  g commit -q -m first >"$WORK/git.out" 2>&1 || fail "git commit: $(cat "$WORK/git.out")"
  t bash -c 'echo x >>"$1"' _ "$MNT/repo/notes" || fail "echo x >> notes"
  g commit -q -a -m second >"$WORK/git.out" 2>&1 || fail "git commit -a after echo x >> notes: $(cat "$WORK/git.out")"
  [ "$(g rev-list --count HEAD)" = 2 ] || fail "git commit -a made no commit: $(g log --oneline 2>&1)"
  [ -z "$(g status --porcelain 2>&1)" ] || fail "git status --porcelain after commit -a: $(g status --porcelain 2>&1 | head -n 10)"
  g gc -q >"$WORK/git.out" 2>&1 || fail "git gc: $(cat "$WORK/git.out")"
  g fsck --full --strict --no-dangling >"$WORK/git.out" 2>&1 || fail "git fsck: $(head -n 10 "$WORK/git.out")"
  [ -s "$WORK/git.out" ] && fail "git fsck: $(head -n 10 "$WORK/git.out")"
  [ -z "$(g status --porcelain 2>&1)" ] || fail "git status --porcelain after gc: $(g status --porcelain 2>&1 | head -n 10)"
  [ "$(g show HEAD:notes 2>&1)" = "$(printf 'first\nx')" ] || fail "git show HEAD:notes: $(g show HEAD:notes 2>&1)"
fi

# sqlite3 writes pages in place at any offset, through a journal it makes,
# syncs and removes for every transaction.
step "sqlite3: a transaction of 10000 rows, then two more writers, integrity_check"
if have sqlite3; then
  t mkdir "$MNT/sq" || fail "mkdir sq"
  db=$MNT/sq/t.db
  t sqlite3 "$db" "CREATE TABLE t(i INTEGER PRIMARY KEY, s TEXT);
    BEGIN;
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000)
      INSERT INTO t SELECT x, hex(randomblob(60)) FROM c;
    COMMIT;" >"$WORK/sq.out" 2>&1 || fail "sqlite3: the first 10000 rows: $(cat "$WORK/sq.out")"
  for from in 10000 10500; do
    t sqlite3 "$db" "WITH RECURSIVE c(x) AS (SELECT $from + 1 UNION ALL SELECT x + 1 FROM c WHERE x < $from + 500)
      INSERT INTO t SELECT x, hex(randomblob(60)) FROM c;" >"$WORK/sq.out" 2>&1 || fail "sqlite3: 500 rows after $from: $(cat "$WORK/sq.out")"
  done
  [ "$(t sqlite3 "$db" 'PRAGMA integrity_check' 2>&1)" = ok ] || fail "sqlite3 integrity_check: $(t sqlite3 "$db" 'PRAGMA integrity_check' 2>&1 | head -n 5)"
  [ "$(t sqlite3 "$db" 'SELECT count(*), sum(i), sum(length(s)) FROM t' 2>&1)" = "11000|60505500|1320000" ] ||
    fail "sqlite3 holds other rows: $(t sqlite3 "$db" 'SELECT count(*), sum(i), sum(length(s)) FROM t' 2>&1)"
  # What the card itself holds: the same database, and no journal left.
  [ "$(ls -A "$CARD/sq")" = t.db ] || fail "sqlite3 left on the card: $(ls -A "$CARD/sq" | tr '\n' ' ')"
  [ "$(sqlite3 "file:$CARD/sq/t.db?immutable=1" 'PRAGMA integrity_check; SELECT count(*) FROM t' 2>&1 | tr '\n' ' ')" = "ok 11000 " ] ||
    fail "the card's database: $(sqlite3 "file:$CARD/sq/t.db?immutable=1" 'PRAGMA integrity_check; SELECT count(*) FROM t' 2>&1 | head -n 5)"
fi

# Random reads and writes of blocks below, at and beyond the frame's size,
# each written block read back against its checksum.
step "fio randrw with crc32c verification"
if have fio; then
  t mkdir "$MNT/fio" || fail "mkdir fio"
  t fio --name=mix --directory="$MNT/fio" --ioengine=psync --direct=0 --rw=randrw \
    --bssplit=4k/40:128k/20:600k/40 --filesize=700k-3m --nrfiles=3 --numjobs=2 \
    --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0 --randrepeat=1 \
    --group_reporting --output="$WORK/fio.out" >"$WORK/fio.err" 2>&1
  ended=$?
  grep -i -e 'verify' -e 'bad magic' -e 'bad header' -e 'error' "$WORK/fio.out" "$WORK/fio.err" | grep -v 'err= 0' >"$WORK/fio.bad"
  [ "$ended" = 0 ] && [ ! -s "$WORK/fio.bad" ] || fail "fio ended with status $ended: $(head -n 10 "$WORK/fio.bad" "$WORK/fio.err")"
fi

# A size the card cannot hold is refused up front. Should the mount set out
# to write the zeros instead, it is stopped before it fills the host's disk.
step "truncate far beyond the card's space"
t mkdir "$MNT/big" || fail "mkdir big"
t cp "$SRC/sub/f524289" "$MNT/big/old" || fail "cp big/old"
for name in new old; do
  t truncate -s 999999999999999 "$MNT/big/$name" 2>"$WORK/trunc.err" &
  waiting=$!
  while kill -0 "$waiting" 2>/dev/null; do
    if [ -n "$(find "$CARD/big" -size +1G)" ]; then
      child=$(mount_pid) || exit 1
      kill -KILL "$child"
      fail "truncate -s 999999999999999 of the $name file fills the card: $(find "$CARD/big" -size +1G -printf '%f: %s bytes ')"
    fi
    sleep 0.1
  done
  wait "$waiting"
  ended=$?
  [ "$ended" = 124 ] && fail "truncate -s 999999999999999 of the $name file did not end"
  [ "$ended" = 0 ] && fail "truncate -s 999999999999999 of the $name file succeeded"
  grep -q -e 'No space left on device' -e 'File too large' "$WORK/trunc.err" ||
    fail "truncate -s 999999999999999 of the $name file: not ENOSPC or EFBIG: $(cat "$WORK/trunc.err")"
done
[ -z "$(find "$CARD" -size +100M)" ] || fail "a huge file is left on the card: $(find "$CARD" -size +100M)"
[ ! -s "$CARD/big/new" ] || fail "a refused truncate of a new file left $(stat -c %s "$CARD/big/new") bytes"
cmp -s "$SRC/sub/f524289" "$CARD/big/old" || fail "a refused truncate changed the file on the card"
t cmp -s "$SRC/sub/f524289" "$MNT/big/old" || fail "a refused truncate: the file reads otherwise"

# ftruncate on an open file: zeros up to a new end, nothing of the old bytes
# past a shorter one.
step "ftruncate up, down and up again on an open file"
if have python3; then
  cat >"$WORK/ftruncate.py" <<'EOF'
import os, sys
path, want_path = sys.argv[1:]
with open(path, 'r+b', buffering=0) as f:
    old = f.read()
    short = old[:300000]
    for size, want in ((1200000, old + bytes(1200000 - len(old))),
                       (300000, short),
                       (700000, short + bytes(400000))):
        os.ftruncate(f.fileno(), size)
        if os.fstat(f.fileno()).st_size != size:
            sys.exit(f"ftruncate to {size}: fstat says {os.fstat(f.fileno()).st_size}")
        f.seek(0)
        got = b''
        while True:
            part = f.read(100000)
            if not part: break
            got += part
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            sys.exit(f"ftruncate to {size}: read {len(got)} bytes back, the first difference at {at}")
with open(want_path, 'wb') as w: w.write(want)
EOF
  head -c 600000 "$WORK/blob" >"$WORK/ft.src"
  t cp "$WORK/ft.src" "$MNT/ft" || fail "cp ft"
  t python3 "$WORK/ftruncate.py" "$MNT/ft" "$WORK/ft.want" 2>"$WORK/py.err" || fail "$(cat "$WORK/py.err")"
  cmp -s "$WORK/ft.want" "$CARD/ft" || fail "ftruncate up, down, up: the card's file differs"
fi

# An open file keeps the file it opened, as on a local disk: a reader reads
# the old bytes to their end after rm, and a writer goes on writing and
# reading back; a file put over a name is not mixed into a reader of the old.
step "open files: rm and replace under an open descriptor"
if have python3; then
  cat >"$WORK/open.py" <<'EOF'
import os, subprocess, sys

def run(cmd):
    r = subprocess.run(cmd, stderr=subprocess.PIPE)
    if r.returncode:
        sys.exit(f"{' '.join(cmd)}: {r.stderr.decode().strip()}")

def read_all(f, got):
    while True:
        part = f.read(100000)
        if not part: return got
        got += part

kind, path = sys.argv[1:3]
if kind in ('keep', 'old-or-error'):
    # keep|old-or-error PATH OLD PREFIX CMD...: read PREFIX bytes, run CMD,
    # read on to the end.
    old = open(sys.argv[3], 'rb').read()
    prefix, cmd = int(sys.argv[4]), sys.argv[5:]
    with open(path, 'rb', buffering=0) as f:
        got = f.read(prefix) if prefix else b''
        run(cmd)
        try:
            size = os.fstat(f.fileno()).st_size
            got = read_all(f, got)
        except OSError as e:
            if kind == 'keep':
                sys.exit(f"read after {' '.join(cmd)}: {e}")
            sys.exit(0)
        if got != old:
            at = next((i for i, (x, y) in enumerate(zip(got, old)) if x != y), min(len(got), len(old)))
            sys.exit(f"read after {' '.join(cmd)}: {len(got)} bytes, not the {len(old)} old ones"
                     f" (the first difference at {at})")
        if kind == 'keep' and size != len(old):
            sys.exit(f"fstat after {' '.join(cmd)}: {size} bytes, not {len(old)}")
else:
    # w+b|r+b PATH: write, rm the file, write on, read it all back.
    a, b = os.urandom(300000), os.urandom(400000)
    with open(path, kind, buffering=0) as f:
        old = f.read()
        f.seek(0)
        f.write(a)
        run(['rm', path])
        if os.path.lexists(path):
            sys.exit("rm of a file open for writing: the name is still there")
        f.write(b)
        want = a + b + old[len(a) + len(b):]
        f.seek(0)
        got = read_all(f, b'')
        if got != want:
            sys.exit(f"{kind}: read back {len(got)} bytes after rm, not the {len(want)} written")
        if os.fstat(f.fileno()).st_size != len(want):
            sys.exit(f"{kind}: fstat after rm says {os.fstat(f.fileno()).st_size}, not {len(want)}")
    if os.path.lexists(path):
        sys.exit(f"{kind}: the removed file came back at close")
EOF
  t mkdir "$MNT/open" || fail "mkdir open"
  old=$SRC/sub/f1048577
  head -c 1048577 "$WORK/blob" >"$WORK/newer"
  for prefix in 0 1000; do
    t cp "$old" "$MNT/open/f" || fail "cp into open/"
    t python3 "$WORK/open.py" keep "$MNT/open/f" "$old" "$prefix" rm "$MNT/open/f" 2>"$WORK/py.err" ||
      fail "a reader after rm (having read $prefix bytes): $(cat "$WORK/py.err")"
    # cp from the local disk, mv of a file beside it on the card.
    t cp "$WORK/newer" "$MNT/open/mv.new" || fail "cp into open/"
    for how in cp mv; do
      t cp "$old" "$MNT/open/$how" || fail "cp into open/"
      case $how in
        cp) other=$WORK/newer ;;
        mv) other=$MNT/open/mv.new ;;
      esac
      t python3 "$WORK/open.py" old-or-error "$MNT/open/$how" "$old" "$prefix" "$how" "$other" "$MNT/open/$how" 2>"$WORK/py.err" ||
        fail "a reader of a file $how'd over (having read $prefix bytes): $(cat "$WORK/py.err")"
      t cmp -s "$WORK/newer" "$MNT/open/$how" || fail "$how over a file being read: the new file reads otherwise"
    done
  done
  t python3 "$WORK/open.py" w+b "$MNT/open/w" 2>"$WORK/py.err" || fail "a new file written after rm: $(cat "$WORK/py.err")"
  t cp "$old" "$MNT/open/r" || fail "cp into open/"
  t python3 "$WORK/open.py" r+b "$MNT/open/r" 2>"$WORK/py.err" || fail "a file written in place after rm: $(cat "$WORK/py.err")"
fi

# A FAT card finds a name in any case and keeps the case an entry was made
# with; a rename that only changes case takes effect.
if [ "$VARIANT" = fat ]; then
  step "names in another case on a FAT card"
  F=$MNT/fold
  C=$CARD/fold
  t mkdir "$F" || fail "mkdir fold"
  t sh -c 'echo a >"$1"' _ "$F/A.txt" || fail "echo a > A.txt"
  [ "$(t cat "$F/a.txt" 2>&1)" = a ] || fail "cat a.txt does not read A.txt: $(t cat "$F/a.txt" 2>&1)"
  t sh -c 'echo b >"$1"' _ "$F/a.txt" 2>"$WORK/sh.err" || fail "echo b > a.txt over A.txt: $(cat "$WORK/sh.err")"
  [ "$(ls -A "$C")" = A.txt ] && [ "$(cat "$C/A.txt")" = b ] ||
    fail "echo b > a.txt: the card holds [$(ls -A "$C" | tr '\n' ' ')] with [$(cat "$C"/* | tr '\n' ' ')]"
  t sh -c 'echo B >"$1"' _ "$F/B.txt" || fail "echo B > B.txt"
  t mv "$F/B.txt" "$F/a.txt" 2>"$WORK/sh.err" || fail "mv B.txt a.txt over A.txt: $(cat "$WORK/sh.err")"
  [ "$(ls -A "$C" | grep -c -i -x 'a\.txt')" = 1 ] && [ "$(ls -A "$C" | wc -l)" = 1 ] && [ "$(cat "$C"/*)" = B ] ||
    fail "mv B.txt a.txt: the card holds [$(ls -A "$C" | tr '\n' ' ')] with [$(cat "$C"/* | tr '\n' ' ')]"
  for pair in "é.txt É.txt" "a.txt A.TXT" "Mixed.Txt mixed.txt" "Ünï ünÏ" "dir DIR"; do
    set -- $pair
    r=r-$1
    t mkdir "$F/$r" || fail "mkdir $r"
    # A folder's new name finds the folder itself, which mv would move it
    # into: -T renames onto the name, as on any disk that folds case.
    case $1 in
      *.*) t sh -c 'echo "$2" >"$1"' _ "$F/$r/$1" "$1" || fail "echo > $1"
        mv=(mv) ;;
      *) t mkdir "$F/$r/$1" && t sh -c 'echo inside >"$1"' _ "$F/$r/$1/in" || fail "mkdir $1"
        mv=(mv -T) ;;
    esac
    t "${mv[@]}" "$F/$r/$1" "$F/$r/$2" 2>"$WORK/sh.err" || fail "${mv[*]} $1 $2: $(cat "$WORK/sh.err")"
    [ "$(ls -A "$C/$r")" = "$2" ] || fail "mv $1 $2: the card shows [$(ls -A "$C/$r" | tr '\n' ' ')]"
    [ "$(t ls -A "$F/$r")" = "$2" ] || fail "mv $1 $2: the mount shows [$(t ls -A "$F/$r" | tr '\n' ' ')]"
    case $1 in
      *.*) [ "$(cat "$C/$r/$2")" = "$1" ] || fail "mv $1 $2: the contents changed" ;;
      *) [ "$(cat "$C/$r/$2/in")" = inside ] || fail "mv $1 $2: the folder lost its file" ;;
    esac
  done
fi

step "mkfifo and mknod refused with EPERM, a name of 256 letters too long"
for cmd in "mkfifo p" "mknod c c 1 3" "mknod q p"; do
  set -- $cmd
  t "$1" "$MNT/$2" "${@:3}" 2>"$WORK/mk.err" && fail "$cmd made a node"
  grep -q 'Operation not permitted' "$WORK/mk.err" || fail "$cmd: not EPERM: $(cat "$WORK/mk.err")"
  [ ! -e "$CARD/$2" ] || fail "$cmd: something reached the card"
done
t stat "$MNT/$(printf 'a%.0s' $(seq 256))" 2>"$WORK/stat.err" && fail "stat of a name of 256 letters succeeded"
grep -q 'File name too long' "$WORK/stat.err" || fail "stat of a name of 256 letters: $(cat "$WORK/stat.err")"

no_temp_names
stop
# Every open file is released once the folder is unmounted: nothing
# removed under an open descriptor comes back, nothing hidden is left.
if [ -d "$CARD/open" ]; then
  [ "$(ls -A "$CARD/open" | tr '\n' ' ')" = "cp mv " ] || fail "after unmounting, the card's open/ holds: $(ls -A "$CARD/open" | tr '\n' ' ')"
fi
[ -z "$MISSING" ] || skip "no$MISSING: their steps were left out, the rest passed"

echo "ok ($VARIANT)"
