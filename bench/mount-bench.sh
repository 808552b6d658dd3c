#!/usr/bin/env bash
# The card mounted through FUSE against the tool's own commands, over the
# loopback link of tovira-emu, on a RAM-backed scratch folder:
#   - cp of one 256 MiB file out of and into the mount, against
#     `tovira-emu CARD get` / `put` of the same file;
#   - ls -l of a folder of 10,000 entries in the mount, against
#     `tovira-emu CARD ls` of it, and against ls -l of the card's own folder
#     (what ls -l itself costs, the floor of any file system);
#   - where BENCH_FUSE_FLOOR names bench/fuse_floor.cpp's program, the same
#     copies through it: the cheapest FUSE file system, a plain pass-through
#     of the card's folder, what any FUSE file system pays here.
# Each round takes both sides one after the other; a figure is its best
# round, a ratio the median of the rounds' own ratios. Prints the lines
# scripts/bench reads ("<name>: <value> <unit>", "ratio <a>/<b> <value>").
#   bench/mount-bench.sh <tovira-emu> <scratch folder> [rounds]
# Says why and prints nothing else where FUSE cannot mount here.
set -uo pipefail
LC_ALL=C
export LC_ALL
EMU=$1
SCRATCH=$2
ROUNDS=${3:-5}
MIB=${BENCH_MOUNT_MIB:-256}

if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "(mount benchmarks skipped: no /dev/fuse or fusermount3)"
  exit 0
fi
W=$(mktemp -d "$SCRATCH/mount.XXXXXX")
CARD=$W/card
MNT=$W/mnt
FLOOR=$W/floor
mkdir -p "$CARD/ls" "$MNT" "$FLOOR" "$W/local"
PID=
FLOOR_PID=
cleanup() {
  grep -q " $(realpath "$MNT") " /proc/self/mounts && fusermount3 -u -z "$MNT"
  grep -q " $(realpath "$FLOOR") " /proc/self/mounts && fusermount3 -u -z "$FLOOR"
  [ -n "$PID" ] && { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; }
  [ -n "$FLOOR_PID" ] && { kill "$FLOOR_PID" 2>/dev/null; wait "$FLOOR_PID" 2>/dev/null; }
  rm -rf "$W"
}
trap cleanup EXIT

head -c $((MIB << 20)) /dev/urandom >"$W/file"
cp "$W/file" "$CARD/file"
for i in $(seq 10000); do : >"$CARD/ls/entry-$i"; done

timeout 3600 "$EMU" "$CARD" mount "$MNT" >"$W/out" 2>"$W/err" &
PID=$!
for _ in $(seq 200); do grep -q "已挂载" "$W/out" && break; sleep 0.05; done
if ! grep -q "已挂载" "$W/out"; then
  echo "(mount benchmarks skipped: the mount did not come up: $(head -n 1 "$W/err"))"
  exit 0
fi

floor=0
if [ -n "${BENCH_FUSE_FLOOR:-}" ] && [ -x "$BENCH_FUSE_FLOOR" ]; then
  "$BENCH_FUSE_FLOOR" "$CARD" "$FLOOR" >/dev/null 2>"$W/floor-err" &
  FLOOR_PID=$!
  for _ in $(seq 200); do grep -q " $(realpath "$FLOOR") " /proc/self/mounts && break; sleep 0.05; done
  if grep -q " $(realpath "$FLOOR") " /proc/self/mounts; then
    floor=1
  else
    echo "(the FUSE floor did not come up: $(head -n 1 "$W/floor-err"))"
  fi
fi

now() { date +%s.%N; }
# Seconds that the command takes.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || { echo "mount-bench: $* failed" >&2; exit 1; }
  t1=$(now)
  calc "$t1 - $t0"
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
mbps() { calc "$MIB * 1.048576 / $1"; }
best_min() { printf '%s\n' "$@" | sort -g | head -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a get_m get_c put_m put_c ls_m ls_c ls_l r_get r_put r_ls r_lsl get_f put_f r_getf r_putf
for round in $(seq "$ROUNDS"); do
  rm -f "$W/local/"*
  a=$(timed cp "$MNT/file" "$W/local/m")
  b=$(timed "$EMU" "$CARD" get /file "$W/local/c")
  cmp -s "$W/file" "$W/local/m" && cmp -s "$W/file" "$W/local/c" || { echo "mount-bench: a copy out differs" >&2; exit 1; }
  get_m+=("$a") get_c+=("$b") r_get+=("$(calc "$b / $a")")
  if [ $floor = 1 ]; then
    f=$(timed cp "$FLOOR/file" "$W/local/f")
    cmp -s "$W/file" "$W/local/f" || { echo "mount-bench: a copy out of the floor differs" >&2; exit 1; }
    get_f+=("$f") r_getf+=("$(calc "$f / $a")")
  fi

  rm -f "$CARD/in-m" "$CARD/in-c"
  a=$(timed cp "$W/file" "$MNT/in-m")
  b=$(timed "$EMU" "$CARD" put "$W/file" /in-c)
  cmp -s "$W/file" "$CARD/in-m" && cmp -s "$W/file" "$CARD/in-c" || { echo "mount-bench: a copy in differs" >&2; exit 1; }
  put_m+=("$a") put_c+=("$b") r_put+=("$(calc "$b / $a")")
  if [ $floor = 1 ]; then
    rm -f "$CARD/in-f"
    f=$(timed cp "$W/file" "$FLOOR/in-f")
    cmp -s "$W/file" "$CARD/in-f" || { echo "mount-bench: a copy into the floor differs" >&2; exit 1; }
    put_f+=("$f") r_putf+=("$(calc "$f / $a")")
  fi

  # Past the kernel's attribute cache (1 s) and the listings the mount keeps
  # (3 s), so that each ls -l costs the mount its List again.
  sleep 3.1
  a=$(timed ls -l "$MNT/ls")
  b=$(timed "$EMU" "$CARD" ls /ls)
  c=$(timed ls -l "$CARD/ls")
  ls_m+=("$a") ls_c+=("$b") ls_l+=("$c") r_ls+=("$(calc "$a / $b")") r_lsl+=("$(calc "$a / $c")")
  [ "$round" = 1 ] && [ "$(ls "$MNT/ls" | wc -l)" != 10000 ] && { echo "mount-bench: ls shows other entries" >&2; exit 1; }
done

printf 'mount-get-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${get_m[@]}")")"
printf 'mount-cli-get-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${get_c[@]}")")"
printf 'mount-put-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${put_m[@]}")")"
printf 'mount-cli-put-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${put_c[@]}")")"
if [ $floor = 1 ]; then
  printf 'mount-floor-get-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${get_f[@]}")")"
  printf 'mount-floor-put-%dMiB: %.1f MB/s\n' "$MIB" "$(mbps "$(best_min "${put_f[@]}")")"
fi
printf 'mount-ls-10k: %.1f ms\n' "$(calc "$(best_min "${ls_m[@]}") * 1000")"
printf 'mount-cli-ls-10k: %.1f ms\n' "$(calc "$(best_min "${ls_c[@]}") * 1000")"
printf 'mount-local-ls-10k: %.1f ms\n' "$(calc "$(best_min "${ls_l[@]}") * 1000")"
printf 'ratio mount-get-%dMiB/mount-cli-get-%dMiB %.3f\n' "$MIB" "$MIB" "$(median "${r_get[@]}")"
printf 'ratio mount-put-%dMiB/mount-cli-put-%dMiB %.3f\n' "$MIB" "$MIB" "$(median "${r_put[@]}")"
if [ $floor = 1 ]; then
  printf 'ratio mount-get-%dMiB/mount-floor-get-%dMiB %.3f\n' "$MIB" "$MIB" "$(median "${r_getf[@]}")"
  printf 'ratio mount-put-%dMiB/mount-floor-put-%dMiB %.3f\n' "$MIB" "$MIB" "$(median "${r_putf[@]}")"
fi
printf 'ratio mount-ls-10k/mount-cli-ls-10k %.3f\n' "$(median "${r_ls[@]}")"
printf 'ratio mount-ls-10k/mount-local-ls-10k %.3f\n' "$(median "${r_lsl[@]}")"
