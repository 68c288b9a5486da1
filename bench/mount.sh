#!/usr/bin/env bash
# xdmount against squashfuse_ll (Debian's squashfuse), the low-level FUSE
# driver of squashfs, over the same trees; prints xdmount's time over
# squashfuse_ll's for five kinds of work, each the median of paired runs
# (the two alternating which goes first), every run on a fresh mount, both
# images read into the page cache again before each run (a machine that
# reclaims idle cache would otherwise time its disk):
#   1  cp -r of the game tree: plain image / uncompressed squashfs
#   2  cp -r of the game tree: CCI / squashfs with LZ4
#   3  find over 60,000 entries: plain image / uncompressed squashfs
#   4  four cp -r at once, each of a quarter of the game tree (plain /
#      uncompressed)
#   5  mounting, then the first byte of a file deep in the game tree (plain /
#      uncompressed): the time from starting the mount until that read returns
#
#   bench/mount.sh BUILD_DIR WORK_DIR
#
# XD_MOUNT_BENCH_MB      size of the game tree in MB (default 1000: 2,000 files)
# XD_MOUNT_BENCH_ROUNDS  pairs of runs for the copies (default 5; find and the
#                        first byte take three times as many)
# XD_MOUNT_BENCH_ONLY    the figures to measure, e.g. "3 5" (default: all)
# XD_MOUNT_BENCH_DEST    where the copies go (default: a directory in /dev/shm,
#                        so that no disk's writeback weighs on them)
# XD_MOUNT_BENCH_COLD=1  the page cache dropped before each run instead (as
#                        root), so that every run reads the images from disk
# XD_MOUNT_BENCH_RT=1    every run at a real-time priority (chrt -f 10, as
#                        root), so that other work on the machine weighs less
# The trees and images are kept in WORK_DIR and made again only when the
# size changes.
set -euo pipefail
build=${1:-build}
work=${2:-$build/mount-bench}
mb=${XD_MOUNT_BENCH_MB:-1000}
rounds=${XD_MOUNT_BENCH_ROUNDS:-5}
only=" ${XD_MOUNT_BENCH_ONLY:-1 2 3 4 5} "
cold=${XD_MOUNT_BENCH_COLD:-0}
rt=${XD_MOUNT_BENCH_RT:-0}

skip() {
  echo "bench-mount: skipped: $*"
  exit 0
}
command -v squashfuse_ll >/dev/null 2>&1 || skip "no squashfuse_ll (Debian's squashfuse)"
command -v mksquashfs >/dev/null 2>&1 || skip "no mksquashfs (Debian's squashfs-tools)"
command -v fusermount3 >/dev/null 2>&1 || skip "no fusermount3 (Debian's fuse3)"
[[ -r /dev/fuse && -w /dev/fuse ]] || skip "no usable /dev/fuse"
if [[ $cold == 1 && ! -w /proc/sys/vm/drop_caches ]]; then
  echo "bench-mount: XD_MOUNT_BENCH_COLD=1 needs root (/proc/sys/vm/drop_caches)" >&2
  exit 2
fi
if [[ $rt == 1 && -z ${XD_MOUNT_BENCH_IN_RT:-} ]]; then
  command -v chrt >/dev/null 2>&1 || { echo "bench-mount: XD_MOUNT_BENCH_RT=1 needs chrt" >&2; exit 2; }
  XD_MOUNT_BENCH_IN_RT=1 exec chrt -f 10 bash "$0" "$@"
fi
for tool in xdmount xdpack; do
  [[ -x $build/$tool ]] || { echo "bench-mount: no $build/$tool: build first" >&2; exit 2; }
done
build=$(cd "$build" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
dest=$(mktemp -d "${XD_MOUNT_BENCH_DEST:-/dev/shm}/xdmount-bench.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt"

cleanup() {
  mountpoint -q "$mnt" && fusermount3 -u "$mnt" 2>/dev/null || true
  rm -rf "$dest"
}
trap cleanup EXIT

# ---- the trees ---------------------------------------------------------------------

# A game's tree: 8 top-level directories of even weight, up to 5 levels deep;
# 20 files of 2% of the total each (movies, sound banks), 280 of 0.1%
# (levels, packs) and 1,700 of about 0.012% (textures, scripts, models).
# Each file is half random bytes and half text, so LZ4 saves about a quarter.
makeGame() {
  local root=$1 total=$(( mb * 1000000 )) i size dir n
  rm -rf "$root" && mkdir -p "$root"
  for (( i = 0; i < 2000; i++ )); do
    if (( i < 20 )); then
      size=$(( total / 50 ))
    elif (( i < 300 )); then
      size=$(( total / 1000 ))
    else
      size=$(( total / 8500 + (i * 7919 % 97) * (total / 1000000) ))
    fi
    dir=$root/top$(( i % 8 ))
    (( i % 3 == 0 )) && dir=$dir/sub$(( i / 8 % 5 ))
    (( i % 9 == 0 )) && dir=$dir/level$(( i / 40 % 3 ))
    (( i % 27 == 0 )) && dir=$dir/area$(( i / 120 % 2 ))/part
    mkdir -p "$dir"
    n=$(( size / 2 ))
    { head -c "$n" /dev/urandom; seq -f "entry %.0f of file $i, padded text for the second half" 1 1000000000 \
        2>/dev/null | head -c $(( size - n )) || true; } >"$dir/file$i.bin"
  done
}

# 60,000 entries: 100 directories of 599 small files each, below the root.
makeWide() {
  local root=$1 d f
  rm -rf "$root" && mkdir -p "$root"
  for (( d = 0; d < 100; d++ )); do
    mkdir "$root/dir$d"
    for (( f = 0; f < 599; f++ )); do
      printf '%d\n' "$f" >"$root/dir$d/entry$f.dat"
    done
  done
}

stamp="game $mb MB, layout 1"
if [[ ! -f $work/trees || $(cat "$work/trees") != "$stamp" ]]; then
  rm -f "$work/trees" "$work/images"
  echo "bench-mount: making the trees in $work"
  makeGame "$work/game"
  makeWide "$work/wide"
  echo "$stamp" >"$work/trees"
fi
if [[ ! -f $work/images || $(cat "$work/images") != "$stamp" ]]; then
  echo "bench-mount: making the images in $work"
  rm -f "$work"/*.iso "$work"/*.cci "$work"/*.sqfs
  "$build/xdpack" -q "$work/game" "$work/game.iso" >/dev/null
  "$build/xdpack" -q "$work/game" "$work/game.cci" >/dev/null
  "$build/xdpack" -q "$work/wide" "$work/wide.iso" >/dev/null
  sq=(-all-root -no-xattrs -quiet -no-progress -noappend)
  mksquashfs "$work/game" "$work/game-lz4.sqfs" -comp lz4 "${sq[@]}" >/dev/null
  mksquashfs "$work/game" "$work/game-none.sqfs" -noI -noD -noF -noX "${sq[@]}" >/dev/null
  mksquashfs "$work/wide" "$work/wide-none.sqfs" -noI -noD -noF -noX "${sq[@]}" >/dev/null
  echo "$stamp" >"$work/images"
fi

# The deepest file of the game tree, the last by name among those as deep.
deep=$(cd "$work/game" && find . -type f | awk -F/ '{ print NF "\t" $0 }' | sort -k1,1n -k2 | tail -n 1 | cut -f2)
deep=${deep#./}

# ---- mounting and timing -------------------------------------------------------------

# mountWith xd|sq IMAGE: returns once the tree is in place on $mnt.
mountWith() {
  case $1 in
    xd) "$build/xdmount" "$2" "$mnt" ;;
    sq) squashfuse_ll "$2" "$mnt" ;;
  esac
}

unmount() {
  local tries
  for (( tries = 0; tries < 50; tries++ )); do
    fusermount3 -u "$mnt" 2>/dev/null && return 0
    sleep 0.1
  done
  fusermount3 -uz "$mnt"
}

now() { echo "${EPOCHREALTIME/[.,]/}"; }  # microseconds, without a fork

# The jobs: each works on the tree mounted at $mnt: prints its time in
# microseconds.
copyAll() {
  local t0 t1
  rm -rf "$dest/copy"
  t0=$(now)
  cp -r "$mnt/." "$dest/copy"
  t1=$(now)
  echo $(( t1 - t0 ))
}

copyFour() {
  local t0 t1 k
  rm -rf "$dest"/four*
  t0=$(now)
  for k in 0 1 2 3; do
    mkdir "$dest/four$k"
    cp -r "$mnt/top$k" "$mnt/top$(( k + 4 ))" "$dest/four$k" &
  done
  wait
  t1=$(now)
  echo $(( t1 - t0 ))
}

findAll() {
  local t0 t1
  t0=$(now)
  find "$mnt" >/dev/null
  t1=$(now)
  echo $(( t1 - t0 ))
}

# Measured from before the mount.
firstByte() {
  local t0 t1
  t0=$(now)
  mountWith "$1" "$2"
  head -c 1 "$mnt/$deep" >/dev/null
  t1=$(now)
  echo $(( t1 - t0 ))
}

# Before each run: the image in the page cache, or nothing in it.
settle() {
  if [[ $cold == 1 ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  else
    cat "$1" >/dev/null
  fi
}

# One run: a fresh mount of IMAGE by WHO, then JOB; prints the microseconds.
runOnce() {
  local who=$1 image=$2 job=$3 t
  settle "$image"
  if [[ $job == firstByte ]]; then
    t=$(firstByte "$who" "$image")
  else
    mountWith "$who" "$image"
    t=$($job)
  fi
  unmount
  echo "$t"
}

# figure LABEL JOB PAIRS XD_IMAGE SQ_IMAGE: paired runs, then one line with
# the median ratio and each side's median time.
figure() {
  local label=$1 job=$2 pairs=$3 xdImage=$4 sqImage=$5 i txd tsq
  [[ $only == *" ${label%% *} "* ]] || return 0
  local ratios=() xds=() sqs=()
  runOnce xd "$xdImage" "$job" >/dev/null  # one unrecorded run of each
  runOnce sq "$sqImage" "$job" >/dev/null
  for (( i = 0; i < pairs; i++ )); do
    if (( i % 2 == 0 )); then
      txd=$(runOnce xd "$xdImage" "$job")
      tsq=$(runOnce sq "$sqImage" "$job")
    else
      tsq=$(runOnce sq "$sqImage" "$job")
      txd=$(runOnce xd "$xdImage" "$job")
    fi
    xds+=("$txd")
    sqs+=("$tsq")
    ratios+=("$(awk -v a="$txd" -v b="$tsq" 'BEGIN { printf "%.4f", a / b }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '| %s | %.2f | %.1f ms | %.1f ms |\n' "$label" "$(median "${ratios[@]}")" \
    "$(awk -v t="$(median "${xds[@]}")" 'BEGIN { print t / 1000 }')" \
    "$(awk -v t="$(median "${sqs[@]}")" 'BEGIN { print t / 1000 }')"
}

cache="images warm in the page cache"
[[ $cold == 1 ]] && cache="the page cache dropped before each run"
[[ $rt == 1 ]] && cache+=", real-time priority"
echo "xdmount / squashfuse_ll: medians of paired runs on fresh mounts (game tree $mb MB, 2,000 files; $cache)"
echo
echo "| work | ratio | xdmount | squashfuse_ll |"
echo "|---|---:|---:|---:|"
figure "1 cp -r, plain image / uncompressed squashfs" copyAll "$rounds" "$work/game.iso" "$work/game-none.sqfs"
figure "2 cp -r, CCI / LZ4 squashfs" copyAll "$rounds" "$work/game.cci" "$work/game-lz4.sqfs"
figure "3 find over 60,000 entries" findAll $(( rounds * 3 )) "$work/wide.iso" "$work/wide-none.sqfs"
figure "4 four cp -r at once, a quarter each" copyFour "$rounds" "$work/game.iso" "$work/game-none.sqfs"
figure "5 mount, then the first byte of $deep" firstByte $(( rounds * 3 )) "$work/game.iso" "$work/game-none.sqfs"
