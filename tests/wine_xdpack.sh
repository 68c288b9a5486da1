#!/bin/sh
# Runs the Windows build of xdpack under wine, as tests/wine_xdunpack.sh runs
# xdunpack (see there): the Windows tests take it for XDPACK_BIN.
here=$(cd "$(dirname "$0")/.." && pwd)
XD_WINDOWS_EXE=${XD_WINDOWS_PACK_EXE:-$here/build-windows/xdpack.exe}
export XD_WINDOWS_EXE
exec sh "$here/tests/wine_xdunpack.sh" "$@"
