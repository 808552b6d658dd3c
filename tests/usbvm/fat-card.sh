# The card on real FAT32 and exFAT file systems and a download onto a local
# folder that folds case and Unicode forms (ext4 with casefold, as a Mac's
# disk does), over real USB only. Trees hold names that fold to one (A.txt and
# a.txt, Dir and dir, é as one character and as e + accent), names a FAT card
# cannot hold (a:b.txt, dot., space , beside dot and space, onto which Linux's
# drivers would store the first two), long names (85 CJK characters, 255
# bytes, which a local folder holds, and 100, 300 bytes, which only the card
# does), and a real tree (the host's /usr/include/linux when scripts/test-usb
# brings it as /tree/linux). Every check is an invariant rather than a text:
# each file is on the other side byte for byte or named on a line of
# standard error, the status is 0 exactly when every file arrived, nothing
# else on the other side changed, and no temporary name is left. A file over
# 4 GiB - 1 put onto FAT32 must never show up as that file. Then, case by
# case: two sources whose names fold alike are refused before anything is
# copied (onto FAT32, onto the folding folder); a download into a folding
# folder leaves the name it holds under another case as it is, but for a
# path typed in full; mv between two cases of one name takes effect on both
# cards (Linux's drivers take that rename for no change), or fails; and a
# put cut off by the cable on a nearly full exFAT card goes through when
# tried again, its own leftover's room counted.
# Run with: scripts/usb-vm tests/usbvm/fat-card.sh (scripts/test-usb runs it).
# usb-vm-disks: fat32 exfat fold
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"

repeat() {
  i=0
  while [ $i -lt "$2" ]; do
    printf '%s' "$1"
    i=$((i + 1))
  done
}
NFC=$(printf '\303\251')
NFD=$(printf 'e\314\201')
CJK=$(printf '\345\220\215')

# attempt [--within SECONDS] COMMAND...: runs it (stopped after SECONDS,
# default 600), keeping the lines of its standard error but the finished
# progress lines in $SCRATCH/lines and its status in $status; shows both.
attempt() {
  within=600
  [ "$1" != --within ] || { within=$2; shift 2; }
  echo "\$ $*" | masked
  timeout "$within" "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" </dev/null
  status=$?
  tr '\r' '\n' <"$SCRATCH/err" | sed '/^$/d' | grep -v -E ' [0-9]+/[0-9]+ \([0-9]+%\)   $' >"$SCRATCH/lines"
  masked <"$SCRATCH/lines" | sed 's/^/  err| /'
  echo "  status $status"
}

# named REL: some line of the last standard error names the file or a folder
# on its way.
named() {
  rest=$1
  while [ -n "$rest" ] && [ "$rest" != . ]; do
    grep -q -F -- "$(basename "$rest")" "$SCRATCH/lines" && return 0
    rest=$(dirname "$rest")
  done
  return 1
}

# arrived FROM TO: each file below FROM is at the same path below TO (as TO's
# file system looks names up) byte for byte, or named on standard error;
# the status is 0 exactly when all arrived.
arrived() {
  missing=0
  copied=0
  (cd "$1" && find . -type f) >"$SCRATCH/files"
  while IFS= read -r f; do
    if [ -f "$2/$f" ] && [ "$(md5sum <"$1/$f")" = "$(md5sum <"$2/$f")" ]; then
      copied=$((copied + 1))
    elif named "$f"; then
      missing=$((missing + 1))
    else
      fail "$f is neither at $2 with its bytes nor named on standard error"
    fi
  done <"$SCRATCH/files"
  if [ $missing = 0 ]; then
    [ "$status" = 0 ] || fail "every file arrived, but the status is $status"
  else
    [ "$status" = 1 ] || fail "$missing files did not arrive, but the status is $status"
  fi
  echo "  $copied files arrived, $missing named on standard error" | masked
}

no_leftovers() {
  [ -z "$(find "$1" -name '*.tovira-*')" ] || fail "temporary names left in $1: $(find "$1" -name '*.tovira-*')"
}

# A source tree with every kind of name.
make_source() {
  mkdir -p "$1/Dir" "$1/dir" "$1/sub/deep" "$1/FOLDER"
  echo "upper A" >"$1/A.txt"
  echo "lower a" >"$1/a.txt"
  echo "one" >"$1/Dir/one.txt"
  echo "two" >"$1/dir/two.txt"
  echo "NFC" >"$1/$NFC.txt"
  echo "NFD" >"$1/$NFD.txt"
  echo "colon" >"$1/a:b.txt"
  echo "dot" >"$1/dot."
  echo "no dot" >"$1/dot"
  echo "space" >"$1/space "
  echo "no space" >"$1/space"
  echo "long" >"$1/$(repeat "$CJK" 85)"
  echo "folder file" >"$1/folder"
  echo "in FOLDER" >"$1/FOLDER/inside.txt"
  make_file "$1/sub/deep/big.bin" 1500000
  echo "plain" >"$1/plain.txt"
}
make_source "$WORK/src"
echo "keep" >"$WORK/keep.txt"

# put_onto KIND: the source tree onto the card on that disk, into a folder
# that already holds a file of its own.
put_onto() {
  section "put onto $1"
  card=/disks/$1
  gadget-ctl restart "$card" >/dev/null || fail "the gadget did not restart on $card"
  mkdir -p "$card/t/src"
  echo "before" >"$card/t/src/other.txt"
  attempt tovira-cli put "$WORK/src" /t
  arrived "$WORK/src" "$card/t/src"
  [ "$(cat "$card/t/src/other.txt")" = before ] || fail "other.txt beside the copy changed"
  no_leftovers "$card"
}
put_onto fat32
put_onto exfat

# A file the card holds already in another case, put on its own by name.
section "put a single file over its name in another case"
gadget-ctl restart /disks/fat32 >/dev/null || fail "the gadget did not restart"
echo "old" >/disks/fat32/KEEP.TXT
attempt tovira-cli put "$WORK/keep.txt" /keep.txt
[ "$status" = 0 ] || fail "expected status 0"
[ "$(cat /disks/fat32/keep.txt)" = keep ] || fail "the card does not hold the new keep.txt"
[ "$(ls /disks/fat32 | grep -c -i '^keep.txt$')" = 1 ] || fail "two entries for keep.txt"
no_leftovers /disks/fat32

if [ -d /tree/linux ]; then
  section "put a real tree onto fat32"
  gadget-ctl restart /disks/fat32 >/dev/null || fail "the gadget did not restart"
  attempt tovira-cli put /tree/linux /linux
  arrived /tree/linux /disks/fat32/linux
  no_leftovers /disks/fat32
fi

# get onto a folding local folder, from a card that keeps the names apart.
section "get onto a folder that folds names"
gadget-ctl restart "$CARD" >/dev/null || fail "the gadget did not restart on the card"
cp -a "$WORK/src" "$CARD/t"
local_dir=/disks/fold/fold
mkdir -p "$local_dir/out"
echo "mine" >"$local_dir/out/Mine.txt"
attempt tovira-cli get /t "$local_dir/out"
arrived "$CARD/t" "$local_dir/out"
[ "$(cat "$local_dir/out/Mine.txt")" = mine ] || fail "Mine.txt beside the download changed"
no_leftovers "$local_dir"

# Names of 300 bytes that only the card holds.
section "get a name longer than a local folder holds"
gadget-ctl restart /disks/fat32 >/dev/null || fail "the gadget did not restart"
mkdir -p /disks/fat32/long
echo "long" >"/disks/fat32/long/$(repeat "$CJK" 100)" || fail "the card does not take a name of 100 CJK characters"
echo "short" >/disks/fat32/long/short.txt
attempt tovira-cli get /long "$WORK/long"
arrived /disks/fat32/long "$WORK/long"

# Over 4 GiB - 1 onto FAT32: cut off after a while if the tool sends it, but
# never on the card under its name, nor another file in its place.
section "put a file over 4 GiB - 1 onto fat32"
truncate -s 4294967296 "$WORK/huge.bin" || fail "no sparse file here"
echo "old" >/disks/fat32/huge.bin
attempt --within 20 tovira-cli put "$WORK/huge.bin" /huge.bin
[ "$status" != 0 ] || fail "a file over 4 GiB - 1 was reported as put onto FAT32"
[ "$(cat /disks/fat32/huge.bin)" = old ] || fail "the card's huge.bin changed"
rm -f "$WORK/huge.bin"

# Two sources whose names the destination takes for one: refused, nothing
# copied.
section "two sources whose names fold alike"
gadget-ctl restart /disks/fat32 >/dev/null || fail "the gadget did not restart"
mkdir -p /disks/fat32/two "$WORK/s1" "$WORK/s2"
UPPER=$(printf '\303\204')  # Ä
LOWER=$(printf '\303\244')  # ä
echo one >"$WORK/s1/$UPPER.txt"
echo two >"$WORK/s2/$LOWER.txt"
attempt tovira-cli put "$WORK/s1/$UPPER.txt" "$WORK/s2/$LOWER.txt" /two
[ "$status" = 1 ] || fail "expected status 1"
[ -s "$SCRATCH/lines" ] || fail "no line says why"
[ -z "$(ls -A /disks/fat32/two)" ] || fail "something was put into /two: $(ls -A /disks/fat32/two)"
gadget-ctl restart "$CARD" >/dev/null || fail "the gadget did not restart on the card"
mkdir -p "$CARD/p" "$CARD/q"
echo one >"$CARD/p/Save.dat"
echo two >"$CARD/q/save.dat"
attempt tovira-cli get /p/Save.dat /q/save.dat "$local_dir/two"
[ "$status" = 1 ] || fail "expected status 1"
[ -s "$SCRATCH/lines" ] || fail "no line says why"
[ ! -e "$local_dir/two" ] || fail "the download made $local_dir/two"

# A name the folding folder holds under another case: left as it is inside
# a tree and for a file put into the folder, replaced for the path in full.
section "get into a folding folder that holds a name under another case"
mkdir -p "$CARD/g" "$local_dir/g"
echo remote >"$CARD/g/save.dat"
echo other >"$CARD/g/other.txt"
echo mine >"$local_dir/g/Save.dat"
attempt tovira-cli get /g "$local_dir/g"
[ "$status" = 1 ] || fail "expected status 1"
named save.dat || fail "no line names save.dat"
[ "$(cat "$local_dir/g/Save.dat")" = mine ] || fail "Save.dat was replaced"
same "$CARD/g/other.txt" "$local_dir/g/other.txt"
attempt tovira-cli get /g/save.dat "$local_dir/g"
[ "$status" = 1 ] || fail "expected status 1"
[ "$(cat "$local_dir/g/Save.dat")" = mine ] || fail "Save.dat was replaced"
attempt tovira-cli get /g/save.dat "$local_dir/g/save.dat"
[ "$status" = 0 ] || fail "expected status 0"
[ "$(cat "$local_dir/g/save.dat")" = remote ] || fail "the path typed in full was not replaced"
[ "$(ls "$local_dir/g" | grep -c -i '^save.dat$')" = 1 ] || fail "two entries for save.dat"
no_leftovers "$local_dir"

# mv between two cases of one name: status 0 only when the card then shows
# the new case.
mv_case() {
  section "mv between two cases of one name on $1"
  gadget-ctl restart "/disks/$1" >/dev/null || fail "the gadget did not restart"
  mkdir -p "/disks/$1/case/folder"
  echo data >"/disks/$1/case/mv.txt"
  echo in >"/disks/$1/case/folder/in.txt"
  for pair in "mv.txt MV.txt" "folder Folder"; do
    from=${pair% *}
    to=${pair#* }
    attempt tovira-cli mv "/case/$from" "/case/$to"
    if [ "$status" = 0 ]; then
      ls "/disks/$1/case" | grep -q -x -F "$to" || fail "status 0, but the card shows no $to"
    else
      [ -s "$SCRATCH/lines" ] || fail "status $status without a line"
    fi
    [ "$(ls "/disks/$1/case" | grep -c -i -x -F "$to")" = 1 ] || fail "not one entry for $to"
  done
  [ "$(cat "/disks/$1/case/mv.txt")" = data ] || fail "mv.txt lost its bytes"
  [ "$(cat "/disks/$1/case/folder/in.txt")" = in ] || fail "folder lost its file"
  no_leftovers "/disks/$1/case"
}
mv_case fat32
mv_case exfat

# wait_moved LABEL ERRFILE PID: waits until the progress line of LABEL shows
# 4 MiB moved, while the command PID runs.
wait_moved() {
  tries=0
  while :; do
    moved=$(tr '\r' '\n' <"$2" | grep "^$1 " | tail -n 1 | cut -d ' ' -f 2 | cut -d / -f 1)
    [ -n "$moved" ] && [ "$moved" -ge 4194304 ] && return 0
    kill -0 "$3" 2>/dev/null || fail "the transfer ended before it could be interrupted"
    tries=$((tries + 1))
    [ $tries -lt 2400 ] || fail "the transfer did not get under way"
    sleep 0.05
  done
}

# A put of 32 MiB cut off by the cable leaves its partial file on the card;
# the card is then filled until the file fits only with that room back. The
# machine has little memory: the filling's pages go from it before the put,
# which needs room for its transfers.
section "put again after a cut, on a nearly full exfat card"
gadget-ctl restart /disks/exfat >/dev/null || fail "the gadget did not restart"
dd if=/dev/urandom of="$WORK/retry.bin" bs=1048576 count=32 2>/dev/null
tovira-cli put "$WORK/retry.bin" /retry.bin >"$SCRATCH/cut.out" 2>"$SCRATCH/cut.err" </dev/null &
putter=$!
wait_moved retry.bin "$SCRATCH/cut.err" "$putter"
gadget-ctl unbind >/dev/null || fail "the gadget did not unbind"
wait "$putter" && fail "the cut put ended with status 0"
left=$(find /disks/exfat -maxdepth 1 -name '.retry.bin.tovira-*' | head -n 1)
[ -n "$left" ] || fail "the cut put left no partial file"
partial=$(wc -c <"$left" | tr -d ' ')
[ "$partial" -gt 0 ] || fail "the cut put's partial file is empty"
avail=$(($(df -k -P /disks/exfat | awk 'NR == 2 { print $4 }') * 1024))
# Free: the file's size less half the partial file's.
fill=$((avail - 33554432 + partial / 2))
[ "$fill" -gt 0 ] || fail "the card has too little room for this test"
dd if=/dev/zero of=/disks/exfat/fill.bin bs=65536 count=$((fill / 65536)) 2>/dev/null
sync
echo 3 >/proc/sys/vm/drop_caches
echo 1 >/proc/sys/vm/compact_memory 2>/dev/null || true
echo "  partial file $partial bytes, $(($(df -k -P /disks/exfat | awk 'NR == 2 { print $4 }') / 1024)) MiB free" | masked
gadget-ctl bind >/dev/null || fail "the gadget did not bind again"
attempt tovira-cli put "$WORK/retry.bin" /retry.bin
[ "$status" = 0 ] || fail "the put after the cut failed"
same "$WORK/retry.bin" /disks/exfat/retry.bin
no_leftovers /disks/exfat
rm -f /disks/exfat/fill.bin /disks/exfat/retry.bin "$WORK/retry.bin"

section "done"
