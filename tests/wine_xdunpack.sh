#!/bin/sh
# Runs the Windows build of xdunpack under wine, headless, with the arguments
# given: the end-to-end tests take it for the tool (see tests/wine_test.sh).
#
# The shared tests expect '/' between names: unless XD_RAW_OUTPUT=1, every
# '\' on standard output is turned into '/'. (The tool's own output carries
# '\' only as the separator there: the image's '\' and '/' both separate.)
# The Windows-only tests set XD_RAW_OUTPUT=1 and check the '\' themselves.
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${XD_WINDOWS_EXE:-$here/build-windows/xdunpack.exe}
export WINEPREFIX="${WINEPREFIX:-$here/build-windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Arguments reach the program as UTF-16 converted from this locale.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

if [ "${XD_RAW_OUTPUT:-0}" = 1 ]; then
  exec wine "$exe" "$@"
fi
out=$(mktemp "${TMPDIR:-/tmp}/xdwine-XXXXXX") || exit 125
wine "$exe" "$@" >"$out"
status=$?
tr '\\' '/' <"$out"
rm -f "$out"
exit $status
