#!/usr/bin/env bash
# examples/c, cross-built against xdimage.dll (xdls.exe beside it), run
# under wine: an image made by xdpack.exe, listed, one file read, the tree
# extracted, and a missing file refused.
#
#   capi_wine_test.sh SOURCE_DIR     (XD_WINDOWS_EXE names xdunpack.exe of
#                                     the Windows build: tests/wine_test.sh)
set -euo pipefail
src=$1
win=$(dirname "${XD_WINDOWS_EXE:?set by tests/wine_test.sh}")
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -f $win/xdls.exe && -f $win/xdimage.dll ]] || fail "$win has no xdls.exe or xdimage.dll"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cd "$work"

wine "$win/xdpack.exe" -q "$src/examples/sample" s.iso </dev/null >/dev/null 2>&1 || fail "xdpack.exe"
out=$(wine "$win/xdls.exe" s.iso </dev/null 2>&1 | tr -d '\r') || fail "xdls.exe: $out"
[[ $out == *"bare image, plain file, 1 part(s), 5 files"* ]] || fail "info: $out"
[[ $out == *"title: XDImage Sample (XD-001)"* ]] || fail "title: $out"
[[ $out == *"       16385  media/music/track01.wma"* ]] || fail "listing: $out"
wine "$win/xdls.exe" s.iso -c media/INTRO.BIK </dev/null >intro.bik 2>/dev/null || fail "xdls.exe -c"
cmp intro.bik "$src/examples/sample/media/intro.bik" || fail "xdls.exe -c: the bytes differ"
wine "$win/xdls.exe" s.iso -x out </dev/null >/dev/null 2>&1 || fail "xdls.exe -x"
diff -r out "$src/examples/sample" || fail "xdls.exe -x: the tree differs"
if err=$(wine "$win/xdls.exe" missing.iso </dev/null 2>&1); then fail "a missing file opened"; fi
[[ $err == *XDIMAGE_E_OS* && $err == *missing.iso* ]] || fail "a missing file: $err"
echo "xdls.exe on xdimage.dll: listed, read and extracted the sample under wine"
