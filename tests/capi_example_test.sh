#!/usr/bin/env bash
# examples/c against the library as installed: `cmake --install` into a
# scratch prefix, then the example built through find_package and through
# pkg-config, and run on the bundled sample.
#
#   capi_example_test.sh SOURCE_DIR BINARY_DIR CC [CFLAGS]
set -euo pipefail
src=$1 bin=$2 cc=$3 cflags=${4:-}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$bin" --prefix "$work/prefix" >/dev/null
libdir=$(cd "$work/prefix" && dirname "$(find . -name 'xdimage.pc' | head -n1)")
libdir=$work/prefix/${libdir%/pkgconfig}
libdir=${libdir/\/.\//\/}
[[ -f $work/prefix/include/xdimage/xdimage_c.h ]] || fail "xdimage_c.h is not installed"

check() {  # XDLS
  local out
  out=$("$1" "$bin/sample.xiso") || fail "$1 failed: $out"
  [[ $out == *"bare image, plain file, 1 part(s), 5 files"* ]] || fail "$1: $out"
  [[ $out == *"title: XDImage Sample (XD-001)"* ]] || fail "$1: no title: $out"
  [[ $out == *"       16385  media/music/track01.wma"* ]] || fail "$1: listing: $out"
  cmp <("$1" "$bin/sample.xiso" -c media/INTRO.BIK) "$src/examples/sample/media/intro.bik" ||
    fail "$1 -c: the bytes differ"
  "$1" "$bin/sample.xiso" -x "$work/out-$2" 2>/dev/null || fail "$1 -x failed"
  diff -r "$work/out-$2" "$src/examples/sample" || fail "$1 -x: the tree differs"
  local err
  if err=$("$1" "$work/missing.iso" 2>&1); then fail "$1 opened a missing file"; fi
  [[ $err == *"XDIMAGE_E_OS"* && $err == *missing.iso* ]] || fail "$1 on a missing file: $err"
}

cmake -S "$src/examples/c" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >/dev/null || fail "configuring examples/c"
cmake --build "$work/build" >/dev/null || fail "building examples/c"
check "$work/build/xdls" cmake

if command -v pkg-config >/dev/null; then
  PKG_CONFIG_PATH=$libdir/pkgconfig
  export PKG_CONFIG_PATH
  # shellcheck disable=SC2046
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $cflags -o "$work/xdls" "$src/examples/c/xdls.c" \
    $(pkg-config --cflags --libs xdimage) -Wl,-rpath,"$libdir" || fail "building with pkg-config"
  check "$work/xdls" pkgconfig
fi
echo "examples/c builds and runs against the installed library"
