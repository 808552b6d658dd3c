# The cable pulled (the gadget unbound) at about half of a get and of a put
# of 256 MiB over existing files, and Ctrl-C in the middle of a put, over
# real USB only. Each ends with status 1 and one failure line, after a pull
# followed by the line that tells what was kept; the local or remote file
# keeps its old content; once the gadget is bound again the same command
# goes on from the kept part (its first progress line starts past it) and
# ends with the whole file and nothing left over, having moved about half of
# it (the gadget's count of the Reads or Writes it answered). After Ctrl-C no
# temporary name is left on the card.
# Run with: scripts/usb-vm tests/usbvm/cable-pull.sh (scripts/test-usb runs it).
# The card and the scratch folder (one tmpfs, half the memory) hold two
# files of 256 MiB at a time: the source and the target's kept part.
# usb-vm-memory: 1536
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"

# wait_moved LABEL ERRFILE PID [BYTES]: waits until the progress line of
# LABEL shows BYTES (default 4 MiB) moved, while the command PID runs.
wait_moved() {
  tries=0
  while :; do
    moved=$(tr '\r' '\n' <"$2" | grep "^$1 " | tail -n 1 | cut -d ' ' -f 2 | cut -d / -f 1)
    [ -n "$moved" ] && [ "$moved" -ge "${4:-4194304}" ] && return 0
    kill -0 "$3" 2>/dev/null || fail "the transfer ended before it could be interrupted"
    tries=$((tries + 1))
    [ $tries -lt 2400 ] || fail "the transfer did not get under way"
    sleep 0.05
  done
}

# ended PID ERRFILE TEXT [kept]: the command PID ends with status 1 and
# exactly one failure line, which begins with TEXT; with "kept", followed by
# the line that tells the bytes kept.
ended() {
  status=0
  wait "$1" || status=$?
  echo "  status $status"
  [ "$status" = 1 ] || fail "expected status 1"
  # The progress redraws taken out; the failure line continues the last one.
  tr '\r' '\n' <"$2" | sed 's|^[^ ]* [0-9]*/[0-9]* ([0-9]*%)   ||' | sed '/^$/d' >failure.txt
  sed 's/^/  err| /' failure.txt | masked
  lines=1
  [ "${4:-}" = kept ] && lines=2
  [ "$(wc -l <failure.txt | tr -d ' ')" = $lines ] || fail "not $lines lines"
  head -n 1 failure.txt | grep -q "^$3" || fail "the failure line does not begin with $3"
  if [ $lines = 2 ]; then
    sed -n 2p failure.txt | grep -q '^已保留 [0-9][0-9]* 字节,再次运行同一命令即可续传$' || fail "no line telling what was kept"
  fi
}

# The kept parts in a folder, as many as there are.
kept_parts() { ls -a "$1" | grep -c '\.tovira-r' || true; }

# went_on LABEL ERRFILE: the first progress line of LABEL starts past 3 MiB:
# the copy went on from a kept part.
went_on() {
  first=$(tr '\r' '\n' <"$2" | grep "^$1 " | head -n 1 | cut -d ' ' -f 2 | cut -d / -f 1)
  [ -n "$first" ] && [ "$first" -ge 3145728 ] || fail "the copy did not go on from the kept part"
  echo "  went on from the kept part"
}

# answered OP: how many requests OP ("read", "write") the gadget answered in
# its last connection, which an unbind ends and logs.
answered() {
  grep '^tovira-gadget: answered ' /run/tovira-gadget/tovira.log | tail -n 1 |
    awk -v op="$1" '{ for (i = 3; i < NF; i += 2) if ($i == op) print $(i + 1) }'
}

# about_half OP: the connection just ended answered between a third and two
# thirds of the chunks of the whole file (512 of 512 KiB), the part after
# the kept one and the last kept chunk again.
about_half() {
  n=$(answered "$1")
  echo "  the run again: $n ${1}s of the 512 a whole file takes"
  [ -n "$n" ] && [ "$n" -ge 170 ] && [ "$n" -le 341 ] || fail "not about half the file moved again: $n ${1}s"
}

# No name of the tool's temporary files in the folder.
no_temps() {
  left=$(ls -a "$1" | grep '\.tovira-' || true)
  [ -z "$left" ] || fail "temporary files left in $1: $left"
  echo "  no temporary file in $1" | masked
}

dd if=/dev/urandom of="$CARD/big.bin" bs=1048576 count=256 2>/dev/null
dd if=/dev/urandom of=keep.old bs=1048576 count=3 2>/dev/null

section "cable pulled during a get of 256 MiB over an existing file"
echo "the local file before the download" >keep.txt
cp keep.txt keep.before
tovira-cli get /big.bin keep.txt >get.out 2>get.err </dev/null &
getter=$!
wait_moved big.bin get.err "$getter" 134217728
run 0 gadget-ctl unbind
ended "$getter" get.err "下载失败 /big.bin: " kept
same keep.before keep.txt
[ "$(kept_parts .)" = 1 ] || fail "not one kept part beside the target"
run 0 gadget-ctl bind
run 0 tovira-cli ls /
tovira-cli get /big.bin keep.txt 2>again.err </dev/null || fail "the get run again failed"
went_on big.bin again.err
run 0 gadget-ctl unbind
about_half read
run 0 gadget-ctl bind
same "$CARD/big.bin" keep.txt
no_temps .
# The machine's memory holds the card and the scratch folder: room for the puts.
rm keep.txt keep.before get.out get.err
run 0 tovira-cli rm /big.bin

section "cable pulled during a put of 256 MiB over an existing file"
dd if=/dev/urandom of=up.bin bs=1048576 count=256 2>/dev/null
cp keep.old "$CARD/keep.bin"
tovira-cli put up.bin /keep.bin >put.out 2>put.err </dev/null &
putter=$!
wait_moved up.bin put.err "$putter" 134217728
run 0 gadget-ctl unbind
ended "$putter" put.err "上传失败 up.bin: " kept
same keep.old "$CARD/keep.bin"
[ "$(kept_parts "$CARD")" = 1 ] || fail "not one kept part on the card"
run 0 gadget-ctl bind
run 0 tovira-cli df
# The same upload goes on from the part the pull left, then puts the file in place.
tovira-cli put up.bin /keep.bin 2>again.err </dev/null || fail "the put run again failed"
went_on up.bin again.err
run 0 gadget-ctl unbind
about_half write
run 0 gadget-ctl bind
same up.bin "$CARD/keep.bin"
no_temps "$CARD"

section "Ctrl-C during a put of 256 MiB over an existing file"
cp keep.old "$CARD/keep.bin"
tovira-cli put up.bin /keep.bin >int.out 2>int.err </dev/null &
putter=$!
wait_moved up.bin int.err "$putter"
kill -INT "$putter"
ended "$putter" int.err "上传失败 up.bin: 已取消"
same keep.old "$CARD/keep.bin"
no_temps "$CARD"
run 0 tovira-cli ls /

rm -f keep.old up.bin put.out put.err int.out int.err failure.txt again.err
run 0 tovira-cli rm /keep.bin
run 0 tovira-cli ls /
