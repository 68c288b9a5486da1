#!/usr/bin/env bash
# Peak resident memory of xdunpack on images that are large in two ways: a
# 4 GiB image (one file of 4 GiB - 1 bytes) and a table of 60,000 entries,
# with the bundled sample as the baseline. Measured by /usr/bin/time -v.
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
