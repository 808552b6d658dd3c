# The card mounted as a folder (tovira-cli mount) over real USB only: a tree
# copied in and out with cp -R arrives byte for byte on the card and back,
# and the cable pulled (the gadget unbound) in the middle of a copy of 24 MiB
# over an existing file ends the mount with status 1 and one line, leaves no
# mount behind, keeps the old file and puts no partial file under the real
# name. Once the gadget is bound again the card mounts again and unmounts
# with status 0. Every step is bounded in time.
# Run with: scripts/usb-vm tests/usbvm/mount.sh (scripts/test-usb runs it).
# usb-vm-modules: fuse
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
