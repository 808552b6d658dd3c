# The scenario of scripts/bench-usb, run by scripts/usb-vm inside its machine:
# the raw bus, tovira-cli, the card mounted as a folder through FUSE and MTP
# on the same virtual bus. Each round takes every figure once, one device
# after the other (only one gadget can be bound at a time), so that a change
# in the host's load falls on all of them alike;
# figures and ratios are taken over the rounds as told at the end.
# scripts/bench-usb puts params.sh beside it: BENCH_BYTES (the file size, and
# the bytes of each raw run) and BENCH_RUNS (rounds).
# usb-vm-modules: fuse
set -u
LC_ALL=C
export LC_ALL
. "$(dirname "$0")/params.sh"

T=$WORK/timing
LOG=/run/tovira-gadget/tovira.log
raw_in_size=524328
raw_out_size=32768

die() {
  echo "bench-usb: $*"
  exit 1
}

# record NAME VALUE: one figure of this round.
record() { echo "$run $1 $2" >>"$WORK/figures"; }

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / s / 1e6 }'; }

# cpu NAME BYTES: the processor time of the run just timed, in ms per MiB.
cpu() {
  v=$(awk -v b="$2" -v s="$(cat "$T.cpu")" 'BEGIN { printf "%.2f", s * 1000 / (b / 1048576) }')
  echo "# $1 run $run: $v ms of processor time per MiB"
  record "$1-cpu" "$v"
}

# timed NAME BYTES COMMAND...: runs the command under the millisecond timer.
timed() {
  name=$1
  bytes=$2
  shift 2
  tovira-usb-bench time "$T" "$@" >"$WORK/cmd.out" 2>"$WORK/cmd.err" </dev/null ||
    { tail -n 5 "$WORK/cmd.out" "$WORK/cmd.err"; die "$name: $* failed"; }
  v=$(mbps "$bytes" "$(cat "$T")")
  echo "# $name run $run: $v MB/s ($(cat "$T") s)"
  record "$name" "$v"
}

sum() { md5sum <"$1" | cut -c1-32; }

# intact NAME FILE: the file holds the source's bytes, or the figure is void.
intact() {
  [ -f "$2" ] || die "$1: $2 was not created"
  [ "$(sum "$2")" = "$src_sum" ] || die "$1: $2 did not arrive intact"
}

# The MTP peer: umtp-responder brings no gadget of its own, it serves the
# FunctionFS instance of a configfs gadget made here (as its umtprd-ffs
# example does). It stays up; a round binds and unbinds the gadget.
mtp_gadget=/sys/kernel/config/usb_gadget/mtp
mtp_setup() {
  mkdir -p "$mtp_gadget" && cd "$mtp_gadget" || die "cannot create the MTP gadget"
  echo 0x1D6B >idVendor
  echo 0x0100 >idProduct
  mkdir -p strings/0x409 configs/c.1/strings/0x409 functions/ffs.mtp
  echo bench >strings/0x409/serialnumber
  echo umtp-responder >strings/0x409/manufacturer
  echo MTP >strings/0x409/product
  echo MTP >configs/c.1/strings/0x409/configuration
  ln -s functions/ffs.mtp configs/c.1/
  cd "$WORK" || exit 1
  mkdir -p /dev/ffs-mtp "$WORK/mtp"
  mount -t functionfs mtp /dev/ffs-mtp || die "cannot mount the MTP FunctionFS"
  cat >"$WORK/umtprd.conf" <<CONF
loop_on_disconnect 1
storage "$WORK/mtp" "card" "rw"
manufacturer "umtp-responder"
product "MTP"
serial "bench"
firmware_version "1"
interface "MTP"
usb_vendor_id 0x1D6B
usb_product_id 0x0100
usb_class 0x6
usb_subclass 0x1
usb_protocol 0x1
usb_dev_version 0x3008
usb_functionfs_mode 0x1
usb_dev_path "/dev/ffs-mtp/ep0"
usb_epin_path "/dev/ffs-mtp/ep1"
usb_epout_path "/dev/ffs-mtp/ep2"
usb_epint_path "/dev/ffs-mtp/ep3"
usb_max_packet_size 0x200
no_inotify 1
CONF
}

# wait_for WHAT COMMAND...: tries the command 100 times, 0.2 s apart.
wait_for() {
  what=$1
  shift
  tries=100
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { tail -n 20 "$WORK/umtprd.log"; die "timed out waiting for $what"; }
    sleep 0.2
  done
}
no_mtp_endpoints() { [ ! -e /dev/ffs-mtp/ep1 ]; }

# The object id of a file in the responder's storage, once libmtp sees it.
mtp_file_id() {
  mtp-files 2>/dev/null | awk -v name="$1" '
    /^File ID:/ { id = $3 }
    $1 == "Filename:" && $2 == name { print id; exit }'
}
mtp_big_id() {
  mtp_id=$(mtp_file_id big.bin)
  [ -n "$mtp_id" ]
}

# A fresh responder each round: one that has seen its gadget unbound does
# not always come back when it is bound again.
mtp_round() {
  umtprd -conf "$WORK/umtprd.conf" >"$WORK/umtprd.log" 2>&1 &
  umtprd_pid=$!
  wait_for "umtprd to set up its endpoints" test -e /dev/ffs-mtp/ep1
  ls /sys/class/udc | head -n 1 >"$mtp_gadget/UDC" || die "cannot bind the MTP gadget"
  wait_for "libmtp to see big.bin" mtp_big_id
  timed mtp-get "$BENCH_BYTES" mtp-getfile "$mtp_id" "$WORK/got.bin"
  intact mtp-get "$WORK/got.bin"
  rm -f "$WORK/got.bin"
  # mtp-sendfile names the file after the local one, in the folder given.
  timed mtp-put "$BENCH_BYTES" mtp-sendfile "$WORK/src.bin" /
  intact mtp-put "$WORK/mtp/src.bin"
  # Deleted through MTP, so that the responder forgets the object too.
  up_id=$(mtp_file_id src.bin)
  [ -n "$up_id" ] && mtp-delfile -n "$up_id" >/dev/null 2>&1
  rm -f "$WORK/mtp/src.bin"
  echo "" >"$mtp_gadget/UDC" || die "cannot unbind the MTP gadget"
  kill "$umtprd_pid"
  wait "$umtprd_pid" 2>/dev/null
  wait_for "umtprd's endpoints to go" no_mtp_endpoints
}

mtp_teardown() {
  umount /dev/ffs-mtp
  rm "$mtp_gadget/configs/c.1/ffs.mtp"
  rmdir "$mtp_gadget/configs/c.1/strings/0x409" "$mtp_gadget/configs/c.1" "$mtp_gadget/functions/ffs.mtp" \
    "$mtp_gadget/strings/0x409" "$mtp_gadget"
}

# Timed as a whole program like the others, so that the raw figures carry
# the same start-up (libusb_init, finding and opening the device) as
# tovira-cli's; the transfer loop alone is shown beside.
raw_run() {
  name=$1
  # shellcheck disable=SC2086 # the ping-pong runs have no transfer size
  tovira-usb-bench time "$T" tovira-usb-bench "$2" "$BENCH_BYTES" $3 >"$WORK/raw.out" 2>&1 </dev/null ||
    { cat "$WORK/raw.out"; die "$name failed"; }
  read -r loop bytes loop_s <"$WORK/raw.out"
  v=$(mbps "$bytes" "$(cat "$T")")
  echo "# $name run $run: $v MB/s ($(cat "$T") s; the transfer loop alone $loop MB/s, $loop_s s)"
  record "$name" "$v"
}

# Raw bulk transfers against tovira-gadget --sink-source; the sink's count
# and stamps, in the gadget's log once it has stopped, must show every byte
# the host sent, in order.
raw_round() {
  gadget-ctl start --sink-source "$CARD" || die "the sink/source gadget did not start"
  raw_run raw-in in $raw_in_size
  raw_run raw-out out $raw_out_size
  gadget-ctl stop || die "the sink/source gadget did not stop"
  sink=$(grep '^tovira-gadget: sink: ' "$LOG" | tail -n 1)
  [ "$sink" = "tovira-gadget: sink: $((out_transfers * raw_out_size)) bytes received, 0 wrong stamps" ] ||
    die "raw-out: the sink did not receive the bytes sent ($sink)"
}

# The protocol's own limit: Read and Write frames through the tool's link,
# one exchange at a time, answered by a gadget that touches no file, with no
# file on this end either; then the same with the local file's work that get
# and put have (each Read's data written to a file with plain write, each
# Write's data read from the source with plain read), the yardstick get and
# put are held to.
pingpong_round() {
  gadget-ctl start --ping-pong "$CARD" || die "the ping-pong gadget did not start"
  raw_run pingpong-in pingpong-in ""
  cpu pingpong-in "$bytes"
  raw_run pingpong-out pingpong-out ""
  cpu pingpong-out "$bytes"
  raw_run pingpong-in-file pingpong-in-file "$WORK/pong.bin"
  cpu pingpong-in-file "$bytes"
  [ "$(wc -c <"$WORK/pong.bin")" -eq "$BENCH_BYTES" ] || die "pingpong-in-file: the file did not get every byte"
  rm -f "$WORK/pong.bin"
  raw_run pingpong-out-file pingpong-out-file "$WORK/src.bin"
  cpu pingpong-out-file "$bytes"
  gadget-ctl stop || die "the ping-pong gadget did not stop"
}

# exchanges NAME: the requests the gadget answered in its run that just
# ended, in all and per file of the tree, as its log counts them.
exchanges() {
  line=$(grep '^tovira-gadget: answered ' "$LOG" | tail -n 1)
  [ -n "$line" ] || die "$1: the gadget did not count its requests"
  total=$(echo "$line" | awk '{ for (i = 4; i <= NF; i += 2) t += $i; print t }')
  per_file=$(awk -v t="$total" -v f="$tree_files" 'BEGIN { printf "%.2f", t / f }')
  echo "# $1 run $run: $total exchanges, $per_file per file (${line#tovira-gadget: answered })"
  record "$1-exchanges" "$per_file"
}

# A tree of small files both ways, each way in a run of its own so that the
# gadget's count is that of the one command.
tree_round() {
  gadget-ctl start "$CARD" || die "the gadget did not start"
  timed tree-put "$tree_bytes" tovira-cli put "$WORK/tree" /tree
  gadget-ctl stop || die "the gadget did not stop"
  exchanges tree-put
  diff -r "$WORK/tree" "$CARD/tree" >/dev/null || die "tree-put: the tree did not arrive intact"
  gadget-ctl start "$CARD" || die "the gadget did not start"
  timed tree-get "$tree_bytes" tovira-cli get /tree "$WORK/tree-got"
  gadget-ctl stop || die "the gadget did not stop"
  exchanges tree-get
  diff -r "$WORK/tree" "$WORK/tree-got" >/dev/null || die "tree-get: the tree did not arrive intact"
  rm -rf "$WORK/tree-got" "$CARD/tree"
}

# latency NAME COMMAND...: ten runs of a short command, each in ms, into
# $WORK/latency; the figure is the median of all rounds' runs.
latency() {
  name=$1
  shift
  i=0
  while [ $i -lt 10 ]; do
    tovira-usb-bench time "$T" "$@" >/dev/null 2>"$WORK/cmd.err" </dev/null ||
      { tail -n 5 "$WORK/cmd.err"; die "$name: $* failed"; }
    ms=$(awk -v s="$(cat "$T")" 'BEGIN { printf "%.1f", s * 1000 }')
    echo "$name $ms" >>"$WORK/latency"
    i=$((i + 1))
  done
  echo "# $name run $run: $(grep "^$name " "$WORK/latency" | tail -n 10 | cut -d' ' -f2 | tr '\n' ' ')ms"
}

# phases: where a short command's time goes, step by step in one process
# (tovira-usb-bench phases, ten runs), each step's median into $WORK/phases.
phases() {
  tovira-usb-bench phases 10 >"$WORK/phases.out" 2>"$WORK/cmd.err" </dev/null ||
    { tail -n 5 "$WORK/cmd.err"; die "phases: tovira-usb-bench phases failed"; }
  sed "s/^/$run /" "$WORK/phases.out" >>"$WORK/phases"
  echo "# phases run $run: $(tr '\n' ' ' <"$WORK/phases.out")(ms)"
}

# A short command's own cost: ls of the card's root on a console that
# numbers its answers and on one that does not, against the floor, a bare
# libusb program that opens, claims and releases the same device.
latency_round() {
  gadget-ctl start "$CARD" || die "the gadget did not start"
  latency ls-default tovira-cli ls /
  latency usb-floor tovira-usb-bench floor
  phases
  gadget-ctl stop || die "the gadget did not stop"
  gadget-ctl start --variant unnumbered "$CARD" || die "the unnumbered gadget did not start"
  latency ls-unnumbered tovira-cli ls /
  gadget-ctl stop || die "the gadget did not stop"
}

# Beside get and put, for reading them: the same download into /dev/null
# (no local file to write), and a plain copy of the file inside the machine
# (what its file system alone costs). Comment lines only.
tool_round() {
  gadget-ctl start "$CARD" || die "the gadget did not start"
  timed get "$BENCH_BYTES" tovira-cli get /big.bin "$WORK/got.bin"
  cpu get "$BENCH_BYTES"
  intact get "$WORK/got.bin"
  rm -f "$WORK/got.bin"
  timed get-to-null "$BENCH_BYTES" tovira-cli get /big.bin /dev/null
  timed plain-copy "$BENCH_BYTES" dd if="$WORK/src.bin" of="$WORK/got.bin" bs=524288
  intact plain-copy "$WORK/got.bin"
  rm -f "$WORK/got.bin"
  timed put "$BENCH_BYTES" tovira-cli put "$WORK/src.bin" /up.bin
  cpu put "$BENCH_BYTES"
  intact put "$CARD/up.bin"
  rm -f "$CARD/up.bin"
  gadget-ctl stop || die "the gadget did not stop"
}

# The card mounted as a folder (tovira-cli mount) against the tool's own
# commands on the same file and folder: cp of the file out of and into the
# mount against get and put, ls -l of a folder of 10,000 entries in the mount
# against tovira-cli ls of it and against ls -l of the card's own folder (what
# ls -l costs on any file system). cp and ls are GNU coreutils' where
# scripts/bench-usb brought them, as on a user's machine. Only one program
# can hold the device, so each round mounts, copies and lists, unmounts, then
# runs the tool's commands. These rows are optional: where the mount cannot
# be had or fails, one line says why and the other figures stand.
MNT=/mnt/card
mount_entries=10000
mount_ok=1
mounter=
gnu=/usr/local/gnu
if [ -x $gnu/cp ] && [ -x $gnu/ls ]; then CP=$gnu/cp LS=$gnu/ls; else CP=cp LS=ls; fi

mount_skip() {
  [ $mount_ok = 0 ] || echo "# mount rows skipped: $*"
  mount_ok=0
}

# mount_start: the mount in the background, until its ready line shows.
mount_start() {
  : >"$WORK/mount.out"
  : >"$WORK/mount.err"
  tovira-cli mount "$MNT" >"$WORK/mount.out" 2>"$WORK/mount.err" </dev/null &
  mounter=$!
  tries=0
  until grep -q '已挂载' "$WORK/mount.out"; do
    kill -0 "$mounter" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ $tries -lt 600 ] || return 1
    sleep 0.05
  done
  grep -q " $MNT fuse" /proc/mounts
}

# mount_stop: unmounts and waits for the mount command (stopped after 30 s,
# killed after 40); fails unless it ended with status 0.
mount_stop() {
  [ -n "$mounter" ] || return 0
  if grep -q " $MNT fuse" /proc/mounts; then
    timeout 60 umount "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null
  fi
  tries=0
  while kill -0 "$mounter" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries != 600 ] || kill "$mounter" 2>/dev/null
    [ $tries -lt 800 ] || kill -9 "$mounter" 2>/dev/null
    sleep 0.05
  done
  mount_status=0
  wait "$mounter" || mount_status=$?
  mounter=
  ! grep -q " $MNT fuse" /proc/mounts || umount -l "$MNT" 2>/dev/null
  [ $mount_status = 0 ]
}

# mount_timed NAME COMMAND...: as timed, into $secs; fails instead of ending
# the run.
mount_timed() {
  name=$1
  shift
  timeout 600 tovira-usb-bench time "$T" "$@" >"$WORK/cmd.out" 2>"$WORK/cmd.err" </dev/null ||
    { mount_skip "$name: $* failed: $(tail -n 1 "$WORK/cmd.err")"; return 1; }
  secs=$(cat "$T")
}

# mount_copy NAME FILE COMMAND...: a copy timed into a figure in MB/s; FILE
# must then hold the source's bytes.
mount_copy() {
  name=$1
  file=$2
  shift 2
  mount_timed "$name" "$@" || return 1
  [ -f "$file" ] && [ "$(sum "$file")" = "$src_sum" ] ||
    { mount_skip "$name: $file did not arrive intact"; return 1; }
  v=$(mbps "$BENCH_BYTES" "$secs")
  echo "# $name run $run: $v MB/s ($secs s)"
  echo "$run $name $v" >>"$WORK/mount-figures"
}

# mount_list NAME COMMAND...: a listing timed into a figure in ms; it must
# show every entry of the folder.
mount_list() {
  name=$1
  shift
  mount_timed "$name" "$@" || return 1
  shown=$(grep -c ' entry-[0-9]*$' "$WORK/cmd.out")
  [ "$shown" = $mount_entries ] || { mount_skip "$name: the listing shows $shown entries, not $mount_entries"; return 1; }
  v=$(awk -v s="$secs" 'BEGIN { printf "%.1f", s * 1000 }')
  echo "# $name run $run: $v ms"
  echo "$run $name $v" >>"$WORK/mount-figures"
}

mount_setup() {
  mkdir -p "$MNT" "$CARD/many" || { mount_skip "cannot make the folders"; return; }
  [ -c /dev/fuse ] || { mount_skip "no /dev/fuse in the machine"; return; }
  i=1
  while [ $i -le $mount_entries ]; do
    : >"$CARD/many/entry-$i" || { mount_skip "cannot make the folder of $mount_entries entries"; return; }
    i=$((i + 1))
  done
  ls "$CARD/many" >"$WORK/many.names"
}

mount_mounted() {
  mount_copy mount-get "$WORK/got.bin" "$CP" "$MNT/big.bin" "$WORK/got.bin" || return
  rm -f "$WORK/got.bin"
  mount_copy mount-put "$CARD/up-m.bin" "$CP" "$WORK/src.bin" "$MNT/up-m.bin" || return
  rm -f "$CARD/up-m.bin"
  mount_list mount-ls-10k "$LS" -l "$MNT/many" || return
  if [ "$run" = 1 ]; then
    ls "$MNT/many" >"$WORK/many.mounted" 2>&1 && cmp -s "$WORK/many.names" "$WORK/many.mounted" ||
      mount_skip "ls of the mount does not show the folder's names"
  fi
}

mount_cli() {
  mount_copy mount-cli-get "$WORK/got.bin" tovira-cli get /big.bin "$WORK/got.bin" || return
  rm -f "$WORK/got.bin"
  mount_copy mount-cli-put "$CARD/up-c.bin" tovira-cli put "$WORK/src.bin" /up-c.bin || return
  rm -f "$CARD/up-c.bin"
  mount_list mount-cli-ls-10k tovira-cli ls /many || return
  mount_list mount-local-ls-10k "$LS" -l "$CARD/many" || return
}

mount_round() {
  [ $mount_ok = 1 ] || return 0
  rm -f "$WORK/got.bin" "$CARD/up-m.bin" "$CARD/up-c.bin"
  gadget-ctl start "$CARD" || die "the gadget did not start"
  if mount_start; then
    mount_mounted
  else
    mount_skip "the mount did not come up: $(head -n 1 "$WORK/mount.err")"
  fi
  mount_stop || mount_skip "the mount ended with status $mount_status: $(head -n 1 "$WORK/mount.err")"
  # What the mount's copies and listing asked of the console, from the
  # gadget's count, so that a listing that costs a Stat per entry shows.
  gadget-ctl stop || die "the gadget did not stop"
  line=$(grep '^tovira-gadget: answered ' "$LOG" | tail -n 1)
  [ $mount_ok = 0 ] || echo "# mount run $run: the gadget answered ${line#tovira-gadget: answered }"
  gadget-ctl start "$CARD" || die "the gadget did not start"
  [ $mount_ok = 0 ] || mount_cli
  rm -f "$WORK/got.bin" "$CARD/up-m.bin" "$CARD/up-c.bin"
  gadget-ctl stop || die "the gadget did not stop"
}

# The mount's rows, as the others: a rate its best round, a time its least,
# a ratio the median of the rounds' own (for the copies the mount's rate
# over the tool's, for the listings the mount's time over the other's).
mount_figures() {
  [ $mount_ok = 1 ] || return 0
  echo "# mount: cp of a file of $((BENCH_BYTES / 1048576)) MiB, ls -l of $mount_entries entries, with $CP and $LS"
  awk '
    {
      if ($2 ~ /-ls-/) { if (!($2 in best) || $3 < best[$2]) best[$2] = $3 }
      else if (!($2 in best) || $3 > best[$2]) best[$2] = $3
      v[$1, $2] = $3
      if ($1 > rounds) rounds = $1
    }
    function ratio(a, b,   r, n, i, j, t, x) {
      n = 0
      for (r = 1; r <= rounds; r++) if (v[r, b] > 0) x[++n] = v[r, a] / v[r, b]
      if (n == 0) return
      for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      printf "ratio %s/%s %.3f\n", a, b, n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    }
    END {
      n = split("mount-get mount-cli-get mount-put mount-cli-put", names, " ")
      for (i = 1; i <= n; i++) printf "%s: %s MB/s\n", names[i], best[names[i]]
      n = split("mount-ls-10k mount-cli-ls-10k mount-local-ls-10k", names, " ")
      for (i = 1; i <= n; i++) printf "%s: %s ms\n", names[i], best[names[i]]
      ratio("mount-get", "mount-cli-get")
      ratio("mount-put", "mount-cli-put")
      ratio("mount-ls-10k", "mount-cli-ls-10k")
      ratio("mount-ls-10k", "mount-local-ls-10k")
    }' "$WORK/mount-figures"
}

: >"$WORK/figures"
: >"$WORK/latency"
: >"$WORK/phases"
: >"$WORK/mount-figures"
out_transfers=$(((BENCH_BYTES + raw_out_size - 1) / raw_out_size))
dd if=/dev/urandom of="$WORK/src.bin" bs=1048576 count=$((BENCH_BYTES / 1048576)) 2>/dev/null ||
  die "cannot make the source file"
src_sum=$(sum "$WORK/src.bin")
# 2,000 files of 4 KiB in 50 folders, as the loopback benchmark's tree.
tree_files=2000
tree_bytes=$((tree_files * 4096))
mkdir -p "$WORK/tree" || die "cannot make the tree"
dd if=/dev/urandom of="$WORK/tree.bin" bs=4096 count=$tree_files 2>/dev/null || die "cannot make the tree"
i=0
while [ $i -lt $tree_files ]; do
  d="$WORK/tree/d$((i % 50))"
  [ -d "$d" ] || mkdir "$d"
  dd if="$WORK/tree.bin" of="$d/f$i" bs=4096 skip=$i count=1 2>/dev/null || die "cannot make the tree"
  i=$((i + 1))
done
rm -f "$WORK/tree.bin"
# One copy of the bytes, under the names each device serves.
mkdir -p "$WORK/mtp"
ln "$WORK/src.bin" "$CARD/big.bin" && ln "$WORK/src.bin" "$WORK/mtp/big.bin" || die "cannot link the source file"

mount_setup
gadget-ctl stop || die "the gadget did not stop"
mtp_setup
run=1
while [ $run -le "$BENCH_RUNS" ]; do
  raw_round
  pingpong_round
  tool_round
  mount_round
  tree_round
  latency_round
  mtp_round
  run=$((run + 1))
done
mtp_teardown
# Ours again, for the machine's own stop at the end.
gadget-ctl start "$CARD" || die "the gadget did not start again"

# --- the figures ------------------------------------------------------------------
# Each figure is its best round. A ratio is the median of the rounds' own
# ratios: the two figures of one round were taken seconds apart, under the
# same load.
awk '
  {
    if (!($2 in best) || $3 > best[$2]) best[$2] = $3
    v[$1, $2] = $3
    if ($1 > rounds) rounds = $1
  }
  function ratio(name, a, b,   r, n, i, j, t, x) {
    n = 0
    for (r = 1; r <= rounds; r++) if (v[r, b] > 0) x[++n] = v[r, a] / v[r, b]
    if (n == 0) return
    for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
    printf "ratio %s %.3f\n", name, n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
  }
  END {
    n = split("raw-in raw-out pingpong-in pingpong-out get put tree-get tree-put mtp-get mtp-put pingpong-in-file pingpong-out-file", names, " ")
    for (i = 1; i <= n; i++) printf "%s: %s MB/s\n", names[i], best[names[i]]
    # The same in every round unless the walk changed its mind: the last.
    printf "tree-get-exchanges-per-file: %s exchanges\n", v[rounds, "tree-get-exchanges"]
    printf "tree-put-exchanges-per-file: %s exchanges\n", v[rounds, "tree-put-exchanges"]
    printf "# best get into /dev/null: %s MB/s; plain copy of the file in the machine: %s MB/s\n", best["get-to-null"], best["plain-copy"]
    ratio("get/raw-in", "get", "raw-in")
    ratio("put/raw-out", "put", "raw-out")
    ratio("get/mtp", "get", "mtp-get")
    ratio("put/mtp", "put", "mtp-put")
    ratio("get/pingpong-in", "get", "pingpong-in")
    ratio("put/pingpong-out", "put", "pingpong-out")
    ratio("tree-get/tree-put", "tree-get", "tree-put")
    ratio("pingpong-in/raw-in", "pingpong-in", "raw-in")
    ratio("pingpong-out/raw-out", "pingpong-out", "raw-out")
    ratio("get-to-null/raw-in", "get-to-null", "raw-in")
    ratio("get/pingpong-in-file", "get", "pingpong-in-file")
    ratio("put/pingpong-out-file", "put", "pingpong-out-file")
    n = split("get put pingpong-in pingpong-out pingpong-in-file pingpong-out-file", names, " ")
    for (i = 1; i <= n; i++) {
      # Processor time: the least of the rounds.
      low = ""
      for (r = 1; r <= rounds; r++) if (v[r, names[i] "-cpu"] != "" && (low == "" || v[r, names[i] "-cpu"] < low)) low = v[r, names[i] "-cpu"]
      printf "%s-cpu-per-MiB: %s ms\n", names[i], low
    }
    ratio("get-cpu/pingpong-in-cpu", "get-cpu", "pingpong-in-cpu")
    ratio("put-cpu/pingpong-out-cpu", "put-cpu", "pingpong-out-cpu")
    ratio("get-cpu/pingpong-in-file-cpu", "get-cpu", "pingpong-in-file-cpu")
    ratio("put-cpu/pingpong-out-file-cpu", "put-cpu", "pingpong-out-file-cpu")
  }' "$WORK/figures" | sed 's/^ratio get-to-null/# ratio get-to-null/'
# Latency: the median of every run, and the differences the tool answers for.
for name in ls-default ls-unnumbered usb-floor; do
  grep "^$name " "$WORK/latency" | cut -d' ' -f2 | sort -n |
    awk -v name="$name" '{ x[NR] = $1 } END { printf "%s: %.1f ms\n", name, NR % 2 ? x[(NR + 1) / 2] : (x[NR / 2] + x[NR / 2 + 1]) / 2 }'
done >"$WORK/medians"
cat "$WORK/medians"
awk '{ sub(":", "", $1); m[$1] = $2 }
  END {
    printf "ls-unnumbered-over-default: %.1f ms\n", m["ls-unnumbered"] - m["ls-default"]
    printf "ls-over-floor: %.1f ms\n", m["ls-default"] - m["usb-floor"]
  }' "$WORK/medians"
# The phases: the median of the rounds' medians, and what of ls-default lies
# outside the link and the exchange (starting the program, loading its
# libraries, printing, exiting). Comment lines only.
awk -v medians="$WORK/medians" '
  BEGIN { while ((getline line <medians) > 0) { split(line, f, " "); sub(":", "", f[1]); m[f[1]] = f[2] } }
  $2 == "drained" { drained += $3; next }
  { n[$2]++; x[$2, n[$2]] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
  function med(name,   i, j, t, c, y) {
    c = n[name]
    for (i = 1; i <= c; i++) y[i] = x[name, i]
    for (i = 2; i <= c; i++) for (j = i; j > 1 && y[j - 1] > y[j]; j--) { t = y[j]; y[j] = y[j - 1]; y[j - 1] = t }
    return c % 2 ? y[(c + 1) / 2] : (y[c / 2] + y[c / 2 + 1]) / 2
  }
  END {
    line = "# phases (ms, median of the rounds):"
    for (i = 1; i <= k; i++) { p[order[i]] = med(order[i]); line = line sprintf(" %s %.2f", order[i], p[order[i]]) }
    print line
    printf "# phases: the bare steps sum to %.2f ms (floor-like part %.2f), the link path to %.2f ms; ls-default %.1f, usb-floor %.1f, ls-default outside the link path %.1f ms\n",
      p["init"] + p["lookup"] + p["claims"] + p["drain"] + p["release-close"],
      p["init"] + p["lookup"] + p["claims"] + p["release-close"],
      p["link-open"] + p["exchange"] + p["link-close"], m["ls-default"], m["usb-floor"],
      m["ls-default"] - p["link-open"] - p["exchange"] - p["link-close"]
    if (drained) printf "# phases: the drain found %d bytes left over in all\n", drained
  }' "$WORK/phases"
mount_figures
