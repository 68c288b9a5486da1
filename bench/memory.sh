#!/usr/bin/env bash
# Peak resident memory of xdunpack on images that are large in two ways: a
# 4 GiB image (one file of 4 GiB - 1 bytes) and a table of 60,000 entries,
# with the bundled sample as the baseline; then xdpack and xdunpack on a
# 7 GiB image in a CCI. Measured by /usr/bin/time -v.
#   bench/memory.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=${1:-build}
work=${2:-$build/memory-work}
mkdir -p "$work"
"$build/xdmemimages" "$work"

printf '| image | image size | files written | peak RSS | wall |\n|---|---:|---:|---:|---:|\n'
for img in "$build/sample.xiso" "$work/sparse-4g.xiso" "$work/wide-60000.xiso"; do
  rm -rf "$work/out"
  /usr/bin/time -v -o "$work/time.txt" "$build/xdunpack" "$img" "$work/out" >"$work/stdout.txt" || true
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  files=$(grep -c '^Extracting ' "$work/stdout.txt" || true)
  printf '| %s | %s | %s | %s KiB | %s |\n' "$(basename "$img")" "$(stat -c %s "$img")" "$files" "$rss" "$wall"
done
rm -rf "$work/out"

# A 7 GiB image as a CCI: two files of 3.5 GiB, holes, in a sparse image,
# compressed by xdpack on two threads at level 12 (zeros compress fast), then
# read by xdunpack. Reading holds the CCI's index (4 bytes a sector: 14 MiB
# here) and a few MiB more; writing holds two batches of sectors and the
# index being built.
measure() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/stdout.txt" || true
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  printf '| %s | %s KiB | %s |\n' "$label" "$rss" "$wall"
}
rm -rf "$work/cci-src" && mkdir -p "$work/cci-src"
truncate -s 3758096384 "$work/cci-src/a.bin" "$work/cci-src/b.bin"
"$build/xdmkimage" "$work/cci-src" "$work/game.iso"
# xdmkimage writes the files' zeros: hand them back as holes, where the host can.
fallocate --dig-holes "$work/game.iso" 2>/dev/null || true
printf '\n| 7 GiB image, CCI | peak RSS | wall |\n|---|---:|---:|\n'
measure "xdpack -j 2 game.iso game.cci" "$build/xdpack" -q -j 2 "$work/game.iso" "$work/game.cci"
measure "xdunpack --list game.cci" "$build/xdunpack" --list "$work/game.cci"
measure "xdunpack --check game.cci" "$build/xdunpack" --check "$work/game.cci"
measure "xdunpack game.cci DEST" "$build/xdunpack" -q --sync=none "$work/game.cci" "$work/out"
printf '\n(game.iso %s bytes, game.cci %s bytes)\n' "$(stat -c %s "$work/game.iso")" "$(stat -c %s "$work/game.cci")"
rm -rf "$work/out" "$work/cci-src" "$work/game.iso" "$work/game.cci"
