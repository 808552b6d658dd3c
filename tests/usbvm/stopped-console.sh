# The console stopped and continued (SIGSTOP, SIGCONT) while it serves, over
# real USB only: short stops during a get and a put cost nothing; a stop that
# outlasts the host's timeouts fails the get under way (status 1, the local
# file as it was, what crossed kept), and once the console runs again the
# same get goes on from the kept part and the next commands work.
# Run with: scripts/usb-vm tests/usbvm/stopped-console.sh (scripts/test-usb
# runs it). The gadget makes the open choices its own way here (a Write that
# keeps old bytes, a Rename that refuses an existing target, opaque cursors,
# one entry a listing page), so its --variant is proven over USB as well.
# gadget-options: --variant keep-tail,refuse-rename,opaque-cursors,page-entries=1
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"
gadget=$(cat /run/tovira-gadget/tovira.pid) || fail "no pid of tovira-gadget"
[ "$(cat /proc/"$gadget"/comm 2>/dev/null)" = tovira-gadget ] || fail "pid $gadget is not tovira-gadget"

# Stops the gadget and waits until all its threads are stopped.
stop_gadget() {
  kill -STOP "$gadget"
  for t in /proc/"$gadget"/task/*; do
    while ! grep -q '^State:.*stopped' "$t/status"; do sleep 0.01; done
  done
}

dd if=/dev/urandom of="$CARD/big.bin" bs=1048576 count=64 2>/dev/null

# Stops the gadget for 50 ms every quarter second until the file stop exists.
stutter() {
  while [ ! -e stop ]; do
    stop_gadget
    sleep 0.05
    kill -CONT "$gadget"
    sleep 0.2
  done
}

section "short stops during a get and a put of 64 MiB"
rm -f stop
stutter &
stutterer=$!
run 0 tovira-cli get /big.bin got.bin
same "$CARD/big.bin" got.bin
rm got.bin
dd if=/dev/urandom of=up.bin bs=1048576 count=64 2>/dev/null
run 0 tovira-cli put up.bin /up.bin
same up.bin "$CARD/up.bin"
rm up.bin "$CARD/up.bin"
touch stop
wait "$stutterer"
rm stop

section "stopped for good during a get of 64 MiB"
echo "the local file before the download" >keep.txt
cp keep.txt keep.before
timeout 300 tovira-cli get /big.bin keep.txt >get.out 2>get.err </dev/null &
getter=$!
# Stopped once the download is well under way, by its progress line.
tries=0
while :; do
  moved=$(tr '\r' '\n' <get.err | grep '^big\.bin ' | tail -n 1 | cut -d ' ' -f 2 | cut -d / -f 1)
  [ -n "$moved" ] && [ "$moved" -ge 4194304 ] && break
  kill -0 "$getter" 2>/dev/null || fail "the download ended before the console was stopped"
  tries=$((tries + 1))
  [ $tries -lt 1200 ] || fail "the download did not get under way"
  sleep 0.05
done
stop_gadget
echo "  the console stopped"
status=0
wait "$getter" || status=$?
echo "  get status $status"
[ "$status" = 1 ] || fail "expected status 1 from the stopped download"
# The failure message, after the last progress line.
grep -o '下载失败.*' get.err | sed 's/^/  err| /'
[ "$(grep -c '下载失败' get.err)" = 1 ] || fail "not one failure line"
same keep.before keep.txt
# A large file the link cut short keeps what crossed, under the tool's own
# name, for the same command to go on from.
grep -a -q '^已保留 [0-9]* 字节,再次运行同一命令即可续传$' get.err || fail "no line about the kept part"
kept=$(ls -a | grep tovira- || true)
case "$kept" in
  .keep.txt.tovira-r*) [ "$(echo "$kept" | wc -l)" = 1 ] || fail "more than one kept part: $kept" ;;
  *) fail "not one kept part of keep.txt: $kept" ;;
esac
echo "  one kept part of keep.txt"

section "continued"
kill -CONT "$gadget"
run 0 tovira-cli ls /
run 0 tovira-cli get /big.bin keep.txt
same "$CARD/big.bin" keep.txt
[ -z "$(ls -a | grep tovira-)" ] || fail "a temporary file was left: $(ls -a | grep tovira-)"
echo "  the same get went on from the kept part, nothing left"
run 0 tovira-cli get /big.bin whole.bin
same "$CARD/big.bin" whole.bin
rm whole.bin keep.txt keep.before get.out get.err
run 0 tovira-cli rm /big.bin
run 0 tovira-cli ls /

section "a put over a longer file, listed a page an entry"
make_file long.txt 300000
make_file short.txt 1000
run 0 tovira-cli put long.txt /f.txt
run 0 tovira-cli put short.txt /f.txt
same short.txt "$CARD/f.txt"
run 0 tovira-cli mkdir /d
run 0 tovira-cli put short.txt /d/a.txt
run 0 tovira-cli put short.txt /d/b.txt
run 0 tovira-cli ls /
