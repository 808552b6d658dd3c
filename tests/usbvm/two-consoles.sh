# Two consoles on one host, over real USB only: two gadgets on two virtual
# controllers, each with a card of its own. A command with no choice refuses
# and sends neither gadget a request; -s and TOVIRA_DEVICE reach exactly the
# chosen card; devices shows both; with one unplugged, plain commands work
# again on the other.
# Run with: scripts/usb-vm tests/usbvm/two-consoles.sh (scripts/test-usb runs it).
# usb-vm-gadgets: 2
# gadget-options: --serial SW-A
# gadget2-options: --serial SW-B
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1
[ "${TOVIRA_TRANSPORT:-}" = usb ] || fail "this scenario needs the USB transport"
[ -n "${CARD2:-}" ] || fail "no second card"

# answered NAME: the requests gadget NAME answered in its last connection,
# which an unbind ends and logs.
answered() {
  grep '^tovira-gadget: answered ' "/run/tovira-gadget/$1.log" | tail -n 1 |
    awk '{ n = 0; for (i = 4; i <= NF; i += 2) n += $i; print n }'
}

section "devices shows both"
run 0 tovira-cli devices
[ "$(cut -f 1 "$SCRATCH/out" | sort | tr '\n' ' ')" = "SW-A SW-B " ] || fail "not the two serials"
grep -q "$(printf '\t高速\t可用$')" "$SCRATCH/out" || fail "no speed and state"
port_b=$(awk -F '\t' '$1 == "SW-B" { print $2 }' "$SCRATCH/out")
[ -n "$port_b" ] || fail "no port path for SW-B"

section "no console chosen: refused, nothing sent"
echo "for one console" >one.txt
run 1 tovira-cli put one.txt /
grep -q '^连接 Switch 失败: 找到 2 台 Switch 设备 16C0:27DA: SW-A (' "$SCRATCH/err" || fail "not the refusal"
[ "$(wc -l <"$SCRATCH/err" | tr -d ' ')" = 1 ] || fail "not one line"
run 1 tovira-cli rm --dir /switch
run 1 tovira-cli ls
[ ! -e "$CARD/one.txt" ] && [ ! -e "$CARD2/one.txt" ] || fail "a card got the file"
run 0 gadget-ctl unbind
run 0 gadget-ctl -n tovira2 unbind
[ "$(answered tovira)" = 0 ] || fail "the first gadget answered $(answered tovira) requests"
[ "$(answered tovira2)" = 0 ] || fail "the second gadget answered $(answered tovira2) requests"
echo "  neither gadget answered a request"
run 0 gadget-ctl bind
run 0 gadget-ctl -n tovira2 bind

section "-s and TOVIRA_DEVICE reach the chosen card alone"
echo "to A" >to-a.txt
echo "to B" >to-b.txt
echo "to B by port" >to-b-port.txt
run 0 tovira-cli -s SW-A put to-a.txt /
run 0 env TOVIRA_DEVICE=SW-B tovira-cli put to-b.txt /
run 0 tovira-cli --serial "$port_b" put to-b-port.txt /
same to-a.txt "$CARD/to-a.txt"
same to-b.txt "$CARD2/to-b.txt"
same to-b-port.txt "$CARD2/to-b-port.txt"
[ ! -e "$CARD/to-b.txt" ] && [ ! -e "$CARD/to-b-port.txt" ] && [ ! -e "$CARD2/to-a.txt" ] ||
  fail "a file reached the other card"
run 0 tovira-cli -s SW-A ls /
run 0 tovira-cli -s SW-B ls /
run 0 env TOVIRA_DEVICE=SW-A tovira-cli -s SW-B ls /to-b.txt

section "a chosen console that is not there"
run 1 tovira-cli -s SW-C ls /
first_error_is "连接 Switch 失败: 未找到 Switch 设备 SW-C (16C0:27DA)"
tail -n 1 "$SCRATCH/err" | grep -q '^  已连接的 Switch 设备: SW-A (.*), SW-B (.*)$' || fail "not the consoles present"

section "one unplugged: plain commands work on the other"
run 0 gadget-ctl -n tovira2 unbind
run 0 tovira-cli devices
[ "$(cut -f 1 "$SCRATCH/out")" = SW-A ] || fail "not the one left"
run 0 tovira-cli ls /
grep -q 'to-a.txt' "$SCRATCH/out" || fail "not the first card"
run 1 tovira-cli -s SW-B ls /
run 0 gadget-ctl -n tovira2 bind
run 1 tovira-cli ls /
