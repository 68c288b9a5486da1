#!/usr/bin/env bash
# The Python package's speed (make bench-python):
#   Image.read of a 100 MiB file against xdunpack extracting the image to
#   /dev/shm, and walking an image of 60,000 entries.
#
#   bench/python.sh BUILD [DIR]     (its files in DIR/xdimage-python-bench;
#                                    default DIR /dev/shm)
#
# Prints each figure and its ratio to the target: read at least 0.8 times
# xdunpack's speed, the walk within 1 s. Exits 1 when either is missed.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-/dev/shm}/xdimage-python-bench
here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
[[ -x $python ]] || python=python3
rm -rf "$work"
mkdir -p "$work/big" "$work/many"
trap 'rm -rf -- "$work"' EXIT

head -c $((100 << 20)) /dev/urandom >"$work/big/file.bin"
"$build/xdpack" -q "$work/big" "$work/big.iso"
"$python" - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
# 60 directories of 999 files: 60,000 entries.
for d in range(60):
    os.mkdir(os.path.join(root, f"dir{d:02}"))
    for f in range(999):
        open(os.path.join(root, f"dir{d:02}", f"file{f:04}.txt"), "wb").close()
PY
"$build/xdpack" -q "$work/many" "$work/many.iso"
rm -rf "$work/big" "$work/many"

XDIMAGE_LIBRARY="$build/libxdimage.so.0" PYTHONPATH="$here/python" \
  "$python" - "$build/xdunpack" "$work" <<'PY'
import shutil, subprocess, sys, time
import xdimage

xdunpack, work = sys.argv[1], sys.argv[2]

def best(f, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)

def unpack():
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    subprocess.run([xdunpack, "-q", f"{work}/big.iso", f"{work}/out"], check=True)

image = xdimage.open(f"{work}/big.iso")
tool = best(unpack)
read = best(lambda: image.read("file.bin"))
mib = 100
print(f"read 100 MiB:  xdunpack to /dev/shm {tool:.3f} s ({mib / tool:.0f} MiB/s), "
      f"Image.read {read:.3f} s ({mib / read:.0f} MiB/s): {tool / read:.2f}x xdunpack (target >= 0.8)")
many = xdimage.open(f"{work}/many.iso")
count = len(list(many.entries()))
walk = best(lambda: sum(1 for _ in many.entries()), 3)
print(f"walk {count} entries: {walk:.3f} s, {walk / 1.0:.2f} of the 1 s allowed")
sys.exit(0 if tool / read >= 0.8 and walk <= 1.0 else 1)
PY
