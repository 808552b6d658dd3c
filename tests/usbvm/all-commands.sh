# Every command of tovira-cli once over the transport at hand, with its output,
# its errors and its status; the data is checked against the card folder.
# Run over real USB with: scripts/usb-vm tests/usbvm/all-commands.sh
# Both transports and the comparison: scripts/test-usb
. "$(dirname "$0")/lib.sh"

cd "$WORK" || exit 1

section "help and space, no request or one"
run 0 tovira-cli --help
run --sizes 0 tovira-cli df
run 0 tovira-cli ls

section "mkdir"
run 0 tovira-cli mkdir /switch
run 1 tovira-cli mkdir /switch
run 1 tovira-cli mkdir /no/such/parent
run 0 tovira-cli mkdir games/
run 0 tovira-cli ls /

section "put and get of single files"
make_file hello.txt 1000
run 0 tovira-cli put hello.txt
same hello.txt "$CARD/hello.txt"
run 0 tovira-cli put hello.txt /switch
same hello.txt "$CARD/switch/hello.txt"
run 0 tovira-cli put hello.txt /switch/renamed.txt
same hello.txt "$CARD/switch/renamed.txt"
run 1 tovira-cli put missing.txt /switch
run 0 tovira-cli get /switch/hello.txt back.txt
same hello.txt back.txt
mkdir into
run 0 tovira-cli get /hello.txt into
same hello.txt into/hello.txt
run 1 tovira-cli get /nothing.txt nothing.txt
[ ! -e nothing.txt ] || fail "a failed download left nothing.txt behind"

section "responses that end on a packet boundary"
# With the 40-byte header, these files make Read answers of whole packets at
# full, high and super speed (64, 512, 1024 bytes): a device that left out the
# zero-length packet would make each get wait for the host's 10 s timeout.
mkdir edges
# Upload order follows the local folder's order, which differs between file
# systems: the messages of folder uploads are compared sorted.
for size in 0 1 24 472 984 2008 65496 524248 524288 524289 1048536; do
  make_file "edges/f$size" "$size"
done
run --sorted 0 tovira-cli put edges /edges
for size in 0 24 472 984 2008 65496 524248; do
  run --within 9 0 tovira-cli get "/edges/f$size" "edge-$size"
  same "edges/f$size" "edge-$size"
done
run 0 tovira-cli ls /edges

section "trees"
mkdir -p tree/sub/deeper tree/empty
make_file tree/a.txt 10
make_file tree/.hidden 3
make_file tree/sub/b.bin 70000
make_file tree/sub/deeper/c.dat 600000
: >tree/sub/zero
run --sorted 0 tovira-cli put tree /tree
same_tree tree "$CARD/tree"
run 0 tovira-cli ls /tree
run 0 tovira-cli ls /tree/sub
run --sorted 0 tovira-cli put tree /tree
same_tree tree "$CARD/tree/tree"
run 0 tovira-cli get /tree tree-back
same_tree "$CARD/tree" tree-back
run 0 tovira-cli get /tree/sub sub-back
same_tree tree/sub sub-back
run 0 tovira-cli get /tree/empty empty-back
same_tree tree/empty empty-back

section "nro"
make_file app.nro 300000
run 0 tovira-cli nro app.nro
same app.nro "$CARD/switch/app.nro"
run 0 tovira-cli nro app.nro /games/x.nro
same app.nro "$CARD/games/x.nro"
run 1 tovira-cli nro app.nro /nowhere/x.nro
run 1 tovira-cli nro missing.nro

section "mv"
run 0 tovira-cli mv /hello.txt /switch/moved.txt
same hello.txt "$CARD/switch/moved.txt"
[ ! -e "$CARD/hello.txt" ] || fail "mv left /hello.txt"
run 0 tovira-cli mv /games /switch/games
run 1 tovira-cli mv /nothing /else
run 0 tovira-cli ls /switch

section "rm"
run 0 tovira-cli rm /switch/moved.txt
[ ! -e "$CARD/switch/moved.txt" ] || fail "rm left /switch/moved.txt"
run 1 tovira-cli rm /switch/moved.txt
run 1 tovira-cli rm /tree
[ -d "$CARD/tree" ] || fail "rm without --dir removed /tree"
run 0 tovira-cli rm /tree --dir
[ ! -e "$CARD/tree" ] || fail "rm --dir left /tree"
run 1 tovira-cli rm /tree-none --dir
run 0 tovira-cli ls /

section "several sources and paths, a folder by its slash, the refusals"
make_file s1.nro 700
make_file s2.nro 1300
run 0 tovira-cli put s1.nro s2.nro /switch
same s1.nro "$CARD/switch/s1.nro"
same s2.nro "$CARD/switch/s2.nro"
run 1 tovira-cli put s1.nro s2.nro /switch/s1.nro
run 1 tovira-cli put s1.nro /switch/newdir/
[ ! -e "$CARD/switch/newdir" ] || fail "put into a missing folder by its slash made /switch/newdir"
run 0 tovira-cli get /switch/s1.nro /switch/s2.nro several
same s1.nro several/s1.nro
same s2.nro several/s2.nro
run 0 tovira-cli get /switch/s1.nro by-slash/
same s1.nro by-slash/s1.nro
run 1 tovira-cli nro s1.nro s2.nro
run 1 tovira-cli mv /switch/s1.nro /switch/s2.nro /games
run 0 tovira-cli mkdir /m1 /m2
run 0 tovira-cli ls /m1 /m2
run 1 tovira-cli rm /switch/s1.nro /nothing /switch/s2.nro
[ ! -e "$CARD/switch/s1.nro" ] && [ ! -e "$CARD/switch/s2.nro" ] || fail "rm of several left one"
run 0 tovira-cli rm --dir /m1 /m2
run 0 tovira-cli --version

section "a file of 64 MiB each way"
dd if=/dev/urandom of=big.bin bs=1048576 count=64 2>/dev/null
run 0 tovira-cli put big.bin /big.bin
same big.bin "$CARD/big.bin"
rm big.bin
run 0 tovira-cli get /big.bin big.back
same "$CARD/big.bin" big.back
rm big.back
run 0 tovira-cli rm /big.bin

section "handshake"
run 0 gadget-ctl restart --handshake-code 5 "$CARD"
run 1 tovira-handshake-probe
first_error_is "握手失败: 握手被拒, code=5"
run 0 gadget-ctl restart "$CARD"
run 0 tovira-handshake-probe
run 0 tovira-handshake-probe

not_bound() {
  section "the gadget unbound, then bound again"
  run 0 gadget-ctl unbind
  run 1 tovira-cli ls /
  first_error_is "连接 Switch 失败: 未找到 Switch 设备 16C0:27DA"
  run 1 tovira-cli df
  run 0 gadget-ctl bind
  run 0 tovira-cli ls /
}
usb_only not_bound

# Only one program can hold the console's interfaces; a second one is told
# that another program holds them, and the first goes on undisturbed.
held() {
  section "a second tool while one runs"
  dd if=/dev/urandom of=held.bin bs=1048576 count=64 2>/dev/null
  run 0 tovira-cli put held.bin /held.bin
  tovira-cli get /held.bin held.back >"$SCRATCH/first.out" 2>"$SCRATCH/first.err" </dev/null &
  first=$!
  # The download's temporary file shows that the first tool holds the console.
  tries=0
  until ls -a | grep -q '^\.held\.back\.tovira-'; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || fail "the first tool never started its download"
    sleep 0.05
  done
  run 1 tovira-cli ls /
  first_error_is "连接 Switch 失败: Switch 设备 16C0:27DA 的 USB 接口已被另一个程序占用"
  wait $first
  status=$?
  [ $status = 0 ] || fail "the first tool ended with status $status: $(tail -n 1 "$SCRATCH/first.err")"
  same "$CARD/held.bin" held.back
  rm held.bin held.back
  run 0 tovira-cli rm /held.bin
}
usb_only held

section "the card at the end"
(cd "$CARD" && find . | sort)
