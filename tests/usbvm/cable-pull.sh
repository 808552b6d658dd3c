# The cable pulled (the gadget unbound) in the middle of a get and of a put
# of 64 MiB over existing files, and Ctrl-C in the middle of a put, over real
# USB only. Each ends with status 1 and one failure line; the local or
# remote file keeps its old content; once the gadget is bound again the next
# command works. After Ctrl-C no temporary name is left on the card; after a
# pull the hidden temporary file of the put may stay, and the next upload
# into that folder removes it.
# Run with: scripts/usb-vm tests/usbvm/cable-pull.sh (scripts/test-usb runs it).
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"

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

# ended PID ERRFILE TEXT: the command PID ends with status 1 and exactly one
# failure line, which begins with TEXT.
ended() {
  status=0
  wait "$1" || status=$?
  echo "  status $status"
  [ "$status" = 1 ] || fail "expected status 1"
  # The progress redraws taken out; the failure line continues the last one.
  tr '\r' '\n' <"$2" | sed 's|^[^ ]* [0-9]*/[0-9]* ([0-9]*%)   ||' | sed '/^$/d' >failure.txt
  sed 's/^/  err| /' failure.txt | masked
  [ "$(wc -l <failure.txt | tr -d ' ')" = 1 ] || fail "not one failure line"
  grep -q "^$3" failure.txt || fail "the failure line does not begin with $3"
}

# No name of the tool's temporary files in the folder.
no_temps() {
  left=$(ls -a "$1" | grep '\.tovira-' || true)
  [ -z "$left" ] || fail "temporary files left in $1: $left"
  echo "  no temporary file in $1" | masked
}

dd if=/dev/urandom of="$CARD/big.bin" bs=1048576 count=64 2>/dev/null
dd if=/dev/urandom of=up.bin bs=1048576 count=64 2>/dev/null
dd if=/dev/urandom of=keep.old bs=1048576 count=3 2>/dev/null

section "cable pulled during a get of 64 MiB over an existing file"
echo "the local file before the download" >keep.txt
cp keep.txt keep.before
tovira-cli get /big.bin keep.txt >get.out 2>get.err </dev/null &
getter=$!
wait_moved big.bin get.err "$getter"
run 0 gadget-ctl unbind
ended "$getter" get.err "下载失败 /big.bin: "
same keep.before keep.txt
no_temps .
run 0 gadget-ctl bind
run 0 tovira-cli ls /
run 0 tovira-cli get /big.bin keep.txt
same "$CARD/big.bin" keep.txt
# The machine's memory holds the card and the scratch folder: room for the puts.
rm keep.txt keep.before get.out get.err
run 0 tovira-cli rm /big.bin

section "cable pulled during a put of 64 MiB over an existing file"
cp keep.old "$CARD/keep.bin"
tovira-cli put up.bin /keep.bin >put.out 2>put.err </dev/null &
putter=$!
wait_moved up.bin put.err "$putter"
run 0 gadget-ctl unbind
ended "$putter" put.err "上传失败 up.bin: "
same keep.old "$CARD/keep.bin"
echo "  hidden temporary files after the pull: $(ls -a "$CARD" | grep -c '\.tovira-')"
run 0 gadget-ctl bind
run 0 tovira-cli df
# The next upload into the folder removes the temporary file the pull left
# before it sends its own, then puts the file in place.
run 0 tovira-cli put up.bin /keep.bin
same up.bin "$CARD/keep.bin"
no_temps "$CARD"

section "Ctrl-C during a put of 64 MiB over an existing file"
cp keep.old "$CARD/keep.bin"
tovira-cli put up.bin /keep.bin >int.out 2>int.err </dev/null &
putter=$!
wait_moved up.bin int.err "$putter"
kill -INT "$putter"
ended "$putter" int.err "上传失败 up.bin: 已取消"
same keep.old "$CARD/keep.bin"
no_temps "$CARD"
run 0 tovira-cli ls /

rm -f keep.old up.bin put.out put.err int.out int.err failure.txt
run 0 tovira-cli rm /keep.bin
run 0 tovira-cli ls /
