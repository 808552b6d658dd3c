# The card mounted as a folder (tovira-cli mount) over real USB only: a tree
# copied in and out with cp -R arrives byte for byte on the card and back,
# and the cable pulled (the gadget unbound) in the middle of a copy of 24 MiB
# over an existing file ends the mount with status 1 and one line, leaves no
# mount behind, keeps the old file and puts no partial file under the real
# name. Once the gadget is bound again the card mounts again and unmounts
# with status 0. Then what a program may count on as on a disk of its own: a
# file written with echo and appended to twice holds the three lines; bytes
# written at offset 0 of a longer file and fsynced are on the card, in front
# of the rest of the old file, when the cable is pulled with the file still
# open; and on a FAT32 card a name in another case opens the file, as the
# card's own file system looks it up. Every step is bounded in time.
# Run with: scripts/usb-vm tests/usbvm/mount.sh (scripts/test-usb runs it).
# usb-vm-modules: fuse
# usb-vm-disks: fat32
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"
[ -c /dev/fuse ] || fail "no /dev/fuse"

MNT=/mnt/sd
mkdir -p "$MNT"
mounter=

mounted() { grep -q " $MNT fuse" /proc/mounts; }

# start: the mount in the background, until its ready line shows.
start() {
  : >mount.out
  : >mount.err
  timeout 300 tovira-cli mount "$MNT" >mount.out 2>mount.err </dev/null &
  mounter=$!
  tries=0
  until grep -q '已挂载' mount.out; do
    kill -0 "$mounter" 2>/dev/null || fail "the mount ended before it was ready: $(cat mount.err)"
    tries=$((tries + 1))
    [ $tries -lt 600 ] || fail "the mount did not come up"
    sleep 0.05
  done
  mounted || fail "ready line before the folder was mounted"
  echo "  mounted: $(sed "s|$MNT|\$MNT|g" mount.out)"
}

# finish: waits (at most 60 s) for the mount command to end; its status in
# $ended.
finish() {
  tries=0
  while kill -0 "$mounter" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 1200 ] || fail "the mount command did not end"
    sleep 0.05
  done
  ended=0
  wait "$mounter" || ended=$?
  mounter=
  echo "  the mount ended with status $ended"
  ! mounted || fail "the folder is still mounted"
  echo "  no mount left at \$MNT"
}

# The card's own folder stays out of the comparison: the tool keeps nothing
# else there.
SRC=$WORK/src
mkdir -p "$SRC/sub/deeper/empty" "$SRC/名前 with space"
: >"$SRC/empty"
printf x >"$SRC/one"
for n in 524287 524288 524289 1048577; do make_file "$SRC/sub/f$n" $n; done
dd if=/dev/urandom of="$SRC/sub/deeper/random.bin" bs=1000 count=1500 2>/dev/null
echo "héllo" >"$SRC/名前 with space/ünï.txt"

section "cp -R into the mount and out of it"
start
timeout 120 cp -R "$SRC" "$MNT/tree" || fail "cp -R into the mount"
same_tree "$SRC" "$CARD/tree"
diff -r "$SRC" "$CARD/tree" >/dev/null || fail "diff -r against the card"
timeout 120 diff -r "$SRC" "$MNT/tree" >/dev/null || fail "diff -r through the mount"
timeout 120 cp -R "$MNT/tree" "$WORK/back" || fail "cp -R out of the mount"
same_tree "$SRC" "$WORK/back"
diff -r "$SRC" "$WORK/back" >/dev/null || fail "diff -r of the copy back"
echo "  cp -R in and out: byte for byte on the card and back"
timeout 60 umount "$MNT" || fail "umount"
finish
[ "$ended" = 0 ] || fail "expected status 0 after umount"
[ ! -s mount.err ] || fail "the mount wrote to standard error: $(cat mount.err)"
rm -rf "$WORK/back" "$CARD/tree"

section "cable pulled during a cp of 24 MiB over an existing file"
dd if=/dev/urandom of="$CARD/old.bin" bs=1048576 count=3 2>/dev/null
cp "$CARD/old.bin" old.before
dd if=/dev/urandom of=new.bin bs=1048576 count=24 2>/dev/null
start
timeout 120 cp new.bin "$MNT/old.bin" 2>cp.err &
copier=$!
# Under way once the card holds 4 MiB of the new file under some name.
tries=0
while :; do
  moved=$(find "$CARD" -type f -name '*.tovira-*' -size +4096k | head -n 1)
  [ -z "$moved" ] || break
  [ "$(wc -c <"$CARD/old.bin" | tr -d ' ')" -lt 4194304 ] || break
  kill -0 "$copier" 2>/dev/null || fail "the copy ended before it could be interrupted"
  tries=$((tries + 1))
  [ $tries -lt 2400 ] || fail "the copy did not get under way"
  sleep 0.05
done
run 0 gadget-ctl unbind
cp_status=0
wait "$copier" || cp_status=$?
echo "  cp ended with status $cp_status"
[ "$cp_status" != 0 ] || fail "cp succeeded over a pulled cable"
[ "$cp_status" != 124 ] || fail "cp hung after the cable was pulled"
finish
[ "$ended" = 1 ] || fail "expected status 1"
sed 's/^/  err| /' mount.err | masked
[ "$(wc -l <mount.err | tr -d ' ')" = 1 ] || fail "not one failure line"
grep -q '连接中断' mount.err || fail "the failure line does not tell of the lost connection"
same old.before "$CARD/old.bin"
partial=$(ls -a "$CARD" | grep -v -x -e . -e .. -e old.bin -e '.*\.tovira-.*' || true)
[ -z "$partial" ] || fail "other names on the card: $partial"
echo "  hidden temporary files after the pull: $(ls -a "$CARD" | grep -c '\.tovira-')"

section "bound again: the card mounts and unmounts"
run 0 gadget-ctl bind
start
timeout 60 cmp old.before "$MNT/old.bin" || fail "the old file reads otherwise through the mount"
echo "  the old file reads back through the mount"
timeout 60 umount "$MNT" || fail "umount"
finish
[ "$ended" = 0 ] || fail "expected status 0 after umount"
rm -f old.before new.bin cp.err mount.out mount.err
run 0 tovira-cli rm /old.bin

# The checks from here on stand apart: one that finds the card otherwise says
# so, and the others still run; the scenario fails at the end.
faults=
wrong() {
  echo "  FAILED: $*" | masked
  faults="$faults
  $*"
}

# holds EXPECTED FILE NAME: FILE holds the bytes of EXPECTED; else how it
# parts from them.
holds() {
  if [ -f "$2" ] && cmp -s "$1" "$2"; then
    echo "  $3: as written"
    return 0
  fi
  if [ -f "$2" ]; then
    echo "  $3: $(wc -c <"$2" | tr -d ' ') bytes, $(wc -c <"$1" | tr -d ' ') expected; $(cmp "$1" "$2" 2>&1 | head -n 1)" | masked
    od -c "$2" | head -n 4 | sed 's/^/    /'
    wrong "$3 does not hold what was written"
  else
    wrong "$3 is missing"
  fi
}

section "echo, then two appends with >>"
start
printf 'one\ntwo\nthree\n' >lines.expected
shell_status=0
timeout 60 sh -c 'echo one >"$1"; echo two >>"$1"; echo three >>"$1"' sh "$MNT/f" 2>shell.err || shell_status=$?
sed 's/^/  err| /' shell.err | masked
[ "$shell_status" = 0 ] || wrong "the echo commands ended with status $shell_status"
holds lines.expected "$CARD/f" "\$CARD/f"
if timeout 60 cat "$MNT/f" >lines.read 2>cat.err; then
  holds lines.expected lines.read "\$MNT/f"
else
  wrong "cat \$MNT/f: $(cat cat.err)"
fi
timeout 60 umount "$MNT" || fail "umount"
finish
[ "$ended" = 0 ] || fail "expected status 0 after umount"
rm -f "$CARD/f" lines.expected lines.read shell.err cat.err

section "fsync at offset 0 of a longer file, then the cable pulled with it open"
make_file "$CARD/cut.txt" 1500000
printf 'fsynced head\n' >cut.head
{ cat cut.head; tail -c +$(($(wc -c <cut.head) + 1)) "$CARD/cut.txt"; } >cut.expected
start
# The file stays open: a close could place what fsync alone has to.
timeout 120 write-fsync "$MNT/cut.txt" <cut.head >fsync.out 2>fsync.err &
writer=$!
tries=0
until [ -s fsync.out ] || ! kill -0 "$writer" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 1200 ] || fail "write-fsync neither answered nor ended"
  sleep 0.05
done
fsynced=0
if [ "$(cat fsync.out)" = "fsync 0" ]; then
  fsynced=1
  echo "  written at offset 0 with the file open read-write: fsync returned 0"
else
  wrong "the write and fsync through the mount: $(cat fsync.err)"
fi
run 0 gadget-ctl unbind
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
finish
run 0 gadget-ctl bind
[ $fsynced = 0 ] || holds cut.expected "$CARD/cut.txt" "\$CARD/cut.txt after the pull"
rm -f "$CARD/cut.txt" cut.head cut.expected fsync.out fsync.err

section "a name in another case on a FAT32 card"
gadget-ctl restart /disks/fat32 >/dev/null || fail "the gadget did not restart on the FAT32 card"
echo "upper A" >/disks/fat32/A.txt
start
if timeout 60 cat "$MNT/a.txt" >folded.read 2>cat.err; then
  holds /disks/fat32/A.txt folded.read "\$MNT/a.txt"
else
  wrong "cat \$MNT/a.txt: $(cat cat.err)"
fi
timeout 60 umount "$MNT" || fail "umount"
finish
[ "$ended" = 0 ] || fail "expected status 0 after umount"
rm -f folded.read cat.err mount.out mount.err

[ -z "$faults" ] || fail "these checks failed:$faults"
